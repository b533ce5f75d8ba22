// The path loop's bookkeeping with scripted actions on real folders and state files: how many
// actions run at once, the cancel flag, retry entries, every outcome's effect on the baseline,
// the counts, the retry table and the log, and the batched baseline saves. Whole cycles run
// against the test servers (tests/integration/sync_cycle).

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/sync/failures.hpp"
#include "core/sync/path_loop.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/unit/core/service/test_logging.hpp"
#include "tests/unit/core/transfer/support/temp_dir.hpp"

namespace qv::core::sync {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Milliseconds since 1970. The tests' wall clock answers one millisecond more, so a retry due at
// kStartedAt - 1 has come due and one at kStartedAt + 60000 has not.
constexpr std::int64_t kStartedAt = 1'700'000'000'000;

// Scripted actions: each path's outcome, optionally held until the test lets it go.
class Script {
 public:
  // Replaces an earlier result for the path. A path without a result is not skipped: run() answers
  // it with the "no script" error, which the retry cap test uses as a ready-made failure.
  void set(const std::string& path, std::expected<SyncActionOutcome, CoreError> r) {
    std::lock_guard lock(mutex_);
    results_[path] = std::move(r);
  }
  void throw_for(const std::string& path) {
    std::lock_guard lock(mutex_);
    throws_.insert(path);
  }
  void hold_all() { held_ = true; }
  // The flag is cleared before the gate is notified, because a woken action reads it again. The
  // other way round it could find the flag still set and go back to waiting with no further wake.
  void release_all() {
    held_ = false;
    gate_.notify_all();
  }
  std::size_t started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int max_in_flight() const { return max_in_flight_.load(); }
  std::vector<std::string> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }
  // Blocks until `pred` holds, for at most 20 s (a hung test). Woken by every action's start
  // and end; what changes without a wake (a semaphore's waiters) is looked at again every 5 ms.
  template <class P>
  bool wait_until(P pred) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // pred() runs with the mutex released, since started() takes the same non-recursive mutex. A
    // wake between the check and the wait below can therefore be missed, and the 5 ms limit makes
    // up for it.
    std::unique_lock lock(mutex_);
    for (;;) {
      lock.unlock();
      const bool ok = pred();
      lock.lock();
      if (ok) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      changed_.wait_for(lock, 5ms);
    }
  }

  // The returned function keeps a pointer to this Script, which must outlive the loop's actions.
  // run() ignores the action itself: the path alone picks the outcome.
  SyncActionRunner runner() {
    return [this](SyncAction action, SyncActionSharedPtr, std::string path, rt::Permit permit) {
      return run(std::move(action), std::move(path), std::move(permit));
    };
  }

 private:
  boost::asio::awaitable<std::expected<SyncActionOutcome, CoreError>> run(SyncAction, std::string path,
                                                                          rt::Permit permit) {
    const int now = ++in_flight_;
    int seen = max_in_flight_.load();
    // Raises the maximum without a lock. A failed exchange reloads seen: with now = 2 and seen =
    // 1, another thread that stores 2 first turns seen into 2 and the loop ends, so the maximum
    // cannot go down.
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {}
    {
      std::lock_guard lock(mutex_);
      ++started_;
      order_.push_back(path);
    }
    changed_.notify_all();
    for (;;) {
      // The gate is armed before the flag is read, so that a release between the read and the wait
      // still ends the wait.
      rt::Notified armed = gate_.arm();
      if (!held_) break;
      co_await armed.wait();
    }
    // Counted out before the permit goes back. A path starting on the freed permit would otherwise
    // be counted beside this one, and the maximum could read 3 with two permits.
    --in_flight_;
    permit.release();
    bool throws = false;
    std::expected<SyncActionOutcome, CoreError> r = std::unexpected(internal_error("no script"));
    {
      std::lock_guard lock(mutex_);
      throws = throws_.contains(path);
      if (auto it = results_.find(path); it != results_.end()) r = it->second;
    }
    // Comes before the throw, so that a broken action signals its end as well.
    changed_.notify_all();
    if (throws) throw std::runtime_error("the action broke");
    co_return r;
  }

  // Guards results_, throws_, order_ and started_; the flag and the two counters below are atomics
  // and do without it. It is not held across a co_await.
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::string, std::expected<SyncActionOutcome, CoreError>> results_;
  std::set<std::string> throws_;
  std::vector<std::string> order_;
  std::size_t started_ = 0;
  std::atomic<bool> held_{false};
  rt::Notify gate_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

