#pragma once
// The partial file of one download, named relative to its checked folder, and the blocking file
// steps on it: the first vetting (which may create it and records which file it is), later
// opens that accept only that same file, hashing, and putting it in place. Blocking functions
// run on the blocking pool; the callers in download.cpp hop there.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.hpp"
#include "core/transfer/destination/destination.hpp"
#include "core/transfer/evidence/evidence.hpp"
#include "core/transfer/journal/records.hpp"
#include "platform/crypto/checksum.hpp"
#include "platform/fs/write.hpp"

namespace qv::core::transfer::detail {

inline constexpr std::string_view kDownloadTarget = "quorvane_core::transfer::download";

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

struct PartialFile {
  std::shared_ptr<DestinationFolder> folder;
  std::string name;            // the partial file's name inside the folder
  std::filesystem::path path;  // folder path / name, for messages
  FileId id;                   // set by the first vetting
  // The descriptor the first vetting created or opened the file with (for writing), kept for the
  // whole-object attempts and the steps after the fetch, so they need not open it again; set
  // before the file is shared. Ranges open handles of their own.
  std::shared_ptr<const qv::fs::File> handle;
  // Held around each write into the file. Parallel ranges write into one file, and the file
  // system serialises buffered writes to one file anyway (one inode lock); writers taking
  // turns here sleep instead of spinning on that lock.
  mutable std::mutex write_turn;
};

// Internal "The partial download file could not be checked.".
CoreError partial_unchecked();

// The first vetting: creates the file when nothing is there, removes a folder entry, link or
// other non-regular entry (and, with `fresh`, an old file) before creating, or opens the
// regular file there after proving the opened file is the entry and has one name. Returns the
// file's identity and the descriptor it was created or opened with (for writing).
struct VettedPartial {
  FileId id;
  qv::fs::File file;
};
std::expected<VettedPartial, CoreError> vet_partial_first_blocking(const PartialFile& partial, bool fresh);

// Opens the partial file (O_WRONLY or O_RDONLY, never creating it) and accepts it only when it
// is the file the first vetting recorded and has one name: a missing or different file fails
// with partial_unchecked().
std::expected<qv::fs::File, CoreError> open_partial_blocking(const PartialFile& partial, int access);

// The partial file's name looked at without following a link, right before the file is put in
// place through it: it must still be the file the first vetting recorded, with that one name
// (the same refusals as open_partial_blocking). Returns what it found.
std::expected<struct stat, CoreError> stat_partial_name_blocking(const PartialFile& partial);

// Writes all of `data` at `offset`.
qv::fs::IoResult pwrite_all(int fd, const std::byte* data, std::size_t size, std::uint64_t offset);

// Asks the kernel to start writing [offset, offset + length) of the file to disk without waiting
// for it; a hint only, its failure is ignored (durability comes from the later fsync).
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept;

// The length of the open file.
std::expected<std::uint64_t, qv::fs::IoError> file_length(int fd);

// The resume check: which recorded parts' bytes are on disk with their recorded CRC32. A
// restart reason when the file as a whole cannot be trusted.
struct ResumeVerdict {
  std::optional<std::string> restart_reason;
  std::vector<std::uint32_t> kept;  // in the journal's order
};
std::expected<ResumeVerdict, CoreError> check_resume_blocking(const PartialFile& partial,
                                                              const std::vector<JournalPart>& parts, std::uint64_t size,
                                                              std::uint64_t part_size, std::uint32_t part_count);

// The whole partial file fed to `digest`, in file order.
std::expected<void, CoreError> read_partial_into_blocking(const PartialFile& partial, ReadDigest& digest);

// [offset, offset + length) of the partial file fed to `digest` (opened for this read); false
// when the file ends before.
std::expected<bool, CoreError> read_partial_range_into_blocking(const PartialFile& partial, std::uint64_t offset,
                                                                std::uint64_t length, ReadDigest& digest);

// The base64 checksum of the whole partial file.
std::expected<std::string, CoreError> hash_partial_blocking(const PartialFile& partial,
                                                            qv::crypto::ChecksumAlgorithm algorithm);

// The two calls of the placement that depend on the file system, with the signatures and errno
// results of linkat(2) (flags 0) and renameat2(2) with RENAME_NOREPLACE. The tests stand in for
// file systems without hard links or without that flag through them.
struct PlaceCalls {
  int (*link)(int from_dir, const char* from, int to_dir, const char* to);
  int (*rename_noreplace)(int from_dir, const char* from, int to_dir, const char* to);
  static PlaceCalls system() noexcept;
};

// Gives the partial file the name `target_name` in `target_dir` without replacing anything: a
// hard link then removal of the partial name; on a file system without hard links
// renameat2(RENAME_NOREPLACE), and a check followed by a rename only where that flag is not
// supported. The folder is flushed after the change.
std::expected<void, CoreError> place_blocking(const PartialFile& partial, int target_dir,
                                              const std::string& target_name, const std::filesystem::path& target_shown,
                                              PlaceCalls calls = PlaceCalls::system());

// Removes the partial name; failures are ignored.
void remove_partial_blocking(const PartialFile& partial) noexcept;

}  // namespace qv::core::transfer::detail
