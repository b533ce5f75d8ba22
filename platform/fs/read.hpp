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

}  // namespace qv::fs
