#pragma once
// The JSON forms of the transfer queue: the Transfer record, its value types and every message
// of the transfers channel, always with every key in one fixed order (absent values as null);
// and the readers of the small values the page sends (a transfer reference, a conflict policy,
// a conflict decision). A reader's refusal is the text the dispatcher answers with.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/transfer/records/records.hpp"
#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"

namespace qv::core::transfer {

std::string_view transfer_state_name(TransferState state) noexcept;
std::string_view copy_route_name(CopyRoute route) noexcept;
std::string_view move_refusal_name(MoveRefusal refusal) noexcept;
std::string_view conflict_policy_name(ConflictPolicy policy) noexcept;

// One Transfer object: the seventeen keys in their order.
void serialize_transfer(json::Writer& w, const Transfer& transfer);
// A JSON array of Transfer objects in list order ("[]" when empty).
std::string serialize_transfer_list(const std::vector<Transfer>& transfers);
// One channel message: "event" with the variant's name, then the variant's keys.
std::string transfer_event_json(const TransferEvent& event);

// A TransferRef: an object with a string "transferId" (other keys ignored), or an array of
// exactly one string.
std::expected<std::string, std::string> read_transfer_ref(const json::Value& request);
// "Ask", "Skip", "Rename", "Overwrite", or a one-key object naming one of them with null.
std::expected<ConflictPolicy, std::string> read_conflict_policy(const json::Value& value);
// "Skip", "Rename", "Overwrite", in the same two forms.
std::expected<ConflictDecision, std::string> read_conflict_decision(const json::Value& value);

}  // namespace qv::core::transfer
