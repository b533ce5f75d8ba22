/*
 * Starts sync jobs when they fall due and carries each run from its checks to a final status and
 * the next due time. The loop calls tick, which moves a job's memory out of the schedule table;
 * the run owns that memory until give_back returns it, so an entry without memory means a run is
 * still going. Inside a run the folder is looked at before the account, and the cycle comes last.
 * A failure on the way becomes a RunEnd, whose outcome decides both schedule and status. Due
 * instants use the monotonic clock, shown times the wall clock.
 */
#include "core/sync/scheduler.hpp"

#include <algorithm>
#include <limits>

#include "core/sync/folder_check.hpp"
#include "core/sync/identity.hpp"
#include "core/sync/log.hpp"
#include "core/sync/preflight.hpp"
#include "core/sync/retry.hpp"
#include "platform/fs/time.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::sync {

namespace {

constexpr std::string_view kTarget = "quorvane_core::sync::engine";

using std::chrono::nanoseconds;

// Success and Waiting give the job a new due instant. Error and Quiet leave it without one, so
// while its entry stays in the table the job starts again only when marked to run now. Quiet also
// publishes no status.
enum class Outcome { Success, Waiting, Error, Quiet };

// The cycle must be set whenever the outcome is Success, because the end of the run reads it
// without a check. An error may accompany Success too, when the cycle held trees back.
struct RunEnd {
  Outcome outcome = Outcome::Quiet;
  std::optional<WaitingReason> reason;
  std::optional<CoreError> error;
  std::optional<SyncCycleOutcome> cycle;
};

RunEnd waiting(WaitingReason reason, CoreError error) { return RunEnd{Outcome::Waiting, reason, std::move(error), {}}; }
RunEnd failed(CoreError error) { return RunEnd{Outcome::Error, std::nullopt, std::move(error), {}}; }

// Both classifiers below ask this first, so these kinds wait as AccountNotConnected whether they
// came up before the cycle or in it.
bool is_credentials_kind(ErrorKind k) {
  switch (k) {
    case ErrorKind::AccessDenied:
    case ErrorKind::ExpiredToken:
    case ErrorKind::InvalidToken:
    case ErrorKind::SignatureDoesNotMatch:
    case ErrorKind::MfaRequired:
    case ErrorKind::AccountMismatch:
    case ErrorKind::CredentialStoreUnavailable:
      return true;
    default:
      return false;
  }
}

// A failure to resolve the account or to get its client.
RunEnd account_failure(CoreError e) {
  // The kind is read before the error is moved into the result.
  const ErrorKind k = e.kind();
  if (is_credentials_kind(k)) return waiting(WaitingReason::AccountNotConnected, std::move(e));
  // An unknown account ends the run as Error, with no timed retry; the remaining kinds are tried
  // again after a back-off.
  if (k == ErrorKind::UnknownAccountContext) return failed(std::move(e));
  return waiting(WaitingReason::Backoff, std::move(e));
}

// A failed cycle.
RunEnd cycle_failure(CoreError e) {
  const ErrorKind k = e.kind();
  if (is_credentials_kind(k)) return waiting(WaitingReason::AccountNotConnected, std::move(e));
  switch (k) {
    // Waiting would not cure these four kinds, so they end as Error and get no due instant. Kinds
    // not named in this switch fall to the default and are retried.
    case ErrorKind::UnknownAccountContext:
    case ErrorKind::NoSuchBucket:
    case ErrorKind::InvalidInput:
    case ErrorKind::NotImplemented:
      return failed(std::move(e));
    case ErrorKind::PathRejected:
      return waiting(WaitingReason::FolderUnavailable, std::move(e));
    default:
      return waiting(WaitingReason::Backoff, std::move(e));
  }
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  // Comparing with max - b keeps the test itself from overflowing. With a at 4294967295 and b at
  // 1, a is above 4294967294, so the result stays at the maximum instead of wrapping to 0.
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// Walk reference time: 100 ns ticks since 1601-01-01 UTC.
std::int64_t windows_ticks(std::chrono::system_clock::time_point t) {
  constexpr std::int64_t kEpochDelta = 116444736000000000;  // 1601 to 1970 in 100 ns ticks
  // One second after the start of 1970 is 10000000 ticks, which gives 116444736010000000 once the
  // delta is added.
  const auto ticks =
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(t.time_since_epoch())
          .count();
  return ticks + kEpochDelta;
}

// Lowers the running count when the run's coroutine frame goes, ended or dropped.
struct RunGuard {
  // Owning the scheduler keeps its counter alive until the guard has lowered it. A guard whose
  // pointer was not set lowers nothing.
  SyncSchedulerPtr scheduler;
  ~RunGuard() {
    if (scheduler) scheduler->running.lower();
  }
};

// The result points into the given vector, so it is valid only while that vector lives unchanged.
const StoredJob* find_job(const std::vector<StoredJob>& jobs, const std::string& id) {
  auto it = std::find_if(jobs.begin(), jobs.end(), [&](const StoredJob& j) { return j.job_id == id; });
  return it == jobs.end() ? nullptr : &*it;
}

// Steps 3 to 12 of a run: the checks, the identity, the run-now reset and the client.
struct Prepared {
  StoredJob job;
  std::filesystem::path state_dir;
  ClientHandle client;
  std::optional<std::string> pinned;  // the account id the account is pinned to
};

// Steps 3 to 7: the saved job, its state folder and the folder rules.
struct Checked {
  StoredJob job;
  std::filesystem::path state_dir;
};

// The job is looked up again in a fresh snapshot because it may have changed between the tick and
// the moment the run got its lock. The result holds copies, since the found pointer dies with the
// local snapshot.
std::expected<Checked, RunEnd> check_run(const SyncEngine& engine, const std::string& job_id) {
  const std::vector<StoredJob> jobs = engine.store()->snapshot();
  auto state_dir = sync_job_dir(engine.data_dir(), job_id);
  if (!state_dir) return std::unexpected(failed(std::move(state_dir.error())));
  const auto own = engine.sync_folder_paths();
  const StoredJob* found = find_job(jobs, job_id);
  // A job removed or disabled in the meantime ends Quiet: no error, no status and no new due
  // instant.
  if (found == nullptr || !found->enabled) return std::unexpected(RunEnd{});
  const StoredJob& job = *found;
  if (auto ok = validate_sync_folder(job.folder, own); !ok) return std::unexpected(failed(std::move(ok.error())));
  OverlapCandidate candidate{job.account_context_id, job.bucket, job.prefix, job.folder, job.job_id};
  if (auto ok = check_sync_overlap(candidate, jobs, {}); !ok) return std::unexpected(failed(std::move(ok.error())));
  return Checked{job, *state_dir};
}

// Steps 9, 11 and 12, after the folder's check: the account, the run-now reset and the client.
std::expected<Prepared, RunEnd> prepare_run(const SyncEngine& engine, const Checked& checked, bool asked_for) {
  const StoredJob& job = checked.job;
  const auto& state_dir = checked.state_dir;
  const auto& services = engine.services();
  if (!services.account_params) {
    return std::unexpected(
        failed(errors::UnknownAccountContext{.account_context_id = job.account_context_id,
                                             .message = "That account is not configured. Reload the account list."}));
  }
  auto params = services.account_params(job.account_context_id);
  if (!params) return std::unexpected(account_failure(std::move(params.error())));
  // The resolved id must be the saved one; otherwise the run stops here rather than sync the job
  // through a different account.
  if (*params != job.account_context_id) {
    return std::unexpected(failed(internal_error("That account could not be resolved for this sync job.")));
  }
  // A run asked for by hand forgets the recorded failures, so no file is held back by an earlier
  // next_attempt_at. This happens before the client lookup, so the reset stands even when that
  // lookup fails.
  if (asked_for) {
    SyncRetryTable table = load_retry_table(state_dir);
    if (!table.files.empty()) {
      table.files.clear();
      // Without this flag save_retry_table would write nothing and the old entries would be back
      // at the next load.
      table.changed = true;
    }
    save_retry_table(table);
  }
  // Having no clients is treated as passing and retried, unlike a missing account_params above,
  // which ends the run as Error.
  if (!services.clients)
    return std::unexpected(waiting(WaitingReason::Backoff, internal_error("No storage clients are available.")));
  auto client = services.clients->account_client_lookup(job.account_context_id, job.bucket);
  if (!client) return std::unexpected(account_failure(std::move(client.error())));
  return Prepared{job, state_dir, std::move(*client), engine.pinned_account_id(job.account_context_id)};
}

// A run that ends before or in its cycle with an error writes "CycleFailed" with it to the
// job's log, the one place beside the status where the user reads why.
void log_run_failure(SyncEngine& engine, const std::filesystem::path& state_dir, const std::string& job_id,
                     const CoreError& error, std::int64_t at) {
  SyncLog log = open_sync_log(state_dir, job_id);
  SyncLogEntry entry;
  entry.level = SyncLogLevel::Error;
  entry.kind = SyncLogKind::CycleFailed;
  entry.at = at;
  entry.error = error;
  // Subscribers get the entry that the append returned, not the one built here.
  const SyncLogEntry stored = append_sync_log(log, std::move(entry));
  engine.publish_sync_log_entry(stored);
}

}  // namespace

// ---- the running count ----

void RunningCycles::raise() {
  {
    std::lock_guard lock(mutex_);
    // Stays at the maximum instead of wrapping to 0, which the shutdown would take for idle.
    if (count_ != std::numeric_limits<std::uint32_t>::max()) ++count_;
  }
  // The notification comes after the lock's scope has closed, so a woken waiter need not block on
  // a mutex that is still held.
  changed_.notify_all();
}

void RunningCycles::lower() {
  {
    std::lock_guard lock(mutex_);
    // Stops at 0: a wrap to 4294967295 would make the shutdown wait out its whole grace.
    if (count_ != 0) --count_;
  }
  changed_.notify_all();
}

std::uint32_t RunningCycles::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool RunningCycles::wait_idle_for(std::chrono::nanoseconds grace) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before the first sleep and once more at the deadline, so an idle
  // scheduler returns at once and spurious wake-ups do no harm.
  return changed_.wait_for(lock, grace, [&] { return count_ == 0; });
}

