#pragma once
// A sync job's baseline: baseline.json in its state folder, per sync key what the local file
// and the object looked like when both sides last agreed. Loaded afresh by every pass (never
// failing: a missing, unreadable, malformed or foreign file is an empty baseline), changed in
// memory, and written whole through an atomic replace on a batching schedule and within a cap
// of 200,000 entries. The schedule keeps the writing linear in the changes of a pass: a batch
// is at least a fixed share of the entries, and a timed save waits longer the more entries it
// writes (and many times a save's own time), so a large baseline is not rewritten ever more
// often than it grows, however long each change takes. What a kill can lose is bounded in time
// all the same: a timed save never waits more than 25 s (kBaselineLongestSaveWait), and the
// pass checks the schedule after every path, before every transfer and once a second
// (kBaselineSaveCheckInterval) while it waits for its actions, so unsaved changes are at most
// about 26 s old plus the save's own time: under 30 s at the 200,000-entry cap, where a save
// takes about 1.6 s (a single decision that hashes a very large file holds the pass longer).
//
// A finished transfer may also save at once (save_baseline_after_transfer): when it alone moved
// at least 32 times the bytes of the last file written (kBaselineBytesMovedPerSavedByte), or when
// the transfers since the last save together paid for it, moving that much, and at least 20 times
// the last save's own time has passed since it (kBaselineSaveTimeFactor). Writing then costs at most a 32nd of the
// bytes moved and a 21st of the time, and a pass of small files saves about as often as the batch does (10,000 files of
// 1-140 KiB: about 70 saves, not one per file), while a large transfer is saved as soon as it ends. The states of the
// rule, after a transfer was added to the bytes moved:
//
//   changes | bytes moved since the last save | time since the last save          | then
//   --------+---------------------------------+-----------------------------------+--------------------
//   none    | any                             | any                               | nothing is written
//   some    | >= 32 x the last file's bytes   | any                               | saved now
//           | by the transfer just finished   |                                   |
//   some    | >= 32 x the last file's bytes   | >= 20 x the last save's time      | saved now
//   some    | >= 32 x the last file's bytes   | shorter, or the clock went back   | the schedule decides
//           | only all together               |                                   |
//   some    | fewer                           | any                               | the schedule decides
//   some    | no file written yet in the pass: 0 bytes, no time to wait           | saved now
//
// What a kill loses of the transfers that finished is what the last save did not hold: fewer
// bytes than 32 times the last file written, or only transfers smaller than that which ended
// within 20 times the last save's time after it; and, by the schedule, fewer changes than a batch, none older than the
// timed bound. Loading and saving are synchronous and run on the pass's own task. Events:
// "quorvane_core::sync::baseline".

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/core_error.hpp"
#include "core/sync/job.hpp"

