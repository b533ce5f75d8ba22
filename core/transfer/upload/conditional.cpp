/*
 * Builds the precondition of an object write and decides what may follow when the service refuses
 * it. The refusal handler sends no write itself: it looks at the object, and if need be at the
 * bucket's versioning, and returns a verdict for its caller to act on. The bare_sent flag carries
 * the progress between calls, so a bare ETag is tried before the condition is dropped. The
 * classifier turns a failed write into the error that is reported.
 */
#include "core/transfer/upload/conditional.hpp"

#include <any>

#include "core/aws/sdk_failure.hpp"
#include "core/aws/versioning.hpp"
#include "core/transfer/etag/etag.hpp"
#include "platform/log/log.hpp"

namespace qv::core::transfer {

namespace {

namespace s3 = qv::aws::s3;

constexpr std::string_view kTarget = "quorvane_core::transfer::upload";
const qv::aws::CallOptions kOneCall{.client_retry = false, .on_body_read = {}};

}  // namespace

// Without replace, "*" lets the write succeed only where no object exists, and expected_etag is
// ignored. Replacing with no expected ETag sends no condition, so whatever is there is
// overwritten.
s3::Conditions write_condition(bool replace, const std::optional<std::string>& expected_etag) {
  s3::Conditions c;
  if (!replace) {
    c.if_none_match = "*";
  } else if (expected_etag) {
    c.if_match = *expected_etag;
  }
  return c;
}

std::optional<std::string> bare_etag(const std::optional<std::string>& etag) {
  // The size test comes first because a lone quote is both front and back, and size() - 2 would
  // wrap around. "abc" in quotes gives abc; a weak W/"abc" gives nothing, as it starts with W.
  if (!etag || etag->size() < 2 || etag->front() != '"' || etag->back() != '"') return std::nullopt;
  return etag->substr(1, etag->size() - 2);
}

// The 412 alone does not tell a service that wants the bare form, or one that takes no
// condition at all, from an object that really changed, so each step is taken only while the
// object still shows the ETag we were given; the bare retry stays conditional on that same
// version.
boost::asio::awaitable<RefusedWrite> after_refused_write(ClientHandle client, std::string bucket, std::string key,
                                                         std::optional<std::string> expected, bool replace,
                                                         bool bare_sent, qv::aws::CallFailure failure) {
  if (!replace || !expected || failure.status != 412) co_return RefusedWrite::Stands;
  std::optional<qv::aws::Outcome<s3::ObjectHead>> head;
  auto call =
      client.client->head_object(s3::HeadObjectInput{bucket, key, std::nullopt, {}, false, std::nullopt}, kOneCall);
  head = co_await std::move(call);
  // A failed look or an absent ETag counts like a changed object: without proof that the version
  // is still the expected one, the refusal stands.
  if (!*head || !(*head)->etag || !etag::same(*(*head)->etag, *expected)) co_return RefusedWrite::Stands;
  // An expected ETag without quotes has no bare form, so it goes straight to the versioning check.
  if (!bare_sent && bare_etag(expected)) {
    QV_INFO(kTarget, "the service refused the quoted ETag it gave for a conditional write; sending the bare ETag",
            {"bucket", bucket});
    co_return RefusedWrite::SendBare;
  }
  std::expected<BucketVersioning, CoreError> versioning = BucketVersioning::Unknown;
  auto reading = fetch_bucket_versioning(client, bucket);
  versioning = co_await std::move(reading);
  // With versioning enabled, an unconditional write adds a version and the replaced one is kept.
  // Another state, or a failed read, does not permit it.
  if (versioning && *versioning == BucketVersioning::Enabled) {
    QV_INFO(kTarget,
            "the service refused the condition of a write on a bucket that keeps every version; writing without it",
            {"bucket", bucket});
    co_return RefusedWrite::SendUnconditional;
  }
  QV_WARN(kTarget, "the service refused the condition of a write, and the bucket does not keep the replaced version",
          {"bucket", bucket},
          {"versioning", versioning ? std::string(bucket_versioning_name(*versioning))
                                    : std::string(error_kind_name(versioning.error()))});
  co_return RefusedWrite::ConditionRefused;
}

CoreError classify_conditional_write(std::string_view operation, const qv::aws::CallFailure& failure,
                                     std::string bucket, std::string key, std::optional<std::string> region) {
  // Tested before the general classification, so a marked failure becomes a Conflict whatever its
  // status. The pointer form of any_cast yields null on another type instead of throwing.
  if (std::any_cast<ConditionRefusedMark>(&failure.source) != nullptr) {
    return CoreError(errors::Conflict{.target = bucket + "/" + key, .message = std::string(kConditionRefusedMessage)});
  }
  return classify(operation, failure, std::move(bucket), std::move(key), std::move(region));
}

}  // namespace qv::core::transfer
