/*
 * Decides which address a service request goes to. An endpoint is taken from the caller's
 * configuration, else from an environment variable, else built from service and region. Text from
 * a variable goes through a strict URL parser, which normalises the host before it judges
 * loopback, so that the plain-http rule applies to the form that is stored. For S3, bucket and key
 * are then placed on the endpoint, as a host prefix or as path segments, behind any base path.
 */
#include "platform/aws/endpoint.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/aws/sigv4.hpp"

namespace qv::aws {

// A variable set to the empty string counts as unset, so it does not hide a fallback. The name is
// copied because getenv needs a terminating NUL, which a string_view does not promise.
EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
}

std::string_view endpoint_problem_text(EndpointProblem p) {
  switch (p) {
    case EndpointProblem::BadScheme:
      return "an endpoint URL must start with https:// (or http:// for localhost)";
    case EndpointProblem::MissingHost:
      return "an endpoint URL must contain a host";
    case EndpointProblem::UserInfo:
      return "an endpoint URL must not contain a user name or password";
    case EndpointProblem::ForbiddenCharacter:
      return "an endpoint URL must not contain spaces, backslashes, control or non-ASCII characters";
    case EndpointProblem::Fragment:
      return "an endpoint URL must not contain a fragment";
    case EndpointProblem::Query:
      return "an endpoint URL must not contain a query";
    case EndpointProblem::BadHost:
      return "an endpoint URL has an invalid host";
    case EndpointProblem::BadPort:
      return "an endpoint URL has an invalid port";
    case EndpointProblem::PlainHttpNotLoopback:
      return "a plain http:// endpoint is only allowed for localhost";
  }
  return "invalid endpoint URL";
}

