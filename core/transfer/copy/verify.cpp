// The verification of a finished copy: one HeadObject of the destination, then ownership, size
// and the checksum the copy can be compared by. Nothing at the destination is changed.

#include "core/aws/head.hpp"
#include "core/aws/sdk_failure.hpp"
#include "core/transfer/copy/copy.hpp"
#include "core/transfer/etag/etag.hpp"
#include "core/transfer/parts/parts.hpp"
#include "platform/log/log.hpp"

namespace qv::core::transfer {

namespace {

using boost::asio::awaitable;
namespace s3 = qv::aws::s3;

constexpr std::string_view kTarget = "quorvane_core::transfer::copy";

// One attempt at the lookup. The input is moved into the call, so it is built afresh here for each
// attempt. `job` is a bare pointer that must stay valid until the attempt ends.
awaitable<std::expected<s3::ObjectHead, CoreError>> head_attempt(const CopyJob* job, qv::aws::CallOptions options) {
  s3::HeadObjectInput in;
  in.bucket = job->destination.bucket;
  in.key = job->destination.key;
  // S3 leaves the stored checksums out of a HeadObject reply unless asked; without this the
  // comparisons in verify_copy would have nothing to compare at the destination.
  in.checksum_mode = true;
  std::expected<s3::ObjectHead, CoreError> head;
  auto call = head_object_classified(job->destination.client.client, std::move(in), "HeadObject(copy destination)",
                                     job->destination.client.region, options);
  head = co_await std::move(call);
  co_return head;
}

}  // namespace

std::string checksum_algorithm_name(ChecksumAlgorithm algorithm) {
  return std::string(checksum_display_name(algorithm));
}

// `detail` must be a whole sentence with its full stop, since a fixed second sentence is joined on
// after a space. The conflict's target reads "bucket/key".
CoreError verification_failed_error(const CopyJob& job, std::string_view detail) {
  return CoreError(errors::Conflict{
      job.destination.bucket + "/" + job.destination.key,
      std::string(detail) + " What was written to the destination was left in place; check it before using it."});
}

// A set `sent_crc32` selects comparison with the bytes sent; an empty one compares the destination
// with the source's recorded checksum. Success with `std::nullopt` means that no checksum was
// matched, so callers must not read it as a failure. `job` is held by reference across the
// suspension and must outlive the coroutine.
awaitable<std::expected<CopyVerification, CoreError>> verify_copy(std::optional<std::uint32_t> sent_crc32,
                                                                  const CopyJob& job,
                                                                  std::shared_ptr<TransferControl> control,
                                                                  std::optional<std::string> expected_etag) {
  const std::string& bucket = job.destination.bucket;
  std::expected<s3::ObjectHead, CoreError> head;
  // The lambda keeps the address of the caller's job, not a copy, and starts a new head_attempt
  // with the options given for that try.
  auto heading = retry_part(
      RetryLabel::VerifyCopy, control, [j = &job](qv::aws::CallOptions o) { return head_attempt(j, o); }, job.timing);
  head = co_await std::move(heading);
  // A failed lookup tells nothing about the copied object, so its own error is passed on rather
  // than a verification conflict.
  if (!head) co_return std::unexpected(std::move(head.error()));

  // Ownership comes before size, so that a replacement object is reported as one and not as a bad
  // copy. Without an expected ETag this check is skipped.
  if (expected_etag && !etag::same_present(head->etag, expected_etag)) {
    QV_WARN(kTarget, "the object at the copy destination is not the one this transfer wrote", {"bucket", bucket});
    co_return std::unexpected(verification_failed_error(
        job, "The object at the destination is not the one this transfer wrote; something else replaced it."));
  }
  // A missing length counts as 0: a 5-byte job then fails the size check, while an empty one
  // passes it.
  const std::uint64_t size = head->content_length.value_or(0);
  if (size != job.size) {
    QV_WARN(kTarget, "the copied object is not the size of its source", {"bucket", bucket}, {"size", size},
            {"expected", job.size});
    co_return std::unexpected(
        verification_failed_error(job, "The copied object is not the same size as the original."));
  }
  const ResponseChecksums stored = response_checksums(head->checksums);
  if (sent_crc32) {
    // Checksums are compared as text, so the number is first put into the base64 form that S3
    // reports.
    const std::string sent = crc32_to_base64(*sent_crc32);
    // The bytes sent are first the source's own, where it has a CRC32 of its own: a destination
    // that matches what was sent proves nothing of a read that went wrong.
    const bool source_has_crc32 = job.source_checksum && job.source_checksum->algorithm == ChecksumAlgorithm::Crc32;
    if (source_has_crc32 && job.source_checksum->value != sent) {
      QV_WARN(kTarget, "the bytes read from the source do not match the source's own checksum",
              {"bucket", job.source.bucket});
      co_return std::unexpected(
          verification_failed_error(job, "The object did not match its own CRC32 while it was being copied."));
    }
    if (auto dest = full_object_checksum(stored, ChecksumAlgorithm::Crc32)) {
      if (*dest == sent) co_return CopyVerification{ChecksumAlgorithm::Crc32};
      QV_WARN(kTarget, "the copied object does not match the bytes that were sent", {"bucket", bucket},
              {"algorithm", "CRC32"});
      co_return std::unexpected(verification_failed_error(job, "The copied object failed its CRC32 integrity check."));
    }
    // Here the destination gave no full-object CRC32, but the bytes sent have already matched the
    // source's own, so CRC32 is still reported.
    if (source_has_crc32) co_return CopyVerification{ChecksumAlgorithm::Crc32};
    QV_INFO(kTarget,
            "the copy destination reports no full-object checksum; the copy is verified by size and by its per-part "
            "checksums only",
            {"bucket", bucket});
    co_return CopyVerification{std::nullopt};
  }
  std::optional<std::string> dest;
  // Only the source's algorithm can be compared. `dest` stays empty if the source has no checksum,
  // which is why `job.source_checksum` can be dereferenced after the next check.
  if (job.source_checksum) dest = full_object_checksum(stored, job.source_checksum->algorithm);
  if (!dest) {
    QV_INFO(kTarget,
            "no full-object checksum could be compared for this copy; it is verified by size and by the pinned source "
            "version only",
            {"bucket", bucket});
    co_return CopyVerification{std::nullopt};
  }
  if (*dest == job.source_checksum->value) co_return CopyVerification{job.source_checksum->algorithm};
  const std::string name = transfer::checksum_algorithm_name(job.source_checksum->algorithm);
  QV_WARN(kTarget, "the server-side copy does not match the source's checksum", {"bucket", bucket},
          {"algorithm", name});
  co_return std::unexpected(
      verification_failed_error(job, "The copied object failed its integrity check against the original."));
}

}  // namespace qv::core::transfer
