/*
 * Splits paths into components and compares those lists, so that "/a//./b/" and "/a/b" both become
 * "/", "a", "b".
 */
#include "platform/fs/path_compare.hpp"

#include <algorithm>

namespace qv::fs {

std::vector<std::string> path_components(const std::filesystem::path& p) {
  const std::string& text = p.native();
  std::vector<std::string> parts;
  std::size_t i = 0;
  if (!text.empty() && text.front() == '/') parts.emplace_back("/");
  while (i < text.size()) {
    const std::size_t end = std::min(text.find('/', i), text.size());
    // Repeated separators, and the leading one already recorded as "/", give an empty run that is
    // skipped.
    if (end > i) {
      std::string part = text.substr(i, end - i);
      if (part != ".") parts.push_back(std::move(part));
    }
    i = end + 1;
  }
  return parts;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_components(a) == path_components(b);
}

bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  const auto in = path_components(inner);
  const auto out = path_components(outer);
  // Whole components are compared, so "/ab" is not within "/a".
  return in.size() >= out.size() && std::equal(out.begin(), out.end(), in.begin());
}

}  // namespace qv::fs
