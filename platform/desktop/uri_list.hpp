#pragma once
// Dropped items and dialog answers arrive as locations (text/uri-list, RFC 2483): one URI a
// line, CR LF separated, lines starting with "#" are comments. Only file URIs of this computer
// name local paths; everything else (a browser link, a remote file, a malformed line) is
// refused and counted, never treated as a path.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::desktop {

// The local path a file URI names: "file:///p" or "file://localhost/p" (scheme and host in any
// case), percent-decoded. None for any other URI, a relative or empty path, a NUL (raw or
// decoded), a decoded slash, a query or fragment, or a malformed escape.
std::optional<std::string> file_uri_to_path(std::string_view uri);

struct UriListPaths {
  std::vector<std::string> paths;  // in list order, at most the limit
  std::uint32_t rejected = 0;      // lines that were not local files, and paths past the limit (saturating)
};

// Parses a text/uri-list. Blank lines and comments are skipped and not counted.
UriListPaths parse_uri_list(std::string_view text, std::size_t max_paths = 1024);

}  // namespace qv::desktop
