#pragma once
// Durable write primitives: an owned descriptor, whole writes, flushes to disk, renames.
// All calls block; callers on the asynchronous runtime run them on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

#include "platform/fs/io_error.hpp"

namespace qv::fs {

// An open file descriptor, closed when the File goes away.
class File {
 public:
  File() = default;
  explicit File(int fd) noexcept : fd_(fd) {}
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens `path` for writing, creating it (mode 0666 less the umask) or emptying it.
  static std::expected<File, IoError> create_truncate(const std::filesystem::path& path);
  // Opens `path` for writing, creating it; fails with EEXIST when it exists.
  static std::expected<File, IoError> create_new(const std::filesystem::path& path, unsigned mode = 0666);

  // Writes every byte: continues after partial writes, repeats interrupted ones; a write
  // that takes no byte fails ("failed to write whole buffer", std::errc::io_error).
  IoResult write_all(std::string_view bytes);
  // fsync of the file.
  IoResult sync();
  // Closes now; a close error is reported (the descriptor is released either way).
  IoResult close();

  int fd() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// fsync of an open descriptor.
IoResult fsync_fd(int fd);

// Opens the folder and fsyncs it, which puts renames and new entries in it on the disk; the
// fsync is shared with other callers on the same folder (FolderFlushes). Failures are
// ignored: on some file systems folders cannot be flushed.
void fsync_directory_best_effort(const std::filesystem::path& dir) noexcept;

// rename(2): replaces an existing `to` in one step.
IoResult rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// renameat2(RENAME_NOREPLACE): fails with EEXIST, and changes nothing, when `to` exists.
IoResult rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates the folder and every missing parent; existing folders are fine.
IoResult make_directories(const std::filesystem::path& dir);

// unlink(2).
IoResult remove_file(const std::filesystem::path& path);

}  // namespace qv::fs