// ---- the scheduler ----

namespace {
SyncRunSettings settings_of(const SyncEngine& engine) {
  SyncRunSettings s;
  s.transfers = engine.services().transfers;
  s.action_permits = rt::Semaphore(2);
  // The flag is shared through the pointer: each run's copy of the settings sees the store made by
  // the shutdown.
  s.cancel = std::make_shared<std::atomic<bool>>(false);
  return s;
}
}  // namespace

// The class must keep engine declared before settings. Members are initialized in declaration
// order, and settings_of reads the member because the parameter has already been moved from.
SyncScheduler::SyncScheduler(SyncEnginePtr e) : engine(std::move(e)), settings(settings_of(*engine)) {}

std::chrono::nanoseconds first_wait(std::chrono::system_clock::time_point wall_now) {
  std::int64_t r = 0;
  const auto since = wall_now.time_since_epoch();
  // Only the fraction of the current second counts: at 0.25 s into a second r is 250000000 and the
  // wait is 5.25 s. A clock set before 1970 leaves r at 0, so the wait is exactly 5 s.
  if (since.count() >= 0) r = std::chrono::duration_cast<nanoseconds>(since).count() % 1000000000;
  const std::int64_t width = std::chrono::duration_cast<nanoseconds>(kFirstWaitEnd - kFirstWaitStart).count();
  // Has an effect only if the window is made narrower than one second; with the present 10 s r
  // stays below the width.
  if (r >= width) r %= width;
  return kFirstWaitStart + nanoseconds(r);
}

