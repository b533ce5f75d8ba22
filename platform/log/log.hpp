#pragma once
// The structured logger. Events have a level, a target (the emitting module's path, such as
// "quorvane_core::accounts::manager"), a fixed message and named fields:
//
//   QV_INFO("quorvane_core::instance", "claimed the data directory", {"path", dir.string()});
//   QV_WARN("quorvane_core::sync::engine", "cannot read a sync job's log",
//           {"err", error}, {"path", path.string()});
//
// A field value is anything fmt can format (CoreError included, by its display text). The
// level test runs before any field is built, so a disabled event costs one atomic load and a
// comparison, and formats nothing.
//
// One Logger is installed per process (install(); the first one stays). Until then every
// event is dropped. Each record is formatted in the emitting thread and handed whole to the
// logger's Sink.

#include <chrono>
#include <concepts>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "platform/log/filter.hpp"

namespace qv::log {

// One named field of an event, its value already rendered as text.
struct Field {
  std::string_view name;
  std::string value;

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, std::string&& v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <class T>
  requires(!std::is_convertible_v<const T&, std::string_view> && !std::same_as<T, bool> &&
           fmt::is_formattable<T>::value) Field(std::string_view n, const T& v)
      : name(n), value(fmt::format("{}", v)) {}
};

// Where formatted records go. write() receives one whole record (line break included) and
// must not split it; it is called from any thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view record) = 0;
};

struct FormatOptions {
  // Colour the level word (and dim the time stamp) with ANSI escape sequences.
  bool colours = true;
};

class Logger {
 public:
  Logger(Filter filter, FormatOptions options, std::shared_ptr<Sink> sink);

  bool enabled(Level level, std::string_view target) const noexcept { return filter_.enabled(level, target); }

  // Formats and writes one record without consulting the filter.
  void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) const;

  // The record's text:
  //   2026-01-02T03:04:05.678901Z  INFO quorvane_core::instance: message name=value\n
  std::string format(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                     std::string_view message, std::span<const Field> fields) const;

  const Filter& filter() const noexcept { return filter_; }

 private:
  Filter filter_;
  FormatOptions options_;
  std::shared_ptr<Sink> sink_;
};

// Makes `logger` the process-wide logger unless one is installed already, in which case the
// new one is discarded. Returns whether it was installed. Thread-safe.
bool install(std::unique_ptr<Logger> logger);

// The installed logger, or null.
const Logger* installed() noexcept;

// Whether the installed logger would write an event of this level and target.
inline bool enabled(Level level, std::string_view target) noexcept {
  const Logger* l = installed();
  return l != nullptr && l->enabled(level, target);
}

// Writes an event through the installed logger (no filter test: use the macros).
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

// The level word as written in a record: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_word(Level level) noexcept;

// The time stamp of a record: RFC 3339 in UTC with six fractional digits and "Z".
std::string format_timestamp(std::chrono::system_clock::time_point when);

}  // namespace qv::log

// QV_<LEVEL>(target, message, {"name", value}...)
#define QV_LOG_EVENT(level, target, message, ...)                               \
  do {                                                                          \
    const ::qv::log::Level qv_log_level_ = (level);                             \
    const ::std::string_view qv_log_target_ = (target);                         \
    if (::qv::log::enabled(qv_log_level_, qv_log_target_)) {                    \
      ::qv::log::emit(qv_log_level_, qv_log_target_, (message), {__VA_ARGS__}); \
    }                                                                           \
  } while (0)

#define QV_TRACE(target, message, ...) QV_LOG_EVENT(::qv::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QV_DEBUG(target, message, ...) QV_LOG_EVENT(::qv::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QV_INFO(target, message, ...) QV_LOG_EVENT(::qv::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QV_WARN(target, message, ...) QV_LOG_EVENT(::qv::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QV_ERROR(target, message, ...) QV_LOG_EVENT(::qv::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)

// Whether an event would be written; for callers that must prepare something costly first.
#define QV_LOG_ENABLED(level, target) ::qv::log::enabled(::qv::log::Level::level, target)