namespace {

// Accepts exactly four parts of one to three digits, each at most 255; short forms such as "127.1"
// are left to widen_numeric_ipv4.
bool is_ipv4(std::string_view h) {
  int parts = 0;
  std::size_t i = 0;
  // The bound includes h.size() so that a trailing dot gives one more, empty part and is refused:
  // "1.2.3." fails there.
  while (i <= h.size()) {
    std::size_t j = h.find('.', i);
    if (j == std::string_view::npos) j = h.size();
    const std::string_view part = h.substr(i, j - i);
    if (part.empty() || part.size() > 3) return false;
    unsigned v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return false;
    ++parts;
    i = j + 1;
    if (j == h.size()) break;
  }
  return parts == 4;
}

// Looks at characters only and does not parse the groups. The colon is required so that an IPv4
// address or a plain word in brackets is refused.
bool is_ipv6_text(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
      return false;
  return h.find(':') != std::string_view::npos;
}

bool is_host_name(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (char c : h)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_'))
      return false;
  // A dot at the end is allowed here, while one at the start or two in a row would leave an empty
  // label.
  return h.front() != '.' && h.front() != '-' && h.find("..") == std::string_view::npos;
}

// Numeric IPv4 in the short forms that address parsers accept ("127.1", "10.1.2"): one to four
// decimal parts, the last one filling the remaining bytes. Returns the dotted-decimal form, so
// the address that was checked is the address that is connected to.
std::optional<std::string> widen_numeric_ipv4(std::string_view h) {
  // A trailing dot is turned away at once; for an all-digit host the parser then reports BadHost.
  if (h.empty() || h.back() == '.') return std::nullopt;
  std::vector<std::uint64_t> parts;
  std::size_t i = 0;
  while (i <= h.size()) {
    std::size_t j = h.find('.', i);
    if (j == std::string_view::npos) j = h.size();
    const std::string_view part = h.substr(i, j - i);
    // Ten digits are enough for the largest 32-bit value, 4294967295, and cannot overflow the
    // 64-bit sum.
    if (part.empty() || part.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    parts.push_back(v);
    if (parts.size() > 4) return std::nullopt;
    if (j == h.size()) break;
    i = j + 1;
  }
  const std::size_t n = parts.size();
  for (std::size_t k = 0; k + 1 < n; ++k)
    if (parts[k] > 255) return std::nullopt;
  const unsigned tail_bytes = static_cast<unsigned>(5 - n);
  // The shift is done in 64 bits because a single part needs 1 << 32, which a 32-bit value cannot
  // hold.
  if (parts.back() >= (std::uint64_t{1} << (8 * tail_bytes))) return std::nullopt;
  std::uint32_t address = 0;
  // Leading parts go to the top bytes in order: for "10.1.2" they are shifted by 24 and 16, the
  // tail 2 fills the low 16 bits, and the result is 10.1.0.2.
  for (std::size_t k = 0; k + 1 < n; ++k) address |= static_cast<std::uint32_t>(parts[k]) << (8 * (3 - k));
  address |= static_cast<std::uint32_t>(parts.back());
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

}  // namespace

bool Endpoint::is_ip_literal() const { return ipv6 || is_ipv4(host); }
bool Endpoint::is_loopback() const {
  // Compares text, so a longer spelling of the same IPv6 address does not count as loopback.
  if (ipv6) return host == "::1";
  // The IPv4 test is needed beside the prefix, or a DNS name such as "127.example.com" would pass
  // for loopback. The name "localhost" must already be in lower case, as the parser leaves it.
  return host == "localhost" || (is_ipv4(host) && host.starts_with("127."));
}

// The scheme's default port is left out even when it was given: https with port 443 yields the
// host alone, with 8443 "host:8443". An IPv6 host is stored bare and gets its brackets back here.
std::string Endpoint::authority() const {
  std::string a = ipv6 ? "[" + host + "]" : host;
  const std::uint16_t def = is_https() ? 443 : 80;
  if (port && *port != def) a += ":" + std::to_string(*port);
  return a;
}

std::string Endpoint::origin() const { return scheme + "://" + authority(); }

std::expected<Endpoint, EndpointProblem> parse_endpoint_url(std::string_view url) {
  // Read as unsigned char so that bytes from 0x80 up compare as large values and not as negative
  // ones.
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7F || c == '\\') return std::unexpected(EndpointProblem::ForbiddenCharacter);
  Endpoint e;
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected(EndpointProblem::BadScheme);
  e.scheme = std::string(url.substr(0, sep));
  if (e.scheme != "https" && e.scheme != "http") return std::unexpected(EndpointProblem::BadScheme);
  std::string_view rest = url.substr(sep + 3);
  // Looked for before the path is split off, so that '#' and '?' are caught wherever they stand
  // after the scheme; with both present the fragment is reported.
  if (rest.find('#') != std::string_view::npos) return std::unexpected(EndpointProblem::Fragment);
  if (rest.find('?') != std::string_view::npos) return std::unexpected(EndpointProblem::Query);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (authority.empty()) return std::unexpected(EndpointProblem::MissingHost);
  // Only the authority is searched; an '@' in the path is allowed.
  if (authority.find('@') != std::string_view::npos) return std::unexpected(EndpointProblem::UserInfo);

  std::string_view host, port_text;
  bool has_port = false;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(EndpointProblem::BadHost);
    // The host is kept without its brackets; after them only a port may follow, so "[::1]x" is a
    // BadHost.
    host = authority.substr(1, close - 1);
    if (!is_ipv6_text(host)) return std::unexpected(EndpointProblem::BadHost);
    e.ipv6 = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(EndpointProblem::BadHost);
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    // Splits at the first colon, so an IPv6 address without brackets does not get through: "::1"
    // has an empty host, and "fe80::1" leaves ":1" as a bad port.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    if (host.empty()) return std::unexpected(EndpointProblem::MissingHost);
    if (!is_host_name(host)) return std::unexpected(EndpointProblem::BadHost);
  }
  e.host = std::string(host);
  if (!e.ipv6) {
    // Host names are case-insensitive; numeric forms are widened to dotted decimal.
    for (char& c : e.host)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (auto widened = widen_numeric_ipv4(e.host))
      e.host = std::move(*widened);
    else if (e.host.find_first_not_of("0123456789.") == std::string::npos)
      return std::unexpected(EndpointProblem::BadHost);
  }
  if (has_port) {
    unsigned v = 0;
    const auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), v);
    // The end pointer must reach the end of the text, or "80a" would be read as 80. The other
    // tests refuse an empty port, 0 and values above 65535.
    if (port_text.empty() || port_text.size() > 5 || ec != std::errc{} || p != port_text.data() + port_text.size() ||
        v == 0 || v > 65535)
      return std::unexpected(EndpointProblem::BadPort);
    e.port = static_cast<std::uint16_t>(v);
  }
  if (e.scheme == "http" && !e.is_loopback()) return std::unexpected(EndpointProblem::PlainHttpNotLoopback);
  // Trailing slashes go because s3_target puts its own '/' before each segment: "/store/" is kept
  // as "/store", and "/" as nothing.
  std::string p(path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  e.base_path = std::move(p);
  return e;
}

Partition partition_of_region(std::string_view region) {
  if (region.starts_with("cn-")) return {"aws-cn", "amazonaws.com.cn"};
  if (region.starts_with("us-gov-")) return {"aws-us-gov", "amazonaws.com"};
  return {"aws", "amazonaws.com"};
}

// Joins prefix, region and the partition's suffix: S3 in "eu-west-1" gives
// s3.eu-west-1.amazonaws.com, and "cn-north-1" ends in amazonaws.com.cn. The region goes in
// unchecked, so it must be a valid name already.
Endpoint aws_service_endpoint(Service service, std::string_view region) {
  const Partition p = partition_of_region(region);
  std::string prefix;
  switch (service) {
    case Service::S3:
      prefix = "s3.";
      break;
    case Service::Sts:
      prefix = "sts.";
      break;
    case Service::SsoPortal:
      prefix = "portal.sso.";
      break;
    case Service::SsoOidc:
      prefix = "oidc.";
      break;
  }
  Endpoint e;
  e.scheme = "https";
  e.host = prefix + std::string(region) + "." + std::string(p.dns_suffix);
  return e;
}

