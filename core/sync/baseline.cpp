/*
 * Reads, changes and writes the record of what a sync job last agreed on, and decides when a write
 * is worth its cost. A load tries the entry-by-entry reader first and falls back to the
 * whole-document parser, which also supplies the error text. Callers then record or forget entries
 * in memory, which raises pending_changes, and call one of the save functions. All of these end in
 * save_baseline, which resets the pending count, the bytes moved and the timing that the next
 * decision is based on. A failed save leaves those fields alone, so the changes stay pending for a
 * later call.
 */
#include "core/sync/baseline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "core/sync/json_form.hpp"
#include "platform/fs/path_compare.hpp"
#include "platform/fs/read.hpp"
#include "platform/fs/write_atomic.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/utf8.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace qv::core::sync {

namespace {

constexpr std::string_view kTarget = "quorvane_core::sync::baseline";
// Shown for both an encoding and a write failure; the cause itself goes to the log.
constexpr std::string_view kSaveFailedMessage = "Could not save what this sync job has already transferred.";
using qv::json::Value;

// Members of the target that are not among the four known ones land in `skipped` and are dropped,
// unlike those of an entry or of the top level, which are kept for the next save.
std::expected<BaselineTarget, std::string> read_target(const Value& v) {
  auto obj = qv::json::ObjectReader::open(v, "struct BaselineTarget", /*allow_duplicates=*/true);
  if (!obj) return std::unexpected(obj.error().describe());
  RetainedKeys skipped;
  if (auto split = split_known_keys(v, {"accountContextId", "bucket", "prefix", "folder"}, skipped); !split)
    return std::unexpected(split.error());
  BaselineTarget t;
  auto account = obj->string("accountContextId");
  if (!account) return std::unexpected(account.error().describe());
  auto bucket = obj->string("bucket");
  if (!bucket) return std::unexpected(bucket.error().describe());
  auto prefix = obj->string("prefix");
  if (!prefix) return std::unexpected(prefix.error().describe());
  auto folder = obj->string("folder");
  if (!folder) return std::unexpected(folder.error().describe());
  t.account_context_id = std::move(*account);
  t.bucket = std::move(*bucket);
  t.prefix = std::move(*prefix);
  t.folder = std::filesystem::path(std::move(*folder));
  return t;
}

// Unknown members go into e.extra, from where serialize_baseline writes them back, so a file that
// holds more than these six members keeps them through a load and a save.
std::expected<BaselineEntry, std::string> read_entry(const Value& v) {
  auto obj = qv::json::ObjectReader::open(v, "struct BaselineEntry", /*allow_duplicates=*/true);
  if (!obj) return std::unexpected(obj.error().describe());
  BaselineEntry e;
  if (auto split = split_known_keys(
          v, {"localSize", "localMtimeNanos", "localHash", "remoteEtag", "remoteSize", "syncedAt"}, e.extra);
      !split)
    return std::unexpected(split.error());
  auto local_size = obj->u64("localSize");
  if (!local_size) return std::unexpected(local_size.error().describe());
  auto mtime = obj->optional_i64("localMtimeNanos");
  if (!mtime) return std::unexpected(mtime.error().describe());
  auto hash = obj->optional_string("localHash");
  if (!hash) return std::unexpected(hash.error().describe());
  auto etag = obj->optional_string("remoteEtag");
  if (!etag) return std::unexpected(etag.error().describe());
  auto remote_size = obj->u64("remoteSize");
  if (!remote_size) return std::unexpected(remote_size.error().describe());
  auto synced = obj->i64("syncedAt");
  if (!synced) return std::unexpected(synced.error().describe());
  e.local_size = *local_size;
  e.local_mtime_nanos = *mtime;
  e.local_hash = std::move(*hash);
  e.remote_etag = std::move(*etag);
  e.remote_size = *remote_size;
  e.synced_at = *synced;
  return e;
}

// An absent value is written as null instead of being left out, because plain_entry_at accepts an
// entry only when all six members are there.
void write_optional(qv::json::Writer& w, std::string_view name, const std::optional<std::string>& s) {
  if (s) {
    w.member(name, *s);
  } else {
    w.member_null(name);
  }
}

// The save clock starts at the load, so the timed wait counts from here. The last save's size and
// duration stay zero, which makes the price of the first save zero: the first recorded transfer of
// a pass is saved at once.
SyncBaseline empty_baseline(std::filesystem::path path, BaselineTarget target) {
  SyncBaseline b;
  b.path = std::move(path);
  b.target = std::move(target);
  b.last_saved_at = std::chrono::steady_clock::now();
  return b;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads a baseline one entry at a time, so that a large file never stands in memory as one
// tree: the top level and the `entries` object are walked here, every other value is read by
// the strict reader on its own (with the depth it has in the whole document). Accepts only
// what parse_baseline_file accepts and reads it the same way; anything else (including every
// malformed file) gives none, and the whole-document reader then says what is wrong.
class EntryWiseReader {
 public:
  explicit EntryWiseReader(std::string_view text) : text_(text) {}

  // Members may come in any order, so version and target are held as values until the closing
  // brace and interpreted afterwards. The version is required, while target and entries may be
  // missing. A repeated unknown member keeps its last value; a repeated version, target or entries
  // gives none and leaves the decision to the whole-document reader.
  std::optional<BaselineFileContent> read() {
    BaselineFileContent content;
    std::optional<Value> version;
    std::optional<Value> target;
    bool entries_seen = false;
    if (!take('{')) return std::nullopt;
    bool first = true;
    for (;;) {
      skip_space();
      // An empty object may close here, but only before the first member. After a comma `first` is
      // false, so the brace of a trailing comma reaches key() and is refused.
      if (first && peek() == '}') {
        ++at_;
        break;
      }
      first = false;
      auto name = key();
      if (!name) return std::nullopt;
      if (*name == "entries") {
        // A second `entries` object would be merged into the map already filled, so it is refused
        // before it is read.
        if (entries_seen || !read_entries(content.entries)) return std::nullopt;
        entries_seen = true;
      } else {
        auto value = next_value(kTopMemberDepth);
        if (!value) return std::nullopt;
        if (*name == "version" || *name == "target") {
          std::optional<Value>& slot = *name == "version" ? version : target;
          if (slot) return std::nullopt;
          slot = std::move(*value);
        } else {
          content.extra.insert_or_assign(std::move(*name), std::move(*value));
        }
      }
      const Next next = after_member();
      if (next == Next::Bad) return std::nullopt;
      if (next == Next::End) break;
    }
    skip_space();
    // Nothing but white space may follow the top object, such as the line feed serialize_baseline
    // ends the file with.
    if (at_ != text_.size() || !version) return std::nullopt;
    auto v = qv::json::get_u32(*version);
    if (!v) return std::nullopt;
    content.version = *v;
    // A null target counts as absent, as in parse_baseline_file; load_baseline then finds no
    // match.
    if (target && !target->is_null()) {
      auto t = read_target(*target);
      if (!t) return std::nullopt;
      content.target = std::move(*t);
    }
    return content;
  }

 private:
  // The document's own depth limit is 128 with the top object at level 1: its members' values
  // sit at level 2, the entries' values at level 3.
  static constexpr std::uint32_t kDocumentDepth = 128;
  // Each value is parsed as if it stood alone, so the levels already used around it are taken off
  // the limit: one for a top-level member (127 left), two for an entry (126 left). Otherwise this
  // reader would accept deeper nesting than the whole-document one.
  static constexpr std::uint32_t kTopMemberDepth = kDocumentDepth - 1;
  static constexpr std::uint32_t kEntryDepth = kDocumentDepth - 2;

  // The end of the text reads as a NUL, which equals none of the characters looked for, so callers
  // need no separate end check.
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  void skip_space() {
    while (at_ < text_.size() && is_json_space(text_[at_])) ++at_;
  }
  // White space is consumed even when the character does not match. A caller that wants to try
  // another reading has to restore at_ itself, as plain_entry does.
  bool take(char c) {
    skip_space();
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  // After an object's member: a comma (another member follows), its closing brace, or neither.
  enum class Next { More, End, Bad };
  Next after_member() {
    skip_space();
    if (peek() == ',') {
      ++at_;
      return Next::More;
    }
    return take('}') ? Next::End : Next::Bad;
  }
  // Parses one value from the start of the remaining text and moves past the part it used. The
  // position moves only on success.
  std::optional<Value> next_value(std::uint32_t depth) {
    std::size_t used = 0;
    qv::json::ParseOptions options;
    options.depth_limit = depth;
    auto value = qv::json::parse_prefix(text_.substr(at_), used, options);
    if (!value) return std::nullopt;
    at_ += used;
    return std::move(*value);
  }
  // A member name and the colon after it.
  std::optional<std::string> key() {
    skip_space();
    if (peek() != '"') return std::nullopt;
    auto name = next_value(kTopMemberDepth);
    if (!name || !name->is_string() || !take(':')) return std::nullopt;
    return name->as_string();
  }
  // Fills the map straight from the text. Each entry is tried in its plain form first and falls
  // back on its own, so one unusual entry does not slow down the rest. A repeated key keeps its
  // last entry, as in parse_baseline_file.
  bool read_entries(std::map<std::string, BaselineEntry>& entries) {
    if (!take('{')) return false;
    bool first = true;
    for (;;) {
      skip_space();
      if (first && peek() == '}') {
        ++at_;
        return true;
      }
      first = false;
      if (auto plain = plain_entry()) {
        entries.insert_or_assign(std::move(plain->first), std::move(plain->second));
      } else {
        auto name = key();
        if (!name) return false;
        auto value = next_value(kEntryDepth);
        if (!value) return false;
        auto entry = read_entry(*value);
        if (!entry) return false;
        entries.insert_or_assign(std::move(*name), std::move(*entry));
      }
      const Next next = after_member();
      if (next != Next::More) return next == Next::End;
    }
  }

  // The entries this build writes: a name and an object of exactly the six members, each once,
  // with strings holding no \u escape and integers within 64 bits. Such an entry is read
  // straight from the text, without a tree; anything else gives none with the position
  // unchanged, and the entry is read through the strict reader instead. The whole text is
  // known to be valid UTF-8.
  std::optional<std::pair<std::string, BaselineEntry>> plain_entry() {
    // plain_entry_at may stop anywhere inside an entry, so the start is kept here and put back;
    // the strict reader then begins at the entry's name.
    const std::size_t start = at_;
    auto entry = plain_entry_at();
    if (!entry) at_ = start;
    return entry;
  }

  // Reads the six members in any order and marks each with its own bit in `seen`. An unknown
  // member ends the attempt, since only read_entry can keep it in `extra`; an entry returned from
  // here therefore has no extra members.
  std::optional<std::pair<std::string, BaselineEntry>> plain_entry_at() {
    skip_space();
    auto name = plain_string();
    if (!name || !take(':') || !take('{')) return std::nullopt;
    BaselineEntry e;
    unsigned seen = 0;
    for (;;) {
      skip_space();
      auto member = plain_string();
      if (!member || !take(':')) return std::nullopt;
      skip_space();
      unsigned bit = 0;
      if (*member == "localSize") {
        bit = 1;
        auto n = plain_u64();
        if (!n) return std::nullopt;
        e.local_size = *n;
      } else if (*member == "localMtimeNanos") {
        bit = 2;
        // Null leaves the optional empty. The two sizes and syncedAt have no such branch, so a
        // null there ends the attempt.
        if (!take_null()) {
          auto n = plain_i64();
          if (!n) return std::nullopt;
          e.local_mtime_nanos = *n;
        }
      } else if (*member == "localHash" || *member == "remoteEtag") {
        bit = *member == "localHash" ? 4 : 8;
        std::optional<std::string>& slot = bit == 4 ? e.local_hash : e.remote_etag;
        if (!take_null()) {
          auto text = plain_string();
          if (!text) return std::nullopt;
          slot = std::move(*text);
        }
      } else if (*member == "remoteSize") {
        bit = 16;
        auto n = plain_u64();
        if (!n) return std::nullopt;
        e.remote_size = *n;
      } else if (*member == "syncedAt") {
        bit = 32;
        auto n = plain_i64();
        if (!n) return std::nullopt;
        e.synced_at = *n;
      } else {
        return std::nullopt;
      }
      // A member seen twice is left to the strict reader, so that the rule for duplicates is kept
      // in one place.
      if ((seen & bit) != 0) return std::nullopt;
      seen |= bit;
      const Next next = after_member();
      if (next == Next::Bad) return std::nullopt;
      if (next == Next::End) break;
    }
    // 63 is 1 + 2 + 4 + 8 + 16 + 32, all six members. An entry without remoteSize, for example,
    // ends at 47 and goes to the strict reader.
    if (seen != 63) return std::nullopt;
    return std::pair<std::string, BaselineEntry>{std::move(*name), std::move(e)};
  }

  // A string whose escapes are the two-character ones (no \u), its quotes taken.
  std::optional<std::string> plain_string() {
    // at_ moves only when the closing quote is found. For the text "a\nb" with its quotes, the run
    // "a" is copied, the escape adds a line feed, the run "b" follows, and at_ ends six characters
    // further on.
    if (peek() != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = at_ + 1; i < text_.size(); ++i) {
      // The run up to the next quote, escape or control character goes over in one piece.
      std::size_t end = i;
      while (end < text_.size()) {
        // Compared as unsigned: where char is signed, the bytes of a multi-byte UTF-8 character
        // would be negative and pass for control characters.
        const auto c = static_cast<unsigned char>(text_[end]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++end;
      }
      out.append(text_.data() + i, end - i);
      i = end;
      if (i == text_.size()) return std::nullopt;
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c == '"') {
        at_ = i + 1;
        return out;
      }
      // JSON allows no raw control character inside a string, so the strict reader gets to report
      // it.
      if (c < 0x20) return std::nullopt;
      // Steps onto the character after the backslash; the loop's own increment then moves past it.
      // A backslash that ends the text is refused here, before the switch reads beyond it.
      if (++i == text_.size()) return std::nullopt;
      switch (text_[i]) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }
  // Looks at four characters and no further. In a text such as "nullx" the x is caught by
  // after_member, which finds neither a comma nor a brace.
  bool take_null() {
    if (text_.substr(at_, 4) != "null") return false;
    at_ += 4;
    return true;
  }
  // The digits of a JSON integer (no leading zero, no fraction or exponent) within 64 bits.
  std::optional<std::uint64_t> plain_digits() {
    // Scans the digits first and converts them afterwards, moving at_ only on success. "0" passes
    // and "007" does not; "12.5" is refused at its point, and 18446744073709551616, one more than
    // 64 bits hold, fails in from_chars.
    std::size_t i = at_;
    while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9') ++i;
    const std::size_t n = i - at_;
    if (n == 0 || (n > 1 && text_[at_] == '0')) return std::nullopt;
    if (i < text_.size() && (text_[i] == '.' || text_[i] == 'e' || text_[i] == 'E')) return std::nullopt;
    std::uint64_t v = 0;
    const char* first = text_.data() + at_;
    const char* last = text_.data() + i;
    if (auto [p, ec] = std::from_chars(first, last, v); ec != std::errc() || p != last) return std::nullopt;
    at_ = i;
    return v;
  }
  std::optional<std::uint64_t> plain_u64() { return plain_digits(); }
  // Reads the magnitude as unsigned and applies the sign afterwards. -0 is left to the strict
  // reader. The minus sign stays consumed on failure, which plain_entry undoes.
  std::optional<std::int64_t> plain_i64() {
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const bool negative = peek() == '-';
    if (negative) ++at_;
    auto v = plain_digits();
    // The negative range reaches one further than the positive: 9223372036854775808 is accepted
    // only after a minus sign.
    if (!v || (negative && *v == 0) || *v > kMax + (negative ? 1 : 0)) return std::nullopt;
    if (!negative) return static_cast<std::int64_t>(*v);
    // That one magnitude does not fit a signed 64-bit integer, so negating it is not possible and
    // the minimum is returned directly.
    return *v == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*v);
  }

  // A view only: the text passed to the constructor has to outlive the reader.
  std::string_view text_;
  // Index of the next unread byte. Every helper reads from here, and the `plain_` ones rely on
  // plain_entry to restore it after a failed attempt.
  std::size_t at_ = 0;
};

}  // namespace

bool same_baseline_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return qv::fs::same_path(a, b);
}

// Builds the whole document as a tree, which costs more memory than EntryWiseReader but yields an
// error text. The two must stay in step: whatever the entry-wise reader accepts has to mean the
// same here, or the result of a load would depend on which one ran.
std::expected<BaselineFileContent, std::string> parse_baseline_file(std::string_view text) {
  auto doc = qv::json::parse(text);
  if (!doc) return std::unexpected(doc.error().describe());
  auto obj = qv::json::ObjectReader::open(*doc, "struct BaselineFile", /*allow_duplicates=*/true);
  if (!obj) return std::unexpected(obj.error().describe());
  BaselineFileContent content;
  if (auto split = split_known_keys(*doc, {"version", "target", "entries"}, content.extra); !split)
    return std::unexpected(split.error());
  auto version = obj->u32("version");
  if (!version) return std::unexpected(version.error().describe());
  content.version = *version;
  if (const Value* target = obj->find("target"); target != nullptr && !target->is_null()) {
    auto t = read_target(*target);
    if (!t) return std::unexpected(t.error());
    content.target = std::move(*t);
  }
  // Missing entries leave the map empty, while a null or any other value that is not an object is
  // an error.
  if (const Value* entries = obj->find("entries")) {
    if (!entries->is_object()) return std::unexpected(qv::json::type_error(*entries, "a map").describe());
    for (const qv::json::Member& m : entries->as_object()) {
      auto entry = read_entry(m.value);
      if (!entry) return std::unexpected(entry.error());
      content.entries.insert_or_assign(m.name, std::move(*entry));
    }
  }
  return content;
}

// Every failure ends in an empty baseline for the same path and target, so the pass goes on and
// sees no earlier agreement. Loading leaves pending_changes at zero, so the file on disk stays as
// it is until a change is recorded.
SyncBaseline load_baseline(const std::filesystem::path& state_folder, BaselineTarget target) {
  std::filesystem::path path = state_folder / kBaselineFileName;
  auto bytes = qv::fs::read_whole_file(path);
  if (!bytes) {
    QV_WARN(kTarget, "cannot read a sync baseline", {"err", bytes.error().describe()}, {"path", path.string()});
    return empty_baseline(std::move(path), std::move(target));
  }
  // No file yet, as on a job's first pass, is an ordinary case and is not logged.
  if (!*bytes) return empty_baseline(std::move(path), std::move(target));
  // Has to come before the entry-wise reader, whose plain_string copies bytes without checking
  // their encoding.
  if (!qv::json::is_valid_utf8(**bytes)) {
    QV_WARN(kTarget, "cannot read a sync baseline", {"err", "stream did not contain valid UTF-8"},
            {"path", path.string()});
    return empty_baseline(std::move(path), std::move(target));
  }
  std::expected<BaselineFileContent, std::string> content = std::unexpected(std::string());
  // None from the fast reader is not yet an error: the second parse either accepts the text or
  // says what is wrong with it.
  if (auto read = EntryWiseReader(**bytes).read())
    content = std::move(*read);
  else
    content = parse_baseline_file(**bytes);
  if (!content) {
    QV_WARN(kTarget, "a sync baseline is malformed; treating both sides as new", {"err", content.error()},
            {"path", path.string()});
    return empty_baseline(std::move(path), std::move(target));
  }
  // All four parts have to agree, and a file without a target never matches. Entries of another
  // bucket or folder would otherwise be taken as proof that files here were already in sync.
  const bool matched = content->target && content->target->account_context_id == target.account_context_id &&
                       content->target->bucket == target.bucket && content->target->prefix == target.prefix &&
                       same_baseline_folder(content->target->folder, target.folder);
  if (!matched) {
    QV_WARN(kTarget,
            "a sync baseline describes a different folder, bucket, prefix or account; treating both sides as new",
            {"path", path.string()}, {"version", content->version}, {"matched", false});
    return empty_baseline(std::move(path), std::move(target));
  }
  // The job's own target is kept, not the one from the file, so a folder that was stored in
  // another spelling is written in the job's spelling at the next save.
  SyncBaseline b = empty_baseline(std::move(path), std::move(target));
  b.entries = std::move(content->entries);
  b.extra = std::move(content->extra);
  return b;
}

std::expected<std::string, std::string> serialize_baseline(const SyncBaseline& baseline) {
  const std::string& folder = baseline.target.folder.native();
  // A path may hold arbitrary bytes, but JSON text has to be UTF-8. Checked before anything is
  // written to `out`.
  if (!qv::json::is_valid_utf8(folder)) return std::unexpected(std::string("the folder path is not valid UTF-8"));
  std::string out;
  qv::json::Writer w(out);
  w.begin_object().member("version", std::uint64_t{2}).key("target").begin_object();
  w.member("accountContextId", baseline.target.account_context_id)
      .member("bucket", baseline.target.bucket)
      .member("prefix", baseline.target.prefix)
      .member("folder", folder)
      .end_object();
  w.key("entries").begin_object();
  // The map is ordered, so entries come out in byte order of their keys. The six known members
  // come first and in a fixed form that plain_entry can read back.
  for (const auto& [key, e] : baseline.entries) {
    w.key(key).begin_object().member("localSize", e.local_size);
    if (e.local_mtime_nanos) {
      w.member("localMtimeNanos", *e.local_mtime_nanos);
    } else {
      w.member_null("localMtimeNanos");
    }
    write_optional(w, "localHash", e.local_hash);
    write_optional(w, "remoteEtag", e.remote_etag);
    w.member("remoteSize", e.remote_size).member("syncedAt", e.synced_at);
    // An entry with extra members still loads, but through the strict reader, since plain_entry_at
    // refuses names it does not know.
    for (const auto& [k, v] : e.extra) w.key(k).value(v);
    w.end_object();
  }
  w.end_object();
  for (const auto& [k, v] : baseline.extra) w.key(k).value(v);
  w.end_object();
  out.push_back('\n');
  return out;
}

// Counts a change even when the new entry equals the old one.
void record_baseline_entry(SyncBaseline& baseline, std::string key, BaselineEntry entry) {
  if (auto old = baseline.entries.find(key); old != baseline.entries.end()) {
    // try_emplace never overwrites, so the new entry's value wins. With old extras a=1, b=2 and a
    // new b=3, the result is a=1, b=3. This has to happen before the old entry is replaced below.
    for (auto& [name, value] : old->second.extra) entry.extra.try_emplace(name, value);
  }
  baseline.entries.insert_or_assign(std::move(key), std::move(entry));
  ++baseline.pending_changes;
}

void forget_baseline_entry(SyncBaseline& baseline, const std::string& key) {
  if (baseline.entries.erase(key) != 0) ++baseline.pending_changes;
}

std::expected<void, CoreError> save_baseline(SyncBaseline& baseline) {
  if (baseline.pending_changes == 0) return {};
  // Exactly 200,000 entries still pass. The check comes before the encoding, so an oversized
  // baseline costs no serialization, and its changes stay pending.
  if (baseline.entries.size() > kBaselineEntryCap) {
    QV_WARN(kTarget, "a sync job's baseline is over the cap", {"entries", baseline.entries.size()});
    return std::unexpected(internal_error(
        fmt::format("This sync job covers {} files, more than the {} Quorvane can track. Narrow the folder or the "
                    "prefix and the job will run again.",
                    baseline.entries.size(), kBaselineEntryCap)));
  }
  const auto started = std::chrono::steady_clock::now();
  auto bytes = serialize_baseline(baseline);
  if (!bytes) {
    QV_ERROR(kTarget, "a sync baseline could not be encoded", {"err", bytes.error()});
    return std::unexpected(internal_error(kSaveFailedMessage));
  }
  // The temporary file lies beside baseline.json, so replacing one by the other stays within a
  // single folder.
  std::filesystem::path temp = baseline.path.parent_path() / kBaselineTempName;
  if (auto written = qv::fs::write_atomic(baseline.path, temp, *bytes); !written) {
    QV_ERROR(kTarget, "could not write a sync baseline", {"err", written.error().describe()},
             {"path", baseline.path.string()});
    return std::unexpected(internal_error(kSaveFailedMessage));
  }
  // Reached only after the write succeeded. Resetting these fields earlier would make a failed
  // save look done, and its changes would not be written until something else changed.
  baseline.pending_changes = 0;
  baseline.last_save_bytes = bytes->size();
  baseline.moved_since_save = 0;
  baseline.last_saved_at = std::chrono::steady_clock::now();
  // Covers encoding and writing together; the timed wait and transfers_paid_for_save both multiply
  // this duration.
  baseline.last_save_took = baseline.last_saved_at - started;
  return {};
}

// Saves by count or by time, whichever comes first. With 12,000 entries and a last save of 0.1 s,
// the wait is the longest of 5 s, 2 s and 12 s, so 12 s; with 200,000 entries the 200 s they ask
// for are cut to 25 s.
std::expected<void, CoreError> save_baseline_if_due(SyncBaseline& baseline, std::chrono::steady_clock::time_point now) {
  if (baseline.pending_changes == 0) return {};
  // Up to 400 entries the batch stays at 50; with 80,000 entries it is 10,000 changes.
  const std::uint64_t batch =
      std::max<std::uint64_t>(kBaselineSaveBatch, baseline.entries.size() / kBaselineEntriesPerBatchChange);
  if (baseline.pending_changes >= batch) return save_baseline(baseline);
  // The wait grows with the entries and the save's time, so that the bytes written stay linear
  // in the changes; its cap bounds what a kill loses (see the header).
  const std::chrono::steady_clock::duration wait = std::min<std::chrono::steady_clock::duration>(
      kBaselineLongestSaveWait, std::max<std::chrono::steady_clock::duration>(
                                    {kBaselineSaveInterval, baseline.last_save_took * kBaselineSaveTimeFactor,
                                     kBaselineSaveWaitPerEntry * static_cast<std::int64_t>(baseline.entries.size())}));
  // A caller may have read `now` before the last save finished; such a reading counts as not due.
  if (now < baseline.last_saved_at || now - baseline.last_saved_at < wait) return {};
  return save_baseline(baseline);
}

std::expected<void, CoreError> save_baseline_if_due(SyncBaseline& baseline) {
  return save_baseline_if_due(baseline, std::chrono::steady_clock::now());
}

namespace {

// The bytes transfers must move to pay for one save: 32 times the last file written.
std::uint64_t save_price(const SyncBaseline& baseline) {
  // The division tests for overflow before the multiplication can wrap, and an oversized price
  // becomes the largest value. A last file of 1,000,000 bytes gives 32,000,000; with no save since
  // the load the price is 0.
  return baseline.last_save_bytes > std::numeric_limits<std::uint64_t>::max() / kBaselineBytesMovedPerSavedByte
             ? std::numeric_limits<std::uint64_t>::max()
             : baseline.last_save_bytes * kBaselineBytesMovedPerSavedByte;
}

}  // namespace

// Both conditions have to hold. After a save of 1,000,000 bytes that took 0.1 s, transfers must
// have moved 32,000,000 bytes and 2 s must have passed.
bool transfers_paid_for_save(const SyncBaseline& baseline, std::chrono::steady_clock::time_point now) {
  if (baseline.pending_changes == 0) return false;
  if (baseline.moved_since_save < save_price(baseline)) return false;
  if (now < baseline.last_saved_at) return false;
  return now - baseline.last_saved_at >= baseline.last_save_took * kBaselineSaveTimeFactor;
}

// Call it after record_baseline_entry for the same transfer: with no change pending, the bytes are
// counted but nothing is written.
std::expected<void, CoreError> save_baseline_after_transfer(SyncBaseline& baseline, std::uint64_t bytes,
                                                            std::chrono::steady_clock::time_point now) {
  // Adds without wrapping: the old sum is first cut to what still leaves room for `bytes`, so the
  // total stops at the maximum. It has to precede the checks below, because
  // transfers_paid_for_save reads the new sum.
  baseline.moved_since_save =
      std::min(baseline.moved_since_save, std::numeric_limits<std::uint64_t>::max() - bytes) + bytes;
  // A transfer that alone moved what a save costs is kept at once, however soon after the last
  // save it ended: a large transfer is never done again after a kill.
  if (baseline.pending_changes > 0 && bytes >= save_price(baseline)) return save_baseline(baseline);
  // Many small transfers can pay for a save together, but then the time since the last save counts
  // too.
  if (transfers_paid_for_save(baseline, now)) return save_baseline(baseline);
  return save_baseline_if_due(baseline, now);
}

}  // namespace qv::core::sync
