/*
 * Reads a bucket's versioning state with one request, or two when the first is redirected.
 * read_bucket_versioning leaves the sending to fetch_bucket_versioning and keeps either attempt's
 * outcome in the same variable, so one switch at the end sorts the remaining failure into an error
 * for the caller or a plain Unknown.
 */
#include "core/aws/versioning.hpp"

#include "core/aws/region.hpp"
#include "core/aws/sdk_failure.hpp"
#include "platform/log/log.hpp"

namespace qv::core {

boost::asio::awaitable<std::expected<BucketVersioning, CoreError>> fetch_bucket_versioning(ClientHandle h,
                                                                                           std::string bucket) {
  std::optional<aws::Outcome<aws::s3::BucketVersioning>> r;
  r = co_await h.client->get_bucket_versioning(bucket);
  if (!r->has_value()) co_return std::unexpected(classify("GetBucketVersioning", r->error(), bucket, std::nullopt));
  const auto& status = r->value().status;
  // S3 leaves the status out for a bucket whose versioning was never configured.
  if (!status) co_return BucketVersioning::Unversioned;
  if (*status == "Enabled") co_return BucketVersioning::Enabled;
  if (*status == "Suspended") co_return BucketVersioning::Suspended;
  // A status text not matched above is still a successful answer; the comparison is
  // case-sensitive, so "enabled" would end here too.
  co_return BucketVersioning::Unknown;
}

// The switch has no default label, so compilers can warn when a new state lacks a case; a value
// outside the enum also falls through to "Unknown".
std::string_view bucket_versioning_name(BucketVersioning v) {
  switch (v) {
    case BucketVersioning::Unversioned:
      return "Unversioned";
    case BucketVersioning::Enabled:
      return "Enabled";
    case BucketVersioning::Suspended:
      return "Suspended";
    case BucketVersioning::Unknown:
      break;
  }
  return "Unknown";
}

boost::asio::awaitable<std::expected<BucketVersioning, CoreError>> read_bucket_versioning(S3ClientSourcePtr source,
                                                                                          ClientHandle client,
                                                                                          std::string bucket) {
  std::optional<std::expected<BucketVersioning, CoreError>> r;
  r = co_await fetch_bucket_versioning(client, bucket);
  if (r->has_value()) {
    source->remember_bucket_region(client.account_context_id, bucket, client.region);
  } else if (const std::optional<std::string> to = redirect_target(r->error(), client.region)) {
    auto other = follow_bucket_region(*source, client.account_context_id, bucket, client.region, *to, kVersioningTarget,
                                      "reading versioning in the bucket's region");
    // A failed client lookup is returned whatever its kind; the switch below sees only failures of
    // the request itself.
    if (!other) co_return std::unexpected(other.error());
    // Replaces the redirected outcome. A second redirect is not followed: its kind is not listed
    // below, so it ends as Unknown.
    r = co_await fetch_bucket_versioning(*other, bucket);
  }
  if (!r->has_value()) {
    // The listed kinds reach the caller as errors. Any other, such as Throttled, becomes a
    // successful Unknown, so callers must not read Unknown as "not versioned".
    switch (r->error().kind()) {
      case ErrorKind::ExpiredToken:
      case ErrorKind::InvalidToken:
      case ErrorKind::SignatureDoesNotMatch:
      case ErrorKind::AccountMismatch:
      case ErrorKind::UnknownAccountContext:
      case ErrorKind::NoSuchBucket:
        co_return std::unexpected(r->error());
      default:
        QV_INFO(kVersioningTarget, "could not read the bucket's versioning state; reporting Unknown",
                {"bucket", bucket}, {"kind", std::string(error_kind_name(r->error()))});
        co_return BucketVersioning::Unknown;
    }
  }
  co_return **r;
}

}  // namespace qv::core
