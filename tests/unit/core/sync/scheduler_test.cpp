#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/sync/commands.hpp"
#include "core/sync/engine.hpp"
#include "core/sync/scheduler.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/unit/core/service/test_logging.hpp"

namespace qv::core::sync {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Queued as the cycle's error and later expected in last_error, so the test proves the text
// reaches the status unchanged.
constexpr std::string_view kScriptedFailure =
    "The bucket listing was cut short, so sync compared nothing. It will try again.";
using std::chrono::nanoseconds;

// A monotonic clock that moves only when the test says so; the scheduler's waits end when the
// clock passes their end or the wake signal fires. Every wait is recorded.
class ManualTiming {
 public:
  // The functions capture this, so the ManualTiming must outlive whatever holds the SyncTiming.
  SyncTiming timing() {
    SyncTiming t;
    t.monotonic_now = [this] { return now(); };
    // Wall time stands still, whatever advance() does. Its 250 ms past a whole second matter:
    // first_wait adds that fraction to 5 s, which makes the loop's first wait 5250 ms.
    t.wall_now = [] { return std::chrono::system_clock::time_point(1700000000s + 250ms); };
    t.wait = [this](nanoseconds d, std::shared_ptr<rt::Notify> wake) { return wait(d, std::move(wake)); };
    return t;
  }
  nanoseconds now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // A step that falls short of a pending deadline does not end the wait: the coroutine wakes,
  // reads the clock and waits again. The lock is released before the signal because the woken
  // coroutine takes the same mutex in now().
  void advance(nanoseconds d) {
    {
      std::lock_guard lock(mutex_);
      now_ += d;
    }
    moved_.notify_all();
  }
  // Blocks until the scheduler has begun its n-th wait; false after 20 s (a hung test).
  bool wait_for_waits(std::size_t n) {
    // The timeout runs in real time, since the manual clock would never end it. Waits that have
    // already finished count too, so n is counted from the start of the test.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return waits_.size() >= n; });
  }
  std::vector<nanoseconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  boost::asio::awaitable<void> wait(nanoseconds d, std::shared_ptr<rt::Notify> wake) {
    using namespace boost::asio::experimental::awaitable_operators;
    nanoseconds deadline{};
    {
      std::lock_guard lock(mutex_);
      // The deadline is fixed and the wait recorded under one lock, so a test that has seen the
      // wait can rely on its next step counting in full. With now_ at 1000 s and d at 5250 ms,
      // advance(5250ms) lands exactly on the deadline.
      deadline = now_ + d;
      waits_.push_back(d);
    }
    changed_.notify_all();
    for (;;) {
      // Both signals are armed before the clock is read. An advance() or wake that falls between
      // the check and the co_await still ends the wait; armed later, it would be missed and the
      // test would hang.
      rt::Notified moved = moved_.arm();
      rt::Notified woken = wake->arm();
      if (now() >= deadline) co_return;
      co_await (moved.wait() || woken.wait());
      // The wake signal ends the wait whatever the clock says. A clock move alone goes round again
      // to compare with the deadline.
      if (woken.notified()) co_return;
    }
  }

