#pragma once
// What a local file looks like just before a sync action touches it, whether it is settled
// (last written at least 10 s ago and not in the future), and the guard that holds it against
// other writers while it is sent. Only regular files count: a link, a directory, a FIFO, a
// socket or a device answers none and is never opened. Every open refuses a final link and
// never blocks (O_NOFOLLOW | O_NONBLOCK) and checks that the file is still the one the walk saw.
// Events: "quorvane_core::sync::source".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error/core_error.hpp"

namespace qv::core::sync {

// (st_dev, st_ino) of a file as lstat read it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// 100 ns ticks between 1601-01-01 and 1970-01-01.
inline constexpr std::int64_t kFileTimeUnixEpoch = 116444736000000000;
// 10 seconds in 100 ns ticks.
inline constexpr std::int64_t kSettledTicks = 100000000;

struct LocalFileState {
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;  // st_mtim in ns since 1970; none before 1970 or out of range
  std::int64_t last_write = 0;           // st_mtim in 100 ns ticks since 1601, saturated
  FileIdentity identity;
  // st_ctim in ns since 1970 (none as for `modified`): every write, and every change of the
  // times, moves it on, and no program can set it back, so a file rewritten with its old st_mtim
  // put back still shows a new one.
  std::optional<std::int64_t> status_changed = std::nullopt;
  bool operator==(const LocalFileState&) const = default;
};

// The system clock in 100 ns ticks since 1601 (the form of `last_write`); replaceable in tests.
using FileTimeClock = std::function<std::int64_t()>;
std::int64_t system_file_time_now();

// st_mtim as 100 ns ticks since 1601, saturating at the ends of the signed range.
std::int64_t file_time_ticks(std::int64_t seconds, std::int64_t nanos) noexcept;

// The state of `path` by lstat on the blocking pool: none when nothing is there or it is not a
// regular file. Other failures: io_error_message for the path.
boost::asio::awaitable<std::expected<std::optional<LocalFileState>, CoreError>> local_file_state(
    std::filesystem::path path);

// True when `state` was last written at least 10 s before `now` and not after it.
bool is_settled(const LocalFileState& state, std::int64_t now) noexcept;

// local_file_state, and none also for a file that is not settled by `clock`.
boost::asio::awaitable<std::expected<std::optional<LocalFileState>, CoreError>> settled_local_file_state(
    std::filesystem::path path, FileTimeClock clock = system_file_time_now);

// An open read-only descriptor of a regular file with an open-file-description read lock on
// it, held until the guard is dropped. Shared, so a blocking job that reads through it owns it.
class FileGuard {
 public:
  FileGuard(int fd, std::filesystem::path path, LocalFileState state) noexcept;
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  ~FileGuard();
  int fd() const noexcept { return fd_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  // fstat of the descriptor when it was opened.
  const LocalFileState& state() const noexcept { return state_; }

 private:
  int fd_;
  std::filesystem::path path_;
  LocalFileState state_;
};
using FileGuardPtr = std::shared_ptr<FileGuard>;

inline constexpr std::string_view kFileInUseMessage =
    "That file is open in another program, so sync left it alone and will try again.";

// Opens `path` for reading (O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), checks S_ISREG and, when
// given, that (st_dev, st_ino) is `expected`; asks qv::fs::open_for_writing whether a writer has
// it open and takes an F_OFD_SETLK read lock. A writer or a conflicting lock: Conflict {target:
// the path} with kFileInUseMessage. Blocking.
//
// A refusal without an error means the path no longer holds the walked file (nothing there, a
// link, not a regular file, another file): the caller treats it as a changed file.
struct ProbeRefused {
  std::optional<CoreError> error;
  bool missing = false;  // without an error: nothing is there at all
};
std::expected<FileGuardPtr, ProbeRefused> probe_file_in_use(const std::filesystem::path& path,
                                                            std::optional<FileIdentity> expected);

// The same open and checks without the writer test and the lock (for reading a file whole).
// Blocking.
std::expected<FileGuardPtr, ProbeRefused> open_walked_file(const std::filesystem::path& path,
                                                           std::optional<FileIdentity> expected);

}  // namespace qv::core::sync
