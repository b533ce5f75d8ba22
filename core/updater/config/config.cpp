/*
 * Assembles the updater's settings and checks the version text of the running build.
 * build_updater_config feeds the compiled-in endpoint and key to updater_config_for, which cleans
 * the key and derives the user agent, so built-in and supplied values get the same treatment.
 * check_own_version stands apart from both: building a configuration does not validate the version
 * it is given.
 */
#include "core/updater/config/config.hpp"

#include "platform/log/log.hpp"

namespace qv::core::updater {
namespace {

constexpr std::string_view kLogTarget = "quorvane_core::updater";

// Set by CMake from QV_UPDATE_ENDPOINT and QV_UPDATE_PUBLIC_KEY.
constexpr std::string_view kFixedEndpoint = QV_UPDATE_ENDPOINT;
// Both macros must expand to string literals; a build that leaves one undefined does not compile.
constexpr std::string_view kFixedPublicKey = QV_UPDATE_PUBLIC_KEY;

// The length of a Unicode white-space character at the start (or, with `back`, the end) of
// `s`, or 0. Covers the White_Space property: ASCII, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t white_space_at(std::string_view s, bool back) {
  auto is_space = [](std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
           cp == 0x3000;
  };
  // Three bytes are enough, since the highest code point listed, U+3000, takes three in UTF-8. The
  // size test keeps substr in range and makes an empty view return 0.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const std::string_view piece = back ? s.substr(s.size() - len) : s.substr(0, len);
    const auto b0 = static_cast<unsigned char>(piece[0]);
    std::uint32_t cp = 0;
    if (len == 1 && b0 < 0x80) {
      cp = b0;
    } else if (len == 2 && (b0 & 0xe0) == 0xc0) {
      // The lead byte gives the high five bits and the next byte the low six: C2 A0 becomes (2 <<
      // 6) | 0x20, which is U+00A0.
      cp = ((b0 & 0x1fu) << 6) | (static_cast<unsigned char>(piece[1]) & 0x3fu);
    } else if (len == 3 && (b0 & 0xf0) == 0xe0) {
      cp = ((b0 & 0x0fu) << 12) | ((static_cast<unsigned char>(piece[1]) & 0x3fu) << 6) |
           (static_cast<unsigned char>(piece[2]) & 0x3fu);
    } else {
      // A piece whose first byte does not fit its length is skipped, not taken as the end of the
      // search. Looking back at E3 80 80, lengths 1 and 2 start on a continuation byte, and only
      // length 3 yields U+3000.
      continue;
    }
    if (is_space(cp)) return len;
  }
  return 0;
}

// Each pass removes one whole character, so a multi-byte space is never cut in half. White space
// inside the text stays.
std::string trim_unicode(std::string_view s) {
  while (std::size_t n = white_space_at(s, false)) s.remove_prefix(n);
  while (std::size_t n = white_space_at(s, true)) s.remove_suffix(n);
  return std::string(s);
}

}  // namespace

std::string_view flavour_name(InstallFlavour f) noexcept {
  switch (f) {
    case InstallFlavour::SelfUpdating:
      return "SelfUpdating";
    case InstallFlavour::Deb:
      return "Deb";
    case InstallFlavour::Rpm:
      return "Rpm";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return "SelfUpdating";
}

UpdaterConfig updater_config_for(std::string endpoint, std::string_view public_key, std::string current_version,
                                 InstallFlavour flavour) {
  UpdaterConfig config;
  config.endpoint = std::move(endpoint);
  config.public_key = trim_unicode(public_key);
  // This must come before the next line, which moves current_version away.
  config.user_agent = "Quorvane/" + current_version;
  config.current_version = std::move(current_version);
  config.target = std::string(kTarget);
  config.flavour = flavour;
  return config;
}

UpdaterConfig build_updater_config(std::string current_version, InstallFlavour flavour) {
  return updater_config_for(std::string(kFixedEndpoint), kFixedPublicKey, std::move(current_version), flavour);
}

std::expected<semver::Version, CoreError> check_own_version(std::string_view text) {
  auto parsed = semver::parse(text);
  if (!parsed) {
    // The parser's own words go to the log only; the returned error carries a general message.
    QV_ERROR(kLogTarget, "this build's own version is not valid semver", {"err", parsed.error()});
    return std::unexpected(CoreError(errors::Internal{.message = "This build's version number is unreadable."}));
  }
  return std::move(*parsed);
}

}  // namespace qv::core::updater
