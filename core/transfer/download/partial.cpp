/*
 * Creates or reopens the partial file of one download, checks and hashes its content, and gives it
 * its final name, looking names up relative to the folder's open descriptor.
 * vet_partial_first_blocking has to come first: the device and inode pair it returns must be in
 * the PartialFile's id before open_partial_blocking or stat_partial_name_blocking can accept
 * anything. The resume check and the hashing readers open the file through open_partial_blocking,
 * so a swapped file fails there and not as a checksum mismatch. Placing works on names, not on an
 * open descriptor, hence the separate check by name.
 */
#include "core/transfer/download/partial.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "core/error/io_error.hpp"
#include "core/transfer/checksum/checksum.hpp"
#include "core/transfer/paths/paths.hpp"
#include "platform/crypto/checksum.hpp"
#include "platform/fs/folder_flush.hpp"
#include "platform/log/log.hpp"

namespace qv::core::transfer::detail {

namespace {

constexpr std::size_t kReadSize = 1024 * 1024;

CoreError io_error(int err, const std::filesystem::path& path) {
  return io_error_message(qv::fs::IoError::from_errno(err), path.string());
}

// Lookups start at the folder's open descriptor, so renaming the folder or a parent of it does not
// redirect them; p.path only serves messages.
int dir_fd(const PartialFile& p) { return p.folder->dir.fd(); }

CoreError replaced_while_opening(const PartialFile& p) {
  return path_rejected_error(p.path.string(), PathRejectReason::OutsideGrant,
                             "The partial download file was replaced while it was being opened, so it may no longer be "
                             "inside the folder you chose. Nothing was written.");
}

CoreError has_other_names(const PartialFile& p) {
  QV_WARN(kDownloadTarget, "the partial download file has more than one name; refusing to resume into it",
          {"temp", p.path.string()});
  return path_rejected_error(
      p.path.string(), PathRejectReason::OutsideGrant,
      "The partial download file can be reached under another name, so resuming it would expose "
      "the download. Nothing was written \u2014 delete the hidden .part file beside the destination "
      "and start the download again.");
}

std::expected<VettedPartial, CoreError> create_partial(const PartialFile& p) {
  // O_EXCL makes the call fail with EEXIST if anything, even a dangling link, took the name since
  // the caller looked or unlinked. The file behind the descriptor is therefore new and empty.
  const int fd = ::openat(dir_fd(p), p.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error(errno, p.path));
  qv::fs::File file(fd);
  // The identity comes from the descriptor, not from a second lookup of the name, so it describes
  // the file just created.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error(errno, p.path));
  return VettedPartial{FileId{st.st_dev, st.st_ino}, std::move(file)};
}

}  // namespace

CoreError partial_unchecked() { return internal_error("The partial download file could not be checked."); }

// Does not read p.id, because it produces the value that belongs there. The entry is examined by
// name first, then opened, then the two results are compared.
std::expected<VettedPartial, CoreError> vet_partial_first_blocking(const PartialFile& p, bool fresh) {
  struct stat entry {};
  if (::fstatat(dir_fd(p), p.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return create_partial(p);
    return std::unexpected(io_error(errno, p.path));
  }
  // With fresh, an old regular file is unlinked and not truncated: another name for it would keep
  // its old bytes, and the download gets a new inode. This is also why the link count needs no
  // test on this path.
  if (!S_ISREG(entry.st_mode) || fresh) {
    // Removes a link itself, never its target; a real folder cannot be removed this way.
    if (::unlinkat(dir_fd(p), p.name.c_str(), 0) != 0) return std::unexpected(io_error(errno, p.path));
    return create_partial(p);
  }
  // Neither O_CREAT nor O_TRUNC: a file that vanished since the look is an error here, and the
  // bytes already downloaded stay for the resume check.
  const int fd = ::openat(dir_fd(p), p.name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // With O_NOFOLLOW, ELOOP means the name is now a symbolic link, although the look above found
    // a regular file.
    if (errno == ELOOP) return std::unexpected(replaced_while_opening(p));
    return std::unexpected(io_error(errno, p.path));
  }
  qv::fs::File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error(errno, p.path));
  // The name could be given to another file between fstatat and openat. Equal device and inode
  // numbers show that the opened file is the entry whose type was checked; an inode number alone
  // is unique only within one device.
  if (st.st_dev != entry.st_dev || st.st_ino != entry.st_ino) return std::unexpected(replaced_while_opening(p));
  if (st.st_nlink > 1) return std::unexpected(has_other_names(p));
  return VettedPartial{FileId{st.st_dev, st.st_ino}, std::move(file)};
}

std::expected<qv::fs::File, CoreError> open_partial_blocking(const PartialFile& p, int access) {
  const int fd = ::openat(dir_fd(p), p.name.c_str(), access | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since the logging below may change errno before it is used.
    const int err = errno;
    if (err == ENOENT || err == ELOOP) {
      QV_WARN(kDownloadTarget, "the partial download file is no longer the one this download created",
              {"temp", p.path.string()});
      return std::unexpected(partial_unchecked());
    }
    return std::unexpected(io_error(err, p.path));
  }
  qv::fs::File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error(errno, p.path));
  // Checked on the open descriptor, so a later change of the name cannot alter which file the
  // caller reads or writes.
  if (FileId{st.st_dev, st.st_ino} != p.id) {
    QV_WARN(kDownloadTarget, "the partial download file is no longer the one this download created",
            {"temp", p.path.string()});
    return std::unexpected(partial_unchecked());
  }
  if (st.st_nlink > 1) return std::unexpected(has_other_names(p));
  return file;
}

