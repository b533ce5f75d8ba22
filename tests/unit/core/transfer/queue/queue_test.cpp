// The queue's state in memory: ids and creation times from the clock seam, pruning at the
// retention limit, claims, subscriptions, the steering commands, conflict decisions and the
// retry race. Tasks are not run: the queue's spawner only records what it was asked to start.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/transfer/queue/json.hpp"
#include "core/transfer/queue/queue.hpp"

namespace qv::core::transfer {
namespace {

// Collects the JSON text of the events sent to it in delivery order. Tests call take() to drop
// what the setup produced, then compare only what the next command published.
class Recorder final : public TransferSubscriber {
 public:
  bool send(const PublishedEvent& event) override {
    std::lock_guard lock(mutex_);
    texts_.push_back(*event.json());
    return accept_;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    // The list is handed over and emptied under one lock, so an event arriving from another thread
    // lands either in this batch or in the next, and is neither lost nor seen twice.
    return std::exchange(texts_, {});
  }
  // This is the answer send() gives the queue. A test that wants a refusing subscriber sets it to
  // false before subscribing, since it is written without the lock.
  bool accept_ = true;

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

// Known accounts answer a client without a connection; `on_lookup` runs inside every lookup.
class FakeClients final : public S3ClientSource {
 public:
  std::expected<ClientHandle, CoreError> account_client_lookup(const std::string& account,
                                                               const std::string&) override {
    // The hook runs before mutex_ is taken because some hooks call retry_transfer, which comes
    // back into this lookup on the same thread. With the lock already held, that inner call would
    // deadlock.
    if (on_lookup) on_lookup();
    std::lock_guard lock(mutex_);
    if (!accounts.contains(account)) {
      return std::unexpected(CoreError(errors::UnknownAccountContext{account, "That account is not connected."}));
    }
    // The client pointer can be null because the fixture's spawner drops the handle and no task
    // ever uses it.
    return ClientHandle{nullptr, account, "us-east-1"};
  }
  std::expected<ClientHandle, CoreError> account_client(const std::string& a) override {
    return account_client_lookup(a, "");
  }
  std::expected<ClientHandle, CoreError> s3_client_for(const std::string& a, const std::string&) override {
    return account_client_lookup(a, "");
  }
  void remember_bucket_region(const std::string&, const std::string&, const std::string&) override {}
  std::optional<std::string> learned_region(const std::string&, const std::string&) override { return std::nullopt; }
  std::optional<std::int64_t> credentials_expire_at_ms(const std::string&) override { return std::nullopt; }

  std::mutex mutex_;
  std::set<std::string> accounts{"acct"};
  // A hook that itself causes a lookup is entered again by that lookup, so it has to stop its own
  // recursion, as the `nested` flag does in the retry race test.
  std::function<void()> on_lookup;
};

// Builds a real queue over a settable clock, fake accounts and a spawner that only notes ids.
// Since no task runs, a row moves only when a test issues a command or calls set_transfer_state in
// place of the task.
class QueueState : public ::testing::Test {
 protected:
  // SetUp calls this with default limits. A test may call it again before adding rows to get an
  // empty queue with other limits; the same recorder is then subscribed to the new queue.
  void make(QueueLimits limits = {}) {
    auto engine = std::make_shared<TransferEngine>(std::make_shared<TransferRecords>(), clients_,
                                                   std::make_shared<TransferLimit>(),
                                                   std::make_shared<JournalFolder>("/nonexistent/qv-transfers"));
    queue_ = std::make_shared<TransferQueue>(
        engine, limits, [this] { return now_.load(); },
        [this](std::string id, ClientHandle) {
          // The lock is needed because retries running on several threads can reach the spawner at
          // the same time.
          std::lock_guard lock(spawn_mutex_);
          spawned_.push_back(std::move(id));
        });
    (void)subscribe_transfers(*queue_, recorder_);
  }
  void SetUp() override { make(); }

