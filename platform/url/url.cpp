/*
 * Splits a URL into scheme, host, port and rest, and builds text from those parts again. parse_url
 * cleans the text, reads the scheme, decides whether an authority follows, cuts that into host and
 * port and leaves what comes after it in rest. Whether the scheme is special steers the slash
 * handling and the choice between the two host parsers. resolve_url works on text: it joins parts
 * of the base to a relative reference and sends the result through parse_url, so that both kinds
 * of reference meet the same checks. Nothing is shared between calls.
 */
#include "platform/url/url.hpp"

#include <algorithm>
#include <array>

namespace qv::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Changes ASCII letters only and ignores the process locale, unlike std::tolower, so bytes of 0x80
// and above pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The standard removes leading and trailing C0 controls and spaces, and every tab and newline.
std::string clean(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] == '\t' || text[i] == '\n' || text[i] == '\r') continue;
    out.push_back(text[i]);
  }
  return out;
}

// A '%' without two hex digits after it is copied as it stands: "%41%4" gives "A%4". Decoding is a
// single pass, so "%2541" gives "%41" and not "A".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool forbidden_host_char(char c) {
  // The explicit length of 17 is needed because the set begins with a NUL, where a plain C string
  // would end and leave the set empty.
  static constexpr std::string_view kForbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);
  return kForbidden.find(c) != std::string_view::npos;
}

bool forbidden_domain_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return forbidden_host_char(c) || u <= 0x1f || c == '%' || u == 0x7f;
}

std::optional<std::string> parse_special_host(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  if (raw.front() == '[') {
    // IPv6 literal: kept as written in lower case; it never names a domain.
    if (raw.back() != ']') return std::nullopt;
    std::string out(raw);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
  }
  // Decoding runs before the checks, so an escaped character is judged by what it stands for:
  // "a%2Fb" becomes "a/b" and is refused, while "%41b" becomes "ab". A '%' that survives decoding
  // is refused too.
  const std::string decoded = percent_decode(raw);
  if (decoded.empty()) return std::nullopt;
  std::string out;
  for (char c : decoded) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;  // needs IDNA: refuse
    if (forbidden_domain_char(c)) return std::nullopt;
    out.push_back(lower(c));
  }
  return out;
}

std::optional<std::string> parse_opaque_host(std::string_view raw) {
  for (char c : raw) {
    if (forbidden_host_char(c)) return std::nullopt;
  }
  return std::string(raw);
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  static constexpr std::array<std::string_view, 6> kSpecial = {"http", "https", "ws", "wss", "ftp", "file"};
  return std::find(kSpecial.begin(), kSpecial.end(), scheme) != kSpecial.end();
}

std::optional<Url> parse_url(std::string_view text) {
  const std::string input = clean(text);
  std::size_t colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(input[0])) return std::nullopt;
  Url url;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = input[i];
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    url.scheme.push_back(lower(c));
  }
  std::string_view rest = std::string_view(input).substr(colon + 1);
  const bool special = is_special_scheme(url.scheme);

  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special && url.scheme != "file") {
    // Any run of slashes and backslashes introduces the authority.
    std::size_t i = 0;
    while (i < rest.size() && is_slash(rest[i])) ++i;
    rest.remove_prefix(i);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') {
      ++end;
    }
    std::string_view authority = rest.substr(0, end);
    url.rest = std::string(rest.substr(end));
    // The last '@' ends the user information, so in "a@b@c" the host is "c"; what stands before it
    // is dropped and has no place in Url.
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host_part = authority;
    std::size_t port_colon = std::string_view::npos;
    // An IPv6 literal contains colons itself, so its port colon can only be the character right
    // after the closing bracket, as in "[::1]:80".
    if (!authority.empty() && authority.front() == '[') {
      std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != ':') return std::nullopt;
        port_colon = close + 1;
      }
    } else {
      port_colon = authority.find(':');
    }
    if (port_colon != std::string_view::npos) {
      host_part = authority.substr(0, port_colon);
      std::string_view port_text = authority.substr(port_colon + 1);
      if (!port_text.empty()) {
        std::uint32_t port = 0;
        for (char c : port_text) {
          if (!is_digit(c)) return std::nullopt;
          port = port * 10 + static_cast<std::uint32_t>(c - '0');
          // Testing after each digit keeps the sum far from overflow: port is at most 65535 before
          // a step, so at most 655359 after it. Leading zeros are accepted, and "00080" gives 80.
          if (port > 65535) return std::nullopt;
        }
        url.port = static_cast<std::uint16_t>(port);
      }
    }
    if (special) {
      if (url.scheme == "file" && host_part.empty()) {
        url.host = std::string();
      } else {
        auto host = parse_special_host(host_part);
        if (!host) return std::nullopt;
        url.host = std::move(*host);
      }
    } else {
      auto host = parse_opaque_host(host_part);
      if (!host) return std::nullopt;
      url.host = std::move(*host);
    }
  } else {
    url.rest = std::string(rest);
  }
  if (special) {
    // In the path of a special scheme a backslash is a slash; query and fragment keep theirs.
    const std::size_t path_end = std::min(url.rest.find_first_of("?#"), url.rest.size());
    std::replace(url.rest.begin(), url.rest.begin() + static_cast<std::ptrdiff_t>(path_end), '\\', '/');
  }
  return url;
}

std::string serialize_url(const Url& url) {
  if (!url.host) return url.scheme + ":" + url.rest;
  std::string out = url.scheme + "://" + *url.host;
  if (url.port) {
    const bool default_port = (url.scheme == "https" && *url.port == 443) || (url.scheme == "http" && *url.port == 80);
    if (!default_port) out += ":" + std::to_string(*url.port);
  }
  if (url.rest.empty() || url.rest.front() == '?' || url.rest.front() == '#') out += "/";
  out += url.rest;
  return out;
}

std::optional<Url> resolve_url(const Url& base, std::string_view reference) {
  if (auto absolute = parse_url(reference)) return absolute;
  // Without a host there is no authority to build on, so only an absolute reference can succeed
  // against such a base.
  if (!base.host) return std::nullopt;
  std::string authority = *base.host;
  if (base.port) authority += ":" + std::to_string(*base.port);
  std::string ref(reference);
  if (is_special_scheme(base.scheme)) {
    // Leading backslashes count as slashes, so "\\host/x" names another host, as "//host/x" does.
    for (std::size_t i = 0; i < ref.size() && (ref[i] == '/' || ref[i] == '\\'); ++i) ref[i] = '/';
  }
  // From here on reference views the local copy ref, which must therefore live until the last use
  // below.
  reference = ref;
  if (reference.starts_with("//")) return parse_url(base.scheme + ":" + std::string(reference));
  if (reference.starts_with("/")) return parse_url(base.scheme + "://" + authority + std::string(reference));
  std::string path = base.rest.substr(0, base.rest.find_first_of("?#"));
  const std::size_t slash = path.rfind('/');
  // Keeps the path up to and including its last slash: a base rest of "/a/b?x" and the reference
  // "c" give "/a/c".
  path = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
  return parse_url(base.scheme + "://" + authority + path + std::string(reference));
}

}  // namespace qv::url