// One size fills both sides and engine_value, so a test's byte total is the sum of the sizes:
// three files of 3 give 9.
SyncSent sent(std::uint64_t size, std::string etag) {
  SyncSent s;
  s.values.local_size = size;
  s.values.local_mtime_nanos = 5;
  s.values.local_hash = "hash";
  s.values.remote_etag = std::move(etag);
  s.values.remote_size = size;
  s.values.synced_at = kStartedAt;
  s.engine_value = size;
  return s;
}

// Builds a cycle by hand: a test fills the sides, the baseline, the retry table and the script,
// start() spawns the loop, finish() waits for it, and the shared context is then checked.
// Declaration order matters: make_context() runs as a member initializer and uses dir and state,
// so both must stand above context.
class PathLoopTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{rt::RuntimeOptions{4, 4}};
  qv::testing::TempDir dir;
  stdfs::path state = dir / "state";
  Script script;
  rt::Semaphore permits{2};
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SyncCycleContext> context = make_context();
  std::shared_ptr<CycleSides> sides = std::make_shared<CycleSides>();
  // A fake monotonic clock, read through context->steady_now. It starts at the context's
  // last_saved_at, so no time passes for the save schedule until a test moves it. It is not
  // atomic: move it while no loop runs.
  std::chrono::steady_clock::time_point steady{std::chrono::seconds(1000)};
  PathLoopSleep sleep;  // the loop's own when empty

  std::shared_ptr<SyncCycleContext> make_context() {
    auto c = std::make_shared<SyncCycleContext>();
    c->job_id = "sync-test";
    c->state_dir = state;
    c->baseline = load_baseline(state, BaselineTarget{"acct", "bucket", "", dir / "folder"});
    // Must equal the start of steady but cannot be read from it: on the first call steady,
    // declared further down, is not yet initialized.
    c->baseline.last_saved_at = std::chrono::steady_clock::time_point(std::chrono::seconds(1000));
    c->retry = load_retry_table(state);
    c->log = open_sync_log(state, "sync-test");
    c->started_at = kStartedAt;
    // Lives as long as the context, so two loops over one context share what was already reported.
    c->reported = std::make_shared<ReportedSet>();
    c->wall_now_ms = [] { return kStartedAt + 1; };
    c->steady_now = [this] { return steady; };
    return c;
  }

  // A file only on the local side: an upload of a new object.
  void local_file(const std::string& path) {
    // Nothing is written to disk. A path without a baseline entry is decided from these facts
    // alone; one whose entry differs needs a real file too, as deferred.txt does. Size 3 and time
    // 1 are what an entry must hold to count as unchanged.
    WalkedFile r;
    r.size = 3;
    r.modified = 1;
    sides->local.folder = dir / "folder";
    sides->local.entries[path] = r;
  }

  // Baseline paths are included so that a file gone from both sides is still visited and
  // forgotten. The set removes duplicates and hands the paths over sorted.
  std::vector<std::string> all_paths() const {
    std::set<std::string> s;
    for (const auto& [p, e] : sides->local.entries) s.insert(p);
    for (const auto& [p, e] : sides->remote.entries) s.insert(p);
    for (const auto& [p, e] : context->baseline.entries) s.insert(p);
    return {s.begin(), s.end()};
  }

  // Takes the paths at the call, so the sides and the baseline must be filled before. The copied
  // semaphore shares its state with the member, which is why a test can watch permits.waiting() or
  // close permits.
  rt::JoinHandle<std::expected<void, CoreError>> start(SyncDirection direction = SyncDirection::Upload) {
    PathLoopInput in;
    in.context = context;
    in.sides = sides;
    in.paths = all_paths();
    in.direction = direction;
    in.shared = std::make_shared<SyncActionShared>();
    in.permits = permits;
    in.cancel = cancel;
    in.run_action = script.runner();
    in.sleep = sleep;
    return runtime.spawn(run_path_loop(std::move(in)));
  }

  // Keeps two failures apart: a loop task that broke throws here and fails the test, while the
  // loop's own error is returned for the test to check.
  std::expected<void, CoreError> finish(rt::JoinHandle<std::expected<void, CoreError>> h) {
    auto joined = runtime.block_on(h.join());
    if (!joined) throw std::runtime_error("the loop task did not finish: " + joined.error().message);
    return *joined;
  }

  // read_sync_log gives the newest entry first; reversed, index 0 is the oldest.
  std::vector<SyncLogEntry> log_entries() {
    auto e = read_sync_log(state / "log.jsonl", std::nullopt, 1000);
    std::reverse(e.begin(), e.end());
    return e;
  }
};