  // Adds a three byte row whose path and claim both derive from the key, so rows with different
  // keys claim different objects. It returns the new id, which the other helpers take.
  std::string add(std::string key, TransferDirection direction = TransferDirection::Upload,
                  std::string account = "acct") {
    EnqueueRow row;
    row.direction = direction;
    row.account_context_id = std::move(account);
    row.bucket = "b";
    row.key = key;
    row.local_path = "/src/" + key;
    row.claim = OwnObject{"/src/" + key, 3};
    row.bytes_total = 3;
    return enqueue_transfers(*queue_, std::move(row)).transfer_id;
  }
  // Returns a copy made under the records lock, so a test can compare it without racing the queue.
  // An id that is no longer in the queue makes at() throw, which fails the test.
  Transfer record(const std::string& id) {
    return queue_->records().locked([&](TransferRecords::State& s) { return s.entries.at(id).transfer; });
  }
  // The entry is a copy, but control and decision are reached through pointers, so calls through
  // them act on the same objects the row used when the copy was made.
  QueueEntry entry(const std::string& id) {
    return queue_->records().locked([&](TransferRecords::State& s) { return s.entries.at(id); });
  }
  std::vector<std::string> spawned() {
    std::lock_guard lock(spawn_mutex_);
    return spawned_;
  }
  // Builds the exact text of a StateChanged event with no error, no failure details and no parts
  // in flight. Comparing against it therefore also checks that those fields were empty, not just
  // that the state is right.
  std::string state_changed(const std::string& id, std::string_view state) {
    return R"({"event":"StateChanged","transferId":")" + id + R"(","state":")" + std::string(state) +
           R"(","error":null,"failedAt":null,"moveRefusal":null,"verification":null,"partsInFlight":0,)"
           R"("bytesStored":null})";
  }

  // Atomic because the queue may read the clock from a test's other threads.
  std::atomic<std::int64_t> now_{1700000000000};
  std::shared_ptr<FakeClients> clients_ = std::make_shared<FakeClients>();
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  TransferQueuePtr queue_;
  std::mutex spawn_mutex_;
  std::vector<std::string> spawned_;
};

TEST_F(QueueState, IdsTakeTheClockAndARunWideSequence) {
  const std::string first = add("a");
  // A clock before zero is clamped: -5 gives 0 in both the id and created_at. The last number of
  // the id still moves from 0 to 1, so ids stay distinct even when the clock goes back.
  now_ = -5;
  const std::string second = add("b", TransferDirection::Download);
  EXPECT_EQ(first, "trf-1700000000000-0");
  EXPECT_EQ(second, "trf-0-1");
  EXPECT_EQ(record(first).created_at, 1700000000000);
  EXPECT_EQ(record(second).created_at, 0);
  const auto events = recorder_->take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(
      events[0].starts_with(R"({"event":"Added","transfer":{"transferId":"trf-1700000000000-0","direction":"Upload")"))
      << events[0];
  // Adding a row does not reach the spawner; in these tests only a retry does.
  EXPECT_TRUE(spawned().empty());
}

TEST_F(QueueState, AtTheRetentionLimitFinishedRowsAreRemovedBeforeTheNewOne) {
  // Replaces the queue from SetUp. The 5 is the retention limit: five rows fit, and adding a sixth
  // sets off the pruning.
  make(QueueLimits{100, 5, 32, 2000});
  std::vector<std::string> ids;
  for (const char* k : {"a", "b", "c", "d", "e"}) ids.push_back(add(k));
  // The rows finish in the order d, a, c, while the removals below come as a, c, d. That shows
  // pruning follows the order in which rows were added, not the order in which they finished.
  set_transfer_state(queue_->records(), ids[3], TransferState::Completed);
  set_transfer_state(queue_->records(), ids[0], TransferState::Failed, invalid_input("x", "y"));
  set_transfer_state(queue_->records(), ids[2], TransferState::Skipped);
  // Drops the five Added and three StateChanged events, so the next take holds only what adding
  // "f" causes.
  recorder_->take();
  const std::string added = add("f");
  const auto events = recorder_->take();
  // Three removals and one addition: reaching the limit clears all the finished rows, although
  // removing one would have made room.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], R"({"event":"Removed","transferId":")" + ids[0] + "\"}");
  EXPECT_EQ(events[1], R"({"event":"Removed","transferId":")" + ids[2] + "\"}");
  EXPECT_EQ(events[2], R"({"event":"Removed","transferId":")" + ids[3] + "\"}");
  EXPECT_TRUE(events[3].starts_with(R"({"event":"Added")"));
  // None finished at the limit: the row is added anyway.
  for (const char* k : {"g", "h"}) add(k);
  // After the pruning b, e and f remain, and g and h bring the count back to five. With nothing
  // finished to remove, "i" becomes the sixth row, so the limit never drops unfinished work.
  add("i");
  const auto snapshot = subscribe_transfers(*queue_, std::make_shared<Recorder>());
  std::vector<std::string> keys;
  for (const Transfer& t : snapshot) keys.push_back(t.key);
  // The snapshot lists rows in the order they were added, with the pruned ones gone.
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "e", "f", "g", "h", "i"}));
}

