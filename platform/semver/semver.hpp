#pragma once
// Semantic Versioning 2.0.0 versions: a strict parser, the canonical text and a total order.
//
// The order is the standard's precedence (major, minor, patch; a release above its
// pre-releases; pre-release identifiers pairwise, numeric below alphanumeric, more identifiers
// higher), with ties broken by build metadata so that two versions compare equal only when all
// five parts are equal: no metadata ranks below some; identifiers pairwise, numeric ones by
// value and at equal value the one with fewer digits lower (0 < 00 < 1 < 01), numeric below
// alphanumeric, alphanumeric by ASCII bytes; more identifiers higher. So 1.4.0+2 < 1.4.0+10.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers; empty: a release
  std::vector<std::string> build;  // build metadata identifiers
};

// The whole text must be one version: no surrounding white space, no "v" prefix, three numbers
// without leading zeros that fit 64 bits, identifiers of [0-9A-Za-z-], numeric pre-release
// identifiers without leading zeros, no empty identifier. The refusal says what is wrong.
std::expected<Version, std::string> parse(std::string_view text);

// major.minor.patch, then "-" and the pre-release, then "+" and the build metadata.
std::string to_string(const Version& v);

std::strong_ordering compare(const Version& a, const Version& b);

inline bool operator==(const Version& a, const Version& b) { return compare(a, b) == 0; }
inline std::strong_ordering operator<=>(const Version& a, const Version& b) { return compare(a, b); }

}  // namespace qv::semver