std::chrono::minutes backoff_after(std::uint32_t failures) {
  // Capped before shifting: from the 7th failure on the shift would pass 60 minutes anyway.
  if (failures == 0) return std::chrono::minutes(0);
  if (failures >= 7) return std::chrono::minutes(60);
  // One failure gives 1 minute, four give 8 and six give 32; a seventh would give 64, which is why
  // the cap above starts there.
  return std::chrono::minutes(std::min<std::int64_t>(60, std::int64_t{1} << (failures - 1)));
}

// Picks the jobs to start and takes their memory, all under one hold of the table lock. The caller
// must create one RunGuard per returned job, because the running count has already been raised for
// each.
std::vector<std::pair<std::string, SyncJobMemory>> SyncScheduler::tick() {
  const std::vector<StoredJob> jobs = engine->store()->snapshot();
  const nanoseconds now = engine->services().timing.monotonic_now();
  std::vector<std::pair<std::string, SyncJobMemory>> starting;
  {
    // This mutex is not recursive and stays locked during the engine calls below, so those must
    // not lead back into give_back, due_of or entry_count.
    std::lock_guard lock(table_mutex_);
    // An entry is dropped even while its run is going; give_back then finds nothing and discards
    // the memory.
    std::erase_if(table_, [&](const auto& kv) { return find_job(jobs, kv.first) == nullptr; });
    for (const StoredJob& job : jobs) {
      const bool marked = engine->is_marked(job.job_id);
      auto it = table_.find(job.job_id);
      // A new entry is due immediately, so an enabled job seen for the first time starts in this
      // same tick.
      if (it == table_.end()) it = table_.emplace(job.job_id, ScheduleEntry{SyncJobMemory{}, now}).first;
      ScheduleEntry& entry = it->second;
      if (!job.enabled) {
        // The memory stays but the due instant goes, so enabling the job again does not by itself
        // make it due.
        entry.due.reset();
        engine->update_sync_job_status(default_status(job.job_id, false));
        continue;
      }
      // A mark overrides the due instant. It is not consumed here but by the run, so a job marked
      // while its run is going is started once the memory is back.
      if (!marked && (!entry.due || *entry.due > now)) continue;
      if (!entry.memory) continue;  // a run of this job is still going
      starting.emplace_back(job.job_id, std::move(*entry.memory));
      // Moving from the optional's content leaves the optional engaged, so only this reset records
      // that a run holds the memory.
      entry.memory.reset();
    }
  }
  // Raised before the caller spawns anything, so a shutdown in between does not find a count of 0
  // while runs are about to start.
  for (std::size_t i = 0; i < starting.size(); ++i) running.raise();
  return starting;
}