  mutable std::mutex mutex_;
  // Blocks the test's own thread, while moved_ suspends coroutines without occupying a runtime
  // worker.
  std::condition_variable changed_;
  nanoseconds now_{1000s};          // guarded by mutex_
  std::vector<nanoseconds> waits_;  // guarded by mutex_
  rt::Notify moved_;
};

// Hands out handles with a null client, which is enough because the scripted cycle never uses one.
// Only account_client_lookup() consults fail, so setting it makes a run's account check refuse.
// The field has no lock: tests change it only between runs.
class OneClient final : public S3ClientSource {
 public:
  std::expected<ClientHandle, CoreError> account_client_lookup(const std::string& id, const std::string&) override {
    if (fail) return std::unexpected(*fail);
    return ClientHandle{nullptr, id, "us-east-1"};
  }
  std::expected<ClientHandle, CoreError> account_client(const std::string& id) override {
    return ClientHandle{nullptr, id, "us-east-1"};
  }
  std::expected<ClientHandle, CoreError> s3_client_for(const std::string& id, const std::string& r) override {
    return ClientHandle{nullptr, id, r};
  }
  void remember_bucket_region(const std::string&, const std::string&, const std::string&) override {}
  std::optional<std::string> learned_region(const std::string&, const std::string&) override { return std::nullopt; }
  std::optional<std::int64_t> credentials_expire_at_ms(const std::string&) override { return std::nullopt; }
  std::optional<CoreError> fail;
};

// A cycle that answers scripted results; while `hold` is set, each cycle waits for release().
class ScriptedCycle {
 public:
  SyncCycleEntry entry() {
    return [this](SyncCycleRequest r) { return run(std::move(r)); };
  }
  // Results are taken first in, first out, one per cycle. With the queue empty a cycle succeeds,
  // so a test queues only the results that should differ.
  void push(std::expected<SyncCycleOutcome, CoreError> r) {
    std::lock_guard lock(mutex_);
    results_.push_back(std::move(r));
  }
  // Call this before the cycle starts; a cycle that has already passed its check of held_ is not
  // stopped.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  // Counts cycles begun, not ended. run() raises the count before it looks at held_, so this
  // returns while a held cycle is still suspended.
  bool wait_for_calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return calls_ >= n; });
  }
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<SyncCycleRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  boost::asio::awaitable<std::expected<SyncCycleOutcome, CoreError>> run(SyncCycleRequest r) {
    std::expected<SyncCycleOutcome, CoreError> result = SyncCycleOutcome{{}, 0, true, std::nullopt};
    {
      std::lock_guard lock(mutex_);
      ++calls_;
      requests_.push_back(r);
      // The result is picked when the cycle starts, so a push() during a held cycle is meant for
      // the next one.
      if (!results_.empty()) {
        result = std::move(results_.front());
        results_.pop_front();
      }
    }
    changed_.notify_all();
    for (;;) {
      // Armed before held_ is read, so a release() between the check and the await is not lost.
      // The lock is scoped to the check because a coroutine may resume on another thread, and a
      // mutex must be unlocked by the thread that locked it.
      rt::Notified armed = released_.arm();
      {
        std::lock_guard lock(mutex_);
        if (!held_) break;
      }
      co_await armed.wait();
    }
    co_return result;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::expected<SyncCycleOutcome, CoreError>> results_;  // guarded by mutex_
  std::vector<SyncCycleRequest> requests_;                          // guarded by mutex_
  std::size_t calls_ = 0;                                           // guarded by mutex_
  bool held_ = false;                                               // guarded by mutex_
  rt::Notify released_;
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::testing::install_test_logger();
    // The process id and test name keep parallel test processes apart. Clearing the folder first
    // removes anything left by an earlier process that had the same id.
    dir_ = stdfs::temp_directory_path() / ("qv-sync-sched-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_ / "data");
    SyncServices services;
    services.clients = clients_;
    services.account_params = [](const std::string& id) -> std::expected<std::string, CoreError> { return id; };
    services.cycle = cycle_.entry();
    services.timing = timing_.timing();
    engine_ = load_sync_jobs(dir_ / "data", dir_ / "data", std::move(services));
    scheduler_ = std::make_shared<SyncScheduler>(engine_);
  }
  void TearDown() override {
    // A held cycle is let go first so that it can finish, and the runtime stops before the folder
    // is deleted so that no run is still writing into it.
    cycle_.release();
    runtime_.shutdown();
    stdfs::remove_all(dir_);
  }

  // Puts a job straight into the store, so a test can save values such as a 30 s interval. Each
  // job gets its own real folder and account id, because a run checks both before its cycle.
  std::string add_job(std::string id, std::uint32_t interval = 300, bool enabled = true) {
    StoredJob j;
    j.job_id = id;
    j.account_context_id = "acc-" + id;
    j.bucket = "bucket";
    j.prefix = id + "/";
    const stdfs::path folder = dir_ / "folders" / id;
    stdfs::create_directories(folder);
    // canonical() needs an existing path, hence the folder is created first. It also resolves
    // links in the temporary path.
    j.folder = stdfs::canonical(folder);
    j.interval_secs = interval;
    j.enabled = enabled;
    // EXPECT rather than ASSERT, because a fatal assertion returns void and this helper returns a
    // string.
    EXPECT_TRUE(engine_->store()->write<bool>([&](std::vector<StoredJob>& jobs) -> std::expected<bool, CoreError> {
      jobs.push_back(j);
      return true;
    }));
    return id;
  }

  // One tick and, to their ends, the runs it starts; the ids started.
  std::vector<std::string> tick_and_run() {
    std::vector<std::string> ids;
    // tick() hands over each due job's memory, and the run takes it by move. Runs go one after
    // another on the test thread's block_on, and whoever drives a run by hand also lowers running
    // when it ends.
    for (auto& [id, memory] : scheduler_->tick()) {
      ids.push_back(id);
      runtime_.block_on(run_sync_job(scheduler_, id, std::move(memory)));
      scheduler_->running.lower();
    }
    return ids;
  }

  SyncJobStatus status(const std::string& id) { return engine_->sync_job_status(id, true); }

  rt::Runtime runtime_{{.workers = 2, .blocking_threads = 2}};
  // The engine holds functions that point into timing_ and cycle_. Members are destroyed in
  // reverse order, so declaring these two before engine_ and scheduler_ lets them outlive their
  // users.
  ManualTiming timing_;
  ScriptedCycle cycle_;
  std::shared_ptr<OneClient> clients_ = std::make_shared<OneClient>();
  stdfs::path dir_;
  SyncEnginePtr engine_;
  SyncSchedulerPtr scheduler_;
};

