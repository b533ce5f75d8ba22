#pragma once
// The updater's fixed settings and this build's own version.
//
// The manifest address and the minisign public key are fixed when the program is built (the
// CMake cache variables QV_UPDATE_ENDPOINT and QV_UPDATE_PUBLIC_KEY); nothing at run time can
// replace them. Tests build their own configuration with updater_config_for.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error/core_error.hpp"
#include "platform/semver/semver.hpp"

namespace qv::core::updater {

// The key under which the manifest lists this platform's package.
inline constexpr std::string_view kTarget = "linux-x86_64";

enum class InstallFlavour : std::uint8_t { SelfUpdating, Deb, Rpm };
std::string_view flavour_name(InstallFlavour f) noexcept;

struct UpdaterConfig {
  std::string endpoint;    // the manifest URL, ".../latest.json"
  std::string public_key;  // base64 of a whole minisign public-key file, trimmed
  std::string current_version;
  std::string user_agent;  // "Quorvane/" + current_version
  std::string target;      // kTarget
  InstallFlavour flavour = InstallFlavour::SelfUpdating;
};

// The configuration of this build: the endpoint and key fixed into the program. Cannot fail.
UpdaterConfig build_updater_config(std::string current_version, InstallFlavour flavour);

// The same with the endpoint and key given: the key is trimmed of leading and trailing
// Unicode white space. Cannot fail.
UpdaterConfig updater_config_for(std::string endpoint, std::string_view public_key, std::string current_version,
                                 InstallFlavour flavour);

// This build's version parsed strictly. Unreadable: logs ERROR "this build's own version is not
// valid semver" {err} and returns Internal "This build's version number is unreadable.".
std::expected<semver::Version, CoreError> check_own_version(std::string_view text);

}  // namespace qv::core::updater
