/*
 * Reads a file into a string through a loop that runs until end of file and repeats interrupted
 * reads. The size from fstat serves one reader only as a reservation hint and the other as an
 * early refusal; both enforce the limit on the bytes actually read, since a file can grow
 * meanwhile.
 */
#include "platform/fs/read.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "platform/fs/write.hpp"

namespace qv::fs {

std::expected<std::optional<std::string>, IoError> read_whole_file(const std::filesystem::path& path,
                                                                   std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
    return std::unexpected(IoError::last());
  }
  std::string out;
  // Room for the whole file at once: a large file is not copied again at every doubling.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_size) <= max_bytes)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      // Checked after each append, so the excess is at most one buffer of 65536 bytes.
      if (out.size() > max_bytes) {
        ::close(fd);
        return std::unexpected(IoError::from_errno(EFBIG));
      }
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Saved before close, which may change errno.
    const IoError error = IoError::last();
    ::close(fd);
    return std::unexpected(error);
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

namespace {

// explicit_bzero is used because a plain memset just before the string is freed may be optimized
// away.
std::optional<std::string> give_up(std::string& data) {
  ::explicit_bzero(data.data(), data.size());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  File file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    return std::nullopt;
  // One byte beyond the limit reveals growth after fstat: with a limit of 100, a 101st byte read
  // means too large. The full size up front also avoids reallocation, which would leave unwiped
  // copies behind.
  std::string data(max_bytes + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(file.fd(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(data);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return give_up(data);
  data.resize(got);
  return data;
}

}  // namespace qv::fs
