/*
 * Formats log events as text records and hands them to a sink through one process-wide logger.
 * install publishes the logger in an atomic pointer; emit loads that pointer and calls write,
 * which takes the current time, builds the record with format and passes it on. The filter is not
 * consulted on this path, so callers test enabled first.
 */
#include "platform/log/log.hpp"

#include <atomic>
#include <ctime>
#include <vector>

namespace qv::log {
namespace {

// Changes once, from null to the installed logger, which is never deleted, so readers may keep the
// pointer without counting references.
std::atomic<const Logger*> g_logger{nullptr};

std::string_view colour_of(Level level) noexcept {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

// Each word is padded to five characters so that the targets after it line up.
std::string_view level_word(Level level) noexcept {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  return "?????";
}

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  // duration_cast rounds toward zero, so times before 1970 leave a negative remainder. For -0.25
  // s, secs is 0 and micros is -250000; borrowing a second gives -1 and 750000, printed as
  // 23:59:59.750000 on the last day of 1969.
  if (micros < 0) {
    secs -= seconds(1);
    micros += 1'000'000;
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // Years outside 0 to 9999 would not fit the four-digit field.
  if (gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) {
    return "<unknown time>";
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

Logger::Logger(Filter filter, FormatOptions options, std::shared_ptr<Sink> sink)
    : filter_(std::move(filter)), options_(options), sink_(std::move(sink)) {}

std::string Logger::format(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                           std::string_view message, std::span<const Field> fields) const {
  std::string out;
  // The fixed parts take 37 bytes, or 54 with colours, so 64 covers them; fields may still make
  // the string grow.
  out.reserve(64 + target.size() + message.size());
  // Styling wraps only the time stamp and the level word, never a field, so redaction sees
  // the same name=value text with colours on and off.
  if (options_.colours) out += kDim;
  out += format_timestamp(when);
  if (options_.colours) out += kReset;
  out += ' ';
  if (options_.colours) out += colour_of(level);
  out += level_word(level);
  if (options_.colours) out += kReset;
  out += ' ';
  out += target;
  out += ": ";
  out += message;
  for (const Field& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
  out += '\n';
  return out;
}

void Logger::write(Level level, std::string_view target, std::string_view message,
                   std::span<const Field> fields) const {
  // A logger without a sink drops the record before any formatting is done.
  if (!sink_) return;
  sink_->write(format(std::chrono::system_clock::now(), level, target, message, fields));
}

bool install(std::unique_ptr<Logger> logger) {
  const Logger* expected = nullptr;
  // Only the first caller finds null and wins. The release half of this exchange pairs with the
  // acquire load in installed, so other threads see a fully built Logger. A losing caller keeps
  // ownership, and its logger is destroyed on return.
  if (g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) {
    logger.release();  // lives until the process exits
    return true;
  }
  return false;
}

const Logger* installed() noexcept { return g_logger.load(std::memory_order_acquire); }

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  // The span only borrows the list's array, which lives until this call returns.
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  if (const Logger* l = installed()) l->write(level, target, message, fields);
}

}  // namespace qv::log