// The wait is 2^(failures - 1) minutes, capped at 60: 6 failures give 32, and 7 would give 64 but
// give 60. The large counts check that the doubling does not overflow, as a plain shift by that
// many bits would. first_wait is 5 s plus the wall clock's fraction of a second, and a time before
// the epoch on a whole second adds nothing.
TEST(BackoffTest, DoublesFromOneMinuteAndStopsAtAnHour) {
  const std::vector<std::pair<std::uint32_t, int>> cases{{1, 1},   {2, 2},   {3, 4},   {4, 8},
                                                         {5, 16},  {6, 32},  {7, 60},  {8, 60},
                                                         {32, 60}, {33, 60}, {64, 60}, {UINT32_MAX, 60}};
  for (auto [failures, minutes] : cases) EXPECT_EQ(backoff_after(failures), std::chrono::minutes(minutes)) << failures;
  EXPECT_EQ(first_wait(std::chrono::system_clock::time_point(1700000000s + 999999999ns)), 5s + 999999999ns);
  EXPECT_EQ(first_wait(std::chrono::system_clock::time_point(-5s)), 5s);
}

TEST_F(SchedulerTest, TheFirstTickComesFiveToSixSecondsAfterTheStartAndRunsEveryEnabledJob) {
  add_job("sync-a", 3600);
  add_job("sync-b", 86400);
  add_job("sync-off", 300, false);
  runtime_.spawn(sync_scheduler_loop(scheduler_));
  ASSERT_TRUE(timing_.wait_for_waits(1));
  EXPECT_EQ(timing_.waits()[0], 5250ms) << "5 s and the wall clock's 250 ms within its second";
  EXPECT_EQ(cycle_.calls(), 0u);
  // Lands exactly on the first deadline. Two calls are expected from three jobs, since the
  // disabled one is skipped.
  timing_.advance(5250ms);
  ASSERT_TRUE(cycle_.wait_for_calls(2));
  ASSERT_TRUE(timing_.wait_for_waits(2));
  EXPECT_EQ(timing_.waits()[1], 1s);
  EXPECT_EQ(engine_->sync_job_status("sync-off", false).state, SyncState::Disabled);
  // The flag is set before the wake, so the loop finds it when its wait ends early.
  scheduler_->stop.store(true);
  engine_->wake()->notify_all();
}

// The due time is counted from the end of the run: max(30, 60) = 60 s for "short" and 600 s for
// "long". The status shows the same interval in milliseconds, 600000. After 59 s nothing is due;
// one second later only "short" is, with "long" still 540 s away.
TEST_F(SchedulerTest, ASuccessIsNextDueAfterTheIntervalWithASixtySecondFloor) {
  add_job("short", 30);  // below the floor: only a hand-edited file has it
  add_job("long", 600);
  EXPECT_EQ(tick_and_run().size(), 2u);
  const nanoseconds now = timing_.now();
  EXPECT_EQ(scheduler_->due_of("short"), now + 60s);
  EXPECT_EQ(scheduler_->due_of("long"), now + 600s);
  const SyncJobStatus s = status("long");
  EXPECT_EQ(s.state, SyncState::Idle);
  ASSERT_TRUE(s.next_run_at && s.last_run_finished_at && s.last_success_at && s.last_run_started_at);
  EXPECT_EQ(*s.next_run_at, *s.last_run_finished_at + 600000);

  timing_.advance(59s);
  EXPECT_TRUE(tick_and_run().empty());
  timing_.advance(1s);
  EXPECT_EQ(tick_and_run(), std::vector<std::string>{"short"}) << "a due instant equal to now is due";
}

