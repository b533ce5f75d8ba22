#include "platform/desktop/uri_list.hpp"

#include <algorithm>
#include <limits>

#include "platform/crypto/encoding.hpp"

namespace qv::desktop {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> file_uri_to_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size() || !iequals(uri.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !iequals(host, "localhost")) return std::nullopt;  // another computer's file
  const std::string_view encoded = rest.substr(slash);
  if (encoded.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  std::string path;
  path.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    // A raw NUL would end the path wherever the system reads it as a C string, so the item
    // granted would be another than the one the line names.
    if (c == '\0') return std::nullopt;
    if (c != '%') {
      path.push_back(c);
      continue;
    }
    if (i + 2 >= encoded.size()) return std::nullopt;
    const auto byte = crypto::hex_decode(encoded.substr(i + 1, 2));
    if (!byte) return std::nullopt;
    const char decoded = static_cast<char>(byte->front());
    // No file name holds a NUL or a slash: an escaped one could only make the path name
    // another item than the URI shows.
    if (decoded == '\0' || decoded == '/') return std::nullopt;
    path.push_back(decoded);
    i += 2;
  }
  return path;
}

UriListPaths parse_uri_list(std::string_view text, std::size_t max_paths) {
  UriListPaths out;
  auto reject = [&out] {
    if (out.rejected < std::numeric_limits<std::uint32_t>::max()) ++out.rejected;
  };
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    std::optional<std::string> path = file_uri_to_path(line);
    if (!path) {
      reject();
    } else if (out.paths.size() >= max_paths) {
      reject();
    } else {
      out.paths.push_back(std::move(*path));
    }
  }
  return out;
}

}  // namespace qv::desktop
