/*
 * Decides whether a local path holds a file that sync can take: a regular one, written long enough
 * ago and not being written by another program. The asynchronous checks look at the path alone,
 * while the guard functions open the file and confirm on the descriptor that it is the entry they
 * looked at. A path with no regular file gives an empty state or a refusal without an error, so
 * callers can tell it from a failed call. A guard owns its descriptor, and with it the probe's
 * lock, until its last holder lets go.
 */
#include "core/sync/local_checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "core/error/io_error.hpp"
#include "core/transfer/common/blocking.hpp"
#include "platform/fs/lease.hpp"
#include "platform/fs/time.hpp"
#include "platform/json/utf8.hpp"

namespace qv::core::sync {

namespace {

// Ten million ticks a second make one tick 100 nanoseconds, hence the division of `nanos` by 100
// below.
constexpr std::int64_t kTicksPerSecond = 10000000;

LocalFileState state_of(const struct stat& st) {
  LocalFileState s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.modified = qv::fs::file_time_nanos(st.st_mtim);
  s.last_write = file_time_ticks(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  // Device and inode belong together, since inode numbers repeat from one file system to another.
  s.identity = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  s.status_changed = qv::fs::file_time_nanos(st.st_ctim);
  return s;
}

// ENOTDIR counts as absent because a parent folder replaced by a file leaves nothing at the path.
bool is_absent(int err) { return err == ENOENT || err == ENOTDIR; }

// Errors of an open that mean the path does not hold a regular file to read: a link (ELOOP),
// nothing there, a socket (ENXIO), a FIFO without a writer (never blocks: O_NONBLOCK).
bool not_a_file(int err) { return is_absent(err) || err == ELOOP || err == ENXIO; }

}  // namespace

std::int64_t file_time_ticks(std::int64_t seconds, std::int64_t nanos) noexcept {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t ticks = 0;
  // Out-of-range times stick at the nearest end instead of wrapping, so comparisons keep their
  // order. Nanoseconds count forward even before 1970: -1 s and 500000000 ns give -10000000 +
  // 5000000 = -5000000 ticks before the epoch offset is added.
  if (__builtin_mul_overflow(seconds, kTicksPerSecond, &ticks)) return seconds < 0 ? kMin : kMax;
  if (__builtin_add_overflow(ticks, nanos / 100, &ticks)) return kMax;
  if (__builtin_add_overflow(ticks, kFileTimeUnixEpoch, &ticks)) return seconds < 0 ? kMin : kMax;
  return ticks;
}

std::int64_t system_file_time_now() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return file_time_ticks(now.tv_sec, now.tv_nsec);
}

boost::asio::awaitable<std::expected<std::optional<LocalFileState>, CoreError>> local_file_state(
    std::filesystem::path path) {
  using Read = std::expected<std::optional<LocalFileState>, qv::fs::IoError>;
  Read read;
  auto job = transfer::run_blocking_io([path]() -> Read {
    struct stat st {};
    // `lstat` does not follow a link, so a link is reported as no file and not as its target.
    if (::lstat(path.c_str(), &st) != 0) {
      if (is_absent(errno)) return std::optional<LocalFileState>();
      return std::unexpected(qv::fs::IoError::last());
    }
    if (!S_ISREG(st.st_mode)) return std::optional<LocalFileState>();
    return std::optional<LocalFileState>(state_of(st));
  });
  read = co_await std::move(job);
  if (!read) co_return std::unexpected(io_error_message(read.error(), path.string()));
  co_return std::move(*read);
}

bool is_settled(const LocalFileState& state, std::int64_t now) noexcept {
  // A write time ahead of the clock gives no usable age, so the file stays unsettled until the
  // clock has passed it.
  if (state.last_write > now) return false;
  std::int64_t age = 0;
  // The write is not after `now`, so an overflow can only mean an age too large to hold, which is
  // long settled.
  if (__builtin_sub_overflow(now, state.last_write, &age)) return true;
  return age >= kSettledTicks;
}

boost::asio::awaitable<std::expected<std::optional<LocalFileState>, CoreError>> settled_local_file_state(
    std::filesystem::path path, FileTimeClock clock) {
  std::expected<std::optional<LocalFileState>, CoreError> state;
  auto reading = local_file_state(std::move(path));
  state = co_await std::move(reading);
  if (!state || !*state) co_return state;
  // Read after the file's state, so that a write just before the look does not seem to lie in the
  // future.
  const std::int64_t now = clock ? clock() : system_file_time_now();
  // An unsettled file gives the same empty answer as an absent one; the caller cannot tell them
  // apart.
  if (!is_settled(**state, now)) co_return std::optional<LocalFileState>();
  co_return state;
}

// Takes over `fd`, which the destructor closes; the caller must not close it as well.
FileGuard::FileGuard(int fd, std::filesystem::path path, LocalFileState state) noexcept
    : fd_(fd), path_(std::move(path)), state_(state) {}

FileGuard::~FileGuard() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FileGuardPtr, ProbeRefused> open_walked_file(const std::filesystem::path& path,
                                                           std::optional<FileIdentity> expected) {
  // What the path holds is looked at first, so a FIFO, a socket, a device or a link is never
  // opened at all; the open then refuses a link and never waits, for an entry swapped since.
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) {
    const int err = errno;
    // The second field is set only when nothing is at the path. An empty refusal means an entry
    // that is not the file asked for, and one with an error means a failed call.
    if (is_absent(err)) return std::unexpected(ProbeRefused{std::nullopt, true});
    return std::unexpected(ProbeRefused{io_error_message(qv::fs::IoError::from_errno(err), path.string())});
  }
  if (!S_ISREG(seen.st_mode)) return std::unexpected(ProbeRefused{});
  // A file renamed over the walked one has another inode, so it is refused although the path is
  // the same.
  if (expected && (static_cast<std::uint64_t>(seen.st_dev) != expected->device ||
                   static_cast<std::uint64_t>(seen.st_ino) != expected->inode))
    return std::unexpected(ProbeRefused{});
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    if (is_absent(err)) return std::unexpected(ProbeRefused{std::nullopt, true});
    if (not_a_file(err)) return std::unexpected(ProbeRefused{});
    return std::unexpected(ProbeRefused{io_error_message(qv::fs::IoError::from_errno(err), path.string())});
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because `close` can change errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(ProbeRefused{io_error_message(qv::fs::IoError::from_errno(err), path.string())});
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ProbeRefused{});
  }
  auto guard = std::make_shared<FileGuard>(fd, path, state_of(st));
  // Catches an entry swapped between the look and the open. The guard already owns the descriptor,
  // so this return closes it.
  if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) return std::unexpected(ProbeRefused{});
  return guard;
}

