/*
 * Holds the commands on the transfer queue: adding a row, subscribing, pausing, resuming,
 * cancelling, retrying, clearing and answering a conflict. Rows are read and changed inside
 * records().locked, which guards the row map, the order list, the name uses and the subscribers
 * together. Commands do not do the transfer work; they set flags and fields on the row and wake or
 * spawn its task. Adding a row does not start it: the caller spawns the task afterwards, while a
 * retry resets the row and spawns by itself.
 */
#include "core/transfer/queue/queue.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/json/utf8.hpp"

namespace qv::core::transfer {

namespace {

constexpr std::string_view kWaitingForDecision =
    "That transfer is waiting for a decision. Answer the prompt or cancel it.";

// An answered row can still be in NeedsDecision, since resolve_conflict stores the answer without
// changing the state. Looking at pending_decision too keeps a second answer from replacing the
// first.
bool waiting_for_decision(const QueueEntry& e) {
  return e.transfer.state == TransferState::NeedsDecision && e.pending_decision == kNoDecision;
}

CoreError transfer_ids_error(std::string_view message) { return invalid_input("transferIds", message); }

// Pause and resume share their lookup and refusals; `change` flips the flag and sets the state.
template <class Change>
std::expected<void, CoreError> steer(TransferQueue& queue, const std::string& transfer_id, Change change) {
  // The lambda returns nothing, so a refusal leaves the lock through this variable; while it is
  // empty the call counts as a success.
  std::optional<CoreError> refused;
  queue.records().locked([&](TransferRecords::State& s) {
    auto it = s.entries.find(transfer_id);
    if (it == s.entries.end()) {
      refused = no_such_transfer_error(transfer_id);
      return;
    }
    QueueEntry& e = it->second;
    // Pausing or resuming a finished transfer succeeds without a change or an event.
    if (is_final(e.transfer.state)) return;
    // Tests the state alone, so an answered row that has not moved on is refused too. Setting
    // Paused or Running here would erase NeedsDecision, and resolve_conflict would then turn the
    // user's answer away.
    if (e.transfer.state == TransferState::NeedsDecision) {
      refused = invalid_input("transferId", kWaitingForDecision);
      return;
    }
    change(e);
    // Posted under the same lock as the change, so events follow the order of the changes.
    post_event(s, state_changed_event(e, std::nullopt));
  });
  if (refused) return std::unexpected(std::move(*refused));
  return {};
}

}  // namespace

TransferQueue::TransferQueue(EnginePtr engine, QueueLimits limits, copy::MillisClock clock, TaskSpawner spawner)
    : engine_(std::move(engine)), limits_(limits), clock_(std::move(clock)), spawner_(std::move(spawner)) {
  // The member is tested because the parameter has already been moved from.
  if (!spawner_) {
    // The stored function holds the engine weakly: it does not keep the engine alive, and once the
    // engine is gone a call starts nothing.
    std::weak_ptr<TransferEngine> weak = engine_;
    spawner_ = [weak](std::string id, ClientHandle client) {
      if (auto engine = weak.lock()) spawn_transfer_task(std::move(engine), std::move(id), std::move(client));
    };
  }
}

CoreError too_many_objects_error(std::uint64_t limit) {
  return invalid_input("keys",
                       fmt::format("That is more than {} objects. Download a smaller folder at a time.", limit));
}

CoreError no_such_transfer_error(std::string_view transfer_id) {
  return invalid_input("transferId", fmt::format("There is no transfer {} in the queue.", transfer_id));
}

StateChangedEvent state_changed_event(const QueueEntry& entry, std::optional<CoreError> error) {
  const Transfer& t = entry.transfer;
  return StateChangedEvent{t.transfer_id,  t.state,        std::move(error),  t.failed_at,
                           t.move_refusal, t.verification, t.parts_in_flight, t.bytes_stored};
}

// Must be called with the records locked. It posts nothing itself; the caller turns the returned
// ids into RemovedEvents, so dropping the result would leave subscribers showing rows that are
// gone.
std::vector<std::string> remove_finished_transfers(TransferRecords::State& s) {
  std::vector<std::string> removed;
  for (auto it = s.entries.begin(); it != s.entries.end();) {
    if (is_final(it->second.transfer.state)) {
      // Has to come before erase, because both the claim key and the id are read from the entry.
      release_name_use(s, destination_claim_key(it->second.transfer, it->second.job), it->first);
      removed.push_back(it->first);
      it = s.entries.erase(it);
    } else {
      ++it;
    }
  }
  if (!removed.empty()) {
    // One pass after the loop drops all the removed ids at once and leaves the others in their
    // order.
    std::erase_if(s.order, [&](const std::string& id) { return !s.entries.contains(id); });
  }
  return removed;
}

Transfer enqueue_transfers(TransferQueue& queue, EnqueueRow row) {
  const std::uint64_t seq = queue.take_sequence();
  // A clock before the epoch counts as 0, which keeps a minus sign out of the id. The sequence
  // number tells apart rows made in the same millisecond: 5000 with sequence 7 gives "trf-5000-7".
  const std::int64_t id_ms = std::max<std::int64_t>(queue.now_ms(), 0);
  Transfer t;
  t.transfer_id = fmt::format("trf-{}-{}", id_ms, seq);
  t.direction = row.direction;
  t.account_context_id = std::move(row.account_context_id);
  t.bucket = std::move(row.bucket);
  t.key = std::move(row.key);
  // The bytes of a path need not be valid UTF-8, so this text can differ from the real path.
  t.local_path = qv::json::to_valid_utf8(row.local_path.native());
  t.remapped_local_name = std::move(row.remapped_local_name);
  // The fields are copied, not moved, because the claim is still needed whole for the claim key
  // and the job below.
  if (const auto* object = std::get_if<DestinationObject>(&row.claim)) {
    t.destination = TransferDestination{object->account_context_id, object->bucket, object->key};
    t.route = object->route;
  }
  t.state = TransferState::Queued;
  t.bytes_total = row.bytes_total;
  t.created_at = std::max<std::int64_t>(queue.now_ms(), 0);

  queue.records().locked([&](TransferRecords::State& s) {
    // Reaching the limit clears finished rows but refuses nothing: with a limit of 100 and 100
    // unfinished rows, the new one becomes the 101st.
    if (s.entries.size() >= queue.limits().max_retained_transfers) {
      for (std::string& id : remove_finished_transfers(s)) post_event(s, RemovedEvent{std::move(id)});
    }
    // Counted before the claim is moved into the entry. The key comes from the same transfer and
    // claim that remove_finished_transfers reads later, so that the release matches this count.
    count_name_use(s, destination_claim_key(t, row.claim), t.transfer_id);
    s.order.push_back(t.transfer_id);
    QueueEntry entry;
    entry.transfer = t;
    entry.job = std::move(row.claim);
    entry.overwrite_confirmed = row.overwrite_confirmed;
    entry.on_conflict = row.on_conflict;
    s.entries.insert_or_assign(t.transfer_id, std::move(entry));
    post_event(s, AddedEvent{t});
  });
  return t;
}

// Joining and copying the list happen under one lock, so a change is either in the snapshot
// already or posted after the subscriber has joined; none falls between.
std::vector<Transfer> subscribe_transfers(TransferQueue& queue, TransferSubscriberPtr subscriber) {
  return queue.records().locked([&](TransferRecords::State& s) {
    s.subscribers.push_back(std::move(subscriber));
    std::vector<Transfer> snapshot;
    snapshot.reserve(s.order.size());
    for (const std::string& id : s.order) {
      auto it = s.entries.find(id);
      if (it != s.entries.end()) snapshot.push_back(it->second.transfer);
    }
    return snapshot;
  });
}

// The control flag is what the running task can see, and the state is what subscribers see; steer
// sets both under one lock.
std::expected<void, CoreError> pause_transfer(TransferQueue& queue, const std::string& transfer_id) {
  return steer(queue, transfer_id, [](QueueEntry& e) {
    e.control->pause();
    e.transfer.state = TransferState::Paused;
  });
}

std::expected<void, CoreError> resume_transfer(TransferQueue& queue, const std::string& transfer_id) {
  return steer(queue, transfer_id, [](QueueEntry& e) {
    e.control->resume();
    e.transfer.state = TransferState::Running;
  });
}

// Only asks for the stop: the state stays as it is and no event is posted here. Cancelling twice,
// or after the end, also succeeds.
std::expected<void, CoreError> cancel_transfer(TransferQueue& queue, const std::string& transfer_id) {
  const bool found = queue.records().locked([&](TransferRecords::State& s) {
    auto it = s.entries.find(transfer_id);
    if (it == s.entries.end()) return false;
    it->second.control->cancel();
    // A task waiting for an answer would otherwise sleep on and not notice the cancel.
    it->second.decision->notify_all();
    return true;
  });
  if (!found) return std::unexpected(no_such_transfer_error(transfer_id));
  return {};
}

// Works in three steps: look at the row under the lock, find the client without it, then lock
// again and reset the row if it is still the same run. An unfinished transfer is left alone and
// counts as success.
std::expected<void, CoreError> retry_transfer(TransferQueue& queue, const std::string& transfer_id) {
  struct Seen {
    bool found = false;
    bool final = false;
    std::string account;
    std::string bucket;
    std::uint64_t generation = 0;
  };
  const Seen seen = queue.records().locked([&](TransferRecords::State& s) {
    Seen out;
    auto it = s.entries.find(transfer_id);
    if (it == s.entries.end()) return out;
    out.found = true;
    out.final = is_final(it->second.transfer.state);
    out.account = it->second.transfer.account_context_id;
    out.bucket = it->second.transfer.bucket;
    out.generation = it->second.generation;
    return out;
  });
  if (!seen.found) return std::unexpected(no_such_transfer_error(transfer_id));
  if (!seen.final) return {};

  // Done before the reset, so that a failed lookup leaves the row finished with its old error,
  // ready for another retry.
  auto client = queue.clients().account_client_lookup(seen.account, seen.bucket);
  if (!client) return std::unexpected(std::move(client.error()));

  // The lock was given up for the lookup: the row may have been cleared, or restarted by
  // another retry. Only the restart that still sees the generation it looked at goes ahead.
  enum class Reset { Gone, Stale, Done };
  const Reset reset = queue.records().locked([&](TransferRecords::State& s) {
    auto it = s.entries.find(transfer_id);
    if (it == s.entries.end()) return Reset::Gone;
    QueueEntry& e = it->second;
    // Two retries may both see generation 3. The first raises it to 4; the second then stops, even
    // if the new run has already failed and the state is final again.
    if (!is_final(e.transfer.state) || e.generation != seen.generation) return Reset::Stale;
    ++e.generation;
    // A cancelled run leaves its control cancelled, so the new run needs a fresh one.
    e.control = TransferControl::create();
    // An answer from the earlier run must not settle a new conflict, and while one is stored the
    // row would not count as waiting.
    e.pending_decision = kNoDecision;
    e.transfer.state = TransferState::Queued;
    e.transfer.error.reset();
    e.transfer.bytes_done = 0;
    // The new run tells what the service holds once it has looked.
    e.transfer.parts_in_flight = 0;
    e.transfer.bytes_stored.reset();
    e.transfer.failed_at.reset();
    e.transfer.move_refusal.reset();
    e.transfer.verification.reset();
    return Reset::Done;
  });
  if (reset == Reset::Gone) return std::unexpected(no_such_transfer_error(transfer_id));
  if (reset == Reset::Stale) return {};
  set_transfer_state(queue.records(), transfer_id, TransferState::Queued);
  // Comes last, so the new task finds the row already reset and with its new control.
  queue.spawn(transfer_id, std::move(*client));
  return {};
}

void clear_finished_transfers(TransferQueue& queue) {
  queue.records().locked([&](TransferRecords::State& s) {
    for (std::string& id : remove_finished_transfers(s)) post_event(s, RemovedEvent{std::move(id)});
  });
}

// Checks the request by itself first, then against the rows under one lock. Every check comes
// before the first change, so a refusal leaves all rows untouched.
std::expected<void, CoreError> resolve_conflict(TransferQueue& queue, const ResolveConflictRequest& r) {
  if (r.decision == ConflictDecision::Overwrite && !r.overwrite_confirmed) {
    return std::unexpected(invalid_input("overwriteConfirmed", "Overwriting requires explicit confirmation."));
  }
  if (r.transfer_ids) {
    if (!r.apply_to_all)
      return std::unexpected(transfer_ids_error("A confirmed set of transfers only applies with applyToAll."));
    if (r.transfer_ids->empty()) return std::unexpected(transfer_ids_error("The confirmed set of transfers is empty."));
    if (std::find(r.transfer_ids->begin(), r.transfer_ids->end(), r.transfer_id) == r.transfer_ids->end()) {
      return std::unexpected(transfer_ids_error("The confirmed set must include the transfer being resolved."));
    }
  } else if (r.decision == ConflictDecision::Overwrite && r.apply_to_all) {
    // Without a named set, applyToAll takes whatever matching rows are waiting at that moment,
    // which may be more than the user confirmed for overwriting.
    return std::unexpected(
        transfer_ids_error("Overwriting several transfers at once requires the confirmed set of transfer ids."));
  }

  return queue.records().locked([&](TransferRecords::State& s) -> std::expected<void, CoreError> {
    auto it = s.entries.find(r.transfer_id);
    if (it == s.entries.end()) return std::unexpected(no_such_transfer_error(r.transfer_id));
    if (!waiting_for_decision(it->second)) {
      return std::unexpected(invalid_input("transferId", "That transfer is not waiting for a decision."));
    }
    const std::string account = it->second.transfer.account_context_id;
    const TransferDirection direction = it->second.transfer.direction;

    // A set, so an id named twice in the request is answered once.
    std::set<std::string> chosen;
    if (!r.apply_to_all) {
      chosen.insert(r.transfer_id);
    } else if (!r.transfer_ids) {
      // Takes in the resolved transfer as well, since it matches its own account and direction.
      for (const auto& [id, e] : s.entries) {
        if (waiting_for_decision(e) && e.transfer.account_context_id == account && e.transfer.direction == direction) {
          chosen.insert(id);
        }
      }
    } else {
      for (const std::string& id : *r.transfer_ids) {
        auto found = s.entries.find(id);
        if (found == s.entries.end()) {
          return std::unexpected(
              transfer_ids_error("One of the confirmed transfers is no longer in the queue. Please decide again."));
        }
        if (!waiting_for_decision(found->second)) {
          return std::unexpected(transfer_ids_error(
              "One of the confirmed transfers is not waiting for a decision any more. Please decide again."));
        }
        if (found->second.transfer.account_context_id != account || found->second.transfer.direction != direction) {
          return std::unexpected(
              transfer_ids_error("The confirmed transfers must all belong to one account and direction."));
        }
        chosen.insert(id);
      }
    }
    // In queue order.
    for (const std::string& id : s.order) {
      if (!chosen.contains(id)) continue;
      // Each chosen id was found in the map under this same lock, so at() does not throw.
      QueueEntry& e = s.entries.at(id);
      e.pending_decision = static_cast<std::uint8_t>(r.decision);
      // A confirmation once given stays: a later answer with false does not take it back.
      e.overwrite_confirmed = e.overwrite_confirmed || r.overwrite_confirmed;
      // The answer is stored before the wake, so the woken task finds it.
      e.decision->notify_all();
    }
    return {};
  });
}

}  // namespace qv::core::transfer
