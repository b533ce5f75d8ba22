#pragma once
// The update manifest: reading its JSON by the reader's fixed rules, its publication time, and
// the file name that a package signature's trusted comment names.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qv::core::updater {

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct Manifest {
  std::string version;  // as written; not yet parsed
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;             // as written
  std::map<std::string, PlatformEntry> platforms;  // a target given twice: the later entry
};

// Reads a manifest: an object (or an array in field order) whose known keys (version, notes,
// pub_date, platforms; url, signature in an entry) appear at most once with their types, null
// only for notes and pub_date; other keys ignored however often they occur; nothing but JSON
// white space after the value. The refusal is the reader's text naming the fault.
std::expected<Manifest, std::string> read_manifest(std::string_view bytes);

// An RFC 3339 date-time (any single separator between date and time, "Z"/"z" or a numeric
// offset, optional fraction) as milliseconds since the epoch, the part below a millisecond
// dropped. None when the text is not one.
std::optional<std::int64_t> rfc3339_to_ms(std::string_view text);

// The file named by the first white-space separated piece beginning "file:"; none when there
// is no such piece or nothing follows "file:".
std::optional<std::string> signed_file_name(std::string_view trusted_comment);

// True when `file_name` holds "_" + version + "_".
bool names_release(std::string_view file_name, std::string_view version);

}  // namespace qv::core::updater
