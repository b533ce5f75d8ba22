#pragma once
// A small URL parser for the window's navigation decisions. It follows the WHATWG URL Standard
// where a navigation rule depends on it: the scheme is lower-cased; for the special schemes
// (http, https, ws, wss, ftp, file) slashes and backslashes after the scheme are skipped, the host
// is percent-decoded and lower-cased; for any other scheme the host is kept as written. A URL that
// the standard would refuse to parse (bad scheme, bad port, a forbidden host character, a
// non-ASCII host) yields no value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::desktop {

struct Url {
  std::string scheme;               // lower case; never empty
  std::optional<std::string> host;  // absent when the URL has no authority
  std::optional<std::uint16_t> port;
  std::string rest;                 // path, query and fragment as written
};

// Absolute URLs only: a text without a scheme yields no value.
std::optional<Url> parse_url(std::string_view text);

// True for the schemes whose hosts are domains (lower-cased when parsed).
bool is_special_scheme(std::string_view scheme);

}  // namespace qv::desktop
