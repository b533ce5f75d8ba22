#include "platform/runtime/interval.hpp"
#include "platform/runtime/manual_clock.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/semaphore.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace qv::rt {
namespace {

using namespace std::chrono_literals;
using test::eventually;

struct Order {
  std::mutex mutex;
  std::vector<int> seen;
  void add(int i) {
    std::lock_guard lock(mutex);
    seen.push_back(i);
  }
  std::vector<int> get() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// Takes `count` permits, records its id, holds them for `hold`, and gives them back.
asio::awaitable<void> take(Semaphore sem, Order* order, int id, std::size_t count, std::chrono::milliseconds hold) {
  std::optional<Permit> permit;
  permit = co_await sem.acquire(count);
  if (!permit) {
    order->add(-id);
    co_return;
  }
  order->add(id);
  co_await sleep_for(hold);
}

TEST(Semaphore, ServesWaitersInArrivalOrderAndSkipsCancelledOnes) {
  Runtime rt({.workers = 4});
  Semaphore sem(1);
  auto holder = sem.try_acquire();
  ASSERT_TRUE(holder);
  Order order;
  std::vector<JoinHandle<void>> handles;
  for (int i = 1; i <= 6; ++i) {
    handles.push_back(rt.spawn(take(sem, &order, i, 1, 1ms)));
    ASSERT_TRUE(eventually([&] { return sem.waiting() == static_cast<std::size_t>(i); }));
  }
  handles[2].abort();  // waiter 3 leaves the queue
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 5; }));
  holder->release();
  for (auto& h : handles) rt.block_on(h.join());
  EXPECT_EQ(order.get(), (std::vector<int>{1, 2, 4, 5, 6}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, AHeadWaiterForManyPermitsHoldsBackSmallerOnes) {
  Runtime rt({.workers = 2});
  Semaphore sem(3);
  auto two = sem.try_acquire(2);
  ASSERT_TRUE(two);
  Order order;
  auto big = rt.spawn(take(sem, &order, 1, 3, 0ms));
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  // One permit is free, but the big waiter came first.
  EXPECT_FALSE(sem.try_acquire(1));
  auto small = rt.spawn(take(sem, &order, 2, 1, 0ms));
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 2; }));
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(order.get().empty());
  two->release();
  rt.block_on(big.join());
  rt.block_on(small.join());
  EXPECT_EQ(order.get(), (std::vector<int>{1, 2}));
}

TEST(Semaphore, CancellingTheHeadLetsTheNextWaiterIn) {
  Runtime rt({.workers = 2});
  Semaphore sem(2);
  auto one = sem.try_acquire(1);
  Order order;
  auto big = rt.spawn(take(sem, &order, 1, 2, 0ms));
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  auto small = rt.spawn(take(sem, &order, 2, 1, 0ms));
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 2; }));
  big.abort();
  rt.block_on(small.join());
  EXPECT_EQ(order.get(), (std::vector<int>{2}));
}

TEST(Semaphore, ResizingAndClosing) {
  Runtime rt({.workers = 2});
  Semaphore sem(1);
  auto a = sem.try_acquire();
  Order order;
  auto w1 = rt.spawn(take(sem, &order, 1, 1, 1h));
  auto w2 = rt.spawn(take(sem, &order, 2, 1, 1h));
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 2; }));
  sem.set_capacity(3);  // two more permits: both waiters get in
  ASSERT_TRUE(eventually([&] { return order.get().size() == 2; }));
  EXPECT_EQ(sem.capacity(), 3u);
  EXPECT_EQ(sem.available(), 0u);

  sem.set_capacity(1);  // three in use, one allowed
  a->release();
  EXPECT_EQ(sem.available(), 0u);
  w1.abort();
  w2.abort();
  rt.block_on(w1.join());
  rt.block_on(w2.join());
  EXPECT_EQ(sem.available(), 1u);

  auto held = sem.try_acquire();
  auto w3 = rt.spawn(take(sem, &order, 3, 1, 0ms));
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  sem.close();
  rt.block_on(w3.join());
  EXPECT_EQ(order.get().back(), -3);
  EXPECT_TRUE(rt.block_on(sem.acquire()) == std::nullopt);
  held.reset();  // a permit held across close still goes back harmlessly
}

TEST(Semaphore, PermitsSurviveCancellationRacesUnderLoad) {
  Runtime rt({.workers = 4});
  Semaphore sem(3);
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < 200; ++i) {
    handles.push_back(
        rt.spawn([](Semaphore sem, std::atomic<int>* inside, std::atomic<int>* max_inside) -> asio::awaitable<void> {
          std::optional<Permit> permit;
          permit = co_await sem.acquire();
          int now = inside->fetch_add(1) + 1;
          int prev = max_inside->load();
          while (now > prev && !max_inside->compare_exchange_weak(prev, now)) {}
          struct Leave {
            std::atomic<int>* inside;
            Permit* permit;
            // Leave before the permit goes back, as a real holder would.
            ~Leave() {
              inside->fetch_sub(1);
              permit->release();
            }
          } leave{inside, &*permit};
          co_await sleep_for(100us);
        }(sem, &inside, &max_inside)));
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 200; i += 1 + static_cast<int>(rng() % 3)) handles[i].abort();
  for (auto& h : handles) rt.block_on(h.join());
  EXPECT_LE(max_inside.load(), 3);
  EXPECT_EQ(sem.available(), 3u);
  EXPECT_EQ(sem.waiting(), 0u);
}

