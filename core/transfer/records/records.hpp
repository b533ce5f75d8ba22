#pragma once
// The transfer queue's in-memory records as the engine reads and writes them: one entry per
// queued transfer (its record as the page sees it, its work order, its pause and cancel cell,
// its decision wake-up and conflict settings), the use counts of destination names, and the
// subscribers of the transfers channel.
//
// All of it sits behind one mutex, held only for in-memory work: never across a wait, a storage
// call, a file operation or a send. A change posts its event under the mutex, with the
// subscribers as they are at that moment; the events are sent after the mutex is released, in
// the order they were posted, by one thread at a time. So the events of one transfer reach the
// page in the order of its changes, and the last one always tells its final state.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error/core_error.hpp"
#include "core/transfer/checksum/checksum.hpp"
#include "core/transfer/control/control.hpp"
#include "core/transfer/journal/records.hpp"
#include "core/transfer/plan/plan.hpp"
#include "platform/runtime/notify.hpp"

namespace qv::core::transfer {

enum class TransferState : std::uint8_t {
  Queued,
  Running,
  Paused,
  NeedsDecision,
  Retrying,
  Completed,
  Skipped,
  Failed,
  Cancelled,
};
// Completed, Skipped, Failed and Cancelled.
constexpr bool is_final(TransferState s) noexcept { return s > TransferState::Retrying; }

enum class ConflictPolicy : std::uint8_t { Ask, Skip, Rename, Overwrite };
enum class ConflictDecision : std::uint8_t { Skip, Rename, Overwrite };
inline constexpr std::uint8_t kNoDecision = 255;

enum class MoveRefusal : std::uint8_t {
  SourceVersionChanged,
  SourceVersionChangedCopyUnverified,
  SourceVersionUnknown,
  SourceAlreadyGone,
};

// How a finished copy was verified: by the named checksum, or by size only (no algorithm).
struct CopyVerification {
  std::optional<ChecksumAlgorithm> algorithm;
  bool operator==(const CopyVerification&) const = default;
};

struct TransferDestination {
  std::string account_context_id;
  std::string bucket;
  std::string key;
  bool operator==(const TransferDestination&) const = default;
};

// The record of one transfer as the page sees it.
struct Transfer {
  std::string transfer_id;
  TransferDirection direction = TransferDirection::Upload;
  std::string account_context_id;  // the object side
  std::string bucket;
  std::string key;
  std::string local_path;  // empty for copies and moves
  std::optional<std::string> remapped_local_name;
  std::optional<TransferDestination> destination;  // copies and moves
  std::optional<CopyRoute> route;                  // copies and moves
  std::optional<MoveStage> failed_at;
  std::optional<MoveRefusal> move_refusal;
  std::optional<CopyVerification> verification;
  TransferState state = TransferState::Queued;
  std::uint64_t bytes_done = 0;
  std::optional<std::uint64_t> bytes_total;
  std::optional<CoreError> error;
  std::int64_t created_at = 0;
  // As last sampled by the run's ticker: its requests still sending (a paused transfer with parts
  // in flight is still pausing), and the bytes the service holds in finished parts (uploads
  // only; none where the run does not tell, and before a run has told). 0 and none once final.
  std::uint64_t parts_in_flight = 0;
  std::optional<std::uint64_t> bytes_stored;
};

// The work order of an entry, which is also the destination it claims. An upload writes its
// own account, bucket and key; a download a local file; a copy or move another object.
struct OwnObject {
  std::filesystem::path source;
  std::uint64_t size = 0;  // as recorded at enqueue
};
struct LocalFile {
  std::filesystem::path folder;       // the granted folder
  std::filesystem::path destination;  // the file inside it
  std::optional<std::string> etag;
  std::optional<FullObjectChecksum> checksum;
  std::uint64_t size = 0;
  // The listing's LastModified: pins the ranges of an object listed without an ETag.
  std::optional<std::chrono::system_clock::time_point> last_modified;
};
struct DestinationObject {
  std::string account_context_id;
  std::string bucket;
  std::string key;
  std::uint64_t size = 0;
  bool is_move = false;
  CopyRoute route = CopyRoute::ServerSide;
};
using TransferJob = std::variant<OwnObject, LocalFile, DestinationObject>;
using DestinationClaim = TransferJob;

// Messages of the transfers channel.
struct AddedEvent {
  Transfer transfer;
};
struct RemovedEvent {
  std::string transfer_id;
};
struct ProgressEvent {
  std::string transfer_id;
  std::uint64_t bytes_done = 0;
  std::optional<std::uint64_t> bytes_total;
  std::uint64_t bytes_per_sec = 0;
  std::optional<std::uint64_t> eta_secs;
  std::uint64_t parts_in_flight = 0;
  std::optional<std::uint64_t> bytes_stored;
};
struct StateChangedEvent {
  std::string transfer_id;
  TransferState state = TransferState::Queued;
  std::optional<CoreError> error;
  std::optional<MoveStage> failed_at;
  std::optional<MoveRefusal> move_refusal;
  std::optional<CopyVerification> verification;
  // The record's, at the change: a pause with parts in flight is not yet a stop.
  std::uint64_t parts_in_flight = 0;
  std::optional<std::uint64_t> bytes_stored;
};
struct ConflictDetectedEvent {
  std::string transfer_id;
  std::string target;
  std::optional<std::uint64_t> existing_size;
  std::optional<std::int64_t> existing_modified;
};
// A queued download saves `key` under the changed relative path `local_name`.
struct KeyRemappedEvent {
  std::string transfer_id;
  std::string key;
  std::string local_name;
};
using TransferEvent =
    std::variant<AddedEvent, RemovedEvent, ProgressEvent, StateChangedEvent, ConflictDetectedEvent, KeyRemappedEvent>;

// One event on its way to the subscribers: the typed event, and its JSON text for the page,
// written once on first use and then the same bytes for every subscriber. Read by one sending
// thread at a time.
class PublishedEvent {
 public:
  explicit PublishedEvent(TransferEvent event) : event_(std::move(event)) {}
  const TransferEvent& event() const noexcept { return event_; }
  const std::shared_ptr<const std::string>& json() const;

