#pragma once
// The one comparison of local paths as text: two paths name the same place when their
// components are equal byte for byte, where repeated and trailing separators and "."
// components say nothing and ".." is a component as it stands (it is never resolved against
// the text before it, since through a link it leads elsewhere). Nothing here touches the disk.

#include <filesystem>
#include <string>
#include <vector>

namespace qv::fs {

// The components of `p`: "/" first for an absolute path, then every component that is neither
// empty nor ".".
std::vector<std::string> path_components(const std::filesystem::path& p);

// The two paths have the same components.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// `inner` is `outer` or lies below it, by components.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace qv::fs
