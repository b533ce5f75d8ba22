#pragma once
// The two records of a transfer journal and their line form. A journal is a JSON Lines file:
// the first line a JournalHeader, each further line one JournalPart.
//
// Writing is byte-exact: compact JSON, keys in the declared order below, `uploadId` and the
// header's `etag` written as null while unset, every other optional key left out while unset.
// Reading is lenient on key order and on keys it does not know (skipped whatever they hold),
// strict on everything else: a repeated known key, a missing required key, a value of the wrong
// type or range, a direction or stage name in another case, or anything but white space after
// the record fail the read. Integers are read exactly (never through a double).

#include <algorithm>
#include <climits>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.hpp"
#include "platform/fs/io_error.hpp"
#include "platform/fs/write.hpp"
#include "platform/json/value.hpp"

#include <boost/asio/awaitable.hpp>

namespace qv::core::transfer {

enum class TransferDirection : std::uint8_t { Upload, Download, Copy, Move };
enum class MoveStage : std::uint8_t { Copy, Verify, DeleteSource };

// "Upload", "Download", "Copy", "Move" / "Copy", "Verify", "DeleteSource".
std::string_view direction_name(TransferDirection d) noexcept;
std::string_view move_stage_name(MoveStage s) noexcept;
// Exact, case-sensitive names; nothing for any other text.
std::optional<TransferDirection> direction_from_name(std::string_view name) noexcept;
std::optional<MoveStage> move_stage_from_name(std::string_view name) noexcept;

// The only journal format version written and read.
inline constexpr std::uint32_t kJournalVersion = 2;

struct JournalHeader {
  std::uint32_t version = kJournalVersion;
  TransferDirection direction = TransferDirection::Upload;
  std::string account_context_id;
  std::string bucket;
  std::string key;
  std::string local_path;  // empty for copies and moves
  std::uint64_t total_bytes = 0;
  std::uint64_t part_size = 0;
  std::optional<std::string> upload_id;  // null while unset
  // When the latest CreateMultipartUpload of this transfer was about to be sent (ms since
  // 1970), journalled before it goes out: a run stopped before recording the upload's id
  // leaves a journal that bounds when that upload was made.
  std::optional<std::int64_t> upload_requested_at;
  // The moments of this transfer's earlier CreateMultipartUpload requests that got no upload id
  // back (a lost answer, a retried attempt, a run stopped while the request was out), oldest
  // first: each may have made an upload that nothing names. Left out while empty, so a journal
  // without it reads as one that has none. upload_requested_at stays the latest request's.
  std::vector<std::int64_t> unanswered_upload_requests;
  std::optional<std::string> etag;  // null while unset
  std::optional<std::int64_t> source_modified_nanos;
  std::optional<std::uint64_t> source_file_id;
  std::optional<std::string> destination_account_context_id;
  std::optional<std::string> destination_bucket;
  std::optional<std::string> destination_key;
  std::optional<MoveStage> move_stage;
  std::optional<std::string> move_destination_etag;
  std::int64_t created_at = 0;  // milliseconds since 1970
  // How far the service's clock runs ahead of the local one (ms, negative when behind), from the
  // Date of the answer that started the transfer's multipart upload. The moments above are the
  // local clock's; the service's times (an object's LastModified, an upload's Initiated) are
  // compared with them on the service's clock. Null in journals written without it, which keep
  // the local moments as they are.
  std::optional<std::int64_t> server_clock_offset_ms;

  bool operator==(const JournalHeader&) const = default;
};

// The farthest a service's clock can be from ours and still be a clock: a century either way.
// A journal that records more is refused when it is read.
inline constexpr std::int64_t kMaxServerClockOffsetMs = 100LL * 366 * 24 * 3600 * 1000;

// At most this many unanswered request moments are kept; a longer list keeps its latest.
inline constexpr std::size_t kMaxUnansweredUploadRequests = 64;

// A local moment of the journal (created_at, upload_requested_at) on the service's clock,
// held within the 64-bit range whatever the moment.
inline std::int64_t on_server_clock(const JournalHeader& h, std::int64_t local_ms) {
  const std::int64_t offset =
      std::clamp(h.server_clock_offset_ms.value_or(0), -kMaxServerClockOffsetMs, kMaxServerClockOffsetMs);
  std::int64_t out = 0;
  if (__builtin_add_overflow(local_ms, offset, &out)) return offset > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

// The moments of the journal's CreateMultipartUpload requests that may have made an upload it
// does not name, on the service's clock (on_server_clock), oldest first: the unanswered ones, and
// the latest while no upload id is recorded.
std::vector<std::int64_t> unanswered_request_moments(const JournalHeader& header);

struct JournalPart {
  std::uint32_t part = 0;
  std::uint64_t bytes = 0;
  std::optional<std::string> etag;
  std::optional<std::string> checksum;

  bool operator==(const JournalPart&) const = default;
};

// The header's line: compact JSON followed by one line feed. Logs "could not serialise a
// journal header" and fails with Internal "Could not save transfer progress." should the
// encoder fail (it does not for any value these types can hold).
std::expected<std::string, CoreError> serialize_journal_header(const JournalHeader& header);

// The part's compact JSON without a line feed. The error is the encoder's text.
std::expected<std::string, std::string> serialize_journal_part(const JournalPart& part);

// One line (its line feed may be included) read as a record. Only JSON white space may
// follow the record. The error names the problem; it is for the log only.
std::expected<JournalHeader, qv::json::Error> deserialize_journal_header(std::string_view line);
std::expected<JournalPart, qv::json::Error> deserialize_journal_part(std::string_view line);

// Creates or truncates `path`, writes every byte, fsyncs, closes. The first failing step's
// error is returned; the file is left as far as it got. Runs on the blocking pool.
boost::asio::awaitable<qv::fs::IoResult> write_journal_tmp(std::filesystem::path path, std::string bytes);

// Opens an existing journal for appending only (never creates or truncates: a missing file is
// ENOENT). Runs on the blocking pool.
boost::asio::awaitable<std::expected<qv::fs::File, qv::fs::IoError>> open_journal_for_append(
    std::filesystem::path path);

// Logs "could not write the transfer journal" (warn; `path` the journal's own path, `err`) and
// returns Internal "Could not save transfer progress to the app data folder.".
CoreError journal_write_failed(const std::filesystem::path& journal_path, const qv::fs::IoError& error);

// The blocking steps of the two file operations, for callers already on the blocking pool.
qv::fs::IoResult write_journal_tmp_blocking(const std::filesystem::path& path, std::string_view bytes);
std::expected<qv::fs::File, qv::fs::IoError> open_journal_for_append_blocking(const std::filesystem::path& path);

}  // namespace qv::core::transfer
