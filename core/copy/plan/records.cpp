/*
 * Turns the JSON of a planning request into a CopyPlanRequest, and a CopyPlan back into JSON text.
 * Reading goes top down: parse_copy_plan_request splits the request into its parts and hands each
 * to a reader of its own, which checks one field after another. The first refusal ends the reading
 * and travels up as message text, so a caller gets a whole request or none. Writing has no failure
 * path of its own.
 */
#include "core/copy/plan/records.hpp"

#include <initializer_list>

#include <fmt/format.h>

#include "platform/json/reader.hpp"
#include "platform/json/record.hpp"
#include "platform/json/writer.hpp"

namespace qv::core::copy {

namespace {

// A refusal is message text only: where the JSON helpers build a richer error, just its `message`
// is kept.
template <class T>
using Read = std::expected<T, std::string>;

using json::record_fields;
using json::string_of;
using json::strings_of;

// The match is exact, so `copy` or `MOVE` is refused. `at` is used only to build the error.
Read<CopyOperation> operation_named(const json::Value& at, std::string_view name) {
  if (name == "Copy") return CopyOperation::Copy;
  if (name == "Move") return CopyOperation::Move;
  return std::unexpected(
      json::error_at(at, fmt::format("unknown variant `{}`, expected `Copy` or `Move`", name)).message);
}

// "Copy", "Move", or {"Copy": null} / {"Move": null}.
Read<CopyOperation> operation_of(const json::Value& v) {
  if (v.is_string()) return operation_named(v, v.as_string());
  if (v.is_object()) {
    const auto& members = v.as_object();
    if (members.size() != 1)
      return std::unexpected(
          json::error_at(v, fmt::format("invalid length {}, expected map with a single key", members.size())).message);
    // The name is judged before the value: {"Paste": 1} is refused for its unknown name, {"Move":
    // 1} for a value that is not null. An empty object was already refused above, with length 0.
    auto operation = operation_named(v, members.front().name);
    if (!operation) return operation;
    if (!members.front().value.is_null())
      return std::unexpected(json::type_error(members.front().value, "unit variant").message);
    return operation;
  }
  return std::unexpected(json::type_error(v, "string or map").message);
}

Read<CopySourceSelection> source_of(const json::Value& v) {
  // The indexes below follow this list of names: 0 is accountContextId, 4 is prefixes. Moving a
  // name here without its index would put one string into another's field, and the compiler would
  // not notice.
  auto fields =
      record_fields(v, "CopySourceSelection", {"accountContextId", "bucket", "basePrefix", "keys", "prefixes"});
  if (!fields) return std::unexpected(fields.error());
  CopySourceSelection out;
  auto account = string_of(*(*fields)[0]);
  if (!account) return std::unexpected(account.error());
  auto bucket = string_of(*(*fields)[1]);
  if (!bucket) return std::unexpected(bucket.error());
  auto base = string_of(*(*fields)[2]);
  if (!base) return std::unexpected(base.error());
  auto keys = strings_of(*(*fields)[3]);
  if (!keys) return std::unexpected(keys.error());
  auto prefixes = strings_of(*(*fields)[4]);
  if (!prefixes) return std::unexpected(prefixes.error());
  out.account_context_id = std::move(*account);
  out.bucket = std::move(*bucket);
  out.base_prefix = std::move(*base);
  out.keys = std::move(*keys);
  out.prefixes = std::move(*prefixes);
  return out;
}

Read<CopyDestination> destination_of(const json::Value& v) {
  auto fields = record_fields(v, "CopyDestination", {"accountContextId", "bucket", "keyPrefix"});
  if (!fields) return std::unexpected(fields.error());
  CopyDestination out;
  auto account = string_of(*(*fields)[0]);
  if (!account) return std::unexpected(account.error());
  auto bucket = string_of(*(*fields)[1]);
  if (!bucket) return std::unexpected(bucket.error());
  auto prefix = string_of(*(*fields)[2]);
  if (!prefix) return std::unexpected(prefix.error());
  out.account_context_id = std::move(*account);
  out.bucket = std::move(*bucket);
  out.key_prefix = std::move(*prefix);
  return out;
}

// An empty list still writes its name with an empty array, so the member is there whatever the
// plan holds.
void write_strings(json::Writer& w, std::string_view name, const std::vector<std::string>& values) {
  w.key(name).begin_array();
  for (const auto& v : values) w.string(v);
  w.end_array();
}

}  // namespace

// operation_named reads the same two words, so both spellings must change together. A further
// enumerator would come out as "Move" here until it got a case of its own.
std::string_view copy_operation_name(CopyOperation operation) noexcept {
  return operation == CopyOperation::Copy ? "Copy" : "Move";
}

std::string_view copy_route_name(CopyRoute route) noexcept {
  return route == CopyRoute::ServerSide ? "ServerSide" : "ViaThisComputer";
}

std::string to_json_text(const CopyPlan& p) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("copyPlanId", p.copy_plan_id);
  w.member("operation", copy_operation_name(p.operation));
  // The plan's flat source and destination fields are grouped into two nested objects here, each
  // closed before the next outer member is written.
  w.key("source").begin_object();
  w.member("accountContextId", p.source_account_context_id);
  w.member("bucket", p.source_bucket);
  w.member("basePrefix", p.source_base_prefix);
  w.end_object();
  w.key("destination").begin_object();
  w.member("accountContextId", p.destination_account_context_id);
  w.member("bucket", p.destination_bucket);
  w.member("keyPrefix", p.destination_key_prefix);
  w.end_object();
  w.member("route", copy_route_name(p.route));
  w.member("objectCount", p.object_count);
  w.member("totalBytes", p.total_bytes);
  w.member("existingAtDestination", p.existing_at_destination);
  w.member("unavailableCount", p.unavailable_count);
  write_strings(w, "sampleKeys", p.sample_keys);
  write_strings(w, "prefixes", p.prefixes);
  w.member("needsConfirmation", p.needs_confirmation);
  w.member("expiresAt", p.expires_at);
  w.end_object();
  return out;
}

std::expected<CopyPlanRequest, std::string> parse_copy_plan_request(const json::Value& request) {
  auto fields = record_fields(request, "CopyPlanRequest", {"operation", "source", "destination"});
  if (!fields) return std::unexpected(fields.error());
  // When several parts are bad, the message is about the first in this order: operation, source,
  // destination.
  auto operation = operation_of(*(*fields)[0]);
  if (!operation) return std::unexpected(operation.error());
  auto source = source_of(*(*fields)[1]);
  if (!source) return std::unexpected(source.error());
  auto destination = destination_of(*(*fields)[2]);
  if (!destination) return std::unexpected(destination.error());
  CopyPlanRequest out;
  out.operation = *operation;
  out.source = std::move(*source);
  out.destination = std::move(*destination);
  return out;
}

}  // namespace qv::core::copy
