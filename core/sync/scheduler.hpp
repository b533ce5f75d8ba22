#pragma once
// The scheduler: one task that once a second copies the saved jobs, forgets the records of
// removed jobs, shows disabled jobs as Disabled and starts one run for every enabled job that
// is due or asked to run now; the run of one job; and the shutdown that stops it all. Events:
// "quorvane_core::sync::engine".
//
// What a tick reads: one copy of the saved list (under the store's lock, no file), then per job
// one lookup in the run-now set and one in the schedule table, and a status write for disabled
// jobs (which sends nothing when the status is unchanged). No file is read or written by a
// tick; runs do their file work on their own tasks.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/sync/cycle.hpp"
#include "core/sync/engine.hpp"

namespace qv::core::sync {

inline constexpr std::chrono::seconds kTick{1};
inline constexpr std::chrono::seconds kFirstWaitStart{5};
inline constexpr std::chrono::seconds kFirstWaitEnd{15};
inline constexpr std::chrono::seconds kIntervalFloor{60};

struct SyncJobMemory {
  std::optional<std::int64_t> last_run_started_at;
  std::optional<std::int64_t> last_run_finished_at;
  std::optional<std::int64_t> last_success_at;
  std::shared_ptr<ReportedSet> reported = std::make_shared<ReportedSet>();
  std::uint32_t conflicts = 0;
  std::uint32_t failures = 0;
};

struct ScheduleEntry {
  std::optional<SyncJobMemory> memory;          // absent while a run holds it
  std::optional<std::chrono::nanoseconds> due;  // on the monotonic clock
};

// Started runs whose task has not ended; the shutdown waits for it to reach 0.
class RunningCycles {
 public:
  void raise();
  void lower();
  std::uint32_t count() const;
  // Blocks until the count is 0 or `grace` has passed; true when it reached 0.
  bool wait_idle_for(std::chrono::nanoseconds grace) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint32_t count_ = 0;  // guarded by mutex_
};

class SyncScheduler {
 public:
  explicit SyncScheduler(SyncEnginePtr engine);

  const SyncEnginePtr engine;
  const SyncRunSettings settings;  // transfer bridge, action permits, cancel flag
  RunningCycles running;
  std::atomic<bool> stop{false};

  // One tick's bookkeeping (steps 2 to 6): the jobs to start, each with its memory, already
  // counted as running. The caller starts their runs.
  std::vector<std::pair<std::string, SyncJobMemory>> tick();

  // The end of a run: the due instant and the memory go back to the job's entry, or the memory
  // is dropped when the entry is gone.
  void give_back(const std::string& job_id, std::optional<std::chrono::nanoseconds> due, SyncJobMemory memory);

  // For tests and the shutdown: a copy of the job's entry due instant (none: no entry or none set).
  std::optional<std::chrono::nanoseconds> due_of(const std::string& job_id) const;
  std::size_t entry_count() const;

 private:
  mutable std::mutex table_mutex_;
  std::unordered_map<std::string, ScheduleEntry> table_;  // guarded by table_mutex_
};

using SyncSchedulerPtr = std::shared_ptr<SyncScheduler>;

// The first wait: 5 s plus the wall clock's nanoseconds within its second.
std::chrono::nanoseconds first_wait(std::chrono::system_clock::time_point wall_now);

// The back-off after `failures` waiting ends in a row: 2^(n-1) minutes, at most 60.
std::chrono::minutes backoff_after(std::uint32_t failures);

// The scheduler task; ends at the first tick after `stop` is set.
boost::asio::awaitable<void> sync_scheduler_loop(SyncSchedulerPtr scheduler);

// One run of one job, from its lock to the memory's return.
boost::asio::awaitable<void> run_sync_job(SyncSchedulerPtr scheduler, std::string job_id, SyncJobMemory memory);

// The shutdown of a scheduler taken out of its slot: cancel and stop flags, then up to `grace`
// of waiting for the running cycles; logs the outcome. Blocks the calling thread (the exit
// path's), so it must not run on a runtime worker.
void shutdown_sync_scheduler(const SyncSchedulerPtr& scheduler, std::chrono::nanoseconds grace);

}  // namespace qv::core::sync
