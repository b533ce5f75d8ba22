/*
 * Turns a HeadObject answer into either a refusal or the facts a copy works from, and applies the
 * extra rules a retried move needs. preflight_copy_source sends the request and hands a good
 * answer to copy_source_from_head, which does the judging without any I/O. The two move rules, one
 * here for a vanished source and one in guard_move_retry for a changed source, both rest on the
 * source ETag kept in the transfer records. Each writes its refusal into those records as well as
 * returning an error.
 */
#include "core/transfer/preflight/preflight.hpp"

#include <fmt/format.h>

#include "core/aws/head.hpp"
#include "core/aws/sdk_failure.hpp"
#include "core/transfer/common/ascii.hpp"
#include "platform/log/log.hpp"

namespace qv::core::transfer {

namespace {

constexpr std::string_view kTarget = "quorvane_core::transfer::queue";

// A job that holds any other alternative than DestinationObject makes get_if return null, so it
// counts as not a move.
bool is_move(const TransferJob& job) {
  const auto* object = std::get_if<DestinationObject>(&job);
  return object && object->is_move;
}

}  // namespace

bool is_archived_storage_class(std::string_view storage_class) noexcept {
  return ascii_iequal(storage_class, "glacier") || ascii_iequal(storage_class, "deep_archive");
}

bool option_text_equals(const std::optional<std::string>& a, const std::optional<std::string>& b) noexcept {
  return a && b && *a == *b;
}

CoreError move_source_changed_error(std::string_view bucket, std::string_view key) {
  return errors::Conflict{
      .target = fmt::format("{}/{}", bucket, key),
      .message =
          "The original changed on the server while the move was not running, so nothing was deleted. The copy "
          "at the destination is the version the move started from, and the original is no longer that "
          "version — compare them before removing either. Retrying will refuse again; to move the current "
          "version, deal with the copy at the destination first (keep it elsewhere or delete it) and then "
          "move the object again."};
}

std::expected<CopySourceInfo, CoreError> copy_source_from_head(std::string_view bucket, std::string_view key,
                                                               const qv::aws::s3::ObjectHead& head) {
  // This check comes before the archive check, so an object that is both SSE-C and archived is
  // refused for its key: restoring it would not make it readable here.
  if (head.sse_customer_algorithm) {
    return std::unexpected(CoreError(errors::AccessDenied{
        .message = "That object is encrypted with a customer-provided key (SSE-C), which Quorvane cannot read. Copy "
                   "it with a tool that holds the key."}));
  }
  // An archived object passes only once its Restore header reports a finished restore. With no
  // header, or with ongoing-request="true" while the restore still runs, the search finds nothing
  // and the copy is refused.
  if (head.storage_class && is_archived_storage_class(*head.storage_class) &&
      (!head.restore || head.restore->find("ongoing-request=\"false\"") == std::string::npos)) {
    return std::unexpected(CoreError(errors::Conflict{
        .target = fmt::format("{}/{}", bucket, key),
        .message = fmt::format("That object is in {} storage and has not been restored, so its contents cannot be "
                               "read yet. Restore it first, then copy it.",
                               *head.storage_class)}));
  }
  CopySourceInfo info;
  info.size = head.content_length.value_or(0);
  info.etag = head.etag;
  info.version_id = head.version_id;
  info.checksum = pick_full_object_checksum(response_checksums(head.checksums), head.etag);
  info.content_type = head.content_type;
  info.content_encoding = head.content_encoding;
  info.content_disposition = head.content_disposition;
  info.content_language = head.content_language;
  info.cache_control = head.cache_control;
  info.expires = head.expires;
  info.metadata = head.metadata;
  info.last_modified = head.last_modified;
  return info;
}

// The arguments are taken by value because a coroutine can be suspended at the request for longer
// than its caller's own variables live.
boost::asio::awaitable<std::expected<CopySourceInfo, CoreError>> preflight_copy_source(
    RecordsPtr records, std::string transfer_id, Transfer transfer, TransferJob job, ClientHandle client) {
  qv::aws::s3::HeadObjectInput in;
  in.bucket = transfer.bucket;
  in.key = transfer.key;
  in.checksum_mode = true;
  std::expected<qv::aws::s3::ObjectHead, CoreError> answer;
  auto call = head_object_classified(client.client, std::move(in), "HeadObject(copy source)", client.region);
  answer = co_await std::move(call);
  std::expected<CopySourceInfo, CoreError> out;
  if (answer) {
    out = copy_source_from_head(transfer.bucket, transfer.key, *answer);
    co_return out;
  }
  CoreError error = std::move(answer.error());
  // All three conditions are needed: without a kept ETag no earlier attempt got as far as a copy,
  // so a missing source is an ordinary failure and gets no move refusal.
  if (is_move(job) && error.kind() == ErrorKind::NoSuchKey && kept_move_source_etag(*records, transfer_id)) {
    QV_WARN(kTarget,
            "a move's source was gone when a retry probed it; an earlier attempt of this row had already copied and "
            "verified it",
            {"bucket", transfer.bucket});
    // The refusal is an addition to the record; the caller still receives the NoSuchKey error
    // below.
    set_move_refusal(*records, transfer_id, MoveStage::DeleteSource, MoveRefusal::SourceAlreadyGone);
  }
  out = std::unexpected(std::move(error));
  co_return out;
}

std::expected<void, CoreError> guard_move_retry(TransferRecords& records, const std::string& transfer_id,
                                                const Transfer& transfer, const TransferJob& job,
                                                const std::optional<std::string>& source_etag) {
  if (!is_move(job)) return {};
  const std::optional<std::string> kept = kept_move_source_etag(records, transfer_id);
  // With "a1" kept, a current ETag of "a1" passes, while "b2" or no ETag at all is refused, since
  // an unknown version cannot be shown to be the same one. With nothing kept the move passes,
  // whatever the current ETag is.
  if (!kept || option_text_equals(source_etag, kept)) return {};
  QV_WARN(
      kTarget,
      "a move's source changed between two attempts; the retry was refused rather than copying over the earlier copy",
      {"bucket", transfer.bucket});
  set_move_refusal(records, transfer_id, MoveStage::DeleteSource, MoveRefusal::SourceVersionChangedCopyUnverified);
  return std::unexpected(move_source_changed_error(transfer.bucket, transfer.key));
}

}  // namespace qv::core::transfer