TEST_F(PathLoopTest, AtMostTwoActionsAndAWaitForAPermitAnotherJobHolds) {
  for (const char* p : {"a.txt", "b.txt", "c.txt"}) {
    local_file(p);
    script.set(p, SyncActionOutcome(sent(3, std::string("\"") + p + "\"")));
  }
  script.hold_all();
  auto other_job = permits.try_acquire();
  ASSERT_TRUE(other_job);
  auto loop = start();
  // One permit left: one action starts, the loop waits for the other permit.
  ASSERT_TRUE(script.wait_until([&] { return script.started() == 1 && permits.waiting() == 1; }));
  // The second path now starts although the first action is still held: a start waits for a
  // permit, not for an earlier result.
  other_job->release();
  ASSERT_TRUE(script.wait_until([&] { return script.started() == 2; }));
  script.release_all();
  ASSERT_TRUE(finish(std::move(loop)).has_value());
  EXPECT_EQ(script.started(), 3u);
  EXPECT_LE(script.max_in_flight(), 2);
  EXPECT_EQ(context->counts.uploaded, 3u);
  EXPECT_EQ(context->counts.bytes, 9u);
  EXPECT_TRUE(context->settled);
  ASSERT_EQ(context->baseline.entries.size(), 3u);
  EXPECT_EQ(context->baseline.entries.at("b.txt").remote_etag, "\"b.txt\"");
  std::vector<std::string> logged;
  for (const auto& e : log_entries()) {
    EXPECT_EQ(e.kind, SyncLogKind::Uploaded);
    EXPECT_EQ(e.bytes, 3u);
    logged.push_back(*e.path);
  }
  // Compared as sets because the order in which the actions end is not fixed.
  EXPECT_EQ(std::set<std::string>(logged.begin(), logged.end()), (std::set<std::string>{"a.txt", "b.txt", "c.txt"}));
}