TEST_F(QueueState, ClaimsAreCountedUntilTheirRowsAreCleared) {
  // Both downloads write to the same local path, so they claim one name, "fs:/dl/same", and its
  // use count must reflect each of them.
  auto download = [&](std::string key) {
    EnqueueRow row;
    row.direction = TransferDirection::Download;
    row.account_context_id = "acct";
    row.bucket = "b";
    row.key = std::move(key);
    row.local_path = "/dl/same";
    row.claim = LocalFile{"/dl", "/dl/same", std::nullopt, std::nullopt, 1, std::nullopt};
    return enqueue_transfers(*queue_, std::move(row)).transfer_id;
  };
  auto count = [&] {
    return queue_->records().locked([](TransferRecords::State& s) {
      auto it = s.name_use.find("fs:/dl/same");
      // A name missing from the map counts as zero, so the check holds whether a released name is
      // erased or kept with a zero count.
      return it == s.name_use.end() ? std::uint64_t{0} : it->second;
    });
  };
  const std::string one = download("x");
  const std::string two = download("y");
  EXPECT_EQ(count(), 2u);
  set_transfer_state(queue_->records(), one, TransferState::Completed);
  // Only the finished row goes. The other is still queued and keeps its claim, so the count drops
  // from 2 to 1 and the name remains in use.
  clear_finished_transfers(*queue_);
  EXPECT_EQ(count(), 1u);
  // A cancelled row counts as finished too, so clearing it releases the last claim.
  set_transfer_state(queue_->records(), two, TransferState::Cancelled, transfer_cancelled());
  clear_finished_transfers(*queue_);
  EXPECT_EQ(count(), 0u);
}

TEST_F(QueueState, ASubscriberGetsEveryLaterEventAndARefusingOneStays) {
  auto twice = std::make_shared<Recorder>();
  twice->accept_ = false;
  const std::string a = add("a");
  auto first = subscribe_transfers(*queue_, twice);
  // Subscribing the same object again adds a second subscription instead of replacing the first,
  // so it hears each later event twice.
  auto second = subscribe_transfers(*queue_, twice);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(serialize_transfer_list(first), serialize_transfer_list(second));
  ASSERT_TRUE(pause_transfer(*queue_, a));
  // Pausing a row that is already Paused succeeds and publishes the event again.
  ASSERT_TRUE(pause_transfer(*queue_, a));
  // Two pauses times two subscriptions make four texts. Getting all four shows that a false answer
  // from send() does not end a subscription, and the absence of an Added text shows that earlier
  // events are not replayed.
  EXPECT_EQ(twice->take(), std::vector<std::string>(4, state_changed(a, "Paused")));
}

