/*
 * Parses ISO 8601 and HTTP date text at fixed character positions, formats time points back into
 * both forms, and shifts or clamps them. Both parsers read fields with one digit reader, check
 * them against the calendar in one place and finish in the clamping function, so a date beyond the
 * nanosecond range becomes the nearest limit instead of wrapping. The formatters go through
 * milliseconds and gmtime_r and correct the remainder for times before 1970. No state is kept
 * between calls.
 */
#include "platform/aws/time_format.hpp"

#include <charconv>
#include <ctime>
#include <type_traits>

namespace qv::aws {
namespace {

// Signs and spaces are refused, and `out` is written only on success. For "2009-10" with pos 5 and
// n 2 the result is 10.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Seconds since the epoch of a civil UTC time. Counted in days and seconds, which hold every
// four-digit year, so nothing here can overflow; the caller clamps to a TimePoint.
std::optional<std::int64_t> epoch_seconds(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  // Hours, minutes and seconds need no lower check because digits() cannot yield a negative
  // number. Second 60 is let through for leap seconds and counts as the first second of the next
  // minute.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Catches days the month does not have, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t days = sys_days(ymd).time_since_epoch().count();
  return days * 86400 + h * 3600 + mi * 60 + s;
}

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

TimePoint clamp_time(std::int64_t seconds, std::int64_t nanos) noexcept {
  // The arithmetic below counts nanoseconds, so a clock with another tick must fail to compile.
  static_assert(std::is_same_v<TimePoint::duration, std::chrono::nanoseconds>);
  std::int64_t ns = 0;
  // For 9999-12-31T23:59:59Z, 253402300799 seconds times 1e9 does not fit in 64 bits, so the
  // result is TimePoint::max(). The sign of the seconds tells which limit was passed.
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, nanos, &ns))
    return seconds < 0 ? TimePoint::min() : TimePoint::max();
  return TimePoint(std::chrono::nanoseconds(ns));
}

TimePoint add_seconds_clamped(TimePoint t, std::int64_t delta) noexcept {
  std::int64_t step = 0;
  std::int64_t ns = 0;
  // Either the step itself or the sum may overflow; as `t` is in range, the sign of `delta` names
  // the side in both cases.
  if (__builtin_mul_overflow(delta, kNanosPerSecond, &step) ||
      __builtin_add_overflow(t.time_since_epoch().count(), step, &ns))
    return delta < 0 ? TimePoint::min() : TimePoint::max();
  return TimePoint(std::chrono::nanoseconds(ns));
}

std::optional<TimePoint> parse_iso8601(std::string_view t) {
  int y, mo, d, h, mi, s;
  // The size test comes first and guards the fixed indexes: 19 characters of date and time plus at
  // least one for the zone.
  if (t.size() < 20 || !digits(t, 0, 4, y) || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' ||
      !digits(t, 8, 2, d) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, h) || t[13] != ':' ||
      !digits(t, 14, 2, mi) || t[16] != ':' || !digits(t, 17, 2, s))
    return std::nullopt;
  auto base = epoch_seconds(y, mo, d, h, mi, s);
  if (!base) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    // The first digit is worth 100,000,000 ns, so ".5" adds 500,000,000. After nine digits the
    // scale is 0, and further digits are accepted but add nothing.
    std::int64_t scale = 100000000;
    const std::size_t start = pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      frac += (t[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z') && pos + 1 == t.size()) return clamp_time(*base, frac);
  if (pos + 6 == t.size() && (t[pos] == '+' || t[pos] == '-') && t[pos + 3] == ':') {
    int oh, om;
    if (!digits(t, pos + 1, 2, oh) || !digits(t, pos + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    // Local time is ahead of UTC for a plus sign, so the offset is subtracted: 12:00:00+02:00 is
    // 10:00:00Z.
    const std::int64_t offset = oh * 3600 + om * 60;
    return clamp_time(t[pos] == '+' ? *base - offset : *base + offset, frac);
  }
  return std::nullopt;
}

std::optional<TimePoint> parse_http_date(std::string_view t) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (t.size() != 29 || t[3] != ',' || t[4] != ' ' || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' || t[19] != ':' ||
      t[22] != ':' || t.substr(25) != " GMT")
    return std::nullopt;
  int d, y, h, mi, s;
  if (!digits(t, 5, 2, d) || !digits(t, 12, 4, y) || !digits(t, 17, 2, h) || !digits(t, 20, 2, mi) ||
      !digits(t, 23, 2, s))
    return std::nullopt;
  int mo = 0;
  for (int i = 0; i < 12; ++i)
    if (t.substr(8, 3) == months[i]) mo = i + 1;
  if (mo == 0) return std::nullopt;
  auto secs = epoch_seconds(y, mo, d, h, mi, s);
  if (!secs) return std::nullopt;
  return clamp_time(*secs);
}

std::string format_iso8601(TimePoint t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long long rem = ms % 1000;
  // Division truncates toward zero, so -1 ms gives second 0 and remainder -1; the shift makes it
  // second -1 and 999, printed as 23:59:59.999 on 1969-12-31.
  if (rem < 0) {
    rem += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03lldZ", buf, rem);
  return out;
}

std::string format_http_date(TimePoint t) {
  using namespace std::chrono;
  // The table order follows std::tm, where tm_wday 0 is Sunday and tm_mon 0 is January.
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  if (ms % 1000 < 0) --secs;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

TimePoint from_epoch_millis(long long ms) noexcept {
  // Floor division keeps the sub-second part non-negative for times before 1970.
  std::int64_t secs = ms / 1000;
  std::int64_t rem = ms % 1000;
  if (rem < 0) {
    secs -= 1;
    rem += 1000;
  }
  // For -1500 ms the steps above give second -2 and remainder 500, passed on as 500,000,000 ns,
  // which meets clamp_time's rule for nanos.
  return clamp_time(secs, rem * 1'000'000);
}

}  // namespace qv::aws