// Due instant and memory change under one lock, so a tick cannot see the returned memory together
// with the old due instant.
void SyncScheduler::give_back(const std::string& job_id, std::optional<nanoseconds> due, SyncJobMemory memory) {
  std::lock_guard lock(table_mutex_);
  auto it = table_.find(job_id);
  if (it == table_.end()) return;
  it->second.due = due;
  it->second.memory = std::move(memory);
}

std::optional<nanoseconds> SyncScheduler::due_of(const std::string& job_id) const {
  std::lock_guard lock(table_mutex_);
  auto it = table_.find(job_id);
  if (it == table_.end()) return std::nullopt;
  return it->second.due;
}

std::size_t SyncScheduler::entry_count() const {
  std::lock_guard lock(table_mutex_);
  return table_.size();
}

namespace {
// The run as the scheduler starts it: the guard, a parameter, lives in the coroutine frame, so
// the count is lowered when the task ends and also when it is dropped before it ever ran.
boost::asio::awaitable<void> guarded_run([[maybe_unused]] std::shared_ptr<RunGuard> guard, SyncSchedulerPtr scheduler,
                                         std::string job_id, SyncJobMemory memory) {
  co_await run_sync_job(std::move(scheduler), std::move(job_id), std::move(memory));
}
}  // namespace

boost::asio::awaitable<void> sync_scheduler_loop(SyncSchedulerPtr scheduler) {
  const SyncTiming& timing = scheduler->engine->services().timing;
  const nanoseconds first = first_wait(timing.wall_now());
  // Waiting on the engine's wake as well lets the shutdown's notification cut the pause short.
  co_await timing.wait(first, scheduler->engine->wake());
  for (;;) {
    // Tested after each wait and before the tick, so no run is started once the flag has been
    // seen.
    if (scheduler->stop.load()) {
      QV_DEBUG(kTarget, "the sync scheduler stopped");
      co_return;
    }
    auto starting = scheduler->tick();
    for (auto& [job_id, memory] : starting) {
      auto guard = std::make_shared<RunGuard>();
      guard->scheduler = scheduler;
      // Spawned and not awaited: a long run neither delays the next tick nor holds up other jobs.
      rt::spawn(guarded_run(std::move(guard), scheduler, job_id, std::move(memory)));
    }
    co_await timing.wait(kTick, scheduler->engine->wake());
  }
}