// The wait after a failure is the longer of interval and backoff. With a 5 minute interval,
// backoffs of 1, 2 and 4 minutes all become 5, and then 8, 16, 32 and the cap of 60 take over.
TEST_F(SchedulerTest, FailuresBackOffOneTwoFourMinutesUpToAnHour) {
  add_job("five", 300);
  const std::vector<int> expected_minutes{5, 5, 5, 8, 16, 32, 60, 60};
  for (int expected : expected_minutes) {
    cycle_.push(std::unexpected(CoreError(errors::Network{.message = "no route"})));
    ASSERT_EQ(tick_and_run().size(), 1u);
    EXPECT_EQ(scheduler_->due_of("five"), timing_.now() + std::chrono::minutes(expected));
    const SyncJobStatus s = status("five");
    EXPECT_EQ(s.state, SyncState::Waiting);
    EXPECT_EQ(s.waiting_reason, WaitingReason::Backoff);
    timing_.advance(std::chrono::minutes(expected));
  }
  // A success clears the count: the next failure waits the interval again.
  ASSERT_EQ(tick_and_run().size(), 1u);
  timing_.advance(5min);
  cycle_.push(std::unexpected(CoreError(errors::Network{.message = "no route"})));
  ASSERT_EQ(tick_and_run().size(), 1u);
  EXPECT_EQ(scheduler_->due_of("five"), timing_.now() + 5min);
}

// One failed run sends three events in a fixed order: the status turning to Scanning, the log
// entry, then the status turning to Waiting with its reason.
TEST_F(SchedulerTest, AFailedCycleIsLoggedAndShownWithItsError) {
  add_job("sync-a");
  std::vector<std::string> events;
  std::mutex m;
  engine_->add_subscriber([&](const SyncEvent& e) {
    std::lock_guard lock(m);
    events.push_back(e.json);
    return true;
  });
  cycle_.push(std::unexpected(internal_error(kScriptedFailure)));
  ASSERT_EQ(tick_and_run().size(), 1u);
  const SyncJobStatus s = status("sync-a");
  EXPECT_EQ(s.state, SyncState::Waiting);
  EXPECT_EQ(s.last_error, internal_error(kScriptedFailure));
  auto entries = read_sync_log(dir_ / "data" / "sync" / "sync-a" / "log.jsonl", std::nullopt, 10);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, SyncLogKind::CycleFailed);
  EXPECT_EQ(entries[0].seq, 1u);
  std::lock_guard lock(m);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].starts_with(
      R"({"event":"StatusChanged","jobId":"sync-a","status":{"jobId":"sync-a","state":"Scanning")"))
      << events[0];
  EXPECT_TRUE(events[1].starts_with(R"({"event":"LogAppended","jobId":"sync-a","entry":{"seq":1,)")) << events[1];
  EXPECT_NE(events[2].find(R"("state":"Waiting","waitingReason":"Backoff")"), std::string::npos) << events[2];
}

TEST_F(SchedulerTest, RefusalsBeforeTheCycleGiveTheirOutcomes) {
  add_job("sync-a");
  clients_->fail = CoreError(errors::ExpiredToken{.message = "expired"});
  ASSERT_EQ(tick_and_run().size(), 1u);
  EXPECT_EQ(status("sync-a").waiting_reason, WaitingReason::AccountNotConnected);
  EXPECT_EQ(cycle_.calls(), 0u);
  clients_->fail = CoreError(errors::UnknownAccountContext{.account_context_id = "x", .message = "gone"});
  // Longer than the 5 minute wait after a first failure, so the job is due again.
  timing_.advance(10min);
  ASSERT_EQ(tick_and_run().size(), 1u);
  EXPECT_EQ(status("sync-a").state, SyncState::Error);
  EXPECT_EQ(scheduler_->due_of("sync-a"), std::nullopt) << "an error has no next run";
  timing_.advance(10h);
  EXPECT_TRUE(tick_and_run().empty());
  clients_->fail.reset();
  // The folder removed: Waiting for the folder.
  stdfs::remove_all(dir_ / "folders" / "sync-a");
  // A job in Error has no due time, so only an explicit request starts it.
  engine_->request_sync_run("sync-a");
  ASSERT_EQ(tick_and_run().size(), 1u);
  EXPECT_EQ(status("sync-a").waiting_reason, WaitingReason::FolderUnavailable);
  // The folder's refusal is in the job's log, in its own words, as in the status.
  auto entries = read_sync_log(dir_ / "data" / "sync" / "sync-a" / "log.jsonl", std::nullopt, 10);
  // Three runs were refused but there is one entry: the two account refusals changed the status
  // without writing to the log.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, SyncLogKind::CycleFailed);
  ASSERT_TRUE(entries[0].error && status("sync-a").last_error);
  EXPECT_EQ(entries[0].error->message(), status("sync-a").last_error->message());
  EXPECT_EQ(cycle_.calls(), 0u);
}