// Success with an empty optional means that neither variable is set, which is different from a
// value that does not parse.
std::expected<std::optional<Endpoint>, EndpointProblem> environment_endpoint(Service service, const EnvLookup& env) {
  const char* specific = nullptr;
  switch (service) {
    case Service::S3:
      specific = "AWS_ENDPOINT_URL_S3";
      break;
    case Service::Sts:
      specific = "AWS_ENDPOINT_URL_STS";
      break;
    case Service::SsoPortal:
      specific = "AWS_ENDPOINT_URL_SSO";
      break;
    case Service::SsoOidc:
      specific = "AWS_ENDPOINT_URL_SSO_OIDC";
      break;
  }
  std::optional<std::string> v = env(specific);
  // The general variable is asked only when the specific one is absent; a malformed specific value
  // is an error and does not fall back to it.
  if (!v) v = env("AWS_ENDPOINT_URL");
  if (!v) return std::optional<Endpoint>{};
  auto parsed = parse_endpoint_url(*v);
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<Endpoint>(std::move(*parsed));
}

std::expected<ServiceEndpoint, EndpointProblem> resolve_service_endpoint(Service service, std::string_view region,
                                                                         const std::optional<Endpoint>& configured,
                                                                         const EnvLookup& env) {
  // A configured endpoint wins without the environment being read. The flag is true for a
  // configured or environment endpoint and false for the one built from the region.
  if (configured) return ServiceEndpoint{*configured, true};
  auto from_env = environment_endpoint(service, env);
  if (!from_env) return std::unexpected(from_env.error());
  if (*from_env) return ServiceEndpoint{std::move(**from_env), true};
  return ServiceEndpoint{aws_service_endpoint(service, region), false};
}

// Tells whether a bucket name can serve as host labels; a name that fails is addressed in the path
// instead.
bool is_dns_compatible_bucket(std::string_view b) {
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(b.front()) || !alnum(b.back())) return false;
  // A label may not be empty or have a hyphen at either edge, so "a..b", "a.-b" and "a-.b" all
  // fail.
  if (b.find("..") != std::string_view::npos || b.find(".-") != std::string_view::npos ||
      b.find("-.") != std::string_view::npos)
    return false;
  return !is_ipv4(b);
}

std::string S3Target::url(std::string_view encoded_query) const {
  std::string u = scheme + "://" + authority + encoded_path;
  if (!encoded_query.empty()) {
    u += '?';
    u += encoded_query;
  }
  return u;
}

// Without a bucket the target is the endpoint itself and path_style stays false. The endpoint's
// own scheme and port are used in both styles.
S3Target s3_target(const Endpoint& endpoint, bool force_path_style, std::string_view bucket, std::string_view key) {
  S3Target t;
  t.scheme = endpoint.scheme;
  t.port = endpoint.port;
  // A dotted bucket is kept out of an https host because a wildcard certificate covers one label
  // only. An IP address cannot take a subdomain, and "localhost" is addressed by path as well.
  const bool virtual_ok = !bucket.empty() && !force_path_style && is_dns_compatible_bucket(bucket) &&
                          !(endpoint.is_https() && bucket.find('.') != std::string_view::npos) &&
                          !endpoint.is_ip_literal() && endpoint.host != "localhost";
  t.path_style = !bucket.empty() && !virtual_ok;
  std::string path = endpoint.base_path;
  if (virtual_ok) {
    Endpoint v = endpoint;
    v.host = std::string(bucket) + "." + endpoint.host;
    t.host = v.host;
    t.authority = v.authority();
  } else {
    t.host = endpoint.host;
    t.authority = endpoint.authority();
    if (!bucket.empty()) {
      path += '/';
      path += uri_encode(bucket, false);
    }
  }
  if (key.empty()) {
    // Bucket-level requests: "/bucket" in path style, "/" otherwise.
    if (path.empty()) path = "/";
    // A base path is sent as it is when no bucket is added to it, so "/" stands in only for an
    // empty path.
    t.encoded_path = std::move(path);
    return t;
  }
  // Added even when the key itself starts with '/': in path style, bucket "b" and key "/x" give
  // "/b//x", which keeps that key distinct from "x".
  path += '/';
  // A key is sent with its '/' separators as they are and every other byte encoded, so keys
  // like "a//b", "./x" or "%2F" reach the server unchanged (the HTTP layer must not
  // normalise the path).
  path += uri_encode(key, true);
  t.encoded_path = std::move(path);
  return t;
}

}  // namespace qv::aws
