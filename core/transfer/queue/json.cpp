/*
 * Writes lists of transfers as JSON text and reads the small request values back, handing each
 * refusal over as finished text instead of an error object. The two enumeration readers share one
 * template, which turns a name into its position in a table; the caller then casts that position
 * to its enumeration. Nothing is kept between calls.
 */
#include "core/transfer/queue/json.hpp"

#include <array>
#include <span>

#include <fmt/format.h>

#include "platform/json/reader.hpp"

namespace qv::core::transfer {

namespace {

// The position in the table is the enumerator's value: conflict_policy_name indexes by it and
// read_conflict_policy casts it back. A change of order here without the same change in the
// enumeration would still compile and swap the meanings.
constexpr std::array<std::string_view, 4> kPolicyNames = {"Ask", "Skip", "Rename", "Overwrite"};
constexpr std::array<std::string_view, 3> kDecisionNames = {"Skip", "Rename", "Overwrite"};

// An enumeration value: its name as a string, or an object whose one key is the name and whose
// value is null.
template <std::size_t N>
std::expected<std::size_t, std::string> read_unit_variant(const json::Value& value,
                                                          const std::array<std::string_view, N>& names,
                                                          std::string_view what) {
  // Runs only when a name is not found; for the decisions it gives "one of `Skip`, `Rename`,
  // `Overwrite`".
  auto expected_text = [&] {
    std::string out = "one of ";
    for (std::size_t i = 0; i < N; ++i) out += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
    return out;
  };
  auto by_name = [&](std::string_view name) -> std::expected<std::size_t, std::string> {
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == name) return i;
    return std::unexpected(
        json::error_at(value, fmt::format("unknown variant `{}`, expected {}", name, expected_text())).describe());
  };
  if (value.is_string()) return by_name(value.as_string());
  if (value.is_object()) {
    const auto& members = value.as_object();
    // An empty object is refused here as well as one with two keys, so front() below has a member
    // to return.
    if (members.size() != 1) {
      return std::unexpected(json::error_at(value, fmt::format("invalid type: map, expected {}", what)).describe());
    }
    const json::Member& only = members.front();
    // The name is checked before its value, so {"Foo": 1} is refused for the unknown name and
    // {"Skip": 1} for the 1.
    auto found = by_name(only.name);
    if (!found) return found;
    if (!only.value.is_null()) return std::unexpected(json::type_error(only.value, "unit variant").describe());
    return found;
  }
  return std::unexpected(json::type_error(value, what).describe());
}

}  // namespace

std::string_view conflict_policy_name(ConflictPolicy policy) noexcept {
  // The remainder keeps the index inside the table: a value of 5 would give "Skip" (5 % 4 = 1)
  // instead of reading past the end.
  return kPolicyNames[static_cast<std::size_t>(policy) % kPolicyNames.size()];
}

std::string serialize_transfer_list(const std::vector<Transfer>& transfers) {
  std::string out;
  // An estimate of 400 bytes a record plus the two brackets, so 3 transfers reserve 1202; longer
  // text still grows the string.
  out.reserve(transfers.size() * 400 + 2);
  json::Writer w(out);
  w.begin_array();
  for (const Transfer& t : transfers) serialize_transfer(w, t);
  w.end_array();
  return out;
}

std::expected<std::string, std::string> read_transfer_ref(const json::Value& request) {
  if (request.is_array()) {
    const auto& items = request.as_array();
    if (items.size() != 1) {
      return std::unexpected(
          json::error_at(request,
                         fmt::format("invalid length {}, expected struct TransferRef with 1 element", items.size()))
              .describe());
    }
    auto id = json::get_string(items.front());
    if (!id) return std::unexpected(id.error().describe());
    return std::move(*id);
  }
  auto object = json::ObjectReader::open(request, "struct TransferRef");
  if (!object) return std::unexpected(object.error().describe());
  auto id = object->string("transferId");
  if (!id) return std::unexpected(id.error().describe());
  return std::move(*id);
}

std::expected<ConflictPolicy, std::string> read_conflict_policy(const json::Value& value) {
  auto index = read_unit_variant(value, kPolicyNames, "enum ConflictPolicy");
  if (!index) return std::unexpected(index.error());
  return static_cast<ConflictPolicy>(*index);
}

std::expected<ConflictDecision, std::string> read_conflict_decision(const json::Value& value) {
  auto index = read_unit_variant(value, kDecisionNames, "enum ConflictDecision");
  if (!index) return std::unexpected(index.error());
  return static_cast<ConflictDecision>(*index);
}

}  // namespace qv::core::transfer
