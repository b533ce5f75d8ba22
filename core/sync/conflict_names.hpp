#pragma once
// The names of conflict copies, byte for byte, and the search for a free local one: "<stem>
// (conflict YYYY-MM-DD HHMMSS <side>)<-n><.ext>", the stamp being the pass's start in UTC, at
// most 255 bytes, candidates 1 to 1000. Events: "quorvane_core::sync::conflict" (names),
// "quorvane_core::sync::cycle" (the search).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error/core_error.hpp"

namespace qv::core::sync {

enum class ConflictSide : std::uint8_t { Remote, Local };

struct ConflictNameCandidates {
  std::string stem;
  std::string suffix;  // "(conflict <stamp> <side>)"
  std::string ext;     // with its ".", or empty
  std::uint32_t next = 1;
  std::uint32_t last = 1000;
  bool exhausted = false;
};

// "YYYY-MM-DD HHMMSS" of the whole seconds of `at_ms` in UTC; "1970-01-01 000000" (and a
// warning) outside the years -9999 to 9999.
std::string conflict_stamp(std::int64_t at_ms);

ConflictNameCandidates conflict_copy_name(std::string_view name, ConflictSide side, std::int64_t at_ms);
std::optional<std::string> next_conflict_name(ConflictNameCandidates& candidates);

// The directory part of `key` and the first candidate of its last segment, side Local.
std::string conflict_copy_key(std::string_view key, std::int64_t at_ms);

// Whether `candidate` is a name that conflict_copy_name gives `name` (a file name, no "/") for
// `side`, with any stamp and any number: the conflict copies an earlier pass may have made.
bool is_conflict_copy_name(std::string_view name, std::string_view candidate, ConflictSide side);

inline constexpr std::string_view kNoFreeConflictNameMessage =
    "Sync could not find a free name for the conflict copy, so it left both files alone.";
inline constexpr std::string_view kUnreadableFileNameMessage = "That file name cannot be read on this system.";
inline constexpr std::string_view kNotExactLocalNameMessage =
    "That name cannot be stored on this system exactly as it is in the bucket, so sync left it alone.";

// The first candidate beside `path` where nothing exists (lstat on the blocking pool).
// Internal kUnreadableFileNameMessage for a missing or non-UTF-8 file name; Conflict {target:
// the base name} kNoFreeConflictNameMessage when all 1000 are taken; a look that fails other
// than by finding nothing (ENOTDIR, EACCES, ...) ends the search with io_error_message of it.
boost::asio::awaitable<std::expected<std::filesystem::path, CoreError>> find_free_conflict_path(
    std::filesystem::path path, ConflictSide side, std::int64_t at_ms);

// local_path_for_key of the sync key under the folder; PathRejected (InvalidCharacter, the
// key, kNotExactLocalNameMessage) when the name had to change.
std::expected<std::filesystem::path, CoreError> local_path_for_sync_key(const std::filesystem::path& folder,
                                                                        std::string_view sync_key);

}  // namespace qv::core::sync
