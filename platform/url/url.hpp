#pragma once
// A small URL parser for the window's navigation decisions and the updater's addresses. It follows the WHATWG URL
// Standard where a navigation rule depends on it: the scheme is lower-cased; for the special schemes (http, https, ws,
// wss, ftp, file) slashes and backslashes after the scheme are skipped, the host is percent-decoded and lower-cased;
// for any other scheme the host is kept as written. A URL that the standard would refuse to parse (bad scheme, bad
// port, a forbidden host character, a non-ASCII host) yields no value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::url {

struct Url {
  std::string scheme;               // lower case; never empty
  std::optional<std::string> host;  // absent when the URL has no authority
  std::optional<std::uint16_t> port;
  std::string rest;  // path, query and fragment as written, except that in the
                     // path of a special scheme each backslash reads as "/"
};

// Absolute URLs only: a text without a scheme yields no value.
std::optional<Url> parse_url(std::string_view text);

// True for the schemes whose hosts are domains (lower-cased when parsed).
bool is_special_scheme(std::string_view scheme);

// The URL written out again: the scheme as parsed, "://", the host as parsed, ":" and the port
// unless it is absent or the scheme's default (80 for http, 443 for https), then the path,
// query and fragment as written, with "/" standing for an empty path. A URL without a host is
// written as scheme ":" rest. So two spellings of one address that differ only in the case of
// scheme or host, an explicit default port or an empty path give the same text.
std::string serialize_url(const Url& url);

// `reference` (a Location header, say) resolved against `base`: an absolute URL is taken as it
// is; "//host/..." takes the base's scheme; "/path" the base's scheme and authority; any other
// text replaces the last segment of the base's path (query and fragment of the base dropped).
// None when the result does not parse.
std::optional<Url> resolve_url(const Url& base, std::string_view reference);

}  // namespace qv::url
