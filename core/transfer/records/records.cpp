#include "core/transfer/records/records.hpp"

#include <fmt/format.h>

#include "platform/json/utf8.hpp"

namespace qv::core::transfer {

std::string destination_claim_key(const Transfer& transfer, const TransferJob& job) {
  if (const auto* file = std::get_if<LocalFile>(&job)) {
    return fmt::format("fs:{}", qv::json::to_valid_utf8(file->destination.native()));
  }
  if (const auto* object = std::get_if<DestinationObject>(&job)) {
    return fmt::format("s3:{}/{}/{}", object->account_context_id, object->bucket, object->key);
  }
  return fmt::format("s3:{}/{}/{}", transfer.account_context_id, transfer.bucket, transfer.key);
}

std::uint64_t count_name_use(TransferRecords::State& state, const std::string& key) {
  return ++state.name_use[key];
}

void release_name_use(TransferRecords::State& state, const std::string& key) {
  auto it = state.name_use.find(key);
  if (it == state.name_use.end()) return;
  if (--it->second == 0) state.name_use.erase(it);
}

void insert_entry(TransferRecords& records, QueueEntry entry) {
  records.locked([&](TransferRecords::State& s) {
    count_name_use(s, destination_claim_key(entry.transfer, entry.job));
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

void broadcast_transfer_event(const SubscriberCopy& subscribers, const TransferEvent& event) {
  for (const TransferSubscriberPtr& subscriber : subscribers) {
    if (subscriber) (void)subscriber->send(event);
  }
}

void set_transfer_state(TransferRecords& records, const std::string& transfer_id, TransferState state,
                        std::optional<CoreError> error) {
  std::optional<StateChangedEvent> event;
  SubscriberCopy subscribers;
  records.locked([&](TransferRecords::State& s) {
    auto it = s.entries.find(transfer_id);
    if (it == s.entries.end()) return;
    Transfer& t = it->second.transfer;
    t.state = state;
    t.error = error;
    if (state == TransferState::Completed && t.bytes_total) t.bytes_done = *t.bytes_total;
    event = StateChangedEvent{t.transfer_id, state, std::move(error), t.failed_at, t.move_refusal, t.verification};
    subscribers = s.subscribers;
  });
  if (event) broadcast_transfer_event(subscribers, std::move(*event));
}

namespace {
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

void set_move_source_pin(TransferRecords& records, const std::string& transfer_id, std::optional<std::string> etag) {
  with_entry(records, transfer_id, [&](QueueEntry& e) { e.move_source_pin = std::move(etag); });
}

std::optional<std::string> kept_move_source_etag(TransferRecords& records, const std::string& transfer_id) {
  std::optional<std::string> out;
  with_entry(records, transfer_id, [&](QueueEntry& e) { out = e.move_source_pin; });
  return out;
}

}  // namespace qv::core::transfer
