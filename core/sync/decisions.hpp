#pragma once
// The three-way decision of one sync path: the local file and the listed object are each judged
// against the path's baseline entry (what both sides looked like when the path was last brought
// in line), never against each other, and the job's direction picks what follows. Nothing is
// ever deleted: where a one-way job or a deletion would call for removing something, the
// decision reports instead and keeps the baseline entry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/error/core_error.hpp"
#include "core/sync/action.hpp"
#include "core/sync/baseline.hpp"
#include "core/sync/hashing.hpp"
#include "core/sync/job.hpp"

namespace qv::core::sync {

// One side of a path as the baseline sees it. Without a baseline entry a present side is New.
enum class SideState : std::uint8_t { Absent, New, Unchanged, Changed, Gone };

// What the table says, before an action is planned.
enum class Verdict : std::uint8_t {
  Keep,            // nothing (or Set, when the local facts are to be refreshed)
  Forget,          // both sides gone: drop the baseline entry
  Diverged,        // report: the side this job does not write to has changed
  DeletedLocally,  // report: a deletion this job would have to carry to the other side
  UploadNew,
  UploadReplace,
  DownloadNew,
  DownloadReplace,
  Conflict,  // the executor compares contents and adopts or keeps both
};

// The decision table. `local` and `remote` are Absent/New without a baseline entry and
// Unchanged/Changed/Gone with one. Pure.
Verdict sync_verdict(SideState local, SideState remote, SyncDirection direction) noexcept;

// The remote side against a baseline entry: Gone without an object, Unchanged when both ETags
// are present and byte-equal, Changed otherwise (sizes are not compared).
SideState remote_side(const ListedObjectRecord* remote, const BaselineEntry* base) noexcept;

// True when the local file's size and time equal the baseline's (both times known), so the file
// is taken as unchanged without being read.
bool local_matches_baseline(const WalkedFile& local, const BaselineEntry& base) noexcept;
bool local_matches_baseline(const LocalFileRecord& local, const BaselineEntry& base) noexcept;

struct DecideKeep {};
struct DecideSet {
  BaselineEntry entry;
};
struct DecideForget {};
struct DecideDiverged {};
struct DecideDeletedLocally {};
struct DecideAction {
  SyncAction action;
};
using SyncDecision =
    std::variant<DecideKeep, DecideSet, DecideForget, DecideDiverged, DecideDeletedLocally, DecideAction, CoreError>;

// The inputs of one path, copied so that the decision owns them across its hash.
struct DecisionInput {
  std::string path;
  std::string prefix;
  SyncDirection direction = SyncDirection::Upload;
  std::optional<LocalFileRecord> local;
  std::optional<ListedObjectRecord> remote;
  std::optional<BaselineEntry> base;
};

// The same three sides, borrowed from the cycle's tables for the one call (nothing is copied);
// the local file's record is made (folder / path) only for an action that carries it.
struct DecisionView {
  std::string_view path;
  std::string_view prefix;
  SyncDirection direction = SyncDirection::Upload;
  const WalkedFile* local = nullptr;
  const ListedObjectRecord* remote = nullptr;
  const BaselineEntry* base = nullptr;
  const std::filesystem::path* folder = nullptr;  // the walked folder; none: the path alone
};

// The decision of a path whose local file need not be read (no baseline entry, no local file,
// or size and time equal to the baseline's); none when the file has to be hashed first, which
// decide_sync_path does.
std::optional<SyncDecision> decide_sync_path_unread(const DecisionView& view);

// Hashes the local file (on the blocking pool) only when it has a baseline entry and its size
// or time differ from it; a hash failure is the CoreError result; plan failures likewise.
boost::asio::awaitable<SyncDecision> decide_sync_path(DecisionInput input);

}  // namespace qv::core::sync
