#pragma once
// The checks the walk applies to each local entry: its sync key below the folder, whether it
// takes part (temporary and system files are ignored silently; a name that cannot become a key
// is rejected), and the detection of two names the folder's file system would treat as one.
// Pure: no I/O, no log. On this system only "/" separates: a backslash is a character of the
// name, and a name holding one is rejected rather than turned into a separator.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/error/core_error.hpp"

namespace qv::core::sync {

// The path of `path` below `root` as components joined with "/" (whole components compared,
// "." skipped). None outside the folder, for the folder itself, or for a component that is
// "..", a root, or not valid UTF-8.
std::optional<std::string> sync_relative_key(const std::filesystem::path& root, const std::filesystem::path& path);

struct CheckKeep {
  std::string key;
  bool operator==(const CheckKeep&) const = default;
};
struct CheckIgnore {
  bool operator==(const CheckIgnore&) const = default;
};
struct CheckReject {
  CoreError error;
};
using CheckOutcome = std::variant<CheckKeep, CheckIgnore, CheckReject>;

inline constexpr std::string_view kBackslashNameMessage =
    "That file's name holds a backslash, which sync cannot keep apart from a folder separator. "
    "Sync left it alone.";

// A local name the listing would not bring back down as itself: sending it would leave an
// object that every later cycle reports and never matches with this file again.
inline constexpr std::string_view kUnmappedNameMessage =
    "That file's name cannot come back from the bucket to this folder unchanged, so sync left it alone. "
    "Rename the file to sync it.";

// Ignore when a "/"-separated segment of `key` is on the ignore list; Reject with PathRejected
// (InvalidCharacter, the key, kBackslashNameMessage) for a key holding "\"; Reject with
// key_from_local_path's error when `prefix` and `key` make no object key; Reject with
// local_path_for_key's error under `folder`, or with PathRejected (unmapped_name_reason, the
// key, kUnmappedNameMessage) when the name rules would change the key on its way down; else
// Keep `key`.
CheckOutcome check_sync_entry(std::string_view prefix, std::string_view key, const std::filesystem::path& folder);

// Why a path cannot be a local name unchanged: ReservedName when a segment is a reserved
// partial-download name, else TooLong from 4001 bytes on, else InvalidCharacter.
PathRejectReason unmapped_name_reason(std::string_view path);

// True when the name, fully lower-cased, matches the ignore list: starts with ".qv-" or "~$";
// ends with ".tmp", ".part", ".partial", ".crdownload", ".download" or ".swp"; starts with
// ".~lock." and ends with "#" and is longer than both; or is ".DS_Store", "Thumbs.db" or
// "desktop.ini".
bool is_ignored_sync_name(std::string_view name);

// Full Unicode lower-casing (one character may become several, final sigma by context), the
// root locale's rules. A name that is not valid UTF-8 only has its ASCII letters lowered.
std::string lower_sync_name(std::string_view name);
// Unicode normalisation form C. A name that is not valid UTF-8 is returned as it is.
std::string nfc_sync_name(std::string_view name);

// NFC when `fold_unicode`, then full lower-casing when `fold_case`.
std::string fold_sync_name(std::string_view name, bool fold_case, bool fold_unicode);

// One cycle's folded names: the first key met for each folded form, and how the folder folds
// (nothing is kept when it folds neither case nor normalisation).
struct FoldedNames {
  std::unordered_map<std::string, std::string> first_keys;
  bool fold_case = false;
  bool fold_unicode = false;
};

// Records `key` under its folded form unless another key has it: then that key is returned
// and nothing changes. The same key again returns none.
std::optional<std::string> note_folded_name(FoldedNames& folded, std::string_view key);

}  // namespace qv::core::sync
