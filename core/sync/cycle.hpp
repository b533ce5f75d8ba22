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
#include "core/sync/job.hpp"
#include "core/sync/log.hpp"
#include "core/sync/status.hpp"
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
  std::uint32_t walk_depth_limit = 32;
};

struct SyncCycleRequest {
  StoredJob job;
  std::filesystem::path state_dir;
  ClientHandle client;
  std::shared_ptr<SyncRunHooks> hooks;
  std::int64_t walk_reference_time = 0;  // 100 ns ticks since 1601-01-01 UTC
  SyncRunSettings settings;
  std::shared_ptr<ReportedSet> reported;
};

struct SyncCycleOutcome {
  SyncCycleCounts counts;
  std::uint32_t retries_waiting = 0;
  bool settled = false;
};

using SyncCycleEntry =
    std::function<boost::asio::awaitable<std::expected<SyncCycleOutcome, CoreError>>(SyncCycleRequest)>;

// The entry a build without the cycle uses: every cycle fails with Internal, which the run logs
// as "CycleFailed" and shows as Waiting with that error.
SyncCycleEntry cycle_not_built();

inline constexpr std::string_view kCycleNotBuiltMessage =
    "Sync cannot compare folders in this version of Quorvane yet, so nothing was changed on either side.";

}  // namespace qv::core::sync