 private:
  TransferEvent event_;
  mutable std::shared_ptr<const std::string> json_;
};

// One channel of the page. send() reports whether the channel took the event; the queue
// ignores a refusal and keeps the subscriber. A send may change the queue (the change's event
// is sent after this one) but must not wait for another thread's change.
class TransferSubscriber {
 public:
  virtual ~TransferSubscriber() = default;
  virtual bool send(const PublishedEvent& event) = 0;
};
using TransferSubscriberPtr = std::shared_ptr<TransferSubscriber>;
using SubscriberCopy = std::vector<TransferSubscriberPtr>;

struct QueueEntry {
  Transfer transfer;
  // The source ETag an earlier attempt of a move copied; kept once a move stopped in its
  // source-delete stage.
  std::optional<std::string> move_source_pin;
  TransferJob job;
  std::shared_ptr<TransferControl> control = TransferControl::create();
  std::shared_ptr<qv::rt::Notify> decision = std::make_shared<qv::rt::Notify>();
  bool overwrite_confirmed = false;
  ConflictPolicy on_conflict = ConflictPolicy::Ask;
  std::uint8_t pending_decision = kNoDecision;
  // Counts the restarts of the entry; a restart only goes ahead for the generation it looked
  // at, so two concurrent restarts never start two tasks.
  std::uint64_t generation = 0;
};

// An event posted by a change and the subscribers it goes to.
struct PostedEvent {
  SubscriberCopy subscribers;
  PublishedEvent event;
};

class TransferRecords {
 public:
  struct State {
    std::vector<std::string> order;
    SubscriberCopy subscribers;
    std::unordered_map<std::string, std::uint64_t> name_use;
    // The ids of the entries counted under each claim key (as many as its name_use count), so
    // that the rows holding a name are found without a walk over every entry.
    std::unordered_map<std::string, std::vector<std::string>> claim_holders;
    std::map<std::string, QueueEntry, std::less<>> entries;
    // Posted and not yet taken by a sender, oldest first (post_event).
    std::deque<PostedEvent> outbox;
    std::uint64_t posted = 0;
  };

