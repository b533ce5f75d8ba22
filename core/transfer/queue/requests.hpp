#pragma once
// The request records of the queue's commands and their readers. Each record is read from a
// JSON object (keys not listed are ignored, a repeated key is refused) or from a JSON array of
// its field values in declaration order. null is refused for every field but the resolve
// request's transferIds, where it means none. A refusal is the reader's text.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/transfer/records/records.hpp"
#include "platform/json/value.hpp"

namespace qv::core::transfer {

struct EnqueueUploadRequest {
  std::string account_context_id;
  std::string bucket;
  std::string key_prefix;
  std::vector<std::string> sources;  // grant ids
  ConflictPolicy on_conflict = ConflictPolicy::Ask;
  bool overwrite_confirmed = false;
};

struct EnqueueDownloadRequest {
  std::string account_context_id;
  std::string bucket;
  std::vector<std::string> keys;
  std::vector<std::string> prefixes;
  std::string destination;  // grant id of the folder
  ConflictPolicy on_conflict = ConflictPolicy::Ask;
  bool overwrite_confirmed = false;
};

struct EnqueueCopyRequest {
  std::string copy_plan_id;
  ConflictPolicy on_conflict = ConflictPolicy::Ask;
  bool overwrite_confirmed = false;
  bool move_confirmed = false;
};

struct ResolveConflictRequest {
  std::string transfer_id;
  ConflictDecision decision = ConflictDecision::Skip;
  bool apply_to_all = false;
  std::optional<std::vector<std::string>> transfer_ids;
  bool overwrite_confirmed = false;
};

std::expected<EnqueueUploadRequest, std::string> read_enqueue_upload_request(const json::Value& request);
std::expected<EnqueueDownloadRequest, std::string> read_enqueue_download_request(const json::Value& request);
std::expected<EnqueueCopyRequest, std::string> read_enqueue_copy_request(const json::Value& request);
std::expected<ResolveConflictRequest, std::string> read_resolve_conflict_request(const json::Value& request);

}  // namespace qv::core::transfer
