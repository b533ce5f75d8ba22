#pragma once
// Object keys to local paths under a chosen folder and local files back to keys, with the
// names rules that keep every mapped name usable on every system the program runs on: the
// control characters and " * / : < > ? \ | are %-escaped, trailing dots and spaces are escaped,
// device names (CON, COM1, ...) and partial-download names get their first character escaped,
// and names over 255 bytes are shortened with a digest. Path parsing follows this platform:
// only "/" separates, so a backslash in a local name is an ordinary character of the key.
//
// Pure functions: no file-system access, no state, safe on any thread.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/core_error.hpp"

namespace qv::core::transfer {

inline constexpr std::size_t kMaxKeyBytes = 1024;
inline constexpr std::size_t kMaxSegmentBytes = 255;
inline constexpr std::size_t kMaxLocalPathBytes = 4000;

// The PathRejected error with both texts copied.
CoreError path_rejected_error(std::string_view key, PathRejectReason reason, std::string_view message);

// Appends the escape form of one character (its UTF-8 bytes each as "%" and two upper-case
// hex digits) to `out`.
void percent_escape_char(std::string_view character, std::string& out);

// `name` with its first character (one whole UTF-8 character) escaped: CON -> %43ON.
std::string escape_first_char(std::string_view name);

// True for names of at least 9 bytes that begin with ".qv-" and end with ".part", ignoring
// ASCII case.
bool is_reserved_partial_name(std::string_view name);

// One key segment mapped by the name rules (the segment is neither empty nor ".").
std::string map_key_segment(std::string_view segment);

// Whether `key` is a folder marker: an object whose key ends with "/". It stands for the folder
// its key names (local_path_for_key maps it to that folder's path), never for a file.
bool is_folder_marker(std::string_view key) noexcept;

struct LocalPathForKey {
  std::filesystem::path path;
  // The mapped segments joined with "/", present exactly when the mapping changed something.
  std::optional<std::string> mapped_name;
  bool operator==(const LocalPathForKey&) const = default;
};

// Where `key` goes under `folder`. Refusals (PathRejected): Empty for an empty key or one
// naming no file, TooLong over 1024 bytes or for a full path over 4000 bytes,
// InvalidCharacter for a NUL, Traversal should a mapped segment not be one plain name.
std::expected<LocalPathForKey, CoreError> local_path_for_key(const std::filesystem::path& folder, std::string_view key);

// Where the folder a folder marker names goes under `folder`: local_path_for_key's path and
// refusals, but the one "/" that ends a marker's key only says it is a folder, so it is no change
// of its name: docs/ is the folder docs with no mapped name, a:b/ is a%3Ab with that name, and
// docs// (a doubled separator) is docs with the mapped name docs. Any other key is
// local_path_for_key's.
std::expected<LocalPathForKey, CoreError> local_path_for_folder_marker(const std::filesystem::path& folder,
                                                                       std::string_view key);

// The key of a file at `relative` (its path below the chosen folder) under `prefix`: the
// names joined with "/", after the prefix without its trailing slashes. Refusals:
// PathRejected Traversal for a root or "..", InvalidCharacter for a name that is not UTF-8,
// Empty for no name at all; InvalidInput (field "key") from the text-field check.
std::expected<std::string, CoreError> key_from_local_path(std::string_view prefix,
                                                          const std::filesystem::path& relative);

}  // namespace qv::core::transfer
