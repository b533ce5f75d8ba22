#pragma once
// Carries out one action of a sync pass in a task of its own: an upload through the upload
// source, a download through the engine's sync download, or a conflict candidate settled by
// content (the same bytes on both sides: adopted) or by keeping both versions under a
// conflict-copy name. A copy is stamped with the time of the version it keeps (the object's
// LastModified, the file's modification time; the pass's start without one), so that a pass that
// starts over after a kill names it and its transfer as before and resumes that transfer; and a
// copy an earlier pass already made of that version (any stamp, same size and ETag) is recorded
// instead of another. A copy takes the first free name of its stamp: beside the file (looked at
// on disk) or beside the key (looked at in one listing of the keys that begin as the names do). It never deletes, never
// writes over a version it did not see, writes no log and no state file; it reports the values the pass records.
// Events: "quorvane_core::sync::cycle", "quorvane_core::sync::content".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/error/core_error.hpp"
#include "core/sync/action.hpp"
#include "core/sync/upload_source.hpp"
#include "platform/runtime/semaphore.hpp"

namespace qv::core::sync {

// Both sides already held the same content; nothing was transferred.
struct SyncAdopted {
  SyncEntryValues values;
  bool operator==(const SyncAdopted&) const = default;
};

// The conflict copy's own sync key and entry, when a downloaded copy was also uploaded.
struct SyncKeptCopy {
  std::string sync_key;
  SyncEntryValues values;
  bool operator==(const SyncKeptCopy&) const = default;
};

// Both versions were kept: the path's entry, where the other version went, and the engine's
// value for the transfer that stored it.
struct SyncConflictKept {
  SyncEntryValues entry;
  std::optional<SyncKeptCopy> copy;
  std::string conflict_path;
  std::uint64_t engine_value = 0;
  bool operator==(const SyncConflictKept&) const = default;
};

using SyncActionOutcome = std::variant<SyncSent, SyncAdopted, SyncConflictKept, SyncChanged>;

enum class ContentVerdict : std::uint8_t { Same = 0, Different = 1, Undecided = 2 };

inline constexpr std::string_view kNoReplacedVersionMessage = "Sync has no record of the version it would replace.";
inline constexpr std::string_view kNoUploadFileMessage = "Sync planned an upload for a file that is not there.";
inline constexpr std::string_view kNoDownloadObjectMessage = "Sync planned a download for an object that is not there.";
inline constexpr std::string_view kNoReplacedFileMessage = "Sync has no record of the file it would replace.";

// Runs `action` for `sync_key` and gives `permit` back before it returns.
boost::asio::awaitable<std::expected<SyncActionOutcome, CoreError>> execute_sync_action(SyncAction action,
                                                                                        SyncActionSharedPtr context,
                                                                                        std::string sync_key,
                                                                                        rt::Permit permit);

// The entry of a kept conflict: the old entry's local side (0/none without one), the listed
// object's side, synced at the pass start, the old entry's extra members.
SyncEntryValues conflict_entry_values(const std::optional<BaselineEntry>& baseline, const ListedObjectRecord& remote,
                                      std::int64_t started_at_ms);

// The text a kept copy is reported under: its sync key below the folder, else its file name
// (invalid sequences as U+FFFD), else empty.
std::string sync_display_path(const std::filesystem::path& folder, const std::filesystem::path& path);

ContentHashes clone_content_hashes(const ContentHashes& hashes);

// Whether the local file and the listed object hold the same bytes: sizes, then a plain-MD5
// ETag that is the content's MD5, then one HeadObject (checksum mode): a plain-MD5 ETag of other
// bytes decides when the object's encryption leaves ETags MD5s, else a whole-object checksum of
// the file, else, for a multipart ETag, the file's own multipart ETag for the object's part size
// (learned from a HeadObject of part 1, or where the service does not answer for one part, the
// sizes tools write in that give the listed part count: multipart_part_size_candidates).
boost::asio::awaitable<std::expected<ContentVerdict, CoreError>> compare_conflict_content(SyncActionSharedPtr context,
                                                                                          LocalFileRecord local,
                                                                                          ContentHashes digests,
                                                                                          ListedObjectRecord remote);

}  // namespace qv::core::sync
