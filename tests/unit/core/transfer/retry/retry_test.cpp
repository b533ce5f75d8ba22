/*
 * Checks how long a failed part request waits before its next try, and how the loop around it
 * chooses between retrying, giving up and stopping. The delay table feeds the calculation chosen
 * wall times, because the jitter comes from the clock's sub-second part. The loop tests share a
 * fixture whose scripted request hands out prepared outcomes and whose fake timing records the
 * waits, while hooks cancel or pause in the middle of an attempt or a wait. They then compare the
 * result, the attempt count, the waits and the captured log records. The last test puts a timer on
 * a manual clock in place of the fake sleep.
 */
#include "core/transfer/retry/retry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/manual_clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/unit/core/transfer/support/log_capture.hpp"

namespace qv::core::transfer {
namespace {

using namespace std::chrono_literals;
using Result = std::expected<int, CoreError>;

CoreError network() { return errors::Network{.message = "The network failed."}; }
// An empty value stands for a throttling answer that names no wait; zero is a named wait of
// nothing. The delay table covers both, and both fall back to the base wait.
CoreError throttled(std::optional<std::uint64_t> ms) {
  return errors::Throttled{.retry_after_ms = ms, .message = "Slow down."};
}
CoreError denied() { return errors::AccessDenied{.message = "Denied."}; }

std::chrono::system_clock::time_point wall(std::int64_t ns) {
  // The cast is explicit because a conversion to a clock tick coarser than a nanosecond is not
  // implicit in chrono.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

TEST(RetryDelay, Table) {
  struct Case {
    std::uint32_t attempt;
    CoreError error;
    std::int64_t wall_ns;
    std::chrono::nanoseconds expected;
  };
  const std::int64_t t = 1'700'000'000'000'000'000;  // a whole second
  // The rows fit one sum. The base wait doubles with the attempt (1 s, 2 s, 4 s), a longer
  // retry-after replaces it up to 20 s, and the delay is half of that plus the clock's sub-second
  // part modulo the half. Attempt 1 at 999'999'900 ns: the half is 500 ms, the remainder
  // 499'999'900 ns, together 999'999'900 ns. Attempt 3 at 250 ms: 2 s + 250 ms = 2250 ms.
  const std::vector<Case> cases = {
      {1, network(), t, 500ms},
      {1, network(), t + 999'999'900, 999'999'900ns},
      {2, network(), t + 999'999'900, 1999'999'900ns},
      {3, network(), t + 999'999'900, 2999'999'900ns},
      {3, network(), t + 250'000'000, 2250ms},
      {1, throttled(30000), t + 999'999'900, 10999'999'900ns},  // capped to 20 s
      {1, throttled(30000), t, 10s},
      {1, throttled(1500), t, 750ms},
      {1, throttled(1500), t + 749'999'900, 1499'999'900ns},
      {2, throttled(800), t, 1s},   // the base of 2 s wins
      {2, throttled(2000), t, 1s},  // equal to the base
      {2, throttled(0), t, 1s},
      {2, throttled(std::nullopt), t + 999'999'900, 1999'999'900ns},
      {1, throttled(UINT64_MAX), t, 10s},
      {1, network(), -5'000'000'123, 500ms},  // a clock before 1970: no jitter
      {3, network(), -1, 2s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retry_delay(c.attempt, c.error, wall(c.wall_ns)), c.expected)
        << "attempt " << c.attempt << " " << display_text(c.error) << " wall " << c.wall_ns;
  }
}

TEST(RetryLabels, TheSeventeenLabels) {
  const std::vector<std::string_view> expected = {"get",
                                                  "get-range",
                                                  "put",
                                                  "create-multipart",
                                                  "list-parts",
                                                  "upload-part",
                                                  "complete-multipart",
                                                  "copy-object",
                                                  "create-multipart-copy",
                                                  "upload-part-copy",
                                                  "relay-put",
                                                  "relay-part",
                                                  "verify-copy",
                                                  "move-source-guard",
                                                  "move-delete-source",
                                                  "move-delete-refusal",
                                                  "delete-batch"};
  // A fatal check, because the loop below indexes the expected names by the library's count and
  // would read past their end if that were larger.
  ASSERT_EQ(expected.size(), kRetryLabelCount);
  for (std::size_t i = 0; i < kRetryLabelCount; ++i) {
    // The label is made from its index, so the enum's values must run from 0 in exactly this
    // order; a label inserted in the middle shifts the names after it.
    EXPECT_EQ(retry_label_name(static_cast<RetryLabel>(i)), expected[i]);
  }
}

// A scripted request: each attempt yields the next outcome.
class RetryLoopTest : public ::testing::Test {
 protected:
  RetryLoopTest() {
    // The capture lives as long as the test binary and is shared by its tests, so records of
    // earlier tests are dropped before each new one. The first use also installs the logger.
    qv::testing::log_capture();
    qv::testing::log_capture().clear();
  }

  // Sleeps nothing; records the waits asked for and runs `on_sleep` first.
  RetryTiming recording_timing() {
    RetryTiming timing;
    // Reads wall_ at the time of the call, so a test may still change the field after the timing
    // was built.
    timing.wall_now = [this] { return wall_; };
    timing.sleep = [this](std::chrono::nanoseconds d) -> boost::asio::awaitable<void> {
      {
        // The inner block releases the lock before on_sleep_ runs, so the hook never runs with
        // mutex_ held.
        std::lock_guard lock(mutex_);
        sleeps_.push_back(d);
      }
      if (on_sleep_) on_sleep_();
      co_return;
    };
    return timing;
  }

  // The outcomes are kept in the fixture, not in the lambda, so they outlive each attempt's
  // coroutine. attempts_ is not reset here: a test that runs more than one script must set it to
  // zero itself.
  auto scripted(std::vector<Result> outcomes) {
    script_ = std::move(outcomes);
    return [this]() -> boost::asio::awaitable<Result> {
      // n is the zero-based place in the script, while the hook gets the attempt's number counted
      // from 1. The hook runs before the outcome is returned, so a cancel or pause made there
      // lands during the attempt.
      const std::size_t n = attempts_++;
      if (on_attempt_) on_attempt_(n + 1);
      // at() throws when the loop makes more attempts than the script has outcomes, so a surplus
      // attempt cannot read past the end.
      co_return script_.at(n);
    };
  }

  Result run(std::vector<Result> outcomes, RetryLabel label = RetryLabel::UploadPart) {
    return runtime_.block_on(retry_part(label, control_, scripted(std::move(outcomes)), recording_timing()));
  }

  std::vector<std::string> retry_events() { return qv::testing::log_capture().matching("retrying a part"); }
  std::vector<std::string> give_up_events() { return qv::testing::log_capture().matching("giving up on a part"); }

  qv::rt::Runtime runtime_{{.workers = 2, .blocking_threads = 1}};
  std::shared_ptr<TransferControl> control_ = TransferControl::create();
  // 100 ns short of the next second, which brings the jitter close to its upper end: the waits
  // come out just under 1 s, 2 s and 3 s, and a slip in the modulo shows.
  std::chrono::system_clock::time_point wall_ = wall(1'700'000'000'999'999'900);
  std::vector<Result> script_;
  // Atomic because attempts run on the runtime's workers while the test's own thread reads the
  // count.
  std::atomic<std::size_t> attempts_{0};
  std::function<void(std::size_t)> on_attempt_;
  std::function<void()> on_sleep_;
  std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

TEST_F(RetryLoopTest, AFirstSuccessConsultsNothingAndLogsNothing) {
  control_->cancel();  // would fail any checkpoint
  EXPECT_EQ(run({Result(7)}), Result(7));
  EXPECT_EQ(attempts_, 1u);
  EXPECT_TRUE(qv::testing::log_capture().records().empty());
}

TEST_F(RetryLoopTest, OnlyThrottledAndNetworkAreRetried) {
  for (const CoreError& e : {denied(), CoreError(errors::Cancelled{.message = "x"}), internal_error("i"),
                             CoreError(errors::NoSuchKey{.bucket = "b", .key = "k", .message = "m"})}) {
    // Each error starts again at the first outcome of its own script; without the reset the second
    // round would begin at index 1.
    attempts_ = 0;
    // The success behind the error is bait: a wrong retry would return 1 instead of the error.
    EXPECT_EQ(run({std::unexpected(e), Result(1)}), Result(std::unexpected(e)));
    EXPECT_EQ(attempts_, 1u);
  }
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_TRUE(qv::testing::log_capture().records().empty());
}

TEST_F(RetryLoopTest, ThreeRetriesThenSuccessWithGrowingJitteredWaits) {
  EXPECT_EQ(
      run({std::unexpected(network()), std::unexpected(network()), std::unexpected(throttled(std::nullopt)), Result(4)},
          RetryLabel::GetRange),
      Result(4));
  EXPECT_EQ(attempts_, 4u);
  // With 999'999'900 ns on the clock, the halves of 500 ms, 1 s and 2 s gain 499'999'900 ns,
  // 999'999'900 ns and 999'999'900 ns. The third error is a throttling without a named wait, so it
  // follows the same doubling.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::nanoseconds>{999'999'900ns, 1999'999'900ns, 2999'999'900ns}));
  auto events = retry_events();
  ASSERT_EQ(events.size(), 3u);
  // The log shows the wait in whole milliseconds, cut and not rounded: 999'999'900 ns is logged as
  // 999.
  EXPECT_NE(
      events[0].find(
          " INFO quorvane_core::transfer::retry: retrying a part label=get-range attempt=1 kind=Network delay_ms=999"),
      std::string::npos)
      << events[0];
  EXPECT_NE(events[1].find("attempt=2 kind=Network delay_ms=1999"), std::string::npos) << events[1];
  EXPECT_NE(events[2].find("attempt=3 kind=Throttled delay_ms=2999"), std::string::npos) << events[2];
  EXPECT_TRUE(give_up_events().empty());
}

TEST_F(RetryLoopTest, FourFailuresGiveUpWithTheLastError) {
  // Its own message tells this error from the three before it, so the comparison proves that the
  // last one is returned and not the first.
  CoreError last = errors::Network{.message = "the fourth"};
  EXPECT_EQ(run({std::unexpected(network()), std::unexpected(network()), std::unexpected(network()),
                 std::unexpected(last), Result(5)}),
            Result(std::unexpected(last)));
  EXPECT_EQ(attempts_, 4u);
  EXPECT_EQ(retry_events().size(), 3u);
  auto gave_up = give_up_events();
  ASSERT_EQ(gave_up.size(), 1u);
  EXPECT_NE(gave_up[0].find(
                " WARN quorvane_core::transfer::retry: giving up on a part label=upload-part attempt=4 kind=Network"),
            std::string::npos)
      << gave_up[0];
}

TEST_F(RetryLoopTest, RetryAfterIsHonouredAndCapped) {
  EXPECT_EQ(run({std::unexpected(throttled(30000)), Result(1)}), Result(1));
  ASSERT_EQ(sleeps_.size(), 1u);
  // 30 s is cut to 20 s; half of that is 10 s, plus the clock's 999'999'900 ns.
  EXPECT_EQ(sleeps_[0], 10999'999'900ns);
  EXPECT_NE(retry_events().at(0).find("delay_ms=10999"), std::string::npos);
}

TEST_F(RetryLoopTest, ACancelDuringAnAttemptEndsTheLoopBeforeAnyWait) {
  // The loop logs the retry, then passes a checkpoint, then waits. A cancel made inside the
  // attempt is therefore met at that checkpoint, after the log record and before the sleep.
  on_attempt_ = [this](std::size_t) { control_->cancel(); };
  auto r = run({std::unexpected(network()), Result(1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), transfer_cancelled()) << "the Network error is dropped";
  EXPECT_EQ(retry_events().size(), 1u) << "the retry is still logged";
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(attempts_, 1u);
}

TEST_F(RetryLoopTest, ACancelDuringAWaitIsSeenAfterIt) {
  on_sleep_ = [this] { control_->cancel(); };
  auto r = run({std::unexpected(network()), Result(1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), transfer_cancelled());
  EXPECT_EQ(sleeps_.size(), 1u) << "the wait ran to its end";
  EXPECT_EQ(attempts_, 1u) << "no further attempt";
}

TEST_F(RetryLoopTest, APausedRunWaitsAtTheCheckpointBeforeTheWait) {
  on_attempt_ = [this](std::size_t n) {
    // Pauses on the first attempt only; a pause on the second as well would leave the control
    // paused again after the resume below.
    if (n == 1) control_->pause();
  };
  auto task = runtime_.spawn(
      retry_part(RetryLabel::Put, control_, scripted({std::unexpected(network()), Result(2)}), recording_timing()));
  // Real time for the task to reach the checkpoint. The recorded sleep takes no time, so a loop
  // that ignored the pause would be expected to have finished by now.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(task.is_finished());
  EXPECT_TRUE(sleeps_.empty()) << "paused before the wait";
  control_->resume();
  auto r = runtime_.block_on(task.join());
  // The outer result says whether the task itself ended normally; the inner one is the request's
  // outcome.
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Result(2));
  EXPECT_EQ(sleeps_.size(), 1u);
}

TEST_F(RetryLoopTest, EveryAttemptTurnsTheClientsOwnRetryOff) {
  std::vector<bool> client_retry;
  auto request = [&](qv::aws::CallOptions options) -> boost::asio::awaitable<Result> {
    client_retry.push_back(options.client_retry);
    // The vector already holds the current attempt, so attempts 1 and 2 fail and the third returns
    // 9.
    co_return client_retry.size() < 3 ? Result(std::unexpected(network())) : Result(9);
  };
  EXPECT_EQ(runtime_.block_on(retry_part(RetryLabel::UploadPart, control_, request, recording_timing())), Result(9));
  EXPECT_EQ(client_retry, (std::vector<bool>{false, false, false}));
}

// The same loop on a manual clock: the wait is a real timer that fires only when the test
// moves the clock on, and a cancel that arrives during it takes effect after it.
TEST_F(RetryLoopTest, AManualClockDrivesTheWait) {
  // The manual clock is reached through static calls, so it is reset here before any timer is set
  // against it.
  qv::rt::ManualClock::reset();
  std::atomic<bool> waiting{false};
  RetryTiming timing;
  // A quarter second into the second: half of the 1 s base plus 250 ms gives the 750 ms wait used
  // below.
  timing.wall_now = [] { return wall(1'700'000'000'250'000'000); };
  timing.sleep = [&waiting](std::chrono::nanoseconds d) -> boost::asio::awaitable<void> {
    boost::asio::any_io_executor executor;
    executor = co_await boost::asio::this_coro::executor;
    boost::asio::basic_waitable_timer<qv::rt::ManualClock, qv::rt::ManualClock::WaitTraits> timer(executor);
    timer.expires_after(d);
    // Set only after the expiry is fixed. If the test moved the clock before expires_after, the
    // deadline would be counted from the later time and the two steps below would not reach it.
    waiting = true;
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
  auto task = runtime_.spawn(
      retry_part(RetryLabel::DeleteBatch, control_, scripted({std::unexpected(network()), Result(3)}), timing));
  while (!waiting) std::this_thread::sleep_for(1ms);
  control_->cancel();
  qv::rt::ManualClock::advance(499ms);
  // Gives a timer that fired too early real time to finish the task, so the check below could
  // notice it.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(task.is_finished()) << "the wait of 750 ms is not over";
  // 499 ms + 251 ms is exactly the 750 ms wait, so the timer is due at this step and not before.
  qv::rt::ManualClock::advance(251ms);
  auto r = runtime_.block_on(task.join());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), transfer_cancelled());
  EXPECT_EQ(attempts_, 1u);
  EXPECT_NE(retry_events().at(0).find("label=delete-batch attempt=1 kind=Network delay_ms=750"), std::string::npos);
}

}  // namespace
}  // namespace qv::core::transfer
