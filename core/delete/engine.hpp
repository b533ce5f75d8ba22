#pragma once
// The delete run: a taken plan's targets sent in chunks of at most 1000, one quiet
// DeleteObjects request per chunk through the retry loop, transient per-key failures given one
// more try, the rest turned into DeleteFailures, a Progress after every chunk and one Done or
// Failed at the end. Log target "quorvane_core::delete::engine".
//
// A run is one task; within it everything is sequential. It stops early when its control is
// cancelled (looked at before every chunk and before a retry pass), when a request fails as a
// whole, or silently when the page no longer takes its Progress.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/aws/client_source.hpp"
#include "core/delete/events.hpp"
#include "core/delete/plan.hpp"
#include "core/error/core_error.hpp"
#include "core/transfer/control/control.hpp"
#include "core/transfer/retry/retry.hpp"
#include "platform/aws/s3_model.hpp"

namespace qv::core::deletion {

inline constexpr std::string_view kEngineTarget = "quorvane_core::delete::engine";
inline constexpr std::size_t kDeleteChunkSize = 1000;

// The running deletes: delete id -> the run's control. Thread-safe; one lock, held only for one
// map operation (and, in cancel, for setting the flag and waking the run's waiters).
class RunningDeletes {
 public:
  void add(std::string delete_id, std::shared_ptr<transfer::TransferControl> control);
  // Removes the entry; answers whether there was one.
  bool remove(std::string_view delete_id);
  // Removes the entry and cancels its control; answers whether there was one.
  bool cancel(std::string_view delete_id);
  bool holds(std::string_view delete_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<transfer::TransferControl>, std::less<>> by_id_;  // guarded by mutex_
};

// What every request of one run shares.
struct DeleteBatchScope {
  ClientHandle client;
  std::string bucket;
  DeleteMode mode = DeleteMode::Current;
  std::shared_ptr<transfer::TransferControl> control;
  transfer::RetryTiming timing = transfer::RetryTiming::system();
};

// One error entry of a DeleteObjects answer, matched to the request's target it concerns.
struct DeleteKeyError {
  std::string key;      // as reported; empty when none
  std::string code;     // empty when absent
  std::string message;  // empty when absent
  std::optional<DeleteTarget> target;
};

// The target an error entry concerns. Current: the first target with its key. Versions: the
// first with its key and version id; an entry without a version id only when exactly one
// target has its key. None otherwise.
std::optional<DeleteTarget> match_delete_error(DeleteMode mode, const std::vector<DeleteTarget>& targets,
                                               const aws::s3::DeleteObjectError& entry);

// One quiet DeleteObjects for `targets` (at most 1000; version ids sent only in Versions mode)
// with retry label "delete-batch": answers the per-key errors (none: all deleted) or the
// request's CoreError ("DeleteObjects" classification; Cancelled from a checkpoint around a
// back-off wait). A target that cannot be written in the request fails the call with Internal
// "Could not build the delete request." before anything is sent.
boost::asio::awaitable<std::expected<std::vector<DeleteKeyError>, CoreError>> delete_objects_batch(
    DeleteBatchScope scope, std::vector<DeleteTarget> targets);

struct ChunkResult {
  std::uint64_t deleted = 0;
  std::vector<DeleteFailure> failures;
};

// One chunk: the batch, one retry pass for matched InternalError / SlowDown keys (unless
// cancelled), then counting. In Current mode a matched NotFound / NoSuchKey counts as deleted.
// Fails only when the first request fails as a whole.
boost::asio::awaitable<std::expected<ChunkResult, CoreError>> delete_chunk(DeleteBatchScope scope,
                                                                           std::vector<DeleteTarget> targets);

// Everything a run owns.
struct DeleteRun {
  std::string delete_id;
  StoredDeletePlan plan;
  ClientHandle client;
  std::shared_ptr<transfer::TransferControl> control;
  DeleteEventSink sink;
  std::shared_ptr<RunningDeletes> registry;
  transfer::RetryTiming timing = transfer::RetryTiming::system();
};

// Carries out the run; removes its registry entry before its final message.
boost::asio::awaitable<void> run_delete(DeleteRun run);

}  // namespace qv::core::deletion
