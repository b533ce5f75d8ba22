#pragma once
// Periodic ticks. The first tick is due at once; a tick that comes late (the owner was busy
// longer than a period) delays the ones after it: the next tick is due a full period after the
// late one, never in a burst to catch up.
//
// The clock is a template parameter so tests can drive time themselves (ManualClock); the
// program uses Interval on the steady clock.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace qv::rt {

template <typename Clock, typename WaitTraits = boost::asio::wait_traits<Clock>>
class BasicInterval {
 public:
  using duration = typename Clock::duration;
  using time_point = typename Clock::time_point;

  explicit BasicInterval(duration period) : period_(period), next_(Clock::now()) {}

  // Waits for the next tick and returns the time it was due. Cancellable.
  boost::asio::awaitable<time_point> tick() {
    time_point due = next_;
    if (Clock::now() < due) {
      boost::asio::any_io_executor executor;
      executor = co_await boost::asio::this_coro::executor;
      boost::asio::basic_waitable_timer<Clock, WaitTraits> timer(executor);
      timer.expires_at(due);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    time_point now = Clock::now();
    // Timers fire a little after their deadline; only a real delay counts as a missed tick.
    if (now > due + tolerance()) {
      next_ = now + period_;
    } else {
      next_ = due + period_;
    }
    co_return due;
  }

  // The next tick becomes due one period from now.
  void reset() { next_ = Clock::now() + period_; }
  duration period() const { return period_; }

 private:
  static duration tolerance() { return std::chrono::duration_cast<duration>(std::chrono::milliseconds(5)); }
  duration period_;
  time_point next_;
};

using Interval = BasicInterval<std::chrono::steady_clock>;

}  // namespace qv::rt