TEST_F(PathLoopTest, TheCancelFlagTakesNoFurtherPathAndLetsRunningActionsFinish) {
  for (const char* p : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
    local_file(p);
    script.set(p, SyncActionOutcome(sent(3, "\"x\"")));
  }
  script.hold_all();
  auto loop = start();
  ASSERT_TRUE(script.wait_until([&] { return script.started() == 2; }));
  // Set before the release: a freed permit could otherwise let c.txt start before the loop sees
  // the flag.
  cancel->store(true);
  script.release_all();
  ASSERT_TRUE(finish(std::move(loop)).has_value());
  EXPECT_EQ(script.order(), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(context->counts.uploaded, 2u);
  // c.txt and d.txt were left undone, so the cycle is not settled, though it ended without an
  // error.
  EXPECT_FALSE(context->settled);
  EXPECT_EQ(context->baseline.entries.size(), 2u);
}

TEST_F(PathLoopTest, RetryEntriesNotYetDueSkipThePathAndDueOnesAreForgottenOnSuccess) {
  local_file("later.txt");
  local_file("due.txt");
  script.set("due.txt", SyncActionOutcome(sent(3, "\"d\"")));
  // Due 59,999 ms after the test's wall clock. No result is scripted for it, so running it by
  // mistake would show in order() and as a failure.
  context->retry.files["later.txt"] = RetryEntry{2, kStartedAt + 60000, internal_error("x"), {}};
  context->retry.files["due.txt"] = RetryEntry{1, kStartedAt - 1, internal_error("x"), {}};
  ASSERT_TRUE(finish(start()).has_value());
  EXPECT_EQ(script.order(), (std::vector<std::string>{"due.txt"}));
  EXPECT_FALSE(context->settled);
  EXPECT_TRUE(context->retry.files.contains("later.txt"));
  EXPECT_FALSE(context->retry.files.contains("due.txt"));
}

TEST_F(PathLoopTest, EveryOutcomeLeavesItsMarks) {
  for (const char* p :
       {"adopt.txt", "conflict.txt", "deferred.txt", "deferred-problem.txt", "failed.txt", "broken.txt"})
    local_file(p);
  // This entry has size 1 and no time, against 3 and 1 in the walk, so the decision has to hash
  // the file. That is why deferred.txt is the one path here with a real file.
  BaselineEntry old;
  old.local_size = 1;
  old.remote_etag = "\"old\"";
  old.extra["kept"] = qv::json::Value::boolean(true);
  old.local_hash = "AAAA";
  context->baseline.entries["deferred.txt"] = old;
  // deferred.txt has a baseline entry: its file differs from it (hashed) and no object is listed.
  stdfs::create_directories(dir / "folder");
  qv::testing::write_file(dir / "folder" / "deferred.txt", "new");

  SyncAdopted adopted;
  adopted.values.remote_etag = "\"same\"";
  script.set("adopt.txt", SyncActionOutcome(adopted));
  SyncConflictKept kept;
  kept.entry.remote_etag = "\"theirs\"";
  kept.conflict_path = "conflict (conflict copy).txt";
  // One conflict outcome yields two baseline entries: one under the original path and one under
  // the copy's path.
  kept.copy = SyncKeptCopy{"conflict (conflict copy).txt", {}};
  kept.engine_value = 11;
  script.set("conflict.txt", SyncActionOutcome(kept));
  // Without a problem this outcome is a delay, not a failure: the old retry entry goes and the log
  // says Retrying. With a problem, as below, it counts as failed and gets a retry entry.
  SyncChanged deferred;
  deferred.sent = SyncSentObject{"\"new\"", 42};
  script.set("deferred.txt", SyncActionOutcome(deferred));
  SyncChanged with_problem;
  with_problem.problem = CoreError(errors::Conflict{.target = "deferred-problem.txt", .message = "changed"});
  script.set("deferred-problem.txt", SyncActionOutcome(with_problem));
  script.set("failed.txt", std::unexpected(CoreError(errors::Network{.message = "down"})));
  script.throw_for("broken.txt");
  context->retry.files["deferred.txt"] = RetryEntry{1, kStartedAt - 1, internal_error("x"), {}};

  qv::testing::install_test_logger();
  ::testing::internal::CaptureStderr();
  // The result is kept and checked after the capture ends, since an ASSERT that returned here
  // would leave stderr captured.
  const bool finished = finish(start()).has_value();
  const std::string logs = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(finished);

  const auto& b = context->baseline.entries;
  EXPECT_EQ(b.at("adopt.txt").remote_etag, "\"same\"");
  EXPECT_EQ(b.at("conflict.txt").remote_etag, "\"theirs\"");
  EXPECT_TRUE(b.contains("conflict (conflict copy).txt"));
  // Deferred with the stored version: only the remote side, the old entry's other keys kept.
  const BaselineEntry& d = b.at("deferred.txt");
  EXPECT_EQ(d.remote_etag, "\"new\"");
  EXPECT_EQ(d.remote_size, 42u);
  // The local side is blanked so that the entry cannot match the file: without a time, the next
  // cycle has to look at the content again.
  EXPECT_EQ(d.local_size, 0u);
  EXPECT_FALSE(d.local_mtime_nanos);
  EXPECT_FALSE(d.local_hash);
  EXPECT_EQ(d.synced_at, kStartedAt);
  EXPECT_TRUE(d.extra.contains("kept"));
  EXPECT_FALSE(b.contains("failed.txt"));
  EXPECT_FALSE(b.contains("broken.txt"));

  EXPECT_EQ(context->counts.conflicts, 1u);
  EXPECT_EQ(context->counts.bytes, 11u);
  EXPECT_EQ(context->counts.failed, 3u);  // deferred-problem, failed, broken
  EXPECT_FALSE(context->settled);
  EXPECT_FALSE(context->retry.files.contains("deferred.txt"));
  EXPECT_TRUE(context->retry.files.contains("deferred-problem.txt"));
  EXPECT_TRUE(context->retry.files.contains("failed.txt"));
  // A task that broke has no path, so no retry entry.
  EXPECT_FALSE(context->retry.files.contains("broken.txt"));
  EXPECT_NE(logs.find("a sync transfer task did not finish"), std::string::npos) << logs;

  std::map<std::string, SyncLogEntry> by_path;
  for (const auto& e : log_entries()) by_path[*e.path] = e;
  EXPECT_FALSE(by_path.contains("adopt.txt"));
  EXPECT_EQ(by_path.at("conflict.txt").kind, SyncLogKind::Conflict);
  EXPECT_EQ(by_path.at("conflict.txt").level, SyncLogLevel::Warn);
  EXPECT_EQ(by_path.at("conflict.txt").conflict_path, "conflict (conflict copy).txt");
  EXPECT_EQ(by_path.at("conflict.txt").bytes, 11u);
  EXPECT_EQ(by_path.at("deferred.txt").kind, SyncLogKind::Retrying);
  EXPECT_EQ(by_path.at("deferred.txt").level, SyncLogLevel::Info);
  EXPECT_EQ(by_path.at("deferred-problem.txt").kind, SyncLogKind::Failed);
  EXPECT_EQ(by_path.at("failed.txt").kind, SyncLogKind::Failed);
}

TEST_F(PathLoopTest, ReportsAreLoggedOncePerJobAndPathAndTheBaselineEntryStays) {
  // Gone locally, object unchanged: reported as DeletedLocally, the object and the entry stay.
  BaselineEntry e;
  e.remote_etag = "\"same\"";
  context->baseline.entries["gone.txt"] = e;
  sides->remote.entries["gone.txt"] = ListedObjectRecord{"gone.txt", "\"same\"", 1, std::nullopt};
  ASSERT_TRUE(finish(start(SyncDirection::TwoWay)).has_value());
  ASSERT_TRUE(finish(start(SyncDirection::TwoWay)).has_value());
  auto first = log_entries();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].kind, SyncLogKind::DeletedLocally);
  EXPECT_EQ(first[0].level, SyncLogLevel::Info);
  EXPECT_EQ(first[0].path, "gone.txt");
  EXPECT_TRUE(context->settled);  // a deletion report leaves it alone
  EXPECT_TRUE(context->baseline.entries.contains("gone.txt"));
  // A report is not a change, so it does not bring the next baseline save nearer.
  EXPECT_EQ(context->baseline.pending_changes, 0u);

  // Unchanged locally (size and time equal), object changed: an Upload job reports Diverged.
  BaselineEntry d;
  // Size 3 and time 1 equal what local_file() gives, so the local side is unchanged without a
  // read; the ETag differs from the listed one.
  d.local_size = 3;
  d.local_mtime_nanos = 1;
  d.remote_etag = "\"was\"";
  context->baseline.entries["theirs.txt"] = d;
  local_file("theirs.txt");
  sides->remote.entries["theirs.txt"] = ListedObjectRecord{"theirs.txt", "\"now\"", 1, std::nullopt};
  ASSERT_TRUE(finish(start(SyncDirection::Upload)).has_value());
  EXPECT_FALSE(context->settled);
  // Set back by hand to show that the second cycle clears it itself, even though its report is no
  // longer logged.
  context->settled = true;
  ASSERT_TRUE(finish(start(SyncDirection::Upload)).has_value());
  EXPECT_FALSE(context->settled);  // cleared every cycle, logged once
  auto second = log_entries();
  // gone.txt is a local deletion for an Upload job as well, but it is already in the reported set,
  // so theirs.txt adds the one new entry.
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].kind, SyncLogKind::Diverged);
  EXPECT_EQ(second[1].level, SyncLogLevel::Warn);
  EXPECT_EQ(second[1].path, "theirs.txt");
  EXPECT_TRUE(script.order().empty());
  EXPECT_EQ(context->baseline.entries.at("theirs.txt"), d);
}

