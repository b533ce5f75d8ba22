#include "platform/runtime/task_set.hpp"
#include "platform/runtime/notify.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace qv::rt {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::Unwound;

asio::awaitable<int> after(std::chrono::milliseconds delay, int value) {
  co_await sleep_for(delay);
  if (value < 0) throw std::runtime_error("part failed");
  co_return value;
}

std::atomic<int> started{0};

// A task that was aborted before it started never runs; this one counts its start.
asio::awaitable<int> guarded_forever(std::atomic<int>* unwound) {
  started.fetch_add(1);
  Unwound guard{unwound};
  co_await sleep_for(1h);
  co_return 0;
}

TEST(TaskSet, CollectsChildrenInTheOrderTheyFinish) {
  Runtime rt({.workers = 4});
  auto order = rt.block_on([](Runtime* rt) -> asio::awaitable<std::vector<int>> {
    TaskSet<int> set(*rt);
    set.spawn(after(600ms, 3));
    set.spawn(after(0ms, 1));
    set.spawn(after(400ms, 2));
    set.spawn(after(200ms, -1));
    std::vector<int> out;
    for (;;) {
      std::optional<JoinResult<int>> r;
      r = co_await set.next();
      if (!r) break;
      if (*r) {
        out.push_back(**r);
      } else {
        EXPECT_EQ(r->error().kind, JoinErrorKind::Panicked);
        out.push_back(0);
      }
    }
    EXPECT_TRUE(set.empty());
    co_return out;
  }(&rt));
  EXPECT_EQ(order, (std::vector<int>{1, 0, 2, 3}));
}

TEST(TaskSet, ShutdownAbortsAndWaitsForEveryChild) {
  Runtime rt({.workers = 4});
  std::atomic<int> unwound{0};
  rt.block_on([](Runtime* rt, std::atomic<int>* unwound) -> asio::awaitable<void> {
    TaskSet<int> set(*rt);
    started = 0;
    for (int i = 0; i < 10; ++i) set.spawn(guarded_forever(unwound));
    while (started.load() < 10) co_await sleep_for(1ms);
    co_await set.shutdown();
    EXPECT_EQ(unwound->load(), 10);
    EXPECT_TRUE(set.empty());
  }(&rt, &unwound));
}

TEST(TaskSet, DroppingTheSetAbortsItsChildren) {
  Runtime rt({.workers = 4});
  std::atomic<int> unwound{0};
  started = 0;
  {
    TaskSet<int> set(rt);
    for (int i = 0; i < 5; ++i) set.spawn(guarded_forever(&unwound));
    ASSERT_TRUE(eventually([&] { return started.load() == 5; }));
  }
  ASSERT_TRUE(eventually([&] { return unwound.load() == 5; }));
  EXPECT_TRUE(eventually([&] { return rt.task_count() == 0; }));
}

TEST(TaskSet, NextOrNotifiedReturnsOnANotifyWithoutLosingChildren) {
  Runtime rt({.workers = 4});
  rt.block_on([](Runtime* rt) -> asio::awaitable<void> {
    TaskSet<int> set(*rt);
    Notify notify;
    set.spawn(after(1h, 1));
    set.spawn(after(20ms, 2));

    // Armed before the notify, so the wait sees it however late it starts (a loaded machine
    // may delay any task by more than the 20 ms child).
    auto armed = notify.arm();
    notify.notify_all();
    std::optional<JoinResult<int>> r;
    r = co_await set.next_or_notified(armed);
    EXPECT_FALSE(r);  // the notify came first
    EXPECT_EQ(set.size(), 2u);

    auto armed2 = notify.arm();
    r = co_await set.next_or_notified(armed2);  // now the 20 ms child finishes
    EXPECT_TRUE(r && *r && **r == 2);

    // A child that finished while nobody was waiting is returned even if a notify is pending.
    set.spawn(after(0ms, 3));
    co_await sleep_for(10ms);
    notify.notify_all();
    r = co_await set.next_or_notified(armed2);
    EXPECT_TRUE(r && *r && **r == 3);
    co_await set.shutdown();
  }(&rt));
}

TEST(TaskSet, NextOnAnEmptySetReturnsNothing) {
  Runtime rt({.workers = 2});
  auto r = rt.block_on([](Runtime* rt) -> asio::awaitable<std::optional<JoinResult<int>>> {
    TaskSet<int> set(*rt);
    co_return co_await set.next();
  }(&rt));
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace qv::rt