// Keeps the last StateChanged of each transfer in the order the sends end. Its first Paused
// is held inside the send until a Completed has been taken, or 300 ms at most: a completion
// that could pass a pause still being sent has every chance to.
class HeldPause final : public TransferSubscriber {
 public:
  bool send(const PublishedEvent& published) override {
    const auto* changed = std::get_if<StateChangedEvent>(&published.event());
    if (!changed) return true;
    std::unique_lock lock(mutex_);
    // held_ limits the wait to the first Paused; later ones pass straight through.
    if (changed->state == TransferState::Paused && !held_) {
      held_ = true;
      changed_.notify_all();
      // Waiting releases mutex_, so a Completed sent from another thread could enter here and end
      // the wait early. If the queue sends events one after another, none arrives and the wait
      // runs out after 300 ms.
      changed_.wait_for(lock, std::chrono::milliseconds(300), [&] { return completed_seen_; });
    }
    if (changed->state == TransferState::Completed) completed_seen_ = true;
    // Written after the wait, not on entry. If a Completed had overtaken the held pause, Paused
    // would be stored over it here and the test would catch the wrong order.
    last_[changed->transfer_id] = changed->state;
    changed_.notify_all();
    return true;
  }
  // Has no time limit, so the pause must already be under way on another thread, or the test hangs
  // here.
  void wait_until_holding() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  std::optional<TransferState> last(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = last_.find(id);
    if (it == last_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool completed_seen_ = false;
  std::map<std::string, TransferState> last_;
};

TEST_F(QueueState, APauseRacingTheCompletionNeverShowsPausedLast) {
  auto held = std::make_shared<HeldPause>();
  (void)subscribe_transfers(*queue_, held);
  const std::string a = add("a");
  // Takes the row to Running first, the state in which a real task could complete it.
  ASSERT_TRUE(resume_transfer(*queue_, a));

  // The pause is applied and its event is on its way when the task completes the transfer.
  std::thread pauser([&] { EXPECT_TRUE(pause_transfer(*queue_, a)); });
  // The finisher may start only once the pause has been applied and its send is being held;
  // otherwise the completion could simply come first and nothing would be raced.
  held->wait_until_holding();
  // Runs on its own thread because publishing the completion may have to wait for the held send to
  // end.
  std::thread finisher([&] { set_transfer_state(queue_->records(), a, TransferState::Completed); });
  pauser.join();
  finisher.join();

  EXPECT_EQ(record(a).state, TransferState::Completed);
  EXPECT_EQ(held->last(a), TransferState::Completed) << "the page would show Paused for a finished transfer";
  const std::vector<std::string> texts = recorder_->take();
  ASSERT_GE(texts.size(), 2u);
  // Earlier texts come from the add and the resume, so only the last two are compared: Paused,
  // then Completed.
  EXPECT_EQ(texts[texts.size() - 2], state_changed(a, "Paused"));
  EXPECT_EQ(texts.back(), state_changed(a, "Completed"));
}

// Keeps the JSON text each event handed it.
class TextKeeper final : public TransferSubscriber {
 public:
  bool send(const PublishedEvent& event) override {
    std::lock_guard lock(mutex_);
    // Keeps the shared pointer itself instead of copying the text, so the test can compare
    // addresses. Holding it also keeps the text alive, so a later event cannot reuse the same
    // address.
    texts_.push_back(event.json());
    events_.push_back(event.event());
    return true;
  }
  // Read by the test without the lock, which is fine only because every event there is published
  // from the test's own thread before the reads.
  std::vector<std::shared_ptr<const std::string>> texts_;
  std::vector<TransferEvent> events_;

 private:
  std::mutex mutex_;
};

TEST_F(QueueState, EachEventIsWrittenOnceForAllItsSubscribers) {
  auto first = std::make_shared<TextKeeper>();
  auto second = std::make_shared<TextKeeper>();
  (void)subscribe_transfers(*queue_, first);
  (void)subscribe_transfers(*queue_, second);
  // The steps from here produce one event each: Added, Paused, Progress, Completed and Removed,
  // which makes the five expected below.
  const std::string a = add("a");
  ASSERT_TRUE(pause_transfer(*queue_, a));
  publish_transfer_event(queue_->records(), ProgressEvent{a, 1, 3, 1, 2, 0, std::nullopt});
  set_transfer_state(queue_->records(), a, TransferState::Completed);
  clear_finished_transfers(*queue_);

  ASSERT_EQ(first->texts_.size(), 5u);
  ASSERT_EQ(second->texts_.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    // One text object for both: written once, however many channels hear the event.
    EXPECT_EQ(first->texts_[i].get(), second->texts_[i].get()) << "event " << i;
    // Shared text alone could still be the wrong text, so it is also compared with a fresh
    // serialization of the event it came with.
    EXPECT_EQ(*first->texts_[i], transfer_event_json(first->events_[i]));
  }
}

TEST_F(QueueState, ASubscriberMayChangeTheQueueWhileItIsSentTo) {
  // A subscriber that pauses each transfer it hears added: its change is sent after the event
  // that caused it, and nothing waits for itself.
  class Pauser final : public TransferSubscriber {
   public:
    explicit Pauser(TransferQueue& queue) : queue_(queue) {}
    bool send(const PublishedEvent& event) override {
      // Reacts to Added only. The StateChanged caused by its own pause comes back to this
      // subscriber and is ignored, so the exchange ends after one step.
      if (const auto* added = std::get_if<AddedEvent>(&event.event()))
        (void)pause_transfer(queue_, added->transfer.transfer_id);
      return true;
    }

   private:
    TransferQueue& queue_;
  };
  (void)subscribe_transfers(*queue_, std::make_shared<Pauser>(*queue_));
  recorder_->take();
  const std::string a = add("a");
  const std::vector<std::string> texts = recorder_->take();
  // Both events have been delivered by the time add() returns, although the second was caused from
  // inside the sending of the first.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find(R"("event":"Added")"), std::string::npos);
  EXPECT_EQ(texts[1], state_changed(a, "Paused"));
  EXPECT_EQ(record(a).state, TransferState::Paused);
}

TEST_F(QueueState, PauseAndResumeFollowTheRowsState) {
  const std::string a = add("a");
  // Resuming a queued row that never paused makes it Running.
  ASSERT_TRUE(resume_transfer(*queue_, a));
  EXPECT_EQ(record(a).state, TransferState::Running);
  ASSERT_TRUE(pause_transfer(*queue_, a));
  // A pause has two effects: the flag on the control, which the task reads, and the state in the
  // record, which subscribers see. Both are checked because either could change without the other.
  EXPECT_TRUE(entry(a).control->is_paused());
  EXPECT_EQ(record(a).state, TransferState::Paused);
  // A Retrying row with a stored error: the event carries no error, the record keeps it.
  set_transfer_state(queue_->records(), a, TransferState::Retrying, invalid_input("x", "earlier"));
  recorder_->take();
  // Retrying can be paused just like Running. The expected text has a null error even though the
  // record still holds "earlier".
  ASSERT_TRUE(pause_transfer(*queue_, a));
  EXPECT_EQ(recorder_->take(), std::vector<std::string>{state_changed(a, "Paused")});
  EXPECT_TRUE(record(a).error.has_value());
  ASSERT_TRUE(resume_transfer(*queue_, a));
  EXPECT_FALSE(entry(a).control->is_paused());

  set_transfer_state(queue_->records(), a, TransferState::NeedsDecision);
  recorder_->take();
  // Both commands have the same signature and refuse a waiting row with the same error, so one
  // loop checks them.
  for (auto fn : {pause_transfer, resume_transfer}) {
    auto refused = fn(*queue_, a);
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        to_json_text(refused.error()),
        R"({"kind":"InvalidInput","field":"transferId","message":"That transfer is waiting for a decision. Answer the prompt or cancel it."})");
  }
  set_transfer_state(queue_->records(), a, TransferState::Failed, invalid_input("x", "y"));
  recorder_->take();
  // On a finished row pause and resume report success but change nothing and publish nothing, so a
  // click that arrives just after the end is not an error.
  EXPECT_TRUE(pause_transfer(*queue_, a));
  EXPECT_TRUE(resume_transfer(*queue_, a));
  EXPECT_EQ(record(a).state, TransferState::Failed);
  EXPECT_TRUE(recorder_->take().empty());

  // The id is well formed but was never issued. All four commands must name it in the same
  // InvalidInput error.
  for (auto fn : {pause_transfer, resume_transfer, cancel_transfer, retry_transfer}) {
    auto unknown = fn(*queue_, "trf-9-9");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(to_json_text(unknown.error()),
              R"({"kind":"InvalidInput","field":"transferId","message":"There is no transfer trf-9-9 in the queue."})");
  }
}

TEST_F(QueueState, CancelSetsTheFlagAndLeavesTheStateToTheTask) {
  const std::string a = add("a");
  set_transfer_state(queue_->records(), a, TransferState::NeedsDecision);
  recorder_->take();
  auto decision = entry(a).decision;
  // Armed before the cancel so that the wake-up can be observed. It stands in for a task waiting
  // on the decision, which has to be woken or it would never notice the cancel flag.
  qv::rt::Notified armed = decision->arm();
  ASSERT_TRUE(cancel_transfer(*queue_, a));
  EXPECT_TRUE(entry(a).control->is_cancelled());
  EXPECT_TRUE(armed.notified());
  // The row is still NeedsDecision and no event was sent: cancelling only sets the flag and wakes
  // the waiter, and moving the row to its final state is left to the task.
  EXPECT_EQ(record(a).state, TransferState::NeedsDecision);
  EXPECT_TRUE(recorder_->take().empty());
}

TEST_F(QueueState, RetryRestartsOnlyFinalRowsWithAFreshControl) {
  const std::string a = add("a");
  ASSERT_TRUE(retry_transfer(*queue_, a));  // Queued: nothing happens
  EXPECT_TRUE(spawned().empty());

  // Fills in traces of an earlier attempt directly, as no task runs to leave them. Without them
  // the checks after the retry would pass even if nothing were reset.
  queue_->records().locked([&](TransferRecords::State& s) {
    Transfer& t = s.entries.at(a).transfer;
    t.bytes_done = 2;
    t.failed_at = MoveStage::Verify;
    t.move_refusal = MoveRefusal::SourceVersionUnknown;
    t.verification = CopyVerification{std::nullopt};
    s.entries.at(a).pending_decision = 1;
  });
  auto old_control = entry(a).control;
  // Cancels the old control so that reusing it would show: a restarted task sharing it would find
  // itself cancelled at once.
  old_control->cancel();
  set_transfer_state(queue_->records(), a, TransferState::Failed, invalid_input("x", "y"));
  recorder_->take();
  ASSERT_TRUE(retry_transfer(*queue_, a));
  EXPECT_EQ(spawned(), std::vector<std::string>{a});
  EXPECT_EQ(recorder_->take(), std::vector<std::string>{state_changed(a, "Queued")});
  const QueueEntry e = entry(a);
  // old_control still holds the earlier object, so a new one cannot end up at the same address and
  // the comparison is reliable.
  EXPECT_NE(e.control, old_control);
  EXPECT_FALSE(e.control->is_cancelled());
  EXPECT_EQ(e.pending_decision, kNoDecision);
  EXPECT_EQ(e.transfer.bytes_done, 0u);
  EXPECT_FALSE(e.transfer.error || e.transfer.failed_at || e.transfer.move_refusal || e.transfer.verification);
  // What identifies the transfer survives the retry; only the results of the last attempt are
  // cleared.
  EXPECT_EQ(e.transfer.key, "a");

  // The account is gone: the row stays as it was.
  set_transfer_state(queue_->records(), a, TransferState::Completed);
  clients_->accounts.clear();
  recorder_->take();
  // Completed is a final state, so this retry gets as far as looking up the client. The lookup
  // fails before the row is touched, which is why there is no event, no state change and no second
  // spawn.
  auto refused = retry_transfer(*queue_, a);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::UnknownAccountContext);
  EXPECT_EQ(record(a).state, TransferState::Completed);
  EXPECT_TRUE(recorder_->take().empty());
  EXPECT_EQ(spawned().size(), 1u);
}