// A job whose folder is away while its account also fails: the folder is looked at first, so
// the run waits for the folder, with its own words and a next run, whatever the account says.
TEST_F(SchedulerTest, AFolderAwayDecidesTheRunBeforeAFailingAccount) {
  const std::vector<CoreError> accounts = {
      CoreError(errors::ExpiredToken{.message = "expired"}),
      CoreError(errors::UnknownAccountContext{.account_context_id = "x", .message = "gone"}),
  };
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    SCOPED_TRACE(accounts[i].message());
    const std::string id = add_job("sync-away-" + std::to_string(i));
    stdfs::remove_all(dir_ / "folders" / id);
    clients_->fail = accounts[i];
    const std::vector<std::string> started = tick_and_run();
    ASSERT_NE(std::find(started.begin(), started.end(), id), started.end());
    const SyncJobStatus s = status(id);
    EXPECT_EQ(s.state, SyncState::Waiting);
    EXPECT_EQ(s.waiting_reason, WaitingReason::FolderUnavailable);
    ASSERT_TRUE(s.last_error);
    EXPECT_EQ(s.last_error->kind(), ErrorKind::PathRejected);
    EXPECT_NE(scheduler_->due_of(id), std::nullopt) << "it runs again, as for any folder away";
    EXPECT_NE(s.next_run_at, std::nullopt);
    EXPECT_EQ(cycle_.calls(), 0u);
    // The next run is a run like the first: the folder still away, its verdict again.
    timing_.advance(2h);
    const std::vector<std::string> again = tick_and_run();
    ASSERT_NE(std::find(again.begin(), again.end(), id), again.end());
    EXPECT_EQ(status(id).state, SyncState::Waiting);
    EXPECT_EQ(status(id).waiting_reason, WaitingReason::FolderUnavailable);
    clients_->fail.reset();
    // Removes this round's job so that the next account error is tried with a job of its own.
    ASSERT_TRUE(engine_->store()->write<bool>([&](std::vector<StoredJob>& jobs) -> std::expected<bool, CoreError> {
      std::erase_if(jobs, [&](const StoredJob& j) { return j.job_id == id; });
      return true;
    }));
  }
}

// A request during a run leaves a mark on the job instead of starting a second run. Marks do not
// add up, so two requests give one extra run, and the call count ends at 2: the held run and the
// one after it.
TEST_F(SchedulerTest, RunNowDuringARunStartsOneMoreRunAfterIt) {
  add_job("sync-a");
  cycle_.hold();
  auto first = scheduler_->tick();
  ASSERT_EQ(first.size(), 1u);
  // Spawned rather than run through tick_and_run(), which would block on the held cycle before the
  // test could release it.
  auto handle = runtime_.spawn(run_sync_job(scheduler_, first[0].first, std::move(first[0].second)));
  ASSERT_TRUE(cycle_.wait_for_calls(1));
  ASSERT_TRUE(sync_jobs_run_now(*engine_, "sync-a"));
  ASSERT_TRUE(sync_jobs_run_now(*engine_, "sync-a"));
  EXPECT_TRUE(scheduler_->tick().empty()) << "the run holds the job's memory";
  cycle_.release();
  runtime_.block_on(handle.join());
  scheduler_->running.lower();
  EXPECT_EQ(tick_and_run(), std::vector<std::string>{"sync-a"}) << "the mark survives for the tick after the run";
  EXPECT_FALSE(engine_->is_marked("sync-a"));
  EXPECT_TRUE(tick_and_run().empty()) << "two requests made one run";
  EXPECT_EQ(cycle_.calls(), 2u);
}

