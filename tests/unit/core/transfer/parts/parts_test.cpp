#include "core/transfer/parts/parts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"

namespace qv::core::transfer {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using PartResult = std::expected<std::uint32_t, CoreError>;
using Handed = std::expected<void, CoreError>;

const PartTaskFailure kLost{"test", "a part task failed", "A part failed."};

std::deque<std::uint32_t> parts(std::uint32_t n) {
  std::deque<std::uint32_t> d;
  for (std::uint32_t k = 1; k <= n; ++k) d.push_back(k);
  return d;
}

// Waits (polling) until `done()` holds or two seconds have passed; true when it holds.
awaitable<bool> wait_until(std::function<bool()> done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) co_return true;
    co_await qv::rt::sleep_for(1ms);
  }
  co_return done();
}

awaitable<PartResult> part_task(std::uint32_t n, std::chrono::milliseconds take) {
  co_await qv::rt::sleep_for(take);
  co_return n;
}

struct Record {
  std::mutex mutex;
  std::vector<std::uint32_t> handed;
  std::atomic<std::uint32_t> started{0};
  void add(std::uint32_t n) {
    std::lock_guard lock(mutex);
    handed.push_back(n);
  }
  std::vector<std::uint32_t> copy() {
    std::lock_guard lock(mutex);
    return handed;
  }
};

class PartTasksTest : public ::testing::Test {
 protected:
  qv::rt::Runtime runtime_{{.workers = 4, .blocking_threads = 2}};
};

// While the first hand-over is held up (a slow journal fsync), the parts that finish meanwhile
// free their slots at once: every part starts before that hand-over ends, and all of them are
// still handed over.
TEST_F(PartTasksTest, ASlowHandOverDoesNotHoldBackTheNextParts) {
  auto control = TransferControl::create();
  Record rec;
  std::atomic<bool> released_by_starts{false};
  auto start = [&](std::uint32_t n) -> std::expected<awaitable<PartResult>, CoreError> {
    ++rec.started;
    return part_task(n, std::chrono::milliseconds(n == 1 ? 1 : 5 * n));
  };
  auto finished = [&](std::uint32_t n) -> awaitable<Handed> {
    if (n == 1) released_by_starts = co_await wait_until([&] { return rec.started.load() == 6; });
    rec.add(n);
    co_return Handed{};
  };
  auto failed = runtime_.block_on(run_part_tasks<std::uint32_t>(control, parts(6), 2, start, finished, kLost));
  EXPECT_FALSE(failed) << failed->message();
  EXPECT_TRUE(released_by_starts) << "later parts waited for the first part's hand-over";
  auto handed = rec.copy();
  ASSERT_EQ(handed.size(), 6u);
  EXPECT_EQ(handed.front(), 1u);
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(handed, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
}

// A refused hand-over ends the run with its error like a failed part, and nothing after it is
// handed over; a failed part still lets the parts that finished before it be handed over.
TEST_F(PartTasksTest, RefusedHandOversAndFailedPartsEndTheRun) {
  {
    auto control = TransferControl::create();
    Record rec;
    auto start = [&](std::uint32_t n) -> std::expected<awaitable<PartResult>, CoreError> {
      return part_task(n, std::chrono::milliseconds(2 * n));
    };
    // The third hand-over is refused, whichever part it is (parts may finish out of order).
    std::atomic<int> offered{0};
    auto finished = [&](std::uint32_t n) -> awaitable<Handed> {
      if (++offered == 3) co_return std::unexpected(internal_error("The journal could not be written."));
      rec.add(n);
      co_return Handed{};
    };
    auto failed = runtime_.block_on(run_part_tasks<std::uint32_t>(control, parts(8), 2, start, finished, kLost));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message(), "The journal could not be written.");
    EXPECT_EQ(offered.load(), 3) << "a part was handed over after the refusal";
    EXPECT_EQ(rec.copy().size(), 2u);
  }
  {
    auto control = TransferControl::create();
    Record rec;
    auto start = [&](std::uint32_t n) -> std::expected<awaitable<PartResult>, CoreError> {
      if (n == 4) {
        return []() -> awaitable<PartResult> {
          co_await qv::rt::sleep_for(20ms);
          co_return std::unexpected(CoreError(
              errors::Network{.message = "The connection dropped during the transfer. Retrying may succeed."}));
        }();
      }
      return part_task(n, 1ms);
    };
    auto finished = [&](std::uint32_t n) -> awaitable<Handed> {
      rec.add(n);
      co_return Handed{};
    };
    auto failed = runtime_.block_on(run_part_tasks<std::uint32_t>(control, parts(4), 4, start, finished, kLost));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message(), "The connection dropped during the transfer. Retrying may succeed.");
    auto handed = rec.copy();
    std::sort(handed.begin(), handed.end());  // the three finish together, in any order
    EXPECT_EQ(handed, (std::vector<std::uint32_t>{1, 2, 3}));
  }
}

