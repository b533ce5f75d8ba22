#pragma once
// The local side of a sync cycle: how the folder's file system treats names (the name-folding
// probe) and the walk that turns every regular file below the folder into a local entry under
// its path. Links are never followed below the folder, special files (FIFOs, sockets, devices)
// are never opened, files modified moments ago are held back for a later cycle, and names that
// cannot take part become issues. Events: "quorvane_core::sync::names" (probe) and
// "quorvane_core::sync::scan" (walk).
//
// Both functions block (file-system calls); the cycle runs them on the blocking pool.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.hpp"
#include "core/sync/action.hpp"
#include "core/sync/local_checks.hpp"
#include "core/sync/path_table.hpp"
#include "core/sync/walk_entry.hpp"

namespace qv::core::sync {

// How a folder's file system folds names. The default, this platform's, applies when it cannot
// be learned (a folder the probe cannot write: a read-only mount, a snapshot, another user's
// tree): names are kept apart by case and by normalisation alike.
struct FoldFlags {
  bool folds_case = false;
  bool folds_normalization = false;
  bool operator==(const FoldFlags&) const = default;
};

// ".qv-fold-probe-" + 32 hex digits + "-cafe" + U+0301 + ".part": the decomposed café, on the
// ignore list so no walk picks it up.
std::string fold_probe_name(std::string_view hex32);
// The probe name with its letters upper-cased (the accent unchanged), and the same in NFC.
std::string fold_probe_upper(std::string_view probe);
std::string fold_probe_upper_nfc(std::string_view probe);

// Whether a path names something (metadata readable). The probe's one seam: tests answer for a
// case- or normalisation-folding file system, which this machine does not have.
using PathExists = std::function<bool(const std::filesystem::path&)>;
bool path_exists_lstat(const std::filesystem::path& p);

// Writes an empty probe file in `folder`, asks for its upper-case and upper-case NFC spellings,
// and removes it. Never fails: a probe that cannot be written gives the default (DEBUG).
FoldFlags probe_name_folding(const std::filesystem::path& folder, const PathExists& exists = path_exists_lstat);

// One item that takes no part this cycle and is reported: either an error (logged as Skipped)
// or, for a name collision, the spelling seen first (logged as NameCollision).
struct ScanIssue {
  std::string path;
  std::optional<CoreError> error;
  std::optional<std::string> other_spelling;
  bool operator==(const ScanIssue&) const = default;
};

struct LocalScan {
  std::filesystem::path folder;   // the walked folder: a file's full path is folder / its path
  FileIdentity root;              // the walked folder's (st_dev, st_ino)
  PathTable<WalkedFile> entries;  // by path, byte order
  std::vector<std::string> held_back;
  // Directories (and entries) that could not be read, by path: nothing at or below one takes
  // part in a decision this cycle, since what lies there is not known.
  std::vector<std::string> held_back_trees;
  std::vector<ScanIssue> issues;  // in the order found
  FoldedNames folded;             // shared with the listing
  // Directories (by path) on another device than the directory that holds them: the roots of
  // drives mounted inside the folder.
  std::vector<std::string> drives;
  // The walk met no name but ignored ones (an empty folder, a bare mount point).
  bool bare = true;
};

// Whether `path` is one of `trees` or lies below one.
bool in_held_back_tree(std::string_view path, const std::vector<std::string>& trees) noexcept;

// A file last written less than 10 s before the reference time (100 ns ticks since 1601), or
// after it, is held back.
bool is_held_back(std::int64_t file_ticks, std::int64_t reference_ticks) noexcept;

// The walk reads directories down to this depth (the folder is depth 0), so a path of more
// segments than this plus one is never seen locally.
inline constexpr std::uint32_t kSyncDepthLimit = 32;

struct WalkRequest {
  std::filesystem::path folder;
  std::string prefix;
  std::uint32_t depth_limit = kSyncDepthLimit;
  std::int64_t reference_ticks = 0;  // the run's walk reference time
  FoldFlags flags;
  // The cycle's cancel flag, looked at before each directory and each entry: once it is set
  // the walk stops and answers what it has read so far, which no caller may act on.
  std::shared_ptr<const std::atomic<bool>> cancel;
  // How many files the walk is likely to find (the baseline's entries): room for them is made
  // at once, so the table is not grown by doubling, leaving a copy behind at each step.
  std::size_t expected_files = 0;
  // The clock (100 ns ticks since 1601; system_file_time_now when empty) read for a file dated
  // after the reference time: one written while the walk runs is held back without a report,
  // and only one dated after this clock too is still to come.
  FileTimeClock clock = {};
};

// Breadth first, directories in the order the file system lists them; a set cancel flag cuts
// it short (see WalkRequest::cancel). Fails only for the
// folder itself: its metadata cannot be read (io_error_message), it is not a directory
// (PathRejected OutsideGrant "The folder this job syncs is not a folder any more.") or it
// cannot be opened (the unavailable folder's refusal). The folder's own metadata follows
// links; nothing below it does. A directory below it that cannot be read is held back with
// everything in it and becomes one issue; a file dated after the reference time is held back,
// and one dated after the walk's clock as well becomes an issue that names its date.
std::expected<LocalScan, CoreError> walk_sync_folder(const WalkRequest& request);

}  // namespace qv::core::sync
