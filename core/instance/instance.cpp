/*
 * Claims a data directory by locking a file inside it and ties the claim to the lifetime of an
 * InstanceLock. An attempt hands its descriptor to that object on success and closes it when the
 * lock is refused. The file stays behind after release, so its presence proves nothing; only the
 * flock counts.
 */
#include "core/instance/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <utility>

#include "platform/log/log.hpp"

namespace qv::core::instance {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "quorvane_core::instance";
}

// Leaves -1 behind, so the destructor of the moved-from object neither unlocks nor closes the
// descriptor now owned here.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // Gives up the claim already held before taking the other. Without the self test above, a
    // self-move would release its own lock.
    reset();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() { reset(); }

void InstanceLock::reset() noexcept {
  if (fd_ >= 0) {
    release_instance_lock(fd_);
    ::close(fd_);
    // Marks the descriptor as gone, so a second reset cannot close a number the system has since
    // reused.
    fd_ = -1;
  }
  path_.clear();
}

ClaimAttempt try_claim_data_directory(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) {
    QV_ERROR(kTarget, "could not create the data directory", {"err", ec.message()}, {"path", data_dir.string()});
    return ClaimFailed{ec};
  }
  fs::path lock_path = data_dir / kLockFileName;
  // O_CREAT without O_TRUNC: an existing file's content is never touched.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::error_code open_ec(errno, std::generic_category());
    QV_ERROR(kTarget, "could not open the instance lock", {"err", open_ec.message()}, {"path", lock_path.string()});
    return ClaimFailed{open_ec};
  }
  int rc;
  do {
    // LOCK_NB makes a lock held elsewhere fail at once instead of waiting; only an interrupted
    // call is repeated.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    QV_DEBUG(kTarget, "claimed the data directory", {"path", lock_path.string()});
    return InstanceLock(std::move(lock_path), fd);
  }
  // Saved first because close may overwrite errno, which decides between busy and failed.
  int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) {
    QV_INFO(kTarget, "another instance already holds the data directory", {"path", lock_path.string()});
    return ClaimBusy{};
  }
  std::error_code lock_ec(err, std::generic_category());
  QV_ERROR(kTarget, "could not lock the data directory", {"err", lock_ec.message()}, {"path", lock_path.string()});
  return ClaimFailed{lock_ec};
}

void release_instance_lock(int fd) noexcept {
  // flock has a single lock per open file description, so one unlock leaves none behind.
  if (::flock(fd, LOCK_UN) != 0) {
    std::error_code ec(errno, std::generic_category());
    QV_DEBUG(kTarget, "releasing the instance lock", {"err", ec.message()});
  }
}

// The parameter owns the claim, so the lock is released before the function returns.
void drop_instance_lock(std::optional<InstanceLock> lock) noexcept { lock.reset(); }

}  // namespace qv::core::instance