TEST_F(QueueState, ARetryThatLostTheRaceStartsNoSecondTask) {
  const std::string a = add("a");
  set_transfer_state(queue_->records(), a, TransferState::Failed, invalid_input("x", "y"));

  // Another retry restarts the row while this one resolves its client.
  bool nested = false;
  // The outer retry enters the hook during its lookup, and the inner retry restarts the row and
  // spawns. When the outer one continues, it finds the row Queued, reports success and starts
  // nothing, so one spawn is recorded.
  clients_->on_lookup = [&] {
    if (nested) return;
    nested = true;
    EXPECT_TRUE(retry_transfer(*queue_, a));
  };
  ASSERT_TRUE(retry_transfer(*queue_, a));
  EXPECT_EQ(spawned(), std::vector<std::string>{a});
  EXPECT_EQ(record(a).state, TransferState::Queued);

  // The row finishes again and is retried again while an old retry is still looking up: the
  // old one saw an earlier generation and starts nothing.
  nested = false;
  // Here the inner retry restarts the row, which is the second spawn, and the row then fails
  // again. The outer retry comes back to a Failed row, just as it left it, so the state alone
  // could not tell it that another attempt had taken place; the generation does.
  clients_->on_lookup = [&] {
    if (nested) return;
    nested = true;
    set_transfer_state(queue_->records(), a, TransferState::Failed, invalid_input("x", "y"));
    EXPECT_TRUE(retry_transfer(*queue_, a));
    set_transfer_state(queue_->records(), a, TransferState::Failed, invalid_input("x", "y"));
  };
  set_transfer_state(queue_->records(), a, TransferState::Failed, invalid_input("x", "y"));
  ASSERT_TRUE(retry_transfer(*queue_, a));
  EXPECT_EQ(spawned().size(), 2u);
  // Had the outer retry gone ahead, the row would be Queued and a third spawn recorded.
  EXPECT_EQ(record(a).state, TransferState::Failed);

  // Cleared while looking up: no such transfer, nothing started.
  clients_->on_lookup = [&] { clear_finished_transfers(*queue_); };
  auto gone = retry_transfer(*queue_, a);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "There is no transfer " + a + " in the queue.");
  EXPECT_EQ(spawned().size(), 2u);
}

