#pragma once
// Sends one local file of a sync folder through the engine's sync upload, and makes sure that
// what it reports as sent is the file the pass planned: the file must still be as the walk saw
// it and settled; it is held (read lock, checked for writers) and the engine reads the held
// descriptor, so a file swapped for another or for a link is never what goes up; a plain-MD5
// ETag must match the content (unless the object's encryption makes its ETag something else);
// and the file must be unchanged afterwards (its size, identity, modification time and
// status-change time, which a writer cannot put back). A file found changed once the request
// landed is reported with the object it left, which the next pass replaces.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/error/core_error.hpp"
#include "core/sync/action.hpp"
#include "core/transfer/engine/sync.hpp"

namespace qv::core::sync {

// The seven values of a path's new baseline entry.
struct SyncEntryValues {
  std::uint64_t local_size = 0;
  std::optional<std::int64_t> local_mtime_nanos;
  std::optional<std::string> local_hash;
  std::optional<std::string> remote_etag;
  std::uint64_t remote_size = 0;
  std::int64_t synced_at = 0;
  RetainedKeys extra;
  bool operator==(const SyncEntryValues&) const = default;
};
BaselineEntry to_baseline_entry(SyncEntryValues values);

// An upload or a download finished: the path's new entry and the engine's value.
struct SyncSent {
  SyncEntryValues values;
  std::uint64_t engine_value = 0;
  bool operator==(const SyncSent&) const = default;
};

// What was stored before a change was found.
struct SyncSentObject {
  std::optional<std::string> etag;
  std::uint64_t size = 0;
  bool operator==(const SyncSentObject&) const = default;
};

// The file was not as planned, or changed around the send; nothing is recorded for it.
struct SyncChanged {
  std::optional<SyncSentObject> sent;
  std::optional<CoreError> problem;  // Conflict {target: the key} kChangedWhileUploadingMessage
};

using SyncUploadOutcome = std::variant<SyncSent, SyncChanged>;

inline constexpr std::string_view kChangedWhileUploadingMessage =
    "The file changed while it was being uploaded, so sync will send it again.";
inline constexpr std::string_view kSourceOpenFailedMessage = "Sync could not open the file it was about to send.";

// The 32 lower-case hex digits of an ETag that is a plain MD5 digest (white space, then
// quotation marks, trimmed at both ends), else none.
std::optional<std::string> plain_md5_etag(std::string_view etag);

// Sends `local` under `key` with `condition` (RecordedObject: replace that ETag; RecordedNothing:
// create only). Uses the action's baseline entry and digests only. `conflict_copy`: the local
// version goes under a conflict-copy key, and the values describe the planned path: the file as
// sent, and the remote side as the baseline last recorded it, or, where it recorded none, the
// copy's object (the listed object's when the copy's ETag is not known).
boost::asio::awaitable<std::expected<SyncUploadOutcome, CoreError>> sync_upload_source(
    SyncActionSharedPtr context, SyncAction action, LocalFileRecord local, std::string key,
    transfer::RecordedState condition, bool conflict_copy);

}  // namespace qv::core::sync
