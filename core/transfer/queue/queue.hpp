#pragma once
// The transfer queue: every transfer of the run in memory (the records the engine reads and
// writes), the enqueueing of one row, the removal of finished rows, the subscription of the
// page's channels, and the steering of queued rows (pause, resume, cancel, retry, clear
// finished, conflict decisions). The enqueue commands (enqueue.hpp) plan first and only then
// add rows, starting one task per row.
//
// Every change happens under the records' one lock, held only for in-memory work; every event
// goes out after it is released, to a copy of the subscriber list taken under it. No
// operation here waits for a transfer's task. Events go to "quorvane_core::transfer::queue".

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/aws/client_source.hpp"
#include "core/copy/store/store.hpp"
#include "core/error/core_error.hpp"
#include "core/transfer/engine/engine.hpp"
#include "core/transfer/queue/requests.hpp"
#include "core/transfer/records/records.hpp"

namespace qv::core::transfer {

struct QueueLimits {
  std::uint64_t max_objects_per_enqueue = 100'000;
  std::uint64_t max_retained_transfers = 200'000;
  std::uint64_t max_upload_walk_depth = 32;
  std::uint64_t max_pages_per_prefix = 2'000;
};

// Starts the task of a row already in the queue.
using TaskSpawner = std::function<void(std::string transfer_id, ClientHandle client)>;

class TransferQueue {
 public:
  // `clock`: wall-clock milliseconds since 1970 (0 before), for ids and creation times.
  // `spawner`: how a row's task is started; by default spawn_transfer_task on the engine.
  TransferQueue(EnginePtr engine, QueueLimits limits = {}, copy::MillisClock clock = copy::system_millis_clock(),
                TaskSpawner spawner = {});

  const EnginePtr& engine() const noexcept { return engine_; }
  TransferRecords& records() const noexcept { return *engine_->records; }
  S3ClientSource& clients() const noexcept { return *engine_->clients; }
  const QueueLimits& limits() const noexcept { return limits_; }
  std::int64_t now_ms() const { return clock_(); }
  // The next sequence number of an id; the first of a run is 0.
  std::uint64_t take_sequence() noexcept { return next_seq_.fetch_add(1); }
  void spawn(std::string transfer_id, ClientHandle client) const {
    spawner_(std::move(transfer_id), std::move(client));
  }

 private:
  EnginePtr engine_;
  QueueLimits limits_;
  copy::MillisClock clock_;
  TaskSpawner spawner_;
  std::atomic<std::uint64_t> next_seq_{0};
};
using TransferQueuePtr = std::shared_ptr<TransferQueue>;

// One row to add.
struct EnqueueRow {
  TransferDirection direction = TransferDirection::Upload;
  std::string account_context_id;
  std::string bucket;
  std::string key;
  std::filesystem::path local_path;  // empty for copies and moves
  std::optional<std::string> remapped_local_name;
  DestinationClaim claim;
  std::uint64_t bytes_total = 0;
  ConflictPolicy on_conflict = ConflictPolicy::Ask;
  bool overwrite_confirmed = false;
};

// Adds the row in state Queued ("trf-<ms>-<seq>"), first removing every finished row when the
// queue holds max_retained_transfers or more, counts its claim, and sends Removed for each
// removed row and then Added. Returns a copy of the new record; starts no task. Never fails.
Transfer enqueue_transfers(TransferQueue& queue, EnqueueRow row);

// Removes every finished entry with its claim and its place in the queue order. Lock held.
// Returns the removed ids in ascending byte order.
std::vector<std::string> remove_finished_transfers(TransferRecords::State& state);

// StateChanged of the entry, carrying `error` (not the record's stored error).
StateChangedEvent state_changed_event(const QueueEntry& entry, std::optional<CoreError> error);

// InvalidInput "keys": "That is more than {limit} objects. Download a smaller folder at a time."
CoreError too_many_objects_error(std::uint64_t limit);
// InvalidInput "transferId": "There is no transfer {id} in the queue."
CoreError no_such_transfer_error(std::string_view transfer_id);

// Registers the subscriber and returns every record in queue order, both under one hold of
// the lock: every later change reaches the subscriber.
std::vector<Transfer> subscribe_transfers(TransferQueue& queue, TransferSubscriberPtr subscriber);

// The steering commands. Each fails only with the errors named; none waits for a task.
// Pause and resume: no_such_transfer_error; InvalidInput "transferId" "That transfer is waiting
// for a decision. Answer the prompt or cancel it.". A final row is left alone.
std::expected<void, CoreError> pause_transfer(TransferQueue& queue, const std::string& transfer_id);
std::expected<void, CoreError> resume_transfer(TransferQueue& queue, const std::string& transfer_id);
// Sets the cancel flag and wakes the row's waits; its task reports Cancelled.
std::expected<void, CoreError> cancel_transfer(TransferQueue& queue, const std::string& transfer_id);
// Restarts a final row with a new control and a new task; a row that is not final is left
// alone. The account's client is resolved first (its error is the answer); the row is looked
// up again afterwards, and only the restart that saw the row's current generation goes ahead.
std::expected<void, CoreError> retry_transfer(TransferQueue& queue, const std::string& transfer_id);
// Removes every finished row and sends Removed for each.
void clear_finished_transfers(TransferQueue& queue);
// Hands a conflict decision to one waiting row or a group of them and wakes their tasks.
std::expected<void, CoreError> resolve_conflict(TransferQueue& queue, const ResolveConflictRequest& request);

}  // namespace qv::core::transfer
