/*
 * Converts version text to a Version and back, and orders versions. Parsing cuts the text into
 * numbers, pre-release and build parts, then validates each part, and the first failure is
 * returned as a message. Identifiers stay strings throughout, so printing a parsed version
 * reproduces its text, and numeric identifiers of any length can be compared without overflow.
 * Ordering goes from the three numbers to pre-release and finally to build metadata.
 */
#include "platform/semver/semver.hpp"

#include <algorithm>

namespace qv::semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

std::expected<std::uint64_t, std::string> parse_number(std::string_view s, std::string_view what) {
  if (!all_digits(s)) return std::unexpected(std::string("invalid ") + std::string(what) + " number");
  if (s.size() > 1 && s.front() == '0')
    return std::unexpected(std::string("leading zero in the ") + std::string(what) + " number");
  std::uint64_t value = 0;
  for (char c : s) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since the unsigned product would wrap silently. At value
    // 1844674407370955161 a next digit of 5 just fits, while 6 lowers the limit to
    // 1844674407370955160 and is rejected.
    if (value > (UINT64_MAX - digit) / 10)
      return std::unexpected(std::string("the ") + std::string(what) + " number is too large");
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  const std::string_view what = pre ? "pre-release" : "build metadata";
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Also catches leading, doubled and trailing dots: after "rc." the start equals the length, so
    // the last piece is empty.
    if (id.empty()) return std::unexpected(std::string("empty ") + std::string(what) + " identifier");
    if (!std::all_of(id.begin(), id.end(), is_ident_char))
      return std::unexpected(std::string("invalid character in the ") + std::string(what));
    // Applies to pre-release only: "1.0.0-01" fails, while "1.0.0+01" is accepted.
    if (pre && all_digits(id) && id.size() > 1 && id.front() == '0')
      return std::unexpected("leading zero in a numeric pre-release identifier");
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Digits-only identifiers by value (leading zeros ignored), then by length.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    const std::size_t nz = s.find_first_not_of('0');
    return nz == std::string_view::npos ? std::string_view() : s.substr(nz);
  };
  const std::string_view sa = strip(a);
  const std::string_view sb = strip(b);
  // Without leading zeros, the longer string is the larger number: "007" against "10" becomes "7"
  // against "10", so it is less. At equal lengths, text order matches numeric order.
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  if (auto c = sa.compare(sb); c != 0) return c <=> 0;
  // Keeps "1" and "01" distinct, so only identical strings compare equal.
  return a.size() <=> b.size();
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool na = all_digits(a[i]);
    const bool nb = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      c = compare_numeric(a[i], b[i]);
    } else if (na != nb) {
      // A numeric identifier sorts below an alphanumeric one, so "alpha.1" comes before
      // "alpha.beta".
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = a[i].compare(b[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  // When one list is a prefix of the other, the shorter sorts first: "alpha" before "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

std::expected<Version, std::string> parse(std::string_view text) {
  if (text.empty()) return std::unexpected("empty version");
  std::string_view core = text;
  std::string_view pre;
  std::string_view build;
  bool has_pre = false;
  bool has_build = false;
  // The plus is cut off before looking for a dash, because build metadata may contain dashes:
  // "1.2.3+exp-2" has no pre-release.
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  Version v;
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  static constexpr std::string_view kNames[3] = {"major", "minor", "patch"};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.', start);
    if (i < 2 && dot == std::string_view::npos) return std::unexpected("expected three dot-separated numbers");
    if (i == 2 && dot != std::string_view::npos) return std::unexpected("more than three numbers");
    // The last number takes all remaining text, so stray characters there fail the digit check.
    auto number = parse_number(core.substr(start, i < 2 ? dot - start : std::string_view::npos), kNames[i]);
    if (!number) return std::unexpected(number.error());
    *parts[i] = *number;
    // On the last pass dot is npos and this wraps to 0, but start is not read again.
    start = dot + 1;
  }
  // Tests the flag, not the text, so that "1.0.0-" is rejected for its empty identifier.
  if (has_pre) {
    auto ids = parse_identifiers(pre, true);
    if (!ids) return std::unexpected(ids.error());
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build, false);
    if (!ids) return std::unexpected(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

std::string to_string(const Version& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  // An empty list adds nothing, not even its lead character.
  auto join = [&out](char lead, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      out.push_back(i == 0 ? lead : '.');
      out += ids[i];
    }
  };
  join('-', v.pre);
  join('+', v.build);
  return out;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Handled separately because compare_identifiers would put the empty list first, whereas
  // 1.0.0-rc.1 must come before 1.0.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // SemVer precedence ignores build metadata; here it breaks the tie, with 1.0.0 below 1.0.0+1, so
  // versions compare equal only when every field matches.
  if (a.build.empty() != b.build.empty())
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_identifiers(a.build, b.build);
}

}  // namespace qv::semver
