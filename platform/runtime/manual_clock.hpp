#pragma once
// A clock that only moves when told to, for tests of timers and intervals: asio timers on it
// (BasicInterval<ManualClock, ManualClock::WaitTraits>) fire once advance() has passed their
// deadline. The reactor re-checks such timers every millisecond of real time.

#include <atomic>
#include <chrono>

namespace qv::rt {

struct ManualClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ManualClock>;
  static constexpr bool is_steady = true;

  static time_point now() { return time_point(duration(ticks().load())); }
  static void advance(duration d) { ticks().fetch_add(d.count()); }
  static void reset() { ticks().store(0); }

  struct WaitTraits {
    static std::chrono::milliseconds to_wait_duration(const duration&) { return std::chrono::milliseconds(1); }
    static std::chrono::milliseconds to_wait_duration(const time_point&) { return std::chrono::milliseconds(1); }
  };

 private:
  static std::atomic<rep>& ticks() {
    static std::atomic<rep> value{0};
    return value;
  }
};

}  // namespace qv::rt
