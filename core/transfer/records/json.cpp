/*
 * Writes the transfer record and the channel's messages as JSON text through a streaming writer,
 * so the order of the calls is the order of the keys. transfer_event_json opens the object, finds
 * which event the variant holds, and writes its name and then its fields; an Added message nests
 * the whole record through serialize_transfer. The small helpers write the key before looking at
 * the value, which is how an absent value still appears as null. Enum values go out as names,
 * never as numbers.
 */
#include "core/transfer/records/json.hpp"

#include <array>

#include "core/transfer/checksum/checksum.hpp"

namespace qv::core::transfer {

namespace {

// Indexed by the numeric value of TransferState, so the order must match the enum: Retrying is 4
// and finds the fifth name. A new state needs its name at the same position and a larger array
// size.
constexpr std::array<std::string_view, 9> kStateNames = {"Queued",    "Running", "Paused", "NeedsDecision", "Retrying",
                                                         "Completed", "Skipped", "Failed", "Cancelled"};
// Indexed by MoveRefusal in the same way; SourceAlreadyGone is 3, the last name.
constexpr std::array<std::string_view, 4> kRefusalNames = {"SourceVersionChanged", "SourceVersionChangedCopyUnverified",
                                                           "SourceVersionUnknown", "SourceAlreadyGone"};

// The name function is passed in and called only when there is a value, so one helper serves
// routes, move stages and refusals alike.
template <class T, class Name>
void optional_name(json::Writer& w, std::string_view key, const std::optional<T>& value, Name name) {
  w.key(key);
  if (value) {
    w.string(name(*value));
  } else {
    w.null();
  }
}

// Zero and absent stay apart: a known size of 0 is written as 0, an unknown one as null.
void write_optional_u64(json::Writer& w, std::string_view key, const std::optional<std::uint64_t>& value) {
  w.key(key);
  if (value) {
    w.u64(*value);
  } else {
    w.null();
  }
}

// Gives one of three forms: null when nothing was verified, method Checksum with the algorithm's
// name, or method SizeOnly, which has no algorithm key at all.
void write_verification(json::Writer& w, const std::optional<CopyVerification>& v) {
  w.key("verification");
  if (!v) {
    w.null();
    return;
  }
  w.begin_object();
  if (v->algorithm) {
    w.member("method", "Checksum").member("algorithm", checksum_display_name(*v->algorithm));
  } else {
    w.member("method", "SizeOnly");
  }
  w.end_object();
}

}  // namespace

std::string_view transfer_state_name(TransferState state) noexcept {
  // The remainder keeps the index inside the table even for a value outside the enum: 9 % 9 is 0
  // and would read as Queued.
  return kStateNames[static_cast<std::size_t>(state) % kStateNames.size()];
}
std::string_view copy_route_name(CopyRoute route) noexcept {
  // Any value other than ServerSide takes the second name, so a third route would need its own
  // case here.
  return route == CopyRoute::ServerSide ? "ServerSide" : "ViaThisComputer";
}
std::string_view move_refusal_name(MoveRefusal refusal) noexcept {
  return kRefusalNames[static_cast<std::size_t>(refusal) % kRefusalNames.size()];
}

void serialize_transfer(json::Writer& w, const Transfer& t) {
  w.begin_object();
  w.member("transferId", t.transfer_id);
  w.member("direction", direction_name(t.direction));
  w.member("accountContextId", t.account_context_id);
  w.member("bucket", t.bucket);
  w.member("key", t.key);
  w.member("localPath", t.local_path);
  w.key("remappedLocalName");
  if (t.remapped_local_name) {
    w.string(*t.remapped_local_name);
  } else {
    w.null();
  }
  w.key("destination");
  if (t.destination) {
    w.begin_object()
        .member("accountContextId", t.destination->account_context_id)
        .member("bucket", t.destination->bucket)
        .member("key", t.destination->key)
        .end_object();
  } else {
    w.null();
  }
  optional_name(w, "route", t.route, copy_route_name);
  optional_name(w, "failedAt", t.failed_at, move_stage_name);
  optional_name(w, "moveRefusal", t.move_refusal, move_refusal_name);
  write_verification(w, t.verification);
  w.member("state", transfer_state_name(t.state));
  w.member("bytesDone", t.bytes_done);
  write_optional_u64(w, "bytesTotal", t.bytes_total);
  w.key("error");
  write_json(w, t.error);
  w.member("createdAt", t.created_at);
  // Added after the record's first form, at its end, so readers of that form are unchanged.
  w.member("partsInFlight", t.parts_in_flight);
  write_optional_u64(w, "bytesStored", t.bytes_stored);
  w.end_object();
}

std::string transfer_event_json(const TransferEvent& event) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // The branches cover the six alternatives of TransferEvent. There is no final else, so a new
  // alternative needs a branch here, or its message would be an empty object.
  if (const auto* added = std::get_if<AddedEvent>(&event)) {
    w.member("event", "Added").key("transfer");
    serialize_transfer(w, added->transfer);
  } else if (const auto* removed = std::get_if<RemovedEvent>(&event)) {
    w.member("event", "Removed").member("transferId", removed->transfer_id);
  } else if (const auto* p = std::get_if<ProgressEvent>(&event)) {
    // The speed is a plain number in every message, whereas the total and the remaining time can
    // be null when they are not known.
    w.member("event", "Progress").member("transferId", p->transfer_id).member("bytesDone", p->bytes_done);
    write_optional_u64(w, "bytesTotal", p->bytes_total);
    w.member("bytesPerSec", p->bytes_per_sec);
    write_optional_u64(w, "etaSecs", p->eta_secs);
    w.member("partsInFlight", p->parts_in_flight);
    write_optional_u64(w, "bytesStored", p->bytes_stored);
  } else if (const auto* s = std::get_if<StateChangedEvent>(&event)) {
    // The values come from the event, not from the record, so the message tells the state at the
    // moment of the change even if the record has moved on before it is sent.
    w.member("event", "StateChanged")
        .member("transferId", s->transfer_id)
        .member("state", transfer_state_name(s->state));
    w.key("error");
    write_json(w, s->error);
    optional_name(w, "failedAt", s->failed_at, move_stage_name);
    optional_name(w, "moveRefusal", s->move_refusal, move_refusal_name);
    write_verification(w, s->verification);
    w.member("partsInFlight", s->parts_in_flight);
    write_optional_u64(w, "bytesStored", s->bytes_stored);
  } else if (const auto* c = std::get_if<ConflictDetectedEvent>(&event)) {
    w.member("event", "ConflictDetected").member("transferId", c->transfer_id).member("target", c->target);
    write_optional_u64(w, "existingSize", c->existing_size);
    w.key("existingModified");
    // This value is signed, so it cannot go through write_optional_u64, and a negative one keeps
    // its sign.
    if (c->existing_modified) {
      w.i64(*c->existing_modified);
    } else {
      w.null();
    }
  } else if (const auto* k = std::get_if<KeyRemappedEvent>(&event)) {
    w.member("event", "KeyRemapped")
        .member("transferId", k->transfer_id)
        .member("key", k->key)
        .member("localName", k->local_name);
  }
  w.end_object();
  return out;
}

}  // namespace qv::core::transfer