// A disabled job is not started even when marked, and its mark stays. Removing a job from the
// store does not touch the scheduler's entries; the next tick drops the stale one, so the count
// goes from 2 to 1.
TEST_F(SchedulerTest, DisabledJobsNeverStartAndRemovedJobsArePruned) {
  add_job("off", 300, false);
  add_job("gone");
  engine_->request_sync_run("off");
  EXPECT_EQ(tick_and_run(), std::vector<std::string>{"gone"});
  EXPECT_EQ(engine_->sync_job_status("off", false).state, SyncState::Disabled);
  EXPECT_EQ(scheduler_->due_of("off"), std::nullopt);
  EXPECT_TRUE(engine_->is_marked("off"));
  ASSERT_TRUE(
      engine_->store()->write<bool>([](std::vector<StoredJob>& jobs) { return remove_job_change(jobs, "gone"); }));
  EXPECT_EQ(scheduler_->entry_count(), 2u);
  EXPECT_TRUE(tick_and_run().empty());
  EXPECT_EQ(scheduler_->entry_count(), 1u);
  EXPECT_EQ(sync_jobs_run_now(*engine_, "gone").error(),
            invalid_input("jobId", "Sync job gone no longer exists. Reload the sync list."));
}

// The scripted cycle ignores the cancel flag, so shutdown has to use up its whole grace. That
// grace is real time on the steady clock, not the manual clock.
TEST_F(SchedulerTest, ShutdownWaitsTheGraceForACycleThatDoesNotStop) {
  add_job("sync-a");
  cycle_.hold();
  runtime_.spawn(sync_scheduler_loop(scheduler_));
  ASSERT_TRUE(timing_.wait_for_waits(1));
  timing_.advance(6s);
  ASSERT_TRUE(cycle_.wait_for_calls(1));
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  shutdown_sync_scheduler(scheduler_, 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(took, 300ms);
  EXPECT_NE(log.find("quitting with sync cycles still running; their transfers resume next launch"), std::string::npos);
  EXPECT_NE(log.find("grace_secs=0.3"), std::string::npos) << log;
  EXPECT_NE(log.find("cycles=1"), std::string::npos) << log;
  // The recorded request is a copy, but its cancel pointer leads to the same flag the running
  // cycle was given.
  EXPECT_TRUE(cycle_.requests()[0].settings.cancel->load()) << "the cycle was told to stop";
  cycle_.release();
  EXPECT_TRUE(scheduler_->running.wait_idle_for(20s));
  ::testing::internal::CaptureStderr();
  shutdown_sync_scheduler(scheduler_, 5s);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("the sync scheduler shut down"), std::string::npos);
}

// Page subscribers are capped at 16, and the 17th pushes out the oldest. The resident subscriber
// is not in that count and is not dropped. The counters are read right after the updates, so
// events must be delivered before update_sync_job_status() returns.
TEST_F(SchedulerTest, TheTraysResidentSubscriberOutlivesSeventeenPageSubscriptions) {
  add_job("sync-a");
  add_job("sync-b");
  int tray = 0;
  std::vector<int> pages(17, 0);
  engine_->services().subscribers->add_resident([&](const SyncEvent& e) {
    if (e.type == SyncEvent::Type::StatusChanged) ++tray;
    return true;
  });
  for (int i = 0; i < 17; ++i) {
    auto statuses = engine_->add_subscriber([&, i](const SyncEvent&) {
      ++pages[static_cast<std::size_t>(i)];
      return true;
    });
    EXPECT_EQ(statuses.size(), 2u);
  }
  EXPECT_EQ(engine_->services().subscribers->page_count(), 16u);
  SyncJobStatus waiting = default_status("sync-a", true);
  waiting.state = SyncState::Waiting;
  engine_->update_sync_job_status(waiting);
  engine_->update_sync_job_status(waiting);  // unchanged: nothing sent
  EXPECT_EQ(tray, 1);
  EXPECT_EQ(pages[0], 0) << "the oldest page subscriber was dropped";
  EXPECT_EQ(pages[16], 1);
  const SyncTraySummary summary = engine_->sync_tray_summary();
  EXPECT_EQ(summary.enabled, 2u);
  EXPECT_EQ(summary.waiting, 1u);
  EXPECT_EQ(summary.active, 0u);
}

}  // namespace
}  // namespace qv::core::sync
