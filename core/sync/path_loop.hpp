#pragma once
// The path loop of a sync cycle and the cycle's own state: each path of the cycle's list, in
// byte order, is decided and acted on; actions run as tasks of their own (at most 2 of this
// cycle at a time, each holding one of the shared action permits); their outcomes go into the
// baseline, the counts, the retry table and the log, and the baseline is saved in batches, the
// schedule looked at after every path, before every transfer and once a second while actions
// run (core/sync/baseline.hpp gives the bound that keeps).
// Everything here runs on the cycle's task (its context, core/sync/cycle_context.hpp): the
// action tasks touch none of it. Events:
// "quorvane_core::sync::cycle".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error/core_error.hpp"
#include "core/sync/action.hpp"
#include "core/sync/baseline.hpp"
#include "core/sync/cycle.hpp"
#include "core/sync/cycle_context.hpp"
#include "core/sync/executor.hpp"
#include "core/sync/listing.hpp"
#include "core/sync/log.hpp"
#include "core/sync/retry.hpp"
#include "core/sync/walk.hpp"

namespace qv::core::sync {

// Appends the entry to the job's log (its seq and job id given there) and hands the stored
// entry to the run's log hook.
void record_sync_log(SyncCycleContext& context, SyncLogEntry entry);
// record_sync_log once per job, kind and path: the pair goes into the reported set first.
void record_sync_log_once(SyncCycleContext& context, SyncLogEntry entry);
// A log entry of the cycle stamped now.
SyncLogEntry sync_log_entry(const SyncCycleContext& context, SyncLogLevel level, SyncLogKind kind);
// The failed path: retry entry, `failed` + 1, settled cleared, a Failed line.
void record_failed_path(SyncCycleContext& context, const std::string& path, const CoreError& error);

// The two sides of the cycle, read-only for the loop.
struct CycleSides {
  LocalScan local;
  RemoteScan remote;
};

// The loop's sleeper (rt::sleep_for when empty): it paces the checks of the save schedule.
using PathLoopSleep = std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)>;

struct PathLoopInput {
  std::shared_ptr<SyncCycleContext> context;
  std::shared_ptr<const CycleSides> sides;
  std::vector<std::string> paths;  // byte order
  SyncDirection direction = SyncDirection::Upload;
  std::string prefix;
  SyncActionSharedPtr shared;
  rt::Semaphore permits{2};
  std::shared_ptr<std::atomic<bool>> cancel;
  SyncActionRunner run_action;
  PathLoopSleep sleep;
  // Whether the folder's path still holds the walked folder, asked on the blocking pool before
  // each action starts; a no ends the loop as a cancel does, with the context's folder_gone set.
  std::function<bool()> folder_here;
};

// Runs the loop to its end: every path taken (or the cancel flag seen) and every started action
// collected. Errors: Cancelled "Sync stopped." when a permit can no longer be acquired, and a
// failed batch save; both abandon the actions still running. Whatever ends it (those errors, a
// cancel of the caller), it returns or rethrows only once every action it started has ended.
boost::asio::awaitable<std::expected<void, CoreError>> run_path_loop(PathLoopInput input);

// The cycle's counts grow without wrapping.
std::uint32_t saturating_add32(std::uint32_t a, std::uint32_t b) noexcept;
std::uint64_t saturating_add64(std::uint64_t a, std::uint64_t b) noexcept;

}  // namespace qv::core::sync