// The same race with real threads. Each round uses a new row, because the winning retry leaves the
// row Queued and no task runs to finish it.
TEST_F(QueueState, ConcurrentRetriesStartExactlyOneTask) {
  for (int round = 0; round < 20; ++round) {
    const std::string a = add("r" + std::to_string(round));
    set_transfer_state(queue_->records(), a, TransferState::Failed, invalid_input("x", "y"));
    const std::size_t before = spawned().size();
    std::vector<std::thread> threads;
    // All eight calls must succeed: losing the race, or arriving when the row is already Queued,
    // is not an error for the caller.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_TRUE(retry_transfer(*queue_, a)); });
    for (auto& t : threads) t.join();
    // One more than before the round, not eight: only the retry that moved the row out of Failed
    // may reach the spawner.
    EXPECT_EQ(spawned().size(), before + 1);
    EXPECT_EQ(record(a).state, TransferState::Queued);
  }
}

TEST_F(QueueState, ConflictDecisionsAreCheckedBeforeAnyIsWritten) {
  const std::string a = add("a");
  const std::string b = add("b");
  const std::string other_account = add("c", TransferDirection::Upload, "acct2");
  const std::string other_direction = add("d", TransferDirection::Download);
  const std::string not_waiting = add("e");
  for (const auto& id : {a, b, other_account, other_direction}) {
    set_transfer_state(queue_->records(), id, TransferState::NeedsDecision);
  }
  // Builds a request about row a unless another id is given, which keeps the table below to the
  // fields that matter for each refusal.
  auto req = [&](ConflictDecision d, bool all, std::optional<std::vector<std::string>> ids, bool confirmed,
                 std::string id = "") {
    return ResolveConflictRequest{id.empty() ? a : id, d, all, std::move(ids), confirmed};
  };
  using D = ConflictDecision;
  using Ids = std::vector<std::string>;
  // Each request is paired with its expected refusal, written as field, a bar, then message. Where
  // a set is refused for one bad member, row a in it is valid, so a decision written too early
  // would show up in the check after the loop.
  const std::vector<std::pair<ResolveConflictRequest, std::string>> refused = {
      {req(D::Overwrite, false, std::nullopt, false), "overwriteConfirmed|Overwriting requires explicit confirmation."},
      {req(D::Skip, false, Ids{a}, false), "transferIds|A confirmed set of transfers only applies with applyToAll."},
      {req(D::Skip, true, Ids{}, false), "transferIds|The confirmed set of transfers is empty."},
      {req(D::Skip, true, Ids{b}, false), "transferIds|The confirmed set must include the transfer being resolved."},
      {req(D::Overwrite, true, std::nullopt, true),
       "transferIds|Overwriting several transfers at once requires the confirmed set of transfer ids."},
      {req(D::Skip, false, std::nullopt, false, "trf-0-99"), "transferId|There is no transfer trf-0-99 in the queue."},
      {req(D::Skip, false, std::nullopt, false, not_waiting),
       "transferId|That transfer is not waiting for a decision."},
      {req(D::Skip, true, Ids{a, "trf-0-99"}, false),
       "transferIds|One of the confirmed transfers is no longer in the queue. Please decide again."},
      {req(D::Skip, true, Ids{a, not_waiting}, false),
       "transferIds|One of the confirmed transfers is not waiting for a decision any more. Please decide again."},
      {req(D::Skip, true, Ids{a, b, other_account}, false),
       "transferIds|The confirmed transfers must all belong to one account and direction."},
      {req(D::Skip, true, Ids{a, other_direction}, false),
       "transferIds|The confirmed transfers must all belong to one account and direction."},
  };
  for (const auto& [request, expected] : refused) {
    auto r = resolve_conflict(*queue_, request);
    ASSERT_FALSE(r) << expected;
    const auto* invalid = r.error().get_if<errors::InvalidInput>();
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->field + "|" + invalid->message, expected);
  }
  // Several refused sets contained rows that could have been answered, such as a and b next to one
  // of another account. None may have received a decision, so a set is applied whole or not at
  // all.
  for (const auto& id : {a, b, other_account, other_direction}) EXPECT_EQ(entry(id).pending_decision, kNoDecision);

  // Overwrite of a listed set (a repeated id counts once) confirms every listed row.
  auto armed = entry(b).decision->arm();
  // The request names a, while the set lists b twice. Both rows get the decision, and b's waiter,
  // armed above, is woken.
  ASSERT_TRUE(resolve_conflict(*queue_, req(D::Overwrite, true, Ids{b, a, b}, true)));
  EXPECT_TRUE(armed.notified());
  EXPECT_EQ(entry(a).pending_decision, static_cast<std::uint8_t>(D::Overwrite));
  EXPECT_TRUE(entry(b).overwrite_confirmed);
  // No task has picked up the first answer, so row a is still in NeedsDecision. It is refused
  // because a decision is already pending: a row can be answered once per wait.
  auto again = resolve_conflict(*queue_, req(D::Skip, false, std::nullopt, false));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "That transfer is not waiting for a decision.");

  // Skip for all: every waiting row of the same account and direction, including one that
  // started waiting later, and none of the others.
  const std::string late = add("f");
  set_transfer_state(queue_->records(), late, TransferState::NeedsDecision);
  const std::string peer = add("g");
  set_transfer_state(queue_->records(), peer, TransferState::NeedsDecision);
  // With applyToAll and no list, the set is worked out from the named row: peer is an upload of
  // "acct", so late is included, while the "acct2" row and the download are left waiting.
  ASSERT_TRUE(resolve_conflict(*queue_, req(D::Skip, true, std::nullopt, false, peer)));
  EXPECT_EQ(entry(late).pending_decision, static_cast<std::uint8_t>(D::Skip));
  EXPECT_EQ(entry(peer).pending_decision, static_cast<std::uint8_t>(D::Skip));
  EXPECT_EQ(entry(other_account).pending_decision, kNoDecision);
  EXPECT_EQ(entry(other_direction).pending_decision, kNoDecision);
  // Skipping must not leave the overwrite confirmation set; only an Overwrite answer sets it in
  // this test.
  EXPECT_FALSE(entry(late).overwrite_confirmed);
}

}  // namespace
}  // namespace qv::core::transfer
