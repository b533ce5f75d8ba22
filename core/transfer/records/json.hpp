#pragma once
// The JSON forms of the Transfer record and of every message of the transfers channel, always
// with every key in one fixed order (absent values as null).

#include <string>
#include <string_view>

#include "core/transfer/records/records.hpp"
#include "platform/json/writer.hpp"

namespace qv::core::transfer {

std::string_view transfer_state_name(TransferState state) noexcept;
std::string_view copy_route_name(CopyRoute route) noexcept;
std::string_view move_refusal_name(MoveRefusal refusal) noexcept;

// One Transfer object: the seventeen keys in their order.
void serialize_transfer(json::Writer& w, const Transfer& transfer);
// One channel message: "event" with the variant's name, then the variant's keys.
std::string transfer_event_json(const TransferEvent& event);

}  // namespace qv::core::transfer
