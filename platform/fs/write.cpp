/*
 * Wraps the system calls for writing, flushing, renaming and removing files, and reports a failure
 * as an IoError taken from errno right after the call. A File owns its descriptor, with -1 meaning
 * none. Replacing a file so that it survives a crash takes an order: write_all, sync, rename, then
 * a flush of the folder, because closing alone does not force data to disk.
 */
#include "platform/fs/write.hpp"

#include "platform/fs/folder_flush.hpp"

#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::fs {

File& File::operator=(File&& o) noexcept {
  // Without this test, self-assignment would close the descriptor it is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<File, IoError> File::create_truncate(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::last());
  return File(fd);
}

std::expected<File, IoError> File::create_new(const std::filesystem::path& path, unsigned mode) {
  // With O_EXCL the check and the creation are one step, and a symbolic link at `path` also counts
  // as existing.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(IoError::last());
  return File(fd);
}

IoResult File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) {
      return std::unexpected(IoError::custom(std::errc::io_error, "failed to write whole buffer"));
    }
    // Drops only what was taken: if 4096 of 10000 bytes went out, the next round offers the
    // remaining 5904.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult File::sync() { return fsync_fd(fd_); }

IoResult File::close() {
  // Cleared before closing, so neither a second close() nor the destructor closes a number that
  // may by then belong to another file.
  const int fd = std::exchange(fd_, -1);
  // Linux has released the descriptor even on EINTR, so that counts as closed and is not retried.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::last());
  return {};
}

IoResult fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
  return {};
}

void fsync_directory_best_effort(const std::filesystem::path& dir) noexcept {
  // A bare file name has an empty parent path, which stands for the current folder.
  const char* p = dir.empty() ? "." : dir.c_str();
  const int fd = ::open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)FolderFlushes::shared().flush(fd);
  ::close(fd);
}

IoResult rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last());
  return {};
}

IoResult rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(IoError::last());
  }
  return {};
}

IoResult make_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Only `ec` tells failure; the ignored return value is also false when the folder already
  // existed.
  if (ec) return std::unexpected(IoError{ec, {}});
  return {};
}

IoResult remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::last());
  return {};
}

}  // namespace qv::fs