std::expected<FileGuardPtr, ProbeRefused> probe_file_in_use(const std::filesystem::path& path,
                                                            std::optional<FileIdentity> expected) {
  auto opened = open_walked_file(path, expected);
  if (!opened) return opened;
  FileGuardPtr guard = std::move(*opened);
  auto in_use = [&path] {
    return ProbeRefused{CoreError(
        errors::Conflict{.target = qv::json::to_valid_utf8(path.native()), .message = std::string(kFileInUseMessage)})};
  };
  // Asked before locking, since a program can write without taking any lock and the lock below
  // would then not reveal it.
  if (qv::fs::open_for_writing(guard->fd())) return std::unexpected(in_use());
  struct flock lock {};
  // A read lock conflicts with another program's write lock but not with other readers. Start 0
  // and length 0 cover the whole file however far it grows.
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  // This call does not wait. The lock belongs to the open file description, so it lasts as long as
  // the guard and survives other code in this process closing the same file, which would drop an
  // ordinary record lock.
  if (::fcntl(guard->fd(), F_OFD_SETLK, &lock) != 0) {
    if (errno == EAGAIN || errno == EACCES) return std::unexpected(in_use());
    return std::unexpected(ProbeRefused{io_error_message(qv::fs::IoError::last(), path.string())});
  }
  return guard;
}

}  // namespace qv::core::sync
