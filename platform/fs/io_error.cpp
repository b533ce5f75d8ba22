/*
 * Builds error values from an errno number, the current errno or a program-chosen code, and turns
 * them back into a number or display text.
 */
#include "platform/fs/io_error.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace qv::fs {

IoError IoError::from_errno(int err) { return IoError{std::error_code(err, std::generic_category()), {}}; }

IoError IoError::last() { return from_errno(errno); }

IoError IoError::custom(std::errc code, std::string text) {
  return IoError{std::make_error_code(code), std::move(text)};
}

int IoError::errno_value() const noexcept {
  // On POSIX both categories carry errno numbers, and standard library calls may report in either.
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return code.value();
  }
  return 0;
}

std::string IoError::describe() const {
  if (!text.empty()) return text;
  if (errno_value() != 0) return fmt::format("{} (os error {})", code.message(), code.value());
  return code.message();
}

}  // namespace qv::fs
