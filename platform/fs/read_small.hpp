#pragma once
// Reading a small file that someone else's folder holds: the entry is opened first, without
// following a link and without waiting on a FIFO or device, and the open file itself is then
// checked (a regular file of at most the given size), so the file read is the file checked.
// Blocks; callers on the asynchronous runtime run it on the blocking pool.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace qv::fs {

// The whole content, or nothing when the entry cannot be opened, is not a regular file, is
// larger than `max_bytes` (also when it grows while being read) or a read fails. A buffer that
// is given up is overwritten with zeros first: the content may be a secret.
std::optional<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace qv::fs