namespace qv::core::sync {

inline constexpr std::string_view kBaselineFileName = "baseline.json";
inline constexpr std::string_view kBaselineTempName = "baseline.json.new";
inline constexpr std::size_t kBaselineEntryCap = 200000;
inline constexpr std::uint64_t kBaselineSaveBatch = 50;
// A batch also holds at least one change per this many entries: each save then pays for the
// changes it writes, whatever the baseline's size.
inline constexpr std::uint64_t kBaselineEntriesPerBatchChange = 8;
inline constexpr std::chrono::seconds kBaselineSaveInterval{5};
// A timed save also waits this many times as long as the last save took, so that writing
// stays a small share of a pass.
inline constexpr int kBaselineSaveTimeFactor = 20;
// A timed save also waits this long per entry it writes (beyond 5,000 entries, longer than the
// interval): the entries written per change then depend on how long a change takes, not on
// the baseline's size.
inline constexpr std::chrono::milliseconds kBaselineSaveWaitPerEntry{1};
// No timed save waits longer than this, whatever the size: a large baseline's save (1.6 s at the
// cap) then takes up to 1/16 of a pass rather than 1/21, and a kill loses at most this much.
inline constexpr std::chrono::seconds kBaselineLongestSaveWait{25};
// A finished transfer saves at once only when the transfers since the last save moved at least
// this many times the bytes of the last file written (and the time rule above holds).
inline constexpr std::uint64_t kBaselineBytesMovedPerSavedByte = 32;
// How often the pass looks at the schedule while it waits for actions to finish.
inline constexpr std::chrono::seconds kBaselineSaveCheckInterval{1};

// What a baseline describes: the job's account context, bucket, prefix and folder.
struct BaselineTarget {
  std::string account_context_id;
  std::string bucket;
  std::string prefix;
  std::filesystem::path folder;
  bool operator==(const BaselineTarget&) const = default;
};

// The last agreement of both sides for one path.
struct BaselineEntry {
  std::uint64_t local_size = 0;
  std::optional<std::int64_t> local_mtime_nanos;
  std::optional<std::string> local_hash;   // SHA-256, standard base64
  std::optional<std::string> remote_etag;  // as the service reported it
  std::uint64_t remote_size = 0;
  std::int64_t synced_at = 0;  // ms since 1970: start of the pass that recorded it
  RetainedKeys extra;          // members this build does not define
  bool operator==(const BaselineEntry&) const = default;
};

struct SyncBaseline {
  std::filesystem::path path;  // the full path of baseline.json
  BaselineTarget target;       // the job's, never the file's
  std::chrono::steady_clock::time_point last_saved_at;
  std::chrono::steady_clock::duration last_save_took{};  // the encoding and the write of the last save
  std::map<std::string, BaselineEntry> entries;          // by sync key, byte order
  RetainedKeys extra;                                    // the file's undeclared top-level members
  std::uint64_t pending_changes = 0;
  std::uint64_t last_save_bytes = 0;   // the size of the last file written
  std::uint64_t moved_since_save = 0;  // bytes of transfers recorded since the last save
};

// Folder equality of a stored target: qv::fs::same_path (components split on "/", repeated
// and trailing separators and "." components ignored, ".." compared as it stands, every
// component byte for byte).
bool same_baseline_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// Reads <state_folder>/baseline.json for `target`. Never fails.
SyncBaseline load_baseline(const std::filesystem::path& state_folder, BaselineTarget target);

// The text of a baseline.json and the reading of one (with the reader's line and column in the
// error). A read holds the file's own target (none when absent or null) and version.
struct BaselineFileContent {
  std::uint32_t version = 0;
  std::optional<BaselineTarget> target;
  std::map<std::string, BaselineEntry> entries;
  RetainedKeys extra;
};
std::expected<BaselineFileContent, std::string> parse_baseline_file(std::string_view text);
// Compact JSON with version 2 and one final line feed; an error when the folder has no valid
// UTF-8 spelling.
std::expected<std::string, std::string> serialize_baseline(const SyncBaseline& baseline);

// Puts `entry` under `key`, carrying over the old entry's extra members the new one lacks;
// always one more pending change.
void record_baseline_entry(SyncBaseline& baseline, std::string key, BaselineEntry entry);
// Removes the entry under `key`, one more pending change when there was one.
void forget_baseline_entry(SyncBaseline& baseline, const std::string& key);

// Writes the file when changes are pending. Errors (Internal): over the cap, not encodable,
// not written; the baseline stays as it was.
std::expected<void, CoreError> save_baseline(SyncBaseline& baseline);
// Saves when the pending changes reach the batch (50, or one per 8 entries when that is more),
// or when any are pending and, by `now`, 5 s, 20 times the last save's own time and 1 ms per
// entry have passed since the last save, or 25 s whichever of those is longer (a clock reading
// earlier than the last save waits).
std::expected<void, CoreError> save_baseline_if_due(SyncBaseline& baseline, std::chrono::steady_clock::time_point now);
std::expected<void, CoreError> save_baseline_if_due(SyncBaseline& baseline);
// Whether the transfers since the last save have paid for a save at `now` (the table above):
// changes are pending, they moved at least 32 times the last file's bytes, and at least 20 times
// the last save's time has passed since it.
bool transfers_paid_for_save(const SyncBaseline& baseline, std::chrono::steady_clock::time_point now);
// After a transfer of `bytes` was recorded: adds them to the bytes moved since the last save,
// then saves at once when the transfers paid for it, otherwise as save_baseline_if_due.
std::expected<void, CoreError> save_baseline_after_transfer(SyncBaseline& baseline, std::uint64_t bytes,
                                                            std::chrono::steady_clock::time_point now);

}  // namespace qv::core::sync
