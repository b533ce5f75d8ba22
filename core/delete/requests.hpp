#pragma once
// The `request` records of the delete and version-listing commands, read from the JSON the page
// sends. A record is an object read by member name (exact case; other members ignored; a member
// given twice refused) or an array of its fields in declaration order with exactly that many
// elements. A refusal is the reader's message, for the dispatcher's argument error; the values
// themselves are checked by the commands.

#include <expected>
#include <optional>
#include <string>

#include "core/delete/plan.hpp"
#include "core/delete/versions.hpp"
#include "platform/json/value.hpp"

namespace qv::core::deletion {

struct DeleteExecuteRequest {
  std::string delete_plan_id;
  std::optional<std::string> confirmation;  // missing or null: nothing was typed
};

// {accountContextId, bucket, selection}; the selection is {"mode":"Current", keys, prefixes} or
// {"mode":"Versions", versions:[{key, versionId}...]}, or ["Current", keys, prefixes] /
// ["Versions", versions].
std::expected<DeletePlanRequest, std::string> parse_delete_plan_request(const json::Value& request);
// {deletePlanId, confirmation?}
std::expected<DeleteExecuteRequest, std::string> parse_delete_execute_request(const json::Value& request);
// {deleteId}; answers the id.
std::expected<std::string, std::string> parse_cancel_delete_request(const json::Value& request);
// {accountContextId, bucket, key}
std::expected<ListVersionsRequest, std::string> parse_list_versions_request(const json::Value& request);

}  // namespace qv::core::deletion