TEST_F(PathLoopTest, TheRetryCapIsAppliedOnceAfterTheCyclesLastFailure) {
  qv::testing::install_test_logger();
  // Two short of the cap, all of it due long before this cycle's failures.
  for (std::size_t i = 0; i + 2 < kRetryTableCap; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "old%05zu", i);
    context->retry.files.emplace(name, RetryEntry{1, static_cast<std::int64_t>(i), internal_error("x"), {}});
  }
  for (int i = 0; i < 5; ++i) local_file("new" + std::to_string(i) + ".txt");  // each one fails
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(finish(start()).has_value());
  const std::string events = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(context->counts.failed, 5u);
  // cap - 2 + 5 is cap + 3, so three entries go, those due earliest: old00000 to old00002. The
  // five new ones are due later and stay.
  EXPECT_EQ(context->retry.files.size(), kRetryTableCap);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(context->retry.files.contains("new" + std::to_string(i) + ".txt"));
  EXPECT_FALSE(context->retry.files.contains("old00002"));
  EXPECT_TRUE(context->retry.files.contains("old00003"));
  std::size_t warnings = 0;
  for (auto at = events.find("retry table is at its cap"); at != std::string::npos;
       at = events.find("retry table is at its cap", at + 1))
    ++warnings;
  // Trimming after each failure would have warned at the third, fourth and fifth, three times in
  // all.
  EXPECT_EQ(warnings, 1u) << events.substr(0, 2000);
}

