/*
 * Turns the JSON argument of each queue command into a typed request, or into the text of the
 * first refusal. Each reader has record_fields pick out the named fields as a list of value
 * pointers, then converts them one by one through take into a default-built request. All the
 * fields of one request share a single failed slot, and the request is returned only if that slot
 * is still empty at the end. The readers touch no queue state.
 */
#include "core/transfer/queue/requests.hpp"

#include <initializer_list>

#include <fmt/format.h>

#include "core/transfer/queue/json.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/record.hpp"

namespace qv::core::transfer {

namespace {

template <class T>
using Read = std::expected<T, std::string>;

using json::record_fields;
using json::string_of;
using json::strings_of;

// Flattens the JSON error into its text, so that a boolean can go through take like the other
// field kinds.
Read<bool> bool_of(const json::Value& v) {
  auto b = json::get_bool(v);
  if (!b) return std::unexpected(b.error().describe());
  return *b;
}

// Assigns the read value to `out`, or keeps the first refusal in `failed`.
template <class T>
void take(Read<T> read, T& out, std::optional<std::string>& failed) {
  // The argument has already been read when this runs, so a later bad field is still examined but
  // its refusal is dropped. With a bad bucket and a bad onConflict, the answer names the problem
  // with the bucket.
  if (failed) return;
  if (!read) {
    failed = std::move(read.error());
  } else {
    out = std::move(*read);
  }
}

}  // namespace

std::expected<EnqueueUploadRequest, std::string> read_enqueue_upload_request(const json::Value& request) {
  // The position of a name in this list is its index in v below: keyPrefix is third, so it is
  // v[2]. A name inserted in the middle shifts every index after it.
  auto f = record_fields(request, "EnqueueUploadRequest",
                         {"accountContextId", "bucket", "keyPrefix", "sources", "onConflict", "overwriteConfirmed"});
  if (!f) return std::unexpected(f.error());
  const auto& v = *f;
  EnqueueUploadRequest r;
  std::optional<std::string> failed;
  take(string_of(*v[0]), r.account_context_id, failed);
  take(string_of(*v[1]), r.bucket, failed);
  take(string_of(*v[2]), r.key_prefix, failed);
  take(strings_of(*v[3]), r.sources, failed);
  take(read_conflict_policy(*v[4]), r.on_conflict, failed);
  take(bool_of(*v[5]), r.overwrite_confirmed, failed);
  if (failed) return std::unexpected(std::move(*failed));
  return r;
}

std::expected<EnqueueDownloadRequest, std::string> read_enqueue_download_request(const json::Value& request) {
  // keys and prefixes are both string lists at neighbouring positions, so mixing up v[2] and v[3]
  // would compile and refuse nothing.
  auto f = record_fields(
      request, "EnqueueDownloadRequest",
      {"accountContextId", "bucket", "keys", "prefixes", "destination", "onConflict", "overwriteConfirmed"});
  if (!f) return std::unexpected(f.error());
  const auto& v = *f;
  EnqueueDownloadRequest r;
  std::optional<std::string> failed;
  take(string_of(*v[0]), r.account_context_id, failed);
  take(string_of(*v[1]), r.bucket, failed);
  take(strings_of(*v[2]), r.keys, failed);
  take(strings_of(*v[3]), r.prefixes, failed);
  take(string_of(*v[4]), r.destination, failed);
  take(read_conflict_policy(*v[5]), r.on_conflict, failed);
  take(bool_of(*v[6]), r.overwrite_confirmed, failed);
  if (failed) return std::unexpected(std::move(*failed));
  return r;
}

std::expected<EnqueueCopyRequest, std::string> read_enqueue_copy_request(const json::Value& request) {
  auto f =
      record_fields(request, "EnqueueCopyRequest", {"copyPlanId", "onConflict", "overwriteConfirmed", "moveConfirmed"});
  if (!f) return std::unexpected(f.error());
  const auto& v = *f;
  EnqueueCopyRequest r;
  std::optional<std::string> failed;
  take(string_of(*v[0]), r.copy_plan_id, failed);
  take(read_conflict_policy(*v[1]), r.on_conflict, failed);
  // Both confirmations are booleans side by side; a swapped index would silently take the consent
  // to overwrite for the consent to move.
  take(bool_of(*v[2]), r.overwrite_confirmed, failed);
  take(bool_of(*v[3]), r.move_confirmed, failed);
  if (failed) return std::unexpected(std::move(*failed));
  return r;
}

std::expected<ResolveConflictRequest, std::string> read_resolve_conflict_request(const json::Value& request) {
  // transferIds may be left out; overwriteConfirmed after it may not.
  auto f = record_fields(request, "ResolveConflictRequest",
                         {"transferId", "decision", "applyToAll", "transferIds", "overwriteConfirmed"}, 3);
  if (!f) return std::unexpected(f.error());
  const auto& v = *f;
  // The 3 above lets the last two fields be absent, and an absent one arrives as a null pointer.
  // This check makes overwriteConfirmed required again and must stay ahead of the dereference of
  // v[4].
  if (v[4] == nullptr) return std::unexpected(std::string("missing field `overwriteConfirmed`"));
  ResolveConflictRequest r;
  std::optional<std::string> failed;
  take(string_of(*v[0]), r.transfer_id, failed);
  take(read_conflict_decision(*v[1]), r.decision, failed);
  take(bool_of(*v[2]), r.apply_to_all, failed);
  // A missing list and a JSON null both leave transfer_ids unset, while [] sets it to an empty
  // list, so the two stay distinguishable.
  if (!failed && v[3] != nullptr && !v[3]->is_null()) {
    std::vector<std::string> ids;
    take(strings_of(*v[3]), ids, failed);
    r.transfer_ids = std::move(ids);
  }
  take(bool_of(*v[4]), r.overwrite_confirmed, failed);
  if (failed) return std::unexpected(std::move(*failed));
  return r;
}

}  // namespace qv::core::transfer
