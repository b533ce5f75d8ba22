#pragma once
// Whole-file replacement of small state files (settings, account lists, journals' rewrites).

#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/fs/io_error.hpp"

namespace qv::fs {

// Replaces `target` with exactly `bytes`: creates the missing folders above it, writes the
// bytes to `temp` (the caller's sibling path, by convention the target's name + ".new";
// a stale one is overwritten), fsyncs it, renames it over the target, then fsyncs the folder
// (best effort). Blocking; takes no lock, so writes of one target must be serialised by the
// caller. On failure the target is unchanged, the temporary file is removed where possible
// and the system's error is returned (never logged here). A target without a parent folder
// (empty, or a root) fails at once with std::errc::invalid_argument and the text
// "a store path must have a parent directory", creating nothing.
std::expected<void, IoError> write_atomic(const std::filesystem::path& target, const std::filesystem::path& temp,
                                          std::string_view bytes);

}  // namespace qv::fs
