#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task_set.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qv::rt {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::Unwound;

asio::awaitable<int> add_later(int a, int b) {
  co_await sleep_for(1ms);
  co_return a + b;
}

asio::awaitable<int> throw_later(std::string text) {
  co_await sleep_for(1ms);
  throw std::runtime_error(text);
}

TEST(Runtime, BlockOnReturnsTheValueAndRethrows) {
  Runtime rt({.workers = 2});
  EXPECT_EQ(rt.block_on(add_later(2, 3)), 5);
  EXPECT_THROW(rt.block_on(throw_later("boom")), std::runtime_error);
}

TEST(Runtime, JoinReportsValuePanicAndCancellation) {
  Runtime rt({.workers = 2});
  auto ok = rt.spawn(add_later(1, 1));
  auto bad = rt.spawn(throw_later("broken part"));
  auto forever = rt.spawn([]() -> asio::awaitable<int> {
    co_await sleep_for(1h);
    co_return 0;
  }());
  forever.abort();
  rt.block_on([](JoinHandle<int> ok, JoinHandle<int> bad, JoinHandle<int> forever) -> asio::awaitable<void> {
    auto a = co_await ok.join();
    EXPECT_EQ(a.value(), 2);
    auto b = co_await bad.join();
    EXPECT_FALSE(b);
    EXPECT_EQ(b.error().kind, JoinErrorKind::Panicked);
    EXPECT_EQ(b.error().message, "broken part");
    auto c = co_await forever.join();
    EXPECT_FALSE(c);
    EXPECT_TRUE(c.error().is_cancelled());
  }(ok, bad, forever));
}

TEST(Runtime, AbortStopsATaskAtItsNextAwaitAndUnwindsIt) {
  Runtime rt({.workers = 2});
  std::atomic<int> unwound{0};
  std::atomic<bool> after_sleep{false};
  std::atomic<bool> started{false};
  auto start = std::chrono::steady_clock::now();
  auto handle = rt.spawn(
      [](std::atomic<int>* unwound, std::atomic<bool>* after, std::atomic<bool>* began) -> asio::awaitable<void> {
        Unwound guard{unwound};
        began->store(true);
        co_await sleep_for(30s);
        after->store(true);
      }(&unwound, &after_sleep, &started));
  // Aborted once it sits in its await (an abort before the first step is the next test's case).
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  std::this_thread::sleep_for(5ms);
  handle.abort();
  ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // far from the 30 s sleep
  EXPECT_EQ(unwound.load(), 1);
  EXPECT_FALSE(after_sleep.load());
}

TEST(Runtime, AbortBeforeTheTaskStartsStillCancelsIt) {
  Runtime rt({.workers = 1});
  for (int i = 0; i < 50; ++i) {
    auto handle = rt.spawn(add_later(i, 0));
    handle.abort();
    auto result = rt.block_on(handle.join());
    // Either it finished before the abort landed or it was cancelled; never anything else.
    if (result) {
      EXPECT_EQ(*result, i);
    } else {
      EXPECT_TRUE(result.error().is_cancelled());
    }
  }
}

TEST(Runtime, SpawnBlockingRunsOffTheWorkersAndPassesResults) {
  Runtime rt({.workers = 2, .blocking_threads = 2});
  auto value = rt.block_on([](Runtime* rt) -> asio::awaitable<std::string> {
    auto worker = std::this_thread::get_id();
    std::thread::id blocking_thread;
    std::string text;
    text = co_await rt->spawn_blocking([&] {
      blocking_thread = std::this_thread::get_id();
      return std::string("read from disk");
    });
    EXPECT_NE(blocking_thread, worker);
    co_return text;
  }(&rt));
  EXPECT_EQ(value, "read from disk");

  EXPECT_THROW(rt.block_on(rt.spawn_blocking([]() -> int { throw std::runtime_error("io"); })), std::runtime_error);
  // void jobs, and the free function inside a task
  std::atomic<int> ran{0};
  rt.block_on([](std::atomic<int>* ran) -> asio::awaitable<void> {
    co_await spawn_blocking([ran] { ran->fetch_add(1); });
  }(&ran));
  EXPECT_EQ(ran.load(), 1);
}

// A cancel that reaches a task waiting for its blocking job waits for the job's end before the
// task unwinds: the job may still be using what the task's frame holds.
TEST(Runtime, ACancelledBlockingAwaitWaitsForTheJobBeforeUnwinding) {
  Runtime rt({.workers = 2, .blocking_threads = 1});
  std::atomic<bool> running{false};
  std::atomic<bool> release{false};
  std::atomic<int> unwound{0};
  std::atomic<int> unwound_when_job_ended{-1};
  std::atomic<bool> threw_cancel{false};
  auto handle =
      rt.spawn([](Runtime* rt, std::atomic<bool>* running, std::atomic<bool>* release, std::atomic<int>* unwound,
                  std::atomic<int>* seen, std::atomic<bool>* threw) -> asio::awaitable<void> {
        Unwound guard{unwound};
        try {
          co_await rt->spawn_blocking([running, release, unwound, seen] {
            running->store(true);
            while (!release->load()) std::this_thread::sleep_for(1ms);
            seen->store(unwound->load());
          });
        } catch (const std::exception& e) {
          threw->store(is_cancellation(e));
          throw;
        }
      }(&rt, &running, &release, &unwound, &unwound_when_job_ended, &threw_cancel));
  ASSERT_TRUE(eventually([&] { return running.load(); }));
  handle.abort();
  // Time for a cancel that did not wait to unwind the task.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(handle.is_finished());
  EXPECT_EQ(unwound.load(), 0);
  release.store(true);
  ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
  EXPECT_EQ(unwound_when_job_ended.load(), 0);
  EXPECT_TRUE(threw_cancel.load());
}

