#pragma once
// Wall-clock times as the program stores and sends them: milliseconds since
// 1970-01-01T00:00:00Z. Every conversion here is total: a sum that would leave the 64-bit range
// saturates at its end instead of overflowing.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>

namespace qv::fs {

using WallClock = std::chrono::system_clock;

// Milliseconds since 1970 of `t`, floored (a time before 1970 gives a negative count, its
// sub-second part rounded down).
std::int64_t epoch_millis(WallClock::time_point t) noexcept;

// Epoch milliseconds `delta` after `t` (a deadline from a lifetime a service sent), saturating.
std::int64_t epoch_millis_after(WallClock::time_point t, std::chrono::seconds delta) noexcept;

// As epoch_millis, but 0 for times before 1970: stored stamps never go negative.
std::int64_t unix_millis(WallClock::time_point t) noexcept;

// The current wall-clock time as unix_millis. Never fails.
std::int64_t now_unix_millis() noexcept;

// A file time (`st_mtim`) in milliseconds, floored, or in nanoseconds since 1970. One rule for
// both: a time before 1970, a nanosecond field outside 0..999999999, or a time the unit cannot
// hold in 64 bits counts as absent (none), never as a clamped or wrapped number.
std::optional<std::int64_t> file_time_millis(const struct timespec& t) noexcept;
std::optional<std::int64_t> file_time_nanos(const struct timespec& t) noexcept;

}  // namespace qv::fs