  // Runs `fn(State&)` under the lock. When `fn` posted events, they are sent, with the lock
  // released, before this returns: by this thread, or by the thread sending now, which this one
  // waits for. A change made by the sending thread's own subscriber, inside its send, returns at
  // once and its events follow. `fn` must not wait or send.
  template <class F>
  auto locked(F&& fn) {
    std::unique_lock lock(mutex_);
    const std::uint64_t before = state_.posted;
    if constexpr (std::is_void_v<decltype(fn(state_))>) {
      fn(state_);
      if (state_.posted != before) send_posted(lock);
    } else {
      auto result = fn(state_);
      if (state_.posted != before) send_posted(lock);
      return result;
    }
  }

 private:
  // Sends until every event posted so far has gone out. Lock held on entry and on return.
  void send_posted(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable sent_changed_;
  State state_;  // guarded by mutex_
  // Guarded by mutex_: the events sent so far, and the thread sending now.
  std::uint64_t sent_ = 0;
  std::optional<std::thread::id> sender_;
};
using RecordsPtr = std::shared_ptr<TransferRecords>;

// "fs:<path>" for a download; "s3:<account>/<bucket>/<key>" of the transfer itself for an
// upload and of the destination for a copy or move.
std::string destination_claim_key(const Transfer& transfer, const TransferJob& job);

// Adds one use of `key` by the entry `transfer_id` (a new key starts at 1) and returns the new
// count. Lock held.
std::uint64_t count_name_use(TransferRecords::State& state, const std::string& key, const std::string& transfer_id);
// Takes the use of `key` by `transfer_id` away, dropping the key at 0; an unknown key is left
// alone. Lock held.
void release_name_use(TransferRecords::State& state, const std::string& key, const std::string& transfer_id);

// Adds an entry at the end of the queue order and counts its claim. Sends nothing.
void insert_entry(TransferRecords& records, QueueEntry entry);
void add_subscriber(TransferRecords& records, TransferSubscriberPtr subscriber);

// A copy of the entry (its control and decision wake-up shared), or none when it is gone.
std::optional<QueueEntry> entry_snapshot(TransferRecords& records, const std::string& transfer_id);

// Posts `event` for the subscribers as they are now; sent when the lock is given up. Lock held.
void post_event(TransferRecords::State& state, TransferEvent event);
// Posts `event` under the lock and sends it, for an event that goes with no change.
void publish_transfer_event(TransferRecords& records, TransferEvent event);

// Stores the state and the error (none clears it); Completed with a known total also sets
// bytesDone to the total. Posts StateChanged and sends it. Nothing happens for a missing entry.
void set_transfer_state(TransferRecords& records, const std::string& transfer_id, TransferState state,
                        std::optional<CoreError> error = std::nullopt);

// The setters below find the entry under the lock, write one field, and send nothing; a
// missing entry is ignored.
void set_transfer_total(TransferRecords& records, const std::string& transfer_id, std::uint64_t size);
void set_move_refusal(TransferRecords& records, const std::string& transfer_id, std::optional<MoveStage> failed_at,
                      std::optional<MoveRefusal> refusal);
void set_transfer_verification(TransferRecords& records, const std::string& transfer_id,
                               std::optional<CopyVerification> verification);
void set_move_source_pin(TransferRecords& records, const std::string& transfer_id, std::optional<std::string> etag);
// The entry's kept move source ETag; none when the entry or the ETag is missing.
std::optional<std::string> kept_move_source_etag(TransferRecords& records, const std::string& transfer_id);

}  // namespace qv::core::transfer
