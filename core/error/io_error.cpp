/*
 * Sorts a local I/O failure into a CoreError whose sentence can be shown to the user. The errno
 * decides first; only values outside the listed cases reach the search of the error's text.
 */
#include "core/error/io_error.hpp"

#include <cerrno>

namespace qv::core {

CoreError io_error_message(const qv::fs::IoError& error, std::string_view name) {
  switch (error.errno_value()) {
    case ENOENT:
    case ENOTDIR:
      return errors::PathRejected{
          .key = std::string(name), .reason = PathRejectReason::Empty, .message = "That folder no longer exists."};
    case EACCES:
    case EPERM:
    case EROFS:
      return errors::AccessDenied{.message = "The app is not allowed to write to that folder."};
    case EINVAL:
    case EILSEQ:
    case ENAMETOOLONG:
      return errors::PathRejected{.key = std::string(name),
                                  .reason = PathRejectReason::InvalidCharacter,
                                  .message = "That name is not valid on this system."};
    case ENOSPC:
    case EDQUOT:
      return errors::Internal{.message = "There is not enough free disk space."};
    // Unlisted errnos leave the switch, so that the text below can still reveal a full disk.
    default:
      break;
  }
  const std::string_view own = error.text;
  if (own.find("No space left") != std::string_view::npos || own.find("not enough space") != std::string_view::npos) {
    return errors::Internal{.message = "There is not enough free disk space."};
  }
  return errors::Internal{.message = "A local file could not be written."};
}

// Supplies no text, so the substring search finds nothing and the errno alone picks the sentence.
// An unlisted code such as EIO ends at the general write failure.
CoreError io_error_message(const std::error_code& error, std::string_view name) {
  return io_error_message(qv::fs::IoError{error, {}}, name);
}

}  // namespace qv::core
