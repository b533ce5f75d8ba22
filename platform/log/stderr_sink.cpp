#include "platform/log/stderr_sink.hpp"

#include <cerrno>
#include <mutex>
#include <system_error>

#include <unistd.h>

#include "platform/json/utf8.hpp"

namespace qv::log {
namespace {

// The one lock around every record written to standard error. Re-entrant, so a thread that
// already holds it (a redactor that logs, say) cannot deadlock itself.
std::recursive_mutex& stderr_lock() {
  static std::recursive_mutex m;
  return m;
}

enum class WriteResult { Done, Lost, Failed };

WriteResult write_all(int fd, std::string_view bytes, int& err) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EBADF) return WriteResult::Lost;
    err = n < 0 ? errno : EIO;
    return WriteResult::Failed;
  }
  return WriteResult::Done;
}

}  // namespace

void StderrSink::write(std::string_view record) {
  std::string text = qv::json::is_valid_utf8(record) ? std::string(record) : qv::json::to_valid_utf8(record);
  if (redactor_ != nullptr) text = redactor_(text);
  std::lock_guard lock(stderr_lock());
  int err = 0;
  if (write_all(fd_, text, err) == WriteResult::Failed) {
    const std::string notice =
        fmt::format("log: could not write a record: {}\n", std::error_code(err, std::generic_category()).message());
    int ignored = 0;
    (void)write_all(fd_, notice, ignored);
  }
}

}  // namespace qv::log
