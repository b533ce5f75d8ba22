#pragma once
// Local file failures as the user sees them: four fixed sentences chosen by the errno.

#include <string_view>
#include <system_error>

#include "core/error/core_error.hpp"
#include "platform/fs/io_error.hpp"

namespace qv::core {

// Turns a local I/O error met while working on `name` (an object key, a file name or a path,
// copied unchanged into `key`) into a CoreError. Never fails:
//   ENOENT, ENOTDIR                 -> PathRejected{name, Empty} "That folder no longer exists."
//   EACCES, EPERM, EROFS            -> AccessDenied "The app is not allowed to write to that folder."
//   EINVAL, EILSEQ, ENAMETOOLONG    -> PathRejected{name, InvalidCharacter}
//                                      "That name is not valid on this system."
//   ENOSPC, EDQUOT, or an own text holding "No space left" / "not enough space"
//                                   -> Internal "There is not enough free disk space."
//   anything else                   -> Internal "A local file could not be written."
// The disk-full case is decided by the errno, never by the system's (locale-dependent)
// description; only the program's own texts are searched.
CoreError io_error_message(const qv::fs::IoError& error, std::string_view name);
CoreError io_error_message(const std::error_code& error, std::string_view name);

}  // namespace qv::core
