/*
 * Pauses, resumes and cancels a TransferControl from the test thread while control_checkpoint runs
 * as tasks on a small runtime, then checks what each checkpoint answers. The last test does the
 * same for TransferLimit, taking and dropping permits to show who is served next. A task that is
 * still blocked gives no signal, so the tests sleep for a fixed time before asserting that one has
 * not finished, and poll the waiter count before relying on queue order.
 */
#include "core/transfer/control/control.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/transfer/control/transfer_limit.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::transfer {
namespace {

using Checkpoint = std::expected<void, CoreError>;

class ControlTest : public ::testing::Test {
 protected:
  qv::rt::JoinHandle<Checkpoint> checkpoint(std::shared_ptr<TransferControl> c) {
    return runtime_.spawn(control_checkpoint(std::move(c)));
  }
  // There are two layers of result: the outer one says whether the task itself ended normally, the
  // inner one is the checkpoint's answer. A failed outer layer fails the test and yields a success
  // value, so an empty result is not dereferenced.
  Checkpoint join(qv::rt::JoinHandle<Checkpoint>& h) {
    auto r = runtime_.block_on(h.join());
    EXPECT_TRUE(r.has_value());
    return r ? *r : Checkpoint{};
  }
  // Long enough for a task that could finish to have finished.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
  // Until `count` tasks wait in the limit's queue, in the order they were spawned.
  static void wait_waiting(const TransferLimit& limit, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The loop ends as soon as the count is reached, so the long deadline costs time only when a
    // waiter does not arrive.
    while (limit.permits().waiting() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(limit.permits().waiting(), count);
  }

  // A fixture member outlives the locals of a test body, so the handles and permits a test holds
  // are gone before the runtime is destroyed.
  qv::rt::Runtime runtime_{{.workers = 4, .blocking_threads = 1}};
};

TEST_F(ControlTest, RunningPassesAndCancelledFailsWhetherPausedOrNot) {
  auto c = TransferControl::create();
  EXPECT_TRUE(runtime_.block_on(control_checkpoint(c)));
  c->pause();
  c->resume();
  EXPECT_TRUE(runtime_.block_on(control_checkpoint(c))) << "pause then resume before the checkpoint";

  // A cancel has to win over a pause: if the checkpoint waited on the pause first, block_on would
  // hang in the paused round.
  for (bool paused : {false, true}) {
    auto d = TransferControl::create();
    if (paused) d->pause();
    d->cancel();
    auto r = runtime_.block_on(control_checkpoint(d));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError(errors::Cancelled{.message = "The transfer was cancelled."}));
  }
}

TEST_F(ControlTest, APausedCheckpointWaitsForAResumeOrACancel) {
  auto c = TransferControl::create();
  c->pause();
  auto first = checkpoint(c);
  auto second = checkpoint(c);
  settle();
  EXPECT_FALSE(first.is_finished());
  EXPECT_FALSE(second.is_finished());
  c->pause();  // pausing again changes nothing
  settle();
  EXPECT_FALSE(first.is_finished());
  c->resume();
  EXPECT_TRUE(join(first)) << "one resume wakes every waiter";
  EXPECT_TRUE(join(second));

  auto d = TransferControl::create();
  d->pause();
  auto third = checkpoint(d);
  settle();
  EXPECT_FALSE(third.is_finished());
  // No resume comes before this cancel, so the cancel itself has to wake the waiter.
  d->cancel();
  auto r = join(third);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
}

TEST_F(ControlTest, ACancelAlsoSetsTheRunsCancelSignal) {
  auto c = TransferControl::create();
  bool woken = false;
  // The flag is read right after cancel() with no wait in between, so the callback must have run
  // by the time cancel() returns.
  c->cancel_signal()->on_cancel([&] { woken = true; });
  EXPECT_FALSE(c->cancel_signal()->cancelled());
  c->pause();
  c->resume();
  EXPECT_FALSE(woken);
  c->cancel();
  EXPECT_TRUE(woken);
  EXPECT_TRUE(c->cancel_signal()->cancelled());
}

TEST_F(ControlTest, AResumeRacingTheCheckpointIsNeverLost) {
  // The resume may land before the checkpoint starts, during its look at the pause, or once it
  // waits; the yield in rounds 1, 4, 7 and so on shifts the timing. A wake-up lost in between
  // would leave block_on hanging.
  for (int i = 0; i < 300; ++i) {
    auto c = TransferControl::create();
    c->pause();
    auto h = checkpoint(c);
    if (i % 3 == 1) std::this_thread::yield();
    c->resume();
    auto r = runtime_.block_on(h.join());
    ASSERT_TRUE(r && *r) << "iteration " << i;
  }
}

TEST_F(ControlTest, TheLimitLetsEightRunAndServesTheNinthFirstComeFirstServed) {
  TransferLimit limit;
  EXPECT_EQ(limit.limit(), 8u);
  std::vector<TransferPermit> running;
  for (int i = 0; i < 8; ++i) running.push_back(runtime_.block_on(limit.acquire()));
  auto ninth = runtime_.spawn(limit.acquire());
  wait_waiting(limit, 1);
  // Spawned only once the ninth is seen in the queue; otherwise the scheduler would decide which
  // of the two comes first.
  auto tenth = runtime_.spawn(limit.acquire());
  wait_waiting(limit, 2);
  EXPECT_FALSE(ninth.is_finished());
  EXPECT_FALSE(tenth.is_finished());
  running.erase(running.begin());  // the first of the eight ends
  auto got = runtime_.block_on(ninth.join());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->held());
  settle();
  EXPECT_FALSE(tenth.is_finished()) << "one released permit admits only the longest waiter";
  running.pop_back();
  auto tenth_permit = runtime_.block_on(tenth.join());
  ASSERT_TRUE(tenth_permit);

  // An abandoned waiter (all eight permits taken) leaves the queue and takes no permit.
  auto abandoned = runtime_.spawn(limit.acquire());
  wait_waiting(limit, 1);
  // The join after the abort makes sure the task has ended before the next permit is released.
  abandoned.abort();
  (void)runtime_.block_on(abandoned.join());
  // Five permits remain in running, and got and tenth_permit hold one each, so seven of eight are
  // taken and try_acquire must find the last one free.
  running.pop_back();
  EXPECT_TRUE(limit.permits().try_acquire().has_value());
}

}  // namespace
}  // namespace qv::core::transfer