TEST_F(PathLoopTest, TheBaselineIsSavedAtTheFiftiethChange) {
  // One below the limit and the limit itself. The clock stands still and no bytes are moved, so
  // the number of changes alone can trigger the save.
  for (int n : {49, 50}) {
    SCOPED_TRACE(n);
    // Emptied first, because make_context() loads the baseline and the retry table from this
    // folder.
    stdfs::remove_all(state);
    context = make_context();
    sides = std::make_shared<CycleSides>();
    // Gone on both sides: each path is one Forget, one change.
    for (int i = 0; i < n; ++i) context->baseline.entries["f" + std::to_string(1000 + i)] = BaselineEntry{};
    context->baseline.pending_changes = 0;
    ASSERT_TRUE(finish(start()).has_value());
    EXPECT_TRUE(context->baseline.entries.empty());
    // With 49 the entries are gone in memory but no file exists, so the loop makes no closing save
    // of its own.
    EXPECT_EQ(stdfs::exists(state / "baseline.json"), n == 50);
  }
}

TEST_F(PathLoopTest, FiveSecondsAfterTheLastSaveFewerChangesAreSaved) {
  context->baseline.entries["f"] = BaselineEntry{};
  context->baseline.pending_changes = 0;
  // From 1000 s to 1005 s, while last_saved_at stays at 1000 s; a single change is then enough.
  steady += 5s;
  ASSERT_TRUE(finish(start()).has_value());
  EXPECT_TRUE(stdfs::exists(state / "baseline.json"));
}

// One long transfer keeps every other result away: the schedule is still looked at on the
// loop's timer, and a save that the linear schedule would put off (a save that took 1.6 s,
// as one of 200,000 entries does) is made by the 25 s bound.
TEST_F(PathLoopTest, WithOneLongTransferInFlightTheBaselineIsSavedWithinTheBound) {
  // Atomic because the loop reads the clock on the runtime's threads while the test moves it.
  std::atomic<std::int64_t> seconds{1000};
  context->steady_now = [&seconds] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load()));
  };
  context->baseline.last_save_took = 1600ms;
  // Whatever length the loop asks for, it sleeps 1 ms of real time, so it looks at the fake clock
  // often.
  sleep = [](std::chrono::steady_clock::duration) { return rt::sleep_for(1ms); };
  local_file("a.txt");
  script.set("a.txt", SyncActionOutcome(sent(3, "\"a\"")));
  // Gone on both sides: ten changes made while a.txt is being sent.
  for (int i = 0; i < 10; ++i) context->baseline.entries["gone" + std::to_string(i)] = BaselineEntry{};
  script.hold_all();
  auto loop = start();
  ASSERT_TRUE(script.wait_until([&] { return script.started() == 1; }));
  const auto saved = [&] { return stdfs::exists(state / "baseline.json"); };
  // 24 s since the last save, one short of the bound. The real sleep below gives the loop's timer
  // many chances to save too early.
  seconds += 24;
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(saved()) << "the schedule still batches";
  seconds += 1;
  EXPECT_TRUE(script.wait_until(saved)) << "no save while the transfer runs";
  // a.txt is still held, so the timer made the save, not a finished transfer.
  EXPECT_EQ(script.started(), 1u);
  auto on_disk = load_baseline(state, context->baseline.target);
  EXPECT_TRUE(on_disk.entries.empty()) << "the ten entries are gone on disk too";
  script.release_all();
  ASSERT_TRUE(finish(std::move(loop)).has_value());
  EXPECT_EQ(context->counts.uploaded, 1u);
}

