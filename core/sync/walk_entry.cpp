/*
 * Decides from a path's text alone whether a local entry takes part in sync and under which key. A
 * path is first reduced to its key below the root; the key then passes the ignore list, the
 * backslash check and the name rules for both directions, ending as keep, ignore or reject. Ignore
 * patterns and tested names go through the same lower-casing. The collision check keeps its memory
 * in a table the caller owns, so one table has to serve all the names that are to be compared.
 */
#include "core/sync/walk_entry.hpp"

#include <array>
#include <vector>

#include "core/transfer/paths/paths.hpp"
#include "platform/json/utf8.hpp"
#include "platform/unicode/unicode.hpp"

namespace qv::core::sync {

namespace {

enum class Match : std::uint8_t { Exact, Prefix, Suffix, PrefixAndSuffix };
struct IgnoredNamePattern {
  Match match;
  std::string_view first;
  std::string_view second;
};

// In the order they are tested.
constexpr std::array<IgnoredNamePattern, 12> kIgnoreList{{
    {Match::Prefix, ".qv-", ""},
    {Match::Prefix, "~$", ""},
    {Match::Suffix, ".tmp", ""},
    {Match::Suffix, ".part", ""},
    {Match::Suffix, ".partial", ""},
    {Match::Suffix, ".crdownload", ""},
    {Match::Suffix, ".download", ""},
    {Match::PrefixAndSuffix, ".~lock.", "#"},
    {Match::Suffix, ".swp", ""},
    {Match::Exact, ".DS_Store", ""},
    {Match::Exact, "Thumbs.db", ""},
    {Match::Exact, "desktop.ini", ""},
}};

// Holds the patterns in lower case, so "Thumbs.db" is stored as "thumbs.db" and matches a file
// called "THUMBS.DB".
struct LoweredPattern {
  Match match;
  std::string first;
  std::string second;
};

const std::vector<LoweredPattern>& lowered_ignore_list() {
  // Built on the first call only; the language makes this initialisation thread-safe, so
  // concurrent callers share one list.
  static const std::vector<LoweredPattern> list = [] {
    std::vector<LoweredPattern> out;
    for (const IgnoredNamePattern& p : kIgnoreList)
      out.push_back({p.match, lower_sync_name(p.first), lower_sync_name(p.second)});
    return out;
  }();
  return list;
}

bool matches(const LoweredPattern& p, std::string_view name) {
  switch (p.match) {
    case Match::Exact:
      return name == p.first;
    case Match::Prefix:
      return name.starts_with(p.first);
    case Match::Suffix:
      return name.ends_with(p.first);
    case Match::PrefixAndSuffix:
      // The length test stops the two parts from overlapping and demands something between them:
      // ".~lock.#" has 7 + 1 = 8 bytes and fails, ".~lock.a#" has 9 and matches.
      return name.size() > p.first.size() + p.second.size() && name.starts_with(p.first) && name.ends_with(p.second);
  }
  return false;
}

std::string ascii_lower(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string& s = part.native();
    // A trailing slash yields an empty last component, so "/a/b/" and "/a/b" give the same list.
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace

std::optional<std::string> sync_relative_key(const std::filesystem::path& root, const std::filesystem::path& path) {
  const std::vector<std::string> base = components(root);
  const std::vector<std::string> full = components(path);
  // Equal length can only be the root itself or a path elsewhere, so a returned key is never
  // empty.
  if (full.size() <= base.size()) return std::nullopt;
  for (std::size_t i = 0; i < base.size(); ++i)
    if (base[i] != full[i]) return std::nullopt;
  std::string key;
  for (std::size_t i = base.size(); i < full.size(); ++i) {
    const std::string& c = full[i];
    // A root of "." has no components, so an absolute path gets past the comparison above and is
    // refused here by its "/".
    if (c == ".." || c == "/" || !qv::json::is_valid_utf8(c)) return std::nullopt;
    if (!key.empty()) key.push_back('/');
    key += c;
  }
  return key;
}

PathRejectReason unmapped_name_reason(std::string_view path) {
  std::size_t at = 0;
  // The bound includes the size so that an empty last segment is tested too; the last step sets
  // `at` to size + 1 and ends the loop.
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (transfer::is_reserved_partial_name(path.substr(at, end - at))) return PathRejectReason::ReservedName;
    at = end + 1;
  }
  if (path.size() > transfer::kMaxLocalPathBytes) return PathRejectReason::TooLong;
  return PathRejectReason::InvalidCharacter;
}

CheckOutcome check_sync_entry(std::string_view prefix, std::string_view key, const std::filesystem::path& folder) {
  std::size_t at = 0;
  while (at <= key.size()) {
    const std::size_t end = std::min(key.find('/', at), key.size());
    // One ignored directory name drops everything below it. As this runs before the backslash
    // check, "a\b.tmp" is ignored silently instead of being reported.
    if (is_ignored_sync_name(key.substr(at, end - at))) return CheckIgnore{};
    at = end + 1;
  }
  if (key.find('\\') != std::string_view::npos)
    return CheckReject{transfer::path_rejected_error(key, PathRejectReason::InvalidCharacter, kBackslashNameMessage)};
  // Only a failure matters here: the built object key is dropped, and the kept key stays without
  // the prefix.
  auto built = transfer::key_from_local_path(prefix, std::filesystem::path(std::string(key)));
  if (!built) return CheckReject{std::move(built.error())};
  // The listing places every key by the name rules: a name they would change comes back down
  // as another file, so it is never sent.
  auto placed = transfer::local_path_for_key(folder, key);
  if (!placed) return CheckReject{std::move(placed.error())};
  if (placed->mapped_name)
    return CheckReject{transfer::path_rejected_error(key, unmapped_name_reason(key), kUnmappedNameMessage)};
  return CheckKeep{std::string(key)};
}

bool is_ignored_sync_name(std::string_view name) {
  const std::string lowered = lower_sync_name(name);
  for (const LoweredPattern& p : lowered_ignore_list())
    if (matches(p, lowered)) return true;
  return false;
}

namespace {
bool is_ascii(std::string_view name) {
  // Plain char may be signed; without the cast a byte such as 0xC3 could compare as negative and
  // pass for ASCII.
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}
}  // namespace

std::string lower_sync_name(std::string_view name) {
  // ASCII lowers to ASCII under the full mapping too, and is its own NFC: no conversion needed.
  if (is_ascii(name) || !qv::json::is_valid_utf8(name)) return ascii_lower(name);
  return qv::unicode::full_lower(name);
}

std::string nfc_sync_name(std::string_view name) {
  if (is_ascii(name) || !qv::json::is_valid_utf8(name)) return std::string(name);
  return qv::unicode::nfc(name);
}

// The result is a form for comparing, not a name to use on disk: with case folding, "A.txt" and
// "a.TXT" both give "a.txt".
std::string fold_sync_name(std::string_view name, bool fold_case, bool fold_unicode) {
  std::string folded = fold_unicode ? nfc_sync_name(name) : std::string(name);
  if (fold_case) folded = lower_sync_name(folded);
  return folded;
}

std::optional<std::string> note_folded_name(FoldedNames& folded, std::string_view key) {
  // A folder that folds nothing keeps every spelling apart: two different keys never collide,
  // and nothing needs remembering.
  if (!folded.fold_case && !folded.fold_unicode) return std::nullopt;
  std::string form = fold_sync_name(key, folded.fold_case, folded.fold_unicode);
  // An existing entry is left alone, so later spellings are all reported against the first: after
  // "A.txt", both "a.txt" and "a.TXT" return "A.txt".
  auto [it, inserted] = folded.first_keys.try_emplace(std::move(form), key);
  if (inserted || it->second == key) return std::nullopt;
  return it->second;
}

}  // namespace qv::core::sync
