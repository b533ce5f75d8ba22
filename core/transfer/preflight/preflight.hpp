#pragma once
// Before a copy or move starts: one HeadObject of the source (stored checksums included) that
// tells whether it can be read at all (not SSE-C, not archived without a finished restore),
// how large it is, which version and checksum it carries and which headers a relayed copy
// reproduces. For moves, the guard that stops a retried move from copying a changed source
// over the copy an earlier attempt left behind. Events go to "quorvane_core::transfer::queue".

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/aws/client_source.hpp"
#include "core/error/core_error.hpp"
#include "core/transfer/checksum/checksum.hpp"
#include "core/transfer/records/records.hpp"
#include "platform/aws/s3_requests.hpp"

namespace qv::core::transfer {

struct CopySourceInfo {
  std::uint64_t size = 0;  // Content-Length when above 0, else 0
  std::optional<std::string> etag;
  std::optional<std::string> version_id;
  std::optional<FullObjectChecksum> checksum;
  std::optional<std::string> content_type;
  std::optional<std::string> content_encoding;
  std::optional<std::string> content_disposition;
  std::optional<std::string> content_language;
  std::optional<std::string> cache_control;
  std::optional<std::string> expires;
  std::map<std::string, std::string> metadata;  // ordered by name, byte order
  std::optional<qv::aws::TimePoint> last_modified;
  bool operator==(const CopySourceInfo&) const = default;
};

// GLACIER and DEEP_ARCHIVE in any ASCII case; every other class (GLACIER_IR too) is readable.
bool is_archived_storage_class(std::string_view storage_class) noexcept;

// What a successful HeadObject of a copy source gives: AccessDenied for SSE-C, Conflict for an
// archived object without ongoing-request="false" in its Restore header, else the info.
std::expected<CopySourceInfo, CoreError> copy_source_from_head(std::string_view bucket, std::string_view key,
                                                               const qv::aws::s3::ObjectHead& head);

// HeadObject of the transfer's bucket and key. A failure is classified as "HeadObject(copy
// source)"; for a move whose entry keeps a source ETag, a NoSuchKey also records DeleteSource /
// SourceAlreadyGone and logs the WARN that the earlier attempt had copied and verified it.
boost::asio::awaitable<std::expected<CopySourceInfo, CoreError>> preflight_copy_source(
    RecordsPtr records, std::string transfer_id, Transfer transfer, TransferJob job, ClientHandle client);

// For a move whose entry keeps a source ETag: refuses (WARN, DeleteSource /
// SourceVersionChangedCopyUnverified, move_source_changed_error) unless the current ETag is
// present and equal to it. Copies and first attempts always pass.
std::expected<void, CoreError> guard_move_retry(TransferRecords& records, const std::string& transfer_id,
                                                const Transfer& transfer, const TransferJob& job,
                                                const std::optional<std::string>& source_etag);

// True only when both are present and equal byte for byte.
bool option_text_equals(const std::optional<std::string>& a, const std::optional<std::string>& b) noexcept;

// Conflict "{bucket}/{key}" with the text that tells the user why nothing was deleted.
CoreError move_source_changed_error(std::string_view bucket, std::string_view key);

}  // namespace qv::core::transfer