// A finished transfer is saved at once while the bytes moved since the last save pay for the
// save's bytes (in parts or in one request alike: a transfer the next run does not find
// recorded is a conflict candidate); a small one beside a large baseline waits for the batch.
TEST_F(PathLoopTest, AFinishedTransferIsSavedAtOnceWhileItsBytesPayForTheSave) {
  struct Case {
    std::string etag;
    std::uint64_t size;
    std::uint64_t last_save_bytes;
    bool saved;
  };
  // 40u << 20 is 41,943,040 bytes and 1u << 20 is 1,048,576, so the third transfer pays for its
  // save; the fourth, with 3 bytes, does not. The first two differ in the part suffix alone and
  // are treated alike.
  for (const Case& c : std::vector<Case>{{"\"0123456789abcdef0123456789abcdef-3\"", 40u << 20, 0, true},
                                         {"\"0123456789abcdef0123456789abcdef\"", 40u << 20, 0, true},
                                         {"\"0123456789abcdef0123456789abcdef\"", 40u << 20, 1u << 20, true},
                                         {"\"0123456789abcdef0123456789abcdef\"", 3, 1u << 20, false}}) {
    SCOPED_TRACE(c.etag + " " + std::to_string(c.size));
    stdfs::remove_all(state);
    context = make_context();
    context->baseline.last_save_bytes = c.last_save_bytes;
    sides = std::make_shared<CycleSides>();
    local_file("big.bin");
    script.set("big.bin", SyncActionOutcome(sent(c.size, c.etag)));
    // One change and a clock that stands still: neither the fifty changes nor the five seconds can
    // cause a save here.
    ASSERT_TRUE(finish(start()).has_value());
    EXPECT_EQ(context->counts.uploaded, 1u);
    EXPECT_EQ(stdfs::exists(state / "baseline.json"), c.saved);
  }
}

TEST_F(PathLoopTest, ClosedPermitsEndTheCycleWithSyncStopped) {
  local_file("a.txt");
  // Closed before the loop asks for its first permit, so the loop cannot get one and returns the
  // stop as its own result.
  permits.close();
  auto r = finish(start());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError(errors::Cancelled{.message = "Sync stopped."}));
}

TEST(SyncLogAppend, ACutLastLineGetsItsLineFeedBeforeTheNextEntry) {
  qv::testing::TempDir dir;
  const stdfs::path log_path = dir / "log.jsonl";
  SyncLog log = open_sync_log(dir.path(), "sync-a");
  SyncLogEntry first;
  first.kind = SyncLogKind::CycleStarted;
  append_sync_log(log, first);
  // A crash cut the next line short.
  std::ofstream(log_path, std::ios::app | std::ios::binary) << R"({"seq":2,"at":1,"jobId":"sync-a","lev)";
  // The stream above is a temporary and closes at the end of its statement, so the fragment,
  // without a line feed, is in the file before the log is opened again.
  SyncLog reopened = open_sync_log(dir.path(), "sync-a");
  SyncLogEntry next;
  next.kind = SyncLogKind::CycleFinished;
  next.counts = SyncCycleCounts{};
  // The broken line has to be ended first. Otherwise the new entry would be glued to it, and the
  // joined line would not parse as JSON.
  const SyncLogEntry stored = append_sync_log(reopened, next);
  const auto entries = read_sync_log(log_path, std::nullopt, 10);
  // The reader passes over the cut line, so two entries are left, the newest first.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], stored);
  EXPECT_EQ(entries[0].kind, SyncLogKind::CycleFinished);
  EXPECT_EQ(entries[1].kind, SyncLogKind::CycleStarted);
}

}  // namespace
}  // namespace qv::core::sync