// A task cancelled before it reaches the job's wait never starts the job.
TEST(Runtime, ABlockingJobAwaitedAfterTheCancelNeverRuns) {
  Runtime rt({.workers = 2, .blocking_threads = 1});
  std::atomic<bool> ran{false};
  std::atomic<bool> waiting{false};
  std::atomic<bool> cancelled{false};
  auto handle = rt.spawn(
      [](std::atomic<bool>* ran, std::atomic<bool>* waiting, std::atomic<bool>* cancelled) -> asio::awaitable<void> {
        waiting->store(true);
        try {
          co_await sleep_for(1h);
        } catch (const std::exception&) {}
        cancelled->store(true);
        co_await spawn_blocking([ran] { ran->store(true); });
      }(&ran, &waiting, &cancelled));
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  handle.abort();
  ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
  EXPECT_TRUE(cancelled.load());
  EXPECT_FALSE(ran.load());
}

// outlive() and TaskSet::shutdown() wait for children under a cancellation state that is
// already set (a task unwinding from its cancel, with the task's flag lowered).
TEST(Runtime, WaitsOnTheWayOutOutlastTheCancel) {
  for (const bool through_set : {false, true}) {
    SCOPED_TRACE(through_set ? "TaskSet::shutdown" : "JoinHandle::outlive");
    Runtime rt({.workers = 2, .blocking_threads = 2});
    std::atomic<bool> release{false};
    std::atomic<bool> child_running{false};
    std::atomic<bool> child_ended{false};
    std::atomic<int> ended_when_wait_returned{-1};
    auto handle = rt.spawn([](bool through_set, std::atomic<bool>* release, std::atomic<bool>* running,
                              std::atomic<bool>* ended, std::atomic<int>* seen) -> asio::awaitable<void> {
      auto child = [](std::atomic<bool>* release, std::atomic<bool>* running,
                      std::atomic<bool>* ended) -> asio::awaitable<int> {
        struct End {
          std::atomic<bool>* ended;
          ~End() { ended->store(true); }
        } end{ended};
        co_await spawn_blocking([release, running] {
          running->store(true);
          while (!release->load()) std::this_thread::sleep_for(1ms);
        });
        co_return 1;
      };
      TaskSet<int> set(*Runtime::current());
      JoinHandle<int> one;
      if (through_set) {
        set.spawn(child(release, running, ended));
      } else {
        one = spawn(child(release, running, ended));
      }
      bool unwinding = false;
      try {
        co_await sleep_for(1h);
      } catch (const std::exception&) {
        unwinding = true;
      }
      EXPECT_TRUE(unwinding);
      co_await asio::this_coro::throw_if_cancelled(false);
      try {
        if (through_set) {
          co_await set.shutdown();
        } else {
          co_await one.outlive();
        }
      } catch (const std::exception&) {}
      seen->store(ended->load() ? 1 : 0);
    }(through_set, &release, &child_running, &child_ended, &ended_when_wait_returned));
    ASSERT_TRUE(eventually([&] { return child_running.load(); }));
    handle.abort();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(handle.is_finished());
    release.store(true);
    ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
    EXPECT_EQ(ended_when_wait_returned.load(), 1);
  }
}

TEST(Runtime, ShutdownEndsEveryTaskAndWaitsForThem) {
  std::atomic<int> unwound{0};
  std::atomic<int> started{0};
  {
    Runtime rt({.workers = 3});
    for (int i = 0; i < 20; ++i) {
      rt.spawn([](std::atomic<int>* unwound, std::atomic<int>* started) -> asio::awaitable<void> {
        Unwound guard{unwound};
        ++*started;
        for (;;) co_await sleep_for(10ms);
      }(&unwound, &started));
    }
    // A task that spawns children while the runtime goes down.
    rt.spawn([](std::atomic<int>* unwound, std::atomic<int>* started) -> asio::awaitable<void> {
      Unwound guard{unwound};
      ++*started;
      for (;;) {
        spawn([]() -> asio::awaitable<void> { co_await sleep_for(1h); }());
        co_await sleep_for(1ms);
      }
    }(&unwound, &started));
    // A task aborted before its first step never runs its body, so wait until every body ran.
    ASSERT_TRUE(eventually([&] { return started.load() == 21 && rt.task_count() > 21; }));
  }
  EXPECT_EQ(unwound.load(), 21);
}

TEST(Runtime, CurrentIsSetOnWorkerThreadsOnly) {
  Runtime rt({.workers = 2});
  EXPECT_EQ(Runtime::current(), nullptr);
  auto* seen = rt.block_on([]() -> asio::awaitable<Runtime*> { co_return Runtime::current(); }());
  EXPECT_EQ(seen, &rt);
}

#if !defined(__SANITIZE_THREAD__)
TEST(RuntimeDeathTest, BlockOnFromAWorkerAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt({.workers = 1});
        rt.block_on([](Runtime* rt) -> asio::awaitable<void> {
          rt->block_on([]() -> asio::awaitable<void> { co_return; }());
          co_return;
        }(&rt));
      },
      "block_on called on a worker thread");
}
#endif

}  // namespace
}  // namespace qv::rt
