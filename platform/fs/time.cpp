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

}  // namespace qv::fs
