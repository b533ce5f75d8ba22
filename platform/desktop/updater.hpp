#pragma once
// The framework's updater: it reads the release that the update server lists for this
// platform, on its own HTTP client, and installs a package from given bytes. On Linux the
// package is the program itself, one executable file: installing writes the bytes into a new
// file of its own beside the running program, gives it the running file's mode, flushes it,
// renames it over the program and flushes the folder. The restart that starts the new file is App::restart.
//
// The updater is registered once at start-up (UpdaterPlugin, the plug-in's state); each use
// takes a builder from it, may replace the version comparison and drop the extra request
// headers, and builds a PluginUpdater for one check and one install.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace qv::desktop {

// The package kind this build was made for (the CMake option QV_PACKAGE_KIND).
enum class PackageKind { None, Deb, Rpm };
PackageKind installer_marker();

struct UpdaterPluginConfig {
  std::string endpoint;  // the manifest's address
  std::string pubkey;    // the minisign public key (the same text as the core's)
  std::string target;    // this platform's key in the manifest
  std::string current_version;
  std::string user_agent;
  std::vector<std::pair<std::string, std::string>> headers;  // extra request headers
  // The running program, replaced by an install. Empty: the file of this process, read when
  // the plug-in is registered (before any install can replace it).
  std::filesystem::path program;
};

// The release the server lists: its version text, its package URL written out again by the
// URL rules (lower-case scheme and host, default port dropped, "/" for an empty path) and its
// signature text.
struct OfferedUpdate {
  std::string version;
  std::string url;
  std::string signature;
};

// True when `offered` is to be installed over `current`.
using VersionComparator = std::function<bool(const std::string& current, const std::string& offered)>;

class PluginUpdater {
 public:
  PluginUpdater(UpdaterPluginConfig config, VersionComparator comparator);

  // GETs the manifest (HTTPS, at most 5 redirects, 20 s) and reads this platform's entry. No
  // release when the manifest lists none for the target or the comparison declines it; an
  // error text when the server cannot be read.
  boost::asio::awaitable<std::expected<std::optional<OfferedUpdate>, std::string>> check();

  // Replaces the program with `bytes`. A folder that cannot be written is refused before
  // anything is written; any failure leaves the program as it was. Installations in one
  // process run one at a time, in the order they began: a second one waits for its turn
  // without holding a thread and can be cancelled while it waits. The files are written and
  // flushed on the blocking pool (must run on a runtime thread); a cancel while they are written
  // waits for that to end, with the turn held until then, and the answer is what the writing did
  // (an installation that put the new program in place returns success). Each installation
  // starts by removing the update files that earlier, ended installations left beside the
  // program.
  boost::asio::awaitable<std::expected<void, std::string>> install(std::shared_ptr<const std::string> bytes);

 private:
  UpdaterPluginConfig config_;
  VersionComparator comparator_;
};

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(UpdaterPluginConfig config);
  UpdaterBuilder& version_comparator(VersionComparator comparator);
  UpdaterBuilder& clear_headers();
  // Fails when the configuration cannot serve a check (no endpoint, no program file).
  std::expected<PluginUpdater, std::string> build();

 private:
  UpdaterPluginConfig config_;
  VersionComparator comparator_;
};

// The plug-in's registered state.
class UpdaterPlugin {
 public:
  explicit UpdaterPlugin(UpdaterPluginConfig config);
  UpdaterBuilder builder() const { return UpdaterBuilder(config_); }
  const UpdaterPluginConfig& config() const { return config_; }

 private:
  UpdaterPluginConfig config_;
};

}  // namespace qv::desktop
