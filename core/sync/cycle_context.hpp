#pragma once
// The state of one sync cycle, built by the cycle (core/sync/cycle.cpp) once its baseline,
// retry table and log are loaded, and handed to the path loop and to every step that records
// what the cycle did: the log entries, the baseline saves, the failed paths and the counts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/sync/baseline.hpp"
#include "core/sync/cycle.hpp"
#include "core/sync/log.hpp"
#include "core/sync/retry.hpp"

namespace qv::core::sync {

// The state of one cycle. Only the cycle's task touches it, so none of it is locked.
struct SyncCycleContext {
  std::string job_id;
  std::filesystem::path state_dir;
  SyncBaseline baseline;
  SyncRetryTable retry;
  SyncLog log;
  std::shared_ptr<SyncRunHooks> hooks;  // none in tests that watch the log file only
  SyncCycleCounts counts;
  std::int64_t started_at = 0;  // ms since 1970
  bool settled = true;
  // The folder's path no longer held the walked folder when an action was to start.
  bool folder_gone = false;
  std::shared_ptr<ReportedSet> reported;
  std::function<std::int64_t()> wall_now_ms;
  std::function<std::chrono::steady_clock::time_point()> steady_now;
};

}  // namespace qv::core::sync
