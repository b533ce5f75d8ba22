#pragma once
// The records of copy planning as they cross the IPC boundary: the request the page sends to
// plan a copy or move, and the plan summary it gets back. The stored, executable form of a plan
// is StoredCopyPlan (core/copy/store).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/copy/store/store.hpp"
#include "platform/json/value.hpp"

namespace qv::core::copy {

// "Copy" / "Move".
std::string_view copy_operation_name(CopyOperation operation) noexcept;
// "ServerSide" / "ViaThisComputer".
std::string_view copy_route_name(CopyRoute route) noexcept;

// What is copied: keys and folder prefixes, all inside `base_prefix`, of one bucket.
struct CopySourceSelection {
  std::string account_context_id;
  std::string bucket;
  std::string base_prefix;
  std::vector<std::string> keys;
  std::vector<std::string> prefixes;
};

// Where it goes: each object's key after `base_prefix` is appended to `key_prefix`.
struct CopyDestination {
  std::string account_context_id;
  std::string bucket;
  std::string key_prefix;
};

struct CopyPlanRequest {
  CopyOperation operation = CopyOperation::Copy;
  CopySourceSelection source;
  CopyDestination destination;
};

// What the page is shown of a plan before it enqueues it.
struct CopyPlan {
  std::string copy_plan_id;
  CopyOperation operation = CopyOperation::Copy;
  std::string source_account_context_id;
  std::string source_bucket;
  std::string source_base_prefix;
  std::string destination_account_context_id;
  std::string destination_bucket;
  std::string destination_key_prefix;
  CopyRoute route = CopyRoute::ServerSide;
  std::uint64_t object_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t existing_at_destination = 0;
  std::uint64_t unavailable_count = 0;
  std::vector<std::string> sample_keys;
  std::vector<std::string> prefixes;
  bool needs_confirmation = false;
  std::int64_t expires_at = 0;
};

// Compact JSON with the thirteen members in their fixed order; `source` and `destination` with
// three members each. Never fails.
std::string to_json_text(const CopyPlan& plan);

// Reads the `request` of the planning command: {operation, source, destination} or the array
// of those three values; source {accountContextId, bucket, basePrefix, keys, prefixes} or five
// values; destination {accountContextId, bucket, keyPrefix} or three values. Objects are read by
// exact member name, other members ignored, a member given twice refused. `operation` is "Copy"
// or "Move", or an object whose single member is one of those names with the value null. A
// refusal is the reader's message for the dispatcher's argument error; values are judged by
// planning.
std::expected<CopyPlanRequest, std::string> parse_copy_plan_request(const json::Value& request);

}  // namespace qv::core::copy
