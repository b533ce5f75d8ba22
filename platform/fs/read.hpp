#pragma once
// Whole-file reads of small state files (account lists, journals, caches). Blocking; callers on
// the asynchronous runtime run them on the blocking pool.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "platform/fs/io_error.hpp"

namespace qv::fs {

// The file's whole content. None, with no error, when the file or a folder above it does not
// exist (ENOENT, ENOTDIR). A file that holds more than `max_bytes` fails with EFBIG, and never
// more than `max_bytes` plus one buffer is held while finding that out.
std::expected<std::optional<std::string>, IoError> read_whole_file(
    const std::filesystem::path& path, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// A small file that someone else's folder holds: the entry is opened first, without following
// a link and without waiting on a FIFO or device, and the open file itself is then checked (a
// regular file of at most `max_bytes`), so the file read is the file checked.
// Its whole content, or nothing when the entry cannot be opened, is not a regular file, is
// larger than `max_bytes` (also when it grows while being read) or a read fails. A buffer that
// is given up is overwritten with zeros first: the content may be a secret.
std::optional<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace qv::fs
