/*
 * Converts journal headers and parts to JSON lines and back, and does the file steps that store
 * them. Writing emits members in a fixed sequence. Reading parses a line into a document, matches
 * each member against a key table, records it in a bit mask, converts it in a switch on the table
 * index, and finally checks the mask for required keys. The first problem ends the read with an
 * error, so a caller gets a complete record or none. The file functions come as blocking steps
 * plus coroutines that run those steps through run_blocking_io.
 */
#include "core/transfer/journal/records.hpp"

#include <fcntl.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "core/transfer/common/blocking.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace qv::core::transfer {

namespace {

constexpr std::string_view kTarget = "quorvane_core::transfer::journal";

// Position is meaning here: writing indexes these tables with the enum's numeric value and reading
// casts the index back. Both tables must follow their enum's declaration order. The texts are also
// what journals on disk hold, so a changed spelling makes existing lines fail to read.
constexpr std::array<std::string_view, 4> kDirectionNames = {"Upload", "Download", "Copy", "Move"};
constexpr std::array<std::string_view, 3> kStageNames = {"Copy", "Verify", "DeleteSource"};

template <std::size_t N>
std::string accepted_list(const std::array<std::string_view, N>& names) {
  // For the stage table this gives "`Copy`, `Verify`, `DeleteSource`", used in the unknown-variant
  // error.
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

template <typename T>
using Read = std::expected<T, json::Error>;

Read<std::string> read_string(const json::Value& v) { return json::get_string(v); }

Read<std::optional<std::string>> read_optional_string(const json::Value& v) {
  // A null succeeds with an empty optional, so the record looks the same whether the key was null
  // or left out. The error side is kept for values of a wrong type.
  if (v.is_null()) return std::optional<std::string>{};
  auto s = json::get_string(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// A list of moments (ms since 1970); null reads as none. A longer list than is ever written keeps
// its latest.
Read<std::vector<std::int64_t>> read_moments(const json::Value& v) {
  std::vector<std::int64_t> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return std::unexpected(json::type_error(v, "a list of moments"));
  for (const json::Value& e : v.as_array()) {
    auto at = json::get_i64(e);
    if (!at) return std::unexpected(at.error());
    out.push_back(*at);
  }
  // Drops from the front, which keeps the latest moments because the list is stored oldest first.
  // With 70 entries the first 6 go and 64 stay. The cut comes after the loop, so a bad entry fails
  // the read even if it would have been dropped.
  if (out.size() > kMaxUnansweredUploadRequests) {
    out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kMaxUnansweredUploadRequests));
  }
  return out;
}

// N and E are given by the caller and nothing ties them together: the table must have one name per
// enumerator, in enumerator order, or the cast yields the wrong value.
template <std::size_t N, typename E>
Read<E> read_variant(const json::Value& v, const std::array<std::string_view, N>& names) {
  if (!v.is_string()) return std::unexpected(json::type_error(v, "a variant name"));
  for (std::size_t i = 0; i < N; ++i) {
    if (v.as_string() == names[i]) return static_cast<E>(i);
  }
  return std::unexpected(
      json::error_at(v, fmt::format("unknown variant `{}`, expected one of {}", v.as_string(), accepted_list(names))));
}

// Both markers sit at the top of the size_t range, far above any table index, so one return value
// can carry an index or a marker.
constexpr std::size_t kUnknownKey = SIZE_MAX;
constexpr std::size_t kRepeatedKey = SIZE_MAX - 1;

// The index of the member's key among `keys`, marked in `seen`; kUnknownKey for a key of no
// field, kRepeatedKey for a field already read.
template <std::size_t N>
std::size_t claim_key(const std::array<std::string_view, N>& keys, const json::Member& m, std::uint32_t& seen) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] != m.name) continue;
    // Bit i stands for keys[i], which limits a table to the 32 bits of `seen`. In the part table
    // "bytes" has index 1: its first appearance sets bit value 2, and a second one finds that bit
    // set and is reported as repeated.
    if (seen & (1u << i)) return kRepeatedKey;
    seen |= 1u << i;
    return i;
  }
  return kUnknownKey;
}

json::Error duplicate_field(const json::Member& m) {
  return json::error_at(m.value, fmt::format("duplicate field `{}`", m.name));
}

template <std::size_t N>
std::optional<json::Error> first_missing(const json::Value& doc, const std::array<std::string_view, N>& keys,
                                         std::uint32_t seen, std::initializer_list<std::size_t> required) {
  // Checked in the order of `required`, so with several keys missing the error names the earliest
  // one listed.
  for (std::size_t i : required) {
    if (!(seen & (1u << i))) return json::error_at(doc, fmt::format("missing field `{}`", keys[i]));
  }
  return std::nullopt;
}

