#pragma once
// A local I/O failure as the file-system layer reports it: an error code (errno values in
// std::generic_category) and, for failures the program itself decides, a text of its own.

#include <expected>
#include <string>
#include <system_error>

namespace qv::fs {

struct IoError {
  std::error_code code;
  // The program's own description; empty for failures that come straight from the system.
  std::string text;

  // From an errno value.
  static IoError from_errno(int err);
  // From the current errno.
  static IoError last();
  // A failure of the program's own with its text (the code tells its kind).
  static IoError custom(std::errc code, std::string text);

  // The errno value, or 0 when the code is not an errno.
  int errno_value() const noexcept;

  // The display text: the own text when there is one, otherwise the system's description
  // and "(os error N)", e.g. "No such file or directory (os error 2)".
  std::string describe() const;
};

using IoResult = std::expected<void, IoError>;

}  // namespace qv::fs