std::expected<struct stat, CoreError> stat_partial_name_blocking(const PartialFile& p) {
  struct stat st {};
  if (::fstatat(dir_fd(p), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    // ENOENT falls through on purpose: st is still zeroed, its mode is not that of a regular file,
    // and the next test answers with partial_unchecked() as for a replaced file.
    if (err != ENOENT) return std::unexpected(io_error(err, p.path));
  }
  if (!S_ISREG(st.st_mode) || FileId{st.st_dev, st.st_ino} != p.id) {
    QV_WARN(kDownloadTarget, "the partial download file is no longer the one this download created",
            {"temp", p.path.string()});
    return std::unexpected(partial_unchecked());
  }
  if (st.st_nlink > 1) return std::unexpected(has_other_names(p));
  return st;
}

qv::fs::IoResult pwrite_all(int fd, const std::byte* data, std::size_t size, std::uint64_t offset) {
  // A write may be short: with size 10 at offset 100, a pwrite that returns 4 leaves 6 bytes to go
  // at offset 104. The explicit offset leaves the descriptor's own position untouched.
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(qv::fs::IoError::last());
    }
    // Without this a write that makes no progress would loop forever.
    if (n == 0) return std::unexpected(qv::fs::IoError::custom(std::errc::io_error, "failed to write whole buffer"));
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept {
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

std::expected<std::uint64_t, qv::fs::IoError> file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(qv::fs::IoError::last());
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<ResumeVerdict, CoreError> check_resume_blocking(const PartialFile& p,
                                                              const std::vector<JournalPart>& parts, std::uint64_t size,
                                                              std::uint64_t part_size, std::uint32_t part_count) {
  // Testing part >= 1 first keeps part - 1 from wrapping, and the cast widens the product to 64
  // bits before it can overflow. An offset of at most size keeps the later size - offset from
  // going below zero.
  const auto inside = [&](const JournalPart& r) {
    return r.part >= 1 && r.part <= part_count && static_cast<std::uint64_t>(r.part - 1) * part_size <= size;
  };
  std::uint64_t required = 0;
  for (const JournalPart& r : parts) {
    if (!inside(r)) continue;
    const std::uint64_t offset = static_cast<std::uint64_t>(r.part - 1) * part_size;
    // The end of the furthest recorded range. With size 25 and part_size 10, records for parts 1
    // and 3 give ends 10 and 20 + min(5, 10) = 25, so 25 bytes are required even though part 2 is
    // absent.
    required = std::max(required, offset + std::min(size - offset, part_size));
  }
  ResumeVerdict verdict;
  struct stat entry {};
  // The three tests below end in a restart reason, which is a normal result and not an error. They
  // do not compare the file's identity; the open after them does, and its failure is returned as
  // an error.
  if (::fstatat(dir_fd(p), p.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    verdict.restart_reason = "the partial file is no longer there";
    return verdict;
  }
  if (!S_ISREG(entry.st_mode)) {
    verdict.restart_reason = "the partial file is not a regular file";
    return verdict;
  }
  if (static_cast<std::uint64_t>(entry.st_size) < required) {
    verdict.restart_reason = "the partial file is shorter than the ranges recorded for it";
    return verdict;
  }
  auto file = open_partial_blocking(p, O_RDONLY);
  if (!file) return std::unexpected(std::move(file.error()));
  std::vector<std::byte> buffer(kReadSize);
  for (const JournalPart& r : parts) {
    // A record outside the plan, without a checksum or with one of another kind cannot be
    // verified, so its part is left out of kept. The prefix "crc32:" is 6 characters long, which
    // is where the comparison below starts.
    if (!inside(r) || !r.checksum || r.checksum->size() < 6 || !r.checksum->starts_with("crc32:")) continue;
    const std::uint64_t offset = static_cast<std::uint64_t>(r.part - 1) * part_size;
    qv::crypto::Checksum sum(qv::crypto::ChecksumAlgorithm::Crc32);
    auto complete = hash_file_range(file->fd(), offset, std::min(size - offset, part_size), buffer, sum);
    if (!complete) return std::unexpected(io_error(complete.error(), p.path));
    // A range that does not read completely or does not match is only left out; the other parts
    // are still checked. A part recorded twice is hashed twice and appears twice in kept.
    if (*complete && sum.finish_base64() == std::string_view(*r.checksum).substr(6)) verdict.kept.push_back(r.part);
  }
  return verdict;
}

// Reads until end of file and not to an expected size, so surplus bytes at the end go into the
// digest too. An empty file succeeds without an update. After a failure the digest already holds
// the bytes read before it.
std::expected<void, CoreError> read_partial_into_blocking(const PartialFile& p, ReadDigest& digest) {
  auto file = open_partial_blocking(p, O_RDONLY);
  if (!file) return std::unexpected(std::move(file.error()));
  std::vector<std::byte> buffer(kReadSize);
  std::uint64_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(file->fd(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno, p.path));
    }
    if (n == 0) return {};
    digest.update(qv::crypto::ByteView(buffer.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
  }
}

std::expected<bool, CoreError> read_partial_range_into_blocking(const PartialFile& p, std::uint64_t offset,
                                                                std::uint64_t length, ReadDigest& digest) {
  auto file = open_partial_blocking(p, O_RDONLY);
  if (!file) return std::unexpected(std::move(file.error()));
  // Small ranges get a small buffer: a length of 300 allocates 300 bytes, 5 MiB allocates 1 MiB.
  // The minimum of 1 covers length 0, where the loop is skipped and the result is true.
  std::vector<std::byte> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(kReadSize, std::max<std::uint64_t>(length, 1))));
  while (length > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    const ssize_t n = ::pread(file->fd(), buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno, p.path));
    }
    // The digest has already taken the bytes before the end of the file, so after false it no
    // longer stands for a whole range.
    if (n == 0) return false;
    digest.update(qv::crypto::ByteView(buffer.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

std::expected<std::string, CoreError> hash_partial_blocking(const PartialFile& p,
                                                            qv::crypto::ChecksumAlgorithm algorithm) {
  auto file = open_partial_blocking(p, O_RDONLY);
  if (!file) return std::unexpected(std::move(file.error()));
  auto length = file_length(file->fd());
  if (!length) return std::unexpected(io_error_message(length.error(), p.path.string()));
  std::vector<std::byte> buffer(kReadSize);
  qv::crypto::Checksum sum(algorithm);
  auto read = hash_file_range(file->fd(), 0, *length, buffer, sum);
  if (!read) return std::unexpected(io_error(read.error(), p.path));
  return sum.finish_base64();
}

namespace {

CoreError appeared(const std::filesystem::path& target) {
  return CoreError(
      errors::Conflict{.target = target.string(),
                       .message = "A file appeared at the destination while downloading. Nothing was replaced."});
}

// Shared with the other placements in the same folder meanwhile; returns once a flush that
// began after the change has ended.
void fsync_dir(int fd) noexcept { (void)qv::fs::FolderFlushes::shared().flush(fd); }

}  // namespace

PlaceCalls PlaceCalls::system() noexcept {
  // Lambdas without captures convert to the plain function pointers of the struct. place_blocking
  // reads errno right after each call, so a replacement has to set it on failure.
  return PlaceCalls{[](int from_dir, const char* from, int to_dir, const char* to) {
                      return ::linkat(from_dir, from, to_dir, to, 0);
                    },
                    [](int from_dir, const char* from, int to_dir, const char* to) {
                      return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
                    }};
}

std::expected<void, CoreError> place_blocking(const PartialFile& p, int target_dir, const std::string& target_name,
                                              const std::filesystem::path& target_shown, PlaceCalls calls) {
  // Linking fails with EEXIST when the name is taken, so the test and the naming are one step.
  // Until the unlink the file has two names; if that unlink fails, the download is still in place
  // and the call still succeeds.
  if (calls.link(dir_fd(p), p.name.c_str(), target_dir, target_name.c_str()) == 0) {
    (void)::unlinkat(dir_fd(p), p.name.c_str(), 0);
    fsync_dir(target_dir);
    // Where both names are in one folder, the flush above covers the new name and the removal
    // together.
    if (target_dir != dir_fd(p)) fsync_dir(dir_fd(p));
    return {};
  }
  const int err = errno;
  if (err == EEXIST) return std::unexpected(appeared(target_shown));
  // These errors can mean that hard links are unavailable here, so a rename is worth trying.
  // Others, such as ENOSPC, are reported straight away.
  if (err != EPERM && err != EACCES && err != EXDEV && err != EOPNOTSUPP && err != ENOSYS) {
    const auto e = qv::fs::IoError::from_errno(err);
    QV_WARN(kDownloadTarget, "could not put the finished download in place", {"destination", target_shown.string()},
            {"err", e.describe()});
    return std::unexpected(io_error_message(e, target_shown.string()));
  }
  QV_INFO(kDownloadTarget, "this filesystem has no hard links; falling back to a checked rename",
          {"err", qv::fs::IoError::from_errno(err).describe()});
  int rename_err = 0;
  // A rename takes the partial name away itself, so no unlink follows.
  if (calls.rename_noreplace(dir_fd(p), p.name.c_str(), target_dir, target_name.c_str()) == 0) {
    fsync_dir(target_dir);
    return {};
  }
  rename_err = errno;
  if (rename_err == EEXIST) return std::unexpected(appeared(target_shown));
  // EINVAL is how a file system without support for the flag answers, ENOSYS how a kernel without
  // the call does. Other errors, such as EXDEV between two file systems, skip the plain rename and
  // are reported below.
  if (rename_err == EINVAL || rename_err == ENOSYS) {
    // The file system cannot refuse to replace: check, then rename.
    struct stat st {};
    if (::fstatat(target_dir, target_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return std::unexpected(appeared(target_shown));
    }
    if (::renameat(dir_fd(p), p.name.c_str(), target_dir, target_name.c_str()) == 0) {
      fsync_dir(target_dir);
      return {};
    }
    rename_err = errno;
  }
  const auto e = qv::fs::IoError::from_errno(rename_err);
  QV_WARN(kDownloadTarget, "could not move the finished download into place", {"destination", target_shown.string()},
          {"err", e.describe()});
  return std::unexpected(io_error_message(e, target_shown.string()));
}

// A name that is already gone counts as removed, so this can be called again or after a placement
// that took the name away.
void remove_partial_blocking(const PartialFile& p) noexcept { (void)::unlinkat(dir_fd(p), p.name.c_str(), 0); }

}  // namespace qv::core::transfer::detail