// The returned pointer refers into `doc`, which the caller owns and must keep alive and unchanged
// while it walks the members. `what` is the expected type named in the error when the line is
// valid JSON but not an object.
std::expected<const json::Value::Object*, json::Error> parse_object(std::string_view line, json::Value& doc,
                                                                    std::string_view what) {
  auto parsed = json::parse(line);
  if (!parsed) return std::unexpected(parsed.error());
  doc = std::move(*parsed);
  if (!doc.is_object()) return std::unexpected(json::type_error(doc, what));
  return &doc.as_object();
}

}  // namespace

std::string_view direction_name(TransferDirection d) noexcept { return kDirectionNames[static_cast<std::size_t>(d)]; }
std::string_view move_stage_name(MoveStage s) noexcept { return kStageNames[static_cast<std::size_t>(s)]; }
std::optional<TransferDirection> direction_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kDirectionNames.size(); ++i) {
    if (kDirectionNames[i] == name) return static_cast<TransferDirection>(i);
  }
  return std::nullopt;
}
std::optional<MoveStage> move_stage_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kStageNames.size(); ++i) {
    if (kStageNames[i] == name) return static_cast<MoveStage>(i);
  }
  return std::nullopt;
}

// Once an upload id is recorded, the latest request is answered and is left out. With unanswered
// moments 1000 and 2000, a latest request at 3000, no upload id and an offset of -500, the result
// is 500, 1500, 2500.
std::vector<std::int64_t> unanswered_request_moments(const JournalHeader& header) {
  std::vector<std::int64_t> out;
  out.reserve(header.unanswered_upload_requests.size() + 1);
  for (const std::int64_t at : header.unanswered_upload_requests) out.push_back(on_server_clock(header, at));
  if (!header.upload_id && header.upload_requested_at)
    out.push_back(on_server_clock(header, *header.upload_requested_at));
  // A list read from a file is not checked for order, so the oldest-first result is established
  // here.
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<std::string, CoreError> serialize_journal_header(const JournalHeader& h) {
  std::string out;
  // Only a starting capacity: 256 bytes for the key names and short values, plus the two texts
  // likely to be long. The string still grows if escaping or other fields need more.
  out.reserve(256 + h.key.size() + h.local_path.size());
  json::Writer w(out);
  w.begin_object();
  w.member("version", h.version);
  w.member("direction", direction_name(h.direction));
  w.member("accountContextId", h.account_context_id);
  w.member("bucket", h.bucket);
  w.member("key", h.key);
  w.member("localPath", h.local_path);
  w.member("totalBytes", h.total_bytes);
  w.member("partSize", h.part_size);
  if (h.upload_id)
    w.member("uploadId", *h.upload_id);
  else
    w.member_null("uploadId");
  if (h.upload_requested_at) w.member("uploadRequestedAt", *h.upload_requested_at);
  // An absent key leaves the vector empty on reading, so leaving out an empty list still gives
  // back an equal header.
  if (!h.unanswered_upload_requests.empty()) {
    w.key("unansweredUploadRequests").begin_array();
    for (const std::int64_t at : h.unanswered_upload_requests) w.i64(at);
    w.end_array();
  }
  if (h.server_clock_offset_ms) w.member("serverClockOffsetMs", *h.server_clock_offset_ms);
  if (h.etag)
    w.member("etag", *h.etag);
  else
    w.member_null("etag");
  if (h.source_modified_nanos) w.member("sourceModifiedNanos", *h.source_modified_nanos);
  if (h.source_file_id) w.member("sourceFileId", *h.source_file_id);
  if (h.destination_account_context_id) {
    w.member("destinationAccountContextId", *h.destination_account_context_id);
  }
  if (h.destination_bucket) w.member("destinationBucket", *h.destination_bucket);
  if (h.destination_key) w.member("destinationKey", *h.destination_key);
  if (h.move_stage) w.member("moveStage", move_stage_name(*h.move_stage));
  if (h.move_destination_etag) w.member("moveDestinationEtag", *h.move_destination_etag);
  w.member("createdAt", h.created_at);
  w.end_object();
  // The header brings its own line feed, while serialize_journal_part leaves it out. Whoever
  // writes a part must add the separator, or the next record would run into the same line and make
  // it unreadable.
  out += '\n';
  return out;
}

std::expected<std::string, std::string> serialize_journal_part(const JournalPart& p) {
  std::string out;
  out.reserve(96);
  json::Writer w(out);
  w.begin_object();
  w.member("part", p.part);
  w.member("bytes", p.bytes);
  // Unlike the header's `etag`, an unset one is omitted here rather than written as null; the
  // reader accepts both forms.
  if (p.etag) w.member("etag", *p.etag);
  if (p.checksum) w.member("checksum", *p.checksum);
  w.end_object();
  return out;
}

std::expected<JournalHeader, json::Error> deserialize_journal_header(std::string_view line) {
  json::Value doc;
  auto members = parse_object(line, doc, "struct JournalHeader");
  if (!members) return std::unexpected(members.error());

  // Starts from the declared defaults, so an optional key that never appears keeps its unset value
  // without further handling.
  JournalHeader h;
  // One bit per known key, in table order.
  std::uint32_t seen = 0;
  // An index in this table is at once the bit in `seen`, the case label in the switch and the
  // number in the required list. Inserting a key in the middle shifts all three, so a new key goes
  // at the end with a case of its own. The order is independent of the written one:
  // `uploadRequestedAt` is 18 here but is written right after `uploadId`.
  constexpr std::array<std::string_view, 21> keys = {"version",
                                                     "direction",
                                                     "accountContextId",
                                                     "bucket",
                                                     "key",
                                                     "localPath",
                                                     "totalBytes",
                                                     "partSize",
                                                     "uploadId",
                                                     "etag",
                                                     "sourceModifiedNanos",
                                                     "sourceFileId",
                                                     "destinationAccountContextId",
                                                     "destinationBucket",
                                                     "destinationKey",
                                                     "moveStage",
                                                     "moveDestinationEtag",
                                                     "createdAt",
                                                     "uploadRequestedAt",
                                                     "serverClockOffsetMs",
                                                     "unansweredUploadRequests"};

  for (const json::Member& m : **members) {
    const std::size_t index = claim_key(keys, m, seen);
    if (index == kUnknownKey) continue;  // skipped with its value
    if (index == kRepeatedKey) return std::unexpected(duplicate_field(m));
    const json::Value& v = m.value;
    std::optional<json::Error> err;
    // Moves a good value into the field, or keeps the error for the check after the switch. The
    // field is a template parameter, so plain fields and optional ones share the same code.
    auto take = [&err](auto&& result, auto& field) {
      if (result)
        field = std::move(*result);
      else
        err = result.error();
    };
    switch (index) {
      case 0:
        // Any number that fits is accepted here. Refusing versions other than kJournalVersion is
        // left to parse_journal_text.
        take(json::get_u32(v), h.version);
        break;
      case 1:
        take(read_variant<4, TransferDirection>(v, kDirectionNames), h.direction);
        break;
      case 2:
        take(read_string(v), h.account_context_id);
        break;
      case 3:
        take(read_string(v), h.bucket);
        break;
      case 4:
        take(read_string(v), h.key);
        break;
      case 5:
        take(read_string(v), h.local_path);
        break;
      case 6:
        take(json::get_u64(v), h.total_bytes);
        break;
      case 7:
        take(json::get_u64(v), h.part_size);
        break;
      case 8:
        take(read_optional_string(v), h.upload_id);
        break;
      case 9:
        take(read_optional_string(v), h.etag);
        break;
      case 10:
        // Null is handled before the integer conversion and leaves the field unset, though the key
        // still counts as seen, so a second one is a duplicate.
        if (!v.is_null()) take(json::get_i64(v), h.source_modified_nanos);
        break;
      case 11:
        if (!v.is_null()) take(json::get_u64(v), h.source_file_id);
        break;
      case 12:
        take(read_optional_string(v), h.destination_account_context_id);
        break;
      case 13:
        take(read_optional_string(v), h.destination_bucket);
        break;
      case 14:
        take(read_optional_string(v), h.destination_key);
        break;
      case 15:
        if (!v.is_null()) take(read_variant<3, MoveStage>(v, kStageNames), h.move_stage);
        break;
      case 16:
        take(read_optional_string(v), h.move_destination_etag);
        break;
      case 17:
        take(json::get_i64(v), h.created_at);
        break;
      case 18:
        if (!v.is_null()) take(json::get_i64(v), h.upload_requested_at);
        break;
      case 19:
        if (!v.is_null()) take(json::get_i64(v), h.server_clock_offset_ms);
        // Runs only if the conversion worked. The bound works out to 3162240000000 ms and is
        // itself accepted on both sides; one millisecond more is refused. An offset read from a
        // journal therefore passes through the clamp in on_server_clock unchanged.
        if (!err && h.server_clock_offset_ms &&
            (*h.server_clock_offset_ms > kMaxServerClockOffsetMs ||
             *h.server_clock_offset_ms < -kMaxServerClockOffsetMs))
          err = json::error_at(v, "`serverClockOffsetMs` is farther from this clock than any clock can be");
        break;
      case 20:
        take(read_moments(v), h.unanswered_upload_requests);
        break;
      default:
        break;
    }
    if (err) return std::unexpected(std::move(*err));
  }
  // Required: version .. partSize (0-7) and createdAt (17).
  if (auto missing = first_missing(doc, keys, seen, {0, 1, 2, 3, 4, 5, 6, 7, 17})) return std::unexpected(*missing);
  return h;
}

std::expected<JournalPart, json::Error> deserialize_journal_part(std::string_view line) {
  json::Value doc;
  auto members = parse_object(line, doc, "struct JournalPart");
  if (!members) return std::unexpected(members.error());

  JournalPart p;
  constexpr std::array<std::string_view, 4> keys = {"part", "bytes", "etag", "checksum"};
  std::uint32_t seen = 0;
  for (const json::Member& m : **members) {
    const std::size_t index = claim_key(keys, m, seen);
    if (index == kUnknownKey) continue;  // skipped with its value
    if (index == kRepeatedKey) return std::unexpected(duplicate_field(m));
    std::optional<json::Error> err;
    auto take = [&err](auto&& result, auto& field) {
      if (result)
        field = std::move(*result);
      else
        err = result.error();
    };
    switch (index) {
      case 0:
        take(json::get_u32(m.value), p.part);
        break;
      case 1:
        take(json::get_u64(m.value), p.bytes);
        break;
      case 2:
        take(read_optional_string(m.value), p.etag);
        break;
      case 3:
        take(read_optional_string(m.value), p.checksum);
        break;
      default:
        break;
    }
    if (err) return std::unexpected(std::move(*err));
  }
  // Only `part` and `bytes` are required; a part without `etag` or `checksum` is still a valid
  // record.
  if (auto missing = first_missing(doc, keys, seen, {0, 1})) return std::unexpected(*missing);
  return p;
}

qv::fs::IoResult write_journal_tmp_blocking(const std::filesystem::path& path, std::string_view bytes) {
  auto file = qv::fs::File::create_truncate(path);
  if (!file) return std::unexpected(file.error());
  if (auto w = file->write_all(bytes); !w) return w;
  // Synced before closing, so success is reported only after the bytes were flushed to storage.
  // The result of close is passed on too, since closing can still report a failure.
  if (auto s = file->sync(); !s) return s;
  return file->close();
}

std::expected<qv::fs::File, qv::fs::IoError> open_journal_for_append_blocking(const std::filesystem::path& path) {
  // O_APPEND places each write at the current end of the file, so existing lines are not
  // overwritten. O_CLOEXEC keeps the descriptor out of programs started by exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::unexpected(qv::fs::IoError::last());
  return qv::fs::File(fd);
}

boost::asio::awaitable<qv::fs::IoResult> write_journal_tmp(std::filesystem::path path, std::string bytes) {
  qv::fs::IoResult result;
  // The callable owns the path and the bytes through its captures, so it doesn't depend on the
  // coroutine's parameters while it runs.
  auto step = run_blocking_io(
      [path = std::move(path), bytes = std::move(bytes)] { return write_journal_tmp_blocking(path, bytes); });
  result = co_await std::move(step);
  co_return result;
}

boost::asio::awaitable<std::expected<qv::fs::File, qv::fs::IoError>> open_journal_for_append(
    std::filesystem::path path) {
  // The error is only a starting value, replaced by the result of the awaited step.
  std::expected<qv::fs::File, qv::fs::IoError> result = std::unexpected(qv::fs::IoError{});
  auto step = run_blocking_io([path = std::move(path)] { return open_journal_for_append_blocking(path); });
  result = co_await std::move(step);
  co_return std::move(result);
}

CoreError journal_write_failed(const std::filesystem::path& journal_path, const qv::fs::IoError& error) {
  // The path and the system error go to the log only; the returned error carries a general message
  // without either.
  QV_WARN(kTarget, "could not write the transfer journal", {"path", journal_path.string()}, {"err", error.describe()});
  return internal_error("Could not save transfer progress to the app data folder.");
}

}  // namespace qv::core::transfer
