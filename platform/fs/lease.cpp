#include "platform/fs/lease.hpp"

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <mutex>

namespace qv::fs {

namespace {

void lease_broken(int) {}

// A broken lease must not end the process, and must not leave SIGIO ignored in every program a
// child later executes (an ignored signal stays ignored across exec; a handler does not): a
// handler that does nothing, only where the process has none of its own.
void make_lease_breaks_harmless() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGIO, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction quiet {};
    quiet.sa_handler = lease_broken;
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = SA_RESTART;
    (void)::sigaction(SIGIO, &quiet, nullptr);
  });
}

// A write lock held on the file by anyone (an open-file-description query, which sees
// process-associated locks as well).
bool write_locked(int fd) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

}  // namespace

ReadLease::ReadLease(int fd) noexcept : fd_(fd), result_(LeaseTest::Unavailable) {
  make_lease_breaks_harmless();
  if (fd < 0) return;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    result_ = LeaseTest::NoWriter;
    held_ = true;
  } else if (errno == EAGAIN || errno == EBUSY) {
    result_ = LeaseTest::Writer;
  }
}

ReadLease::~ReadLease() { release(); }

bool ReadLease::broken() const noexcept {
  if (!held_) return false;
  // While a break is pending the lease reports the type it is to become (none, for a writer).
  return ::fcntl(fd_, F_GETLEASE) != F_RDLCK;
}

void ReadLease::release() noexcept {
  if (!held_) return;
  (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
  held_ = false;
}

LeaseTest test_read_lease(int fd) {
  ReadLease lease(fd);
  return lease.result();
}

bool open_for_writing(const ReadLease& lease, int fd) {
  switch (lease.result()) {
    case LeaseTest::Writer:
      return true;
    case LeaseTest::NoWriter:
      return false;
    case LeaseTest::Unavailable:
      break;
  }
  return write_locked(fd);
}

bool open_for_writing(int fd) {
  ReadLease lease(fd);
  return open_for_writing(lease, fd);
}

}  // namespace qv::fs