// A pause lets the parts in flight finish, and they are handed over before the run waits in its
// checkpoint; nothing new starts until the run is resumed.
TEST_F(PartTasksTest, PausedRunsHandOverWhatFinishedBeforeWaiting) {
  auto control = TransferControl::create();
  Record rec;
  auto start = [&](std::uint32_t n) -> std::expected<awaitable<PartResult>, CoreError> {
    ++rec.started;
    if (n == 2) control->pause();
    return part_task(n, 10ms);
  };
  auto finished = [&](std::uint32_t n) -> awaitable<Handed> {
    co_await qv::rt::sleep_for(5ms);
    rec.add(n);
    co_return Handed{};
  };
  auto run = runtime_.spawn(run_part_tasks<std::uint32_t>(control, parts(5), 3, start, finished, kLost));
  const bool settled = runtime_.block_on(wait_until([&] { return rec.copy().size() == 2; }));
  ASSERT_TRUE(settled);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec.started.load(), 2u) << "a part started while the run was paused";
  EXPECT_EQ(rec.copy().size(), 2u);
  EXPECT_FALSE(run.is_finished());
  control->resume();
  auto failed = runtime_.block_on(run.join());
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);
  EXPECT_EQ(rec.copy().size(), 5u);
}

// An aborted run (the transfer task dropped) unwinds only once its recorder and its parts have
// ended: the recorder appends to the caller's journal and the parts write the caller's files.
TEST_F(PartTasksTest, AnAbortedRunOutlivesItsRecorderAndItsParts) {
  auto control = TransferControl::create();
  std::atomic<bool> release{false};
  std::atomic<bool> recording{false};
  std::atomic<int> parts_in_job{0};
  std::atomic<bool> frame_gone{false};
  std::atomic<int> late{0};  // recorder or part steps that ended after the run's frame was gone
  auto hold = [&release] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  };
  auto start = [&](std::uint32_t n) -> std::expected<awaitable<PartResult>, CoreError> {
    return [](std::uint32_t n, std::function<void()> hold, std::atomic<int>* in_job, std::atomic<bool>* gone,
              std::atomic<int>* late) -> awaitable<PartResult> {
      if (n > 1) {
        ++*in_job;
        co_await qv::rt::spawn_blocking(hold);
        if (gone->load()) ++*late;
      }
      co_return n;
    }(n, hold, &parts_in_job, &frame_gone, &late);
  };
  auto finished = [&](std::uint32_t) -> awaitable<Handed> {
    recording = true;
    co_await qv::rt::spawn_blocking(hold);
    if (frame_gone.load()) ++late;
    co_return Handed{};
  };
  struct Gone {
    std::atomic<bool>* gone;
    ~Gone() { gone->store(true); }
  };
  auto handle = runtime_.spawn([](std::shared_ptr<TransferControl> control, decltype(start) start,
                                  decltype(finished) finished, std::atomic<bool>* gone) -> awaitable<void> {
    Gone guard{gone};
    std::optional<CoreError> failed;
    failed = co_await run_part_tasks<std::uint32_t>(control, parts(3), 3, start, finished, kLost);
  }(control, start, finished, &frame_gone));
  ASSERT_TRUE(runtime_.block_on(wait_until([&] { return recording.load() && parts_in_job.load() == 2; })));
  handle.abort();
  std::this_thread::sleep_for(50ms);  // time for an unwinding that does not wait
  EXPECT_FALSE(handle.is_finished());
  release = true;
  ASSERT_TRUE(runtime_.block_on(wait_until([&] { return handle.is_finished(); })));
  EXPECT_EQ(late.load(), 0);
}

}  // namespace
}  // namespace qv::core::transfer
