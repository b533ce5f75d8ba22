#include "platform/fs/read.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qv::fs {

std::expected<std::optional<std::string>, IoError> read_whole_file(const std::filesystem::path& path,
                                                                   std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
    return std::unexpected(IoError::last());
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      if (out.size() > max_bytes) {
        ::close(fd);
        return std::unexpected(IoError::from_errno(EFBIG));
      }
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    const IoError error = IoError::last();
    ::close(fd);
    return std::unexpected(error);
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

}  // namespace qv::fs
