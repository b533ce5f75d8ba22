#pragma once
// The JSON forms of the transfer queue: the list of Transfer records (one record and the
// channel's messages are written by core/transfer/records/json.hpp, included here), and the
// readers of the small values the page sends (a transfer reference, a conflict policy, a
// conflict decision). A reader's refusal is the text the dispatcher answers with.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/transfer/records/json.hpp"
#include "core/transfer/records/records.hpp"
#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"

namespace qv::core::transfer {

std::string_view conflict_policy_name(ConflictPolicy policy) noexcept;

// A JSON array of Transfer objects in list order ("[]" when empty).
std::string serialize_transfer_list(const std::vector<Transfer>& transfers);

// A TransferRef: an object with a string "transferId" (other keys ignored), or an array of
// exactly one string.
std::expected<std::string, std::string> read_transfer_ref(const json::Value& request);
// "Ask", "Skip", "Rename", "Overwrite", or a one-key object naming one of them with null.
std::expected<ConflictPolicy, std::string> read_conflict_policy(const json::Value& value);
// "Skip", "Rename", "Overwrite", in the same two forms.
std::expected<ConflictDecision, std::string> read_conflict_decision(const json::Value& value);

}  // namespace qv::core::transfer