// Every path must reach the end of this function. Leaving before give_back would keep the entry
// without memory, and tick would then skip the job for as long as that entry exists.
boost::asio::awaitable<void> run_sync_job(SyncSchedulerPtr scheduler, std::string job_id, SyncJobMemory memory) {
  const SyncEnginePtr engine = scheduler->engine;
  const SyncTiming& timing = engine->services().timing;

  rt::Semaphore job_lock = engine->sync_job_lock(job_id);
  std::optional<rt::Permit> held;
  held = co_await job_lock.acquire();
  // Taken only once the lock is held: a mark set before this point is served by this run, a later
  // one stays for the next.
  const bool asked_for = engine->take_mark(job_id);

  RunEnd end;
  // The folder is checked before the account (its identity file read on the blocking pool), so
  // a job whose folder is away says so, whatever its account answers meanwhile.
  std::expected<Prepared, RunEnd> prepared = std::unexpected(RunEnd{});
  std::shared_ptr<SyncJobIdentity> identity;
  std::optional<FolderLook> look;
  auto checked = check_run(*engine, job_id);
  if (!checked) {
    prepared = std::unexpected(std::move(checked.error()));
  } else {
    // The paths are copied into locals and captured by value, so the blocking task does not depend
    // on this coroutine's frame.
    const std::filesystem::path dir = checked->state_dir;
    const std::filesystem::path folder = checked->job.folder;
    struct Read {
      std::shared_ptr<SyncJobIdentity> identity;
      std::expected<FolderLook, CoreError> look;
    };
    std::optional<Read> read;
    auto reading = rt::spawn_blocking([dir, folder] {
      auto loaded = std::make_shared<SyncJobIdentity>(load_sync_identity(dir));
      auto looked = look_at_sync_folder(folder, loaded->folder);
      return Read{std::move(loaded), std::move(looked)};
    });
    read = co_await std::move(reading);
    identity = read->identity;
    if (!read->look) {
      prepared = std::unexpected(waiting(WaitingReason::FolderUnavailable, std::move(read->look.error())));
    } else {
      look = std::move(*read->look);
      prepared = prepare_run(*engine, *checked, asked_for);
    }
  }
  if (prepared) {
    const std::optional<std::string> pinned = prepared->pinned;
    std::optional<std::expected<void, CoreError>> account;
    // The pinned account id goes into the identity before the cycle starts. If that fails the job
    // waits as AccountNotConnected and nothing is synced.
    auto recording = rt::spawn_blocking([identity, pinned] { return record_sync_identity(*identity, pinned); });
    account = co_await std::move(recording);
    if (!*account) prepared = std::unexpected(waiting(WaitingReason::AccountNotConnected, account->error()));
  }
  if (!prepared) {
    end = std::move(prepared.error());
    // A refusal of the job's folder or settings before its cycle is logged as a failed cycle is.
    if (end.error && end.error->kind() == ErrorKind::PathRejected) {
      // The state folder is worked out again because a failed check leaves none behind. If it
      // cannot be resolved, the reason appears in the status alone.
      if (auto dir = sync_job_dir(engine->data_dir(), job_id))
        log_run_failure(*engine, *dir, job_id, *end.error, qv::fs::unix_millis(timing.wall_now()));
    }
  } else {
    // Set only for runs that reach their cycle; a run stopped by the checks keeps the start time
    // of an earlier one.
    memory.last_run_started_at = qv::fs::unix_millis(timing.wall_now());
    SyncJobStatus scanning;
    scanning.job_id = job_id;
    scanning.state = SyncState::Scanning;
    scanning.last_run_started_at = memory.last_run_started_at;
    scanning.last_success_at = memory.last_success_at;
    scanning.conflicts = memory.conflicts;
    engine->update_sync_job_status(std::move(scanning));
    auto hooks = std::make_shared<SyncRunHooks>(job_id, engine, timing.monotonic_now(), memory.conflicts);
    SyncCycleRequest request{prepared->job,
                             prepared->state_dir,
                             prepared->client,
                             hooks,
                             windows_ticks(timing.wall_now()),
                             scheduler->settings,
                             memory.reported,
                             engine->services().clients,
                             SyncCycleSeams{},
                             identity->folder,
                             look};
    const std::filesystem::path state_dir = prepared->state_dir;
    std::expected<SyncCycleOutcome, CoreError> cycled;
    auto cycle = engine->services().cycle(std::move(request));
    cycled = co_await std::move(cycle);
    if (cycled) {
      if (cycled->folder) {
        // The marker and the record are written on the blocking pool: a share that stops
        // answering holds a blocking thread, never a runtime one.
        SyncFolderRecord seen = std::move(*cycled->folder);
        // The lambda shares ownership of the identity, and it is mutable so that the record can be
        // moved on into the call.
        auto recording = rt::spawn_blocking([identity, seen = std::move(seen), job_id]() mutable {
          record_sync_folder(*identity, std::move(seen), job_id);
          return true;
        });
        bool recorded = false;
        recorded = co_await std::move(recording);
        (void)recorded;
      }
      // A cycle that held trees back says so in the status, in every run until they are back.
      std::optional<CoreError> held_back = cycled->held_back;
      // Trees held back do not make the run a failure: the status shows Idle, with the reason in
      // last_error.
      end = RunEnd{Outcome::Success, std::nullopt, std::move(held_back), *cycled};
    } else {
      // Logged first, because the next line moves the error away.
      log_run_failure(*engine, state_dir, job_id, cycled.error(), qv::fs::unix_millis(timing.wall_now()));
      end = cycle_failure(std::move(cycled.error()));
    }
  }

  // The end of every run.
  const std::vector<StoredJob> jobs = engine->store()->snapshot();
  const StoredJob* saved = find_job(jobs, job_id);
  // An interval of 30 s is raised to the 60 s floor, and a job that is no longer saved counts as 0
  // and gets the floor too.
  const nanoseconds base =
      std::max<nanoseconds>(std::chrono::seconds(saved ? saved->interval_secs : 0), kIntervalFloor);
  const nanoseconds mono_now = timing.monotonic_now();
  std::optional<nanoseconds> due;
  std::uint32_t failed_files = 0;
  switch (end.outcome) {
    case Outcome::Success:
      memory.conflicts = saturating_add(memory.conflicts, end.cycle->counts.conflicts);
      memory.failures = 0;
      // A cycle that ended well but is not settled resets the failures yet leaves the last success
      // time as it was.
      if (end.cycle->settled) memory.last_success_at = qv::fs::unix_millis(timing.wall_now());
      due = mono_now + base;
      failed_files = end.cycle->retries_waiting;
      break;
    case Outcome::Waiting:
      memory.failures = saturating_add(memory.failures, 1);
      // The longer of interval and back-off wins. With a 300 s interval the third failure's 4
      // minutes change nothing, while the fourth's 8 minutes push the next run to 480 s.
      due = mono_now + std::max<nanoseconds>(base, backoff_after(memory.failures));
      break;
    case Outcome::Error:
    case Outcome::Quiet:
      break;
  }
  const std::int64_t wall_ms = qv::fs::unix_millis(timing.wall_now());
  memory.last_run_finished_at = wall_ms;
  // A Quiet end stays silent so that it does not replace the status of a job that was disabled or
  // removed meanwhile.
  if (end.outcome != Outcome::Quiet) {
    SyncJobStatus status;
    status.job_id = job_id;
    status.state = end.outcome == Outcome::Success   ? SyncState::Idle
                   : end.outcome == Outcome::Waiting ? SyncState::Waiting
                                                     : SyncState::Error;
    status.waiting_reason = end.reason;
    status.last_run_started_at = memory.last_run_started_at;
    status.last_run_finished_at = memory.last_run_finished_at;
    status.last_success_at = memory.last_success_at;
    if (due) {
      // The monotonic due instant is turned into a distance and added to the wall clock: 90 s
      // ahead at wall time 1000000 ms shows 1090000. The sum is capped so that it cannot overflow.
      const auto ahead =
          *due > mono_now ? std::chrono::duration_cast<std::chrono::milliseconds>(*due - mono_now).count() : 0;
      constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
      status.next_run_at = wall_ms > kMax - ahead ? kMax : wall_ms + ahead;
    }
    status.failed_files = failed_files;
    status.conflicts = memory.conflicts;
    status.last_error = end.error;
    engine->update_sync_job_status(std::move(status));
  }
  // Comes after the status, because once the memory is back a tick may start the next run. The job
  // lock is released last, so that run cannot pass its acquire before this one is finished.
  scheduler->give_back(job_id, due, std::move(memory));
  held.reset();
}

void shutdown_sync_scheduler(const SyncSchedulerPtr& scheduler, std::chrono::nanoseconds grace) {
  // Both flags are set before the notification, so the woken loop finds stop already true instead
  // of beginning another wait.
  scheduler->settings.cancel->store(true);
  scheduler->stop.store(true);
  scheduler->engine->wake()->notify_all();
  if (scheduler->running.wait_idle_for(grace)) {
    QV_INFO(kTarget, "the sync scheduler shut down");
    return;
  }
  const float grace_secs = static_cast<float>(std::chrono::duration<double>(grace).count());
  // The count is read again for the log and may be lower than it was when the wait timed out.
  QV_WARN(kTarget, "quitting with sync cycles still running; their transfers resume next launch",
          {"grace_secs", grace_secs}, {"cycles", scheduler->running.count()});
}

}  // namespace qv::core::sync