TEST(Notify, ANotifyAfterArmingIsNeverLost) {
  Runtime rt({.workers = 2});
  Notify notify;
  // Armed, then notified before the wait begins: the wait returns at once.
  auto armed = notify.arm();
  notify.notify_all();
  EXPECT_TRUE(armed.notified());
  rt.block_on(armed.wait());

  // A registration made after the notify does not see it.
  auto late = notify.arm();
  EXPECT_FALSE(late.notified());

  // notify_all wakes every armed waiter at once.
  std::atomic<int> woken{0};
  std::vector<JoinHandle<void>> waiters;
  std::atomic<int> armed_count{0};
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(
        rt.spawn([](Notify* notify, std::atomic<int>* armed, std::atomic<int>* woken) -> asio::awaitable<void> {
          auto n = notify->arm();
          armed->fetch_add(1);
          co_await n.wait();
          woken->fetch_add(1);
        }(&notify, &armed_count, &woken)));
  }
  ASSERT_TRUE(eventually([&] { return armed_count.load() == 3; }));
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(woken.load(), 0);
  notify.notify_all();
  for (auto& w : waiters) rt.block_on(w.join());
  EXPECT_EQ(woken.load(), 3);
  EXPECT_TRUE(late.notified());
}

TEST(Notify, NotifyOneWakesTheOldestOrIsStored) {
  Notify notify;
  auto first = notify.arm();
  auto second = notify.arm();
  notify.notify_one();
  EXPECT_TRUE(first.notified());
  EXPECT_FALSE(second.notified());
  notify.notify_one();
  EXPECT_TRUE(second.notified());
  notify.notify_one();  // nobody armed: stored for the next registration
  auto third = notify.arm();
  EXPECT_TRUE(third.notified());
  auto fourth = notify.arm();
  EXPECT_FALSE(fourth.notified());
}

TEST(Notify, CancellingAWaitUnregisters) {
  Runtime rt({.workers = 2});
  Notify notify;
  auto handle = rt.spawn([](Notify* notify) -> asio::awaitable<void> {
    auto n = notify->arm();
    co_await n.wait();
  }(&notify));
  std::this_thread::sleep_for(5ms);
  handle.abort();
  auto result = rt.block_on(handle.join());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  notify.notify_one();  // nobody is armed any more: the wake-up is stored
  EXPECT_TRUE(notify.arm().notified());
}

using TestInterval = BasicInterval<ManualClock, ManualClock::WaitTraits>;

TEST(Interval, FirstTickAtOnceAndMissedTicksAreDelayedNotBunched) {
  ManualClock::reset();
  Runtime rt({.workers = 2});
  TestInterval interval(200ms);
  std::atomic<int> ticks{0};
  std::vector<ManualClock::time_point> due;
  std::mutex due_mutex;
  auto handle = rt.spawn([](TestInterval* interval, std::atomic<int>* ticks, std::vector<ManualClock::time_point>* due,
                            std::mutex* m) -> asio::awaitable<void> {
    for (;;) {
      ManualClock::time_point t;
      t = co_await interval->tick();
      {
        std::lock_guard lock(*m);
        due->push_back(t);
      }
      ticks->fetch_add(1);
    }
  }(&interval, &ticks, &due, &due_mutex));
  auto at = [](std::chrono::milliseconds ms) { return ManualClock::time_point(ms); };
  ASSERT_TRUE(eventually([&] { return ticks.load() == 1; }));  // at once, at t=0
  ManualClock::advance(199ms);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ticks.load(), 1);
  ManualClock::advance(1ms);
  ASSERT_TRUE(eventually([&] { return ticks.load() == 2; }));  // t=200
  // The owner falls behind by three and a half periods: one late tick, then a full period.
  ManualClock::advance(700ms);  // t=900
  ASSERT_TRUE(eventually([&] { return ticks.load() == 3; }));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ticks.load(), 3);
  ManualClock::advance(199ms);  // t=1099
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ticks.load(), 3);
  ManualClock::advance(1ms);  // t=1100
  ASSERT_TRUE(eventually([&] { return ticks.load() == 4; }));
  handle.abort();
  rt.block_on(handle.join());
  std::lock_guard lock(due_mutex);
  EXPECT_EQ(due, (std::vector<ManualClock::time_point>{at(0ms), at(200ms), at(400ms), at(1100ms)}));
}

TEST(Interval, RealClockTicksAtTheirPeriod) {
  Runtime rt({.workers = 2});
  auto elapsed = rt.block_on([]() -> asio::awaitable<std::chrono::steady_clock::duration> {
    Interval interval(20ms);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) co_await interval.tick();
    co_return std::chrono::steady_clock::now() - start;
  }());
  EXPECT_GE(elapsed, 60ms);
  EXPECT_LT(elapsed, 1s);
}

}  // namespace
}  // namespace qv::rt
