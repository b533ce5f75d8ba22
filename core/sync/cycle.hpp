#pragma once
// The one entry through which a job run calls its sync cycle, and what the two hand each other.
// The run builds the request after its checks; the cycle reports progress and log entries
// through the run's hooks and answers its outcome or the error that ended it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/aws/client_source.hpp"
#include "core/error/core_error.hpp"
#include "core/sync/action.hpp"
#include "core/sync/executor.hpp"
#include "core/sync/folder_check.hpp"
#include "core/sync/job.hpp"
#include "core/sync/log.hpp"
#include "core/sync/status.hpp"
#include "core/sync/walk.hpp"
#include "core/transfer/engine/sync.hpp"
#include "platform/runtime/semaphore.hpp"

namespace qv::core::sync {

class SyncEngine;

// Reports the cycles of a job already wrote to its log, carried from cycle to cycle.
using ReportedSet = std::set<std::pair<SyncLogKind, std::string>>;

// The hooks of one run: progress (throttled to one report per 200 ms within one state) and log
// entries, both published to the job's subscribers. Thread-safe.
class SyncRunHooks {
 public:
  SyncRunHooks(std::string job_id, std::shared_ptr<SyncEngine> engine, std::chrono::nanoseconds started,
               std::uint32_t conflicts);

  const std::string& job_id() const noexcept { return job_id_; }
  // Publishes Scanning (in_flight 0) or Transferring, unless the same state was reported less
  // than 200 ms ago.
  void report_progress(std::uint32_t pending, std::uint32_t in_flight);
  // Publishes a copy of a stored log entry.
  void on_log_appended(const SyncLogEntry& entry);

 private:
  std::string job_id_;
  std::shared_ptr<SyncEngine> engine_;
  std::uint32_t conflicts_;
  std::mutex mutex_;
  struct Guarded {
    std::chrono::nanoseconds last_report;
    SyncState last_state = SyncState::Scanning;
  } guarded_;  // guarded by mutex_
};

// What the scheduler shares with every cycle.
struct SyncRunSettings {
  transfer::SyncTransfersPtr transfers;
  rt::Semaphore action_permits{2};
  std::shared_ptr<std::atomic<bool>> cancel;
  std::uint32_t walk_depth_limit = kSyncDepthLimit;
};

// Runs one planned action and gives the permit back before it returns (execute_sync_action).
using SyncActionRunner = std::function<boost::asio::awaitable<std::expected<SyncActionOutcome, CoreError>>(
    SyncAction, SyncActionSharedPtr, std::string, rt::Permit)>;

// The parts of a cycle that touch the machine, each the real one when left empty. Tests drive
// a folder's name folding (this machine has no folding file system), a walk too large to make
// on disk, the actions, and the clocks through them.
struct SyncCycleSeams {
  std::function<FoldFlags(const std::filesystem::path&)> probe;                 // probe_name_folding
  std::function<std::expected<LocalScan, CoreError>(const WalkRequest&)> walk;  // walk_sync_folder
  SyncActionRunner run_action;                                                  // execute_sync_action
  std::function<std::int64_t()> wall_now_ms;                                    // now_unix_millis
  std::function<std::chrono::steady_clock::time_point()> steady_now;            // steady_clock
  FileTimeClock file_clock;                                                     // system_file_time_now
  std::shared_ptr<const SyncSourceHooks> source_hooks;                          // none
  // Where the system's mount configuration and its mounts are read.
  MountTables mounts;  // /etc/fstab, mountinfo
  // The pace of the save schedule's checks while actions run.
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;  // rt::sleep_for
};

struct SyncCycleRequest {
  StoredJob job;
  std::filesystem::path state_dir;
  ClientHandle client;
  std::shared_ptr<SyncRunHooks> hooks;
  std::int64_t walk_reference_time = 0;  // 100 ns ticks since 1601-01-01 UTC
  SyncRunSettings settings;
  std::shared_ptr<ReportedSet> reported;
  // Where the listing finds the bucket's own region when the client's answers with a
  // redirect; none: the client's region only.
  S3ClientSourcePtr clients;
  SyncCycleSeams seams;
  // The record of the folder the job last synced (identity.json), none before the first.
  std::optional<SyncFolderRecord> synced = std::nullopt;
  // The run's look at the folder before the cycle (look_at_sync_folder); none: the cycle looks.
  std::optional<FolderLook> look = std::nullopt;
};

struct SyncCycleOutcome {
  SyncCycleCounts counts;
  std::uint32_t retries_waiting = 0;
  bool settled = false;
  // The folder as the cycle found it to be the job's folder (core/sync/folder_check.hpp), for
  // its record; none when the cycle stopped before it had read the folder to its end.
  std::optional<SyncFolderRecord> folder = std::nullopt;
  // The trees of the folder the cycle held back for a drive that is away, and the way on, for
  // the status the run ends with (held_back_notice); none when it held none back.
  std::optional<CoreError> held_back = std::nullopt;
};

using SyncCycleEntry =
    std::function<boost::asio::awaitable<std::expected<SyncCycleOutcome, CoreError>>(SyncCycleRequest)>;

// More than this many paths (local, remote and baseline together, or baseline entries) end a
// cycle before anything is acted on.
inline constexpr std::size_t kSyncPathCap = 200000;

// Internal "This sync job covers {n} files, more than the 200000 Quorvane can track. ..."
CoreError sync_over_cap_error(std::size_t n);

// One cycle of one job: baseline, retry table and log; the folder's name folding and walk; the
// bucket listing; the issues; the path list; the path loop with at most 2 actions at a time
// (and no more than the shared action permits allow); the saves and "CycleFinished". Never
// deletes anything on either side. The cancel flag is read before the cycle starts and before
// each path; a set flag ends the cycle normally (running actions finish) with settled false.
// The folder is checked once (core/sync/folder_check.hpp): before the walk and after it, then
// before each action and before the end, that its path still holds the walked folder (held
// open for the cycle); a folder gone meanwhile stops the actions and ends the cycle unavailable.
// Errors end the cycle: the folder unusable, the listing failed or cut short, over the cap,
// the action permits closed (Cancelled "Sync stopped."), a baseline save failed.
boost::asio::awaitable<std::expected<SyncCycleOutcome, CoreError>> run_sync_cycle(SyncCycleRequest request);

// The cycle entry the program runs.
SyncCycleEntry sync_cycle_entry();

}  // namespace qv::core::sync
