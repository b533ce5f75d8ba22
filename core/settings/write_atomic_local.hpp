/*
 * Replaces a file so that its name leads to either the old content or the complete new one: the
 * bytes go to temp, are synced, and only then renamed over target. temp must be on the same
 * filesystem as target, or the rename fails.
 */
#pragma once
// Stand-in for the shared atomic replace-write until it lands in core/error.
#include <cerrno>
#include <expected>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace qv::core::settings {
inline std::expected<void, std::error_code> write_atomic_local(const std::filesystem::path& target,
                                                               const std::filesystem::path& temp,
                                                               std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // Takes the error number as an argument, because close and unlink may overwrite errno.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::error_code(err, std::generic_category()));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as EIO, so the loop cannot spin without progress.
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename has already taken effect, so a directory that cannot be opened does not turn the
  // result into an error.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}
}  // namespace qv::core::settings
