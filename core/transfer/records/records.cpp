/*
 * Keeps the queue's entries, the use counts of destination names and the outbox of events in step
 * under one lock. Functions that take a State expect the lock to be held; those that take
 * TransferRecords acquire it through locked. The mutex is not recursive, so code running inside
 * locked may call only the first kind. Events posted during a change wait in the outbox until
 * locked calls send_posted, which releases the lock around each send.
 */
#include "core/transfer/records/records.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/transfer/records/json.hpp"
#include "platform/json/utf8.hpp"

namespace qv::core::transfer {

// Uploads and copies share the s3 form, so an upload to bucket b, key x and a copy onto the same
// object under the same account both yield "s3:<account>/b/x" and count as two uses of one name.
std::string destination_claim_key(const Transfer& transfer, const TransferJob& job) {
  if (const auto* file = std::get_if<LocalFile>(&job)) {
    return fmt::format("fs:{}", qv::json::to_valid_utf8(file->destination.native()));
  }
  if (const auto* object = std::get_if<DestinationObject>(&job)) {
    return fmt::format("s3:{}/{}/{}", object->account_context_id, object->bucket, object->key);
  }
  return fmt::format("s3:{}/{}/{}", transfer.account_context_id, transfer.bucket, transfer.key);
}

// Both maps must change together, so that the holder list stays as long as the count. The second
// row to claim a name gets 2 back.
std::uint64_t count_name_use(TransferRecords::State& state, const std::string& key, const std::string& transfer_id) {
  state.claim_holders[key].push_back(transfer_id);
  return ++state.name_use[key];
}

void release_name_use(TransferRecords::State& state, const std::string& key, const std::string& transfer_id) {
  auto it = state.name_use.find(key);
  // Leaving here keeps the holder list untouched as well, so a release without a matching count
  // changes nothing.
  if (it == state.name_use.end()) return;
  if (--it->second == 0) state.name_use.erase(it);
  if (auto holders = state.claim_holders.find(key); holders != state.claim_holders.end()) {
    auto& ids = holders->second;
    // Takes out one occurrence only, since each call gives back a single use.
    if (auto at = std::find(ids.begin(), ids.end(), transfer_id); at != ids.end()) ids.erase(at);
    if (ids.empty()) state.claim_holders.erase(holders);
  }
}

// Expects an id that is not yet in the queue, because the id is appended to the order without a
// lookup. The claim key and the id are taken before the entry is moved into the map.
void insert_entry(TransferRecords& records, QueueEntry entry) {
  records.locked([&](TransferRecords::State& s) {
    count_name_use(s, destination_claim_key(entry.transfer, entry.job), entry.transfer.transfer_id);
    std::string id = entry.transfer.transfer_id;
    s.order.push_back(id);
    s.entries.insert_or_assign(std::move(id), std::move(entry));
  });
}

void add_subscriber(TransferRecords& records, TransferSubscriberPtr subscriber) {
  records.locked([&](TransferRecords::State& s) { s.subscribers.push_back(std::move(subscriber)); });
}

std::optional<QueueEntry> entry_snapshot(TransferRecords& records, const std::string& transfer_id) {
  return records.locked([&](TransferRecords::State& s) -> std::optional<QueueEntry> {
    auto it = s.entries.find(transfer_id);
    if (it == s.entries.end()) return std::nullopt;
    return it->second;
  });
}

// The text is built without a lock, which relies on a single thread sending at a time. A
// subscriber that needs the text after its send returns should copy the shared pointer, not keep
// the reference.
const std::shared_ptr<const std::string>& PublishedEvent::json() const {
  if (!json_) json_ = std::make_shared<const std::string>(transfer_event_json(event_));
  return json_;
}

void post_event(TransferRecords::State& state, TransferEvent event) {
  // The subscriber list is copied now, so someone who subscribes later does not receive this
  // event. The raised count is what tells locked that there is something to send.
  state.outbox.push_back(PostedEvent{state.subscribers, PublishedEvent(std::move(event))});
  ++state.posted;
}

void publish_transfer_event(TransferRecords& records, TransferEvent event) {
  records.locked([&](TransferRecords::State& s) { post_event(s, std::move(event)); });
}

// One thread sends at a time, so the page hears the events in the order they were posted; a
// thread whose events another one is sending waits for them, so an event is out before the
// change that posted it returns. The sender's own subscribers may change the queue while they
// are being sent to: their events join the outbox and this loop sends them too.
void TransferRecords::send_posted(std::unique_lock<std::mutex>& lock) {
  // Fixes the goal at the events posted so far. With 7 posted and 5 sent, this thread may leave
  // once sent_ reaches 7, whatever others post meanwhile.
  const std::uint64_t mine = state_.posted;
  while (sent_ < mine) {
    if (sender_) {
      // Here a subscriber changed the queue from inside its own send. Waiting would block the
      // thread on itself; the loop further up its stack sends the new event.
      if (*sender_ == std::this_thread::get_id()) return;
      sent_changed_.wait(lock);
      continue;
    }
    sender_ = std::this_thread::get_id();
    while (!state_.outbox.empty()) {
      // Moved out before unlocking, because other threads may add to the outbox during the send.
      // The local copy also keeps the subscribers alive until the send is over.
      PostedEvent next = std::move(state_.outbox.front());
      state_.outbox.pop_front();
      lock.unlock();
      for (const TransferSubscriberPtr& subscriber : next.subscribers) {
        if (!subscriber) continue;
        try {
          (void)subscriber->send(next.event);
        } catch (...) {
          // A subscriber that failed to take the event counts as one that refused it.
        }
      }
      // The lock is needed again before sent_ and the outbox are touched. Notifying after each
      // event lets a waiting thread leave as soon as its own events are out, not only when the
      // outbox is empty.
      lock.lock();
      ++sent_;
      sent_changed_.notify_all();
    }
    sender_.reset();
    sent_changed_.notify_all();
  }
}

// Stores the new state whatever the old one was; whether a change is allowed is for the caller to
// decide.
void set_transfer_state(TransferRecords& records, const std::string& transfer_id, TransferState state,
                        std::optional<CoreError> error) {
  records.locked([&](TransferRecords::State& s) {
    auto it = s.entries.find(transfer_id);
    if (it == s.entries.end()) return;
    Transfer& t = it->second.transfer;
    t.state = state;
    t.error = error;
    // Progress may lag behind the end of a run: 97 of 100 bytes becomes 100 here. The stored count
    // is raised only if it was ever reported, so it stays none for the other transfers.
    if (state == TransferState::Completed && t.bytes_total) {
      t.bytes_done = *t.bytes_total;
      // A completed upload is all at the service.
      if (t.bytes_stored) t.bytes_stored = *t.bytes_total;
    }
    // A run that has ended has nothing left on its way.
    if (is_final(state)) t.parts_in_flight = 0;
    // Built after the adjustments above and under the same lock, so the event agrees with the
    // record. The error was copied into the record first and can be moved here.
    post_event(s, StateChangedEvent{t.transfer_id, state, std::move(error), t.failed_at, t.move_refusal, t.verification,
                                    t.parts_in_flight, t.bytes_stored});
  });
}

namespace {
// The callback runs with the lock held and is skipped for a missing entry. Its reference must not
// be kept beyond the call.
template <class F>
void with_entry(TransferRecords& records, const std::string& transfer_id, F&& fn) {
  records.locked([&](TransferRecords::State& s) {
    auto it = s.entries.find(transfer_id);
    if (it != s.entries.end()) fn(it->second);
  });
}
}  // namespace

void set_transfer_total(TransferRecords& records, const std::string& transfer_id, std::uint64_t size) {
  with_entry(records, transfer_id, [&](QueueEntry& e) { e.transfer.bytes_total = size; });
}

// Writes both fields under one hold, and none clears them. They reach subscribers with the next
// state change, so call this before set_transfer_state.
void set_move_refusal(TransferRecords& records, const std::string& transfer_id, std::optional<MoveStage> failed_at,
                      std::optional<MoveRefusal> refusal) {
  with_entry(records, transfer_id, [&](QueueEntry& e) {
    e.transfer.failed_at = failed_at;
    e.transfer.move_refusal = refusal;
  });
}

void set_transfer_verification(TransferRecords& records, const std::string& transfer_id,
                               std::optional<CopyVerification> verification) {
  with_entry(records, transfer_id, [&](QueueEntry& e) { e.transfer.verification = verification; });
}

// The pin lives on the entry and not in its Transfer, so it does not appear in the record's JSON.
void set_move_source_pin(TransferRecords& records, const std::string& transfer_id, std::optional<std::string> etag) {
  with_entry(records, transfer_id, [&](QueueEntry& e) { e.move_source_pin = std::move(etag); });
}

std::optional<std::string> kept_move_source_etag(TransferRecords& records, const std::string& transfer_id) {
  std::optional<std::string> out;
  with_entry(records, transfer_id, [&](QueueEntry& e) { out = e.move_source_pin; });
  return out;
}

}  // namespace qv::core::transfer
