#include "platform/fs/lease.hpp"

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <mutex>

namespace qv::fs {

LeaseTest test_read_lease(int fd) {
  static std::once_flag ignore_lease_breaks;
  std::call_once(ignore_lease_breaks, [] { std::signal(SIGIO, SIG_IGN); });
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return LeaseTest::NoWriter;
  }
  if (errno == EAGAIN || errno == EBUSY) return LeaseTest::Writer;
  return LeaseTest::Unavailable;
}

}  // namespace qv::fs
