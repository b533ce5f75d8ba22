#include "platform/fs/time.hpp"

#include <algorithm>
#include <limits>

namespace qv::fs {

std::int64_t epoch_millis(WallClock::time_point t) noexcept {
  // The clock counts in units no coarser than a millisecond, so the floored count always fits.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::int64_t epoch_millis_after(WallClock::time_point t, std::chrono::seconds delta) noexcept {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t delta_ms = 0;
  // A lifetime beyond the range in milliseconds ends beyond it from any time the clock can show.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(delta.count()), std::int64_t{1000}, &delta_ms))
    return delta.count() < 0 ? kMin : kMax;
  std::int64_t out = 0;
  if (__builtin_add_overflow(epoch_millis(t), delta_ms, &out)) return delta_ms < 0 ? kMin : kMax;
  return out;
}

std::int64_t unix_millis(WallClock::time_point t) noexcept { return std::max<std::int64_t>(0, epoch_millis(t)); }

std::int64_t now_unix_millis() noexcept { return unix_millis(WallClock::now()); }

namespace {

std::optional<std::int64_t> file_time_in(const struct timespec& t, std::int64_t units_per_second) noexcept {
  if (t.tv_sec < 0 || t.tv_nsec < 0 || t.tv_nsec >= 1'000'000'000) return std::nullopt;
  const std::int64_t fraction = static_cast<std::int64_t>(t.tv_nsec) / (1'000'000'000 / units_per_second);
  std::int64_t whole = 0;
  std::int64_t out = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(t.tv_sec), units_per_second, &whole)) return std::nullopt;
  if (__builtin_add_overflow(whole, fraction, &out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::int64_t> file_time_millis(const struct timespec& t) noexcept { return file_time_in(t, 1000); }

std::optional<std::int64_t> file_time_nanos(const struct timespec& t) noexcept {
  return file_time_in(t, 1'000'000'000);
}

}  // namespace qv::fs
