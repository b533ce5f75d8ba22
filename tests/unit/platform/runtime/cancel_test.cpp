/*
 * Checks the cancel signal by itself and then in a race against a coroutine. The race is tried
 * three ways: never cancelled, cancelled beforehand, and cancelled from another thread while the
 * coroutine sleeps. An empty optional means that the cancel won.
 */
#include "platform/runtime/cancel.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qv::rt {
namespace {

using namespace std::chrono_literals;
using test::eventually;

TEST(CancelSignal, WakesWhatWaitsOnceAndWhatArrivesLateAtOnce) {
  CancelSignal signal;
  int first = 0, forgotten = 0, late = 0;
  signal.on_cancel([&] { ++first; });
  const auto ticket = signal.on_cancel([&] { ++forgotten; });
  signal.forget(ticket);
  EXPECT_FALSE(signal.cancelled());
  signal.cancel();
  signal.cancel();
  EXPECT_TRUE(signal.cancelled());
  EXPECT_EQ(first, 1) << "a waker runs once, however often the signal is set";
  EXPECT_EQ(forgotten, 0);
  // The ticket is 0 when the waker has already run, so nothing is left to forget.
  EXPECT_EQ(signal.on_cancel([&] { ++late; }), 0u);
  EXPECT_EQ(late, 1) << "a waker added after the cancel runs at once";
}

TEST(RaceCancel, AnswerPassesCancelStopsTheRequestAtItsAwait) {
  Runtime runtime({.workers = 2, .blocking_threads = 1});

  auto answered = runtime.block_on([]() -> asio::awaitable<std::optional<int>> {
    auto body = []() -> asio::awaitable<int> { co_return 7; };
    std::optional<int> r;
    r = co_await race_cancel(std::make_shared<CancelSignal>(), body());
    co_return r;
  }());
  EXPECT_EQ(answered, 7);

  auto already = std::make_shared<CancelSignal>();
  already->cancel();
  std::atomic<bool> ran{false};
  // State comes in as parameters because a coroutine copies those into its frame, while captures
  // would stay in the lambda object.
  auto skipped = runtime.block_on([](CancelSignalPtr c, std::atomic<bool>* ran) -> asio::awaitable<std::optional<int>> {
    auto body = [](std::atomic<bool>* ran) -> asio::awaitable<int> {
      ran->store(true);
      co_return 1;
    };
    std::optional<int> r;
    r = co_await race_cancel(c, body(ran));
    co_return r;
  }(already, &ran));
  EXPECT_FALSE(skipped.has_value());
  EXPECT_FALSE(ran.load()) << "a signal set before the race sends nothing";

  auto signal = std::make_shared<CancelSignal>();
  std::atomic<int> unwound{0};
  std::atomic<bool> waiting{false};
  std::thread canceller([&] {
    // Holds the cancel back until the body has started; otherwise this could turn into the case
    // above, where the body never runs.
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    signal->cancel();
  });
  auto stopped = runtime.block_on([](CancelSignalPtr c, std::atomic<int>* unwound,
                                     std::atomic<bool>* waiting) -> asio::awaitable<std::optional<int>> {
    auto body = [](std::atomic<int>* unwound, std::atomic<bool>* waiting) -> asio::awaitable<int> {
      test::Unwound guard{unwound};
      waiting->store(true);
      // Far longer than the test should take, so finishing early shows that the sleep was
      // interrupted.
      co_await sleep_for(60s);
      co_return 2;
    };
    std::optional<int> r;
    r = co_await race_cancel(c, body(unwound, waiting));
    co_return r;
  }(signal, &unwound, &waiting));
  // The thread uses locals of this test by reference, so it must end before they go.
  canceller.join();
  EXPECT_FALSE(stopped.has_value());
  // Allows some time, since the body may still be unwinding when block_on returns.
  EXPECT_TRUE(eventually([&] { return unwound.load() == 1; })) << "the request unwound instead of waiting a minute";
}

}  // namespace
}  // namespace qv::rt
