/*
 * Feeds hand-built request failures to the S3 error classifier and checks the CoreError that comes
 * back. Two small builders make the failures, one for answers from the service and one for
 * everything that went wrong around them. The table test pairs each failure with a bucket, key and
 * region context and compares whole errors, so message texts are pinned along with the kinds. A
 * second test skips status and headers and passes bare codes to classify_service_error_code. The
 * last one installs a logger over an in-memory sink and reads back what two classifications wrote.
 */
#include "core/aws/errors.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "platform/log/log.hpp"

namespace qv::core {
namespace {

using namespace errors;

// The ceiling for a retry delay in milliseconds. A Retry-After of 18446744073709552 seconds times
// 1000 is 385 above this value, so the delay must stop here; plain unsigned arithmetic would wrap
// round to 384 ms.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Code and status are both optional because the table needs each of them missing in turn. Header
// names go in exactly as written, since rows rely on "Retry-After" and "retry-after" both being
// found.
SdkFailure service(std::optional<std::string> code, std::optional<std::uint16_t> status,
                   std::vector<ResponseHeader> headers = {}) {
  SdkFailure f;
  f.failure_class = FailureClass::Service;
  f.status = status;
  f.headers = std::move(headers);
  f.code = std::move(code);
  return f;
}

// Leaves code and headers unset, as no error document was read in these cases. The status
// parameter serves the unreadable-response row, where a 200 arrived and the result is still a
// Network error.
SdkFailure transport(FailureClass c, bool user_error = false, std::optional<std::uint16_t> status = std::nullopt) {
  SdkFailure f;
  f.failure_class = c;
  f.dispatch_user_error = user_error;
  f.status = status;
  return f;
}

// Has no region, so a redirect row using it would have nothing to fall back on. The key is what
// turns a bare 404 into NoSuchKey, and it is joined to the bucket as "photos/a/b.jpg" in a
// Conflict.
const ServiceErrorContext kBucketKey{.bucket = "photos", .key = "a/b.jpg", .region = std::nullopt};
// Without a key a bare 404 means the bucket is missing, and a Conflict names "photos/" with the
// slash kept. An explicit NotFound code still gives NoSuchKey, with an empty key.
const ServiceErrorContext kBucketOnly{.bucket = "photos", .key = std::nullopt, .region = std::nullopt};

// The label is printed on a mismatch, because all rows share one assertion and its line number
// would not tell them apart.
struct SdkCase {
  std::string label;
  SdkFailure failure;
  ServiceErrorContext context;
  CoreError expected;
};

// A known code decides before the status is looked at: SlowDown with 503 and Retry-After 5 is
// Throttled without a delay, while the same answer without a code yields 5000 ms. An unknown or
// empty code falls through to the status, so WeirdCode is AccessDenied with 403 but Internal with
// 400. A known code also counts inside a 200 answer.
TEST(ClassifySdkError, TableOfFailures) {
  // Expected from both routes to Throttled, the code and the status, so the two must keep the same
  // wording.
  const std::string throttle = "The service is throttling requests. Retrying later should succeed.";
  // Shared by the statuses 506 and 599 and by InternalError in a 200 answer. 505 has its own
  // Internal message, and 600 already lies outside the server-error range.
  const std::string failed = "The service failed to handle the request. Retrying may succeed.";
  // Retry-After is read as whole seconds, with padding and one leading plus allowed: "  +7 "
  // becomes 7000 ms. A date, sign alone, fraction, negative or too large number drops the delay
  // but keeps Throttled. For redirects a well-formed region header wins over the caller's region,
  // a malformed one leaves the caller's in place, and with neither the region is absent. The
  // header by itself never makes a redirect out of a 403 or 404 here.
  const std::vector<SdkCase> cases = {
      {"code decides over retry-after", service("SlowDown", 503, {{"Retry-After", "5"}}), kBucketKey,
       Throttled{std::nullopt, throttle}},
      {"status 503 reads retry-after", service(std::nullopt, 503, {{"retry-after", "5"}}), kBucketKey,
       Throttled{5000, throttle}},
      {"429 with padded plus", service(std::nullopt, 429, {{"Retry-After", "  +7 "}}), kBucketKey,
       Throttled{7000, throttle}},
      {"http date", service(std::nullopt, 503, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), kBucketKey,
       Throttled{std::nullopt, throttle}},
      {"negative", service(std::nullopt, 503, {{"Retry-After", "-1"}}), kBucketKey, Throttled{std::nullopt, throttle}},
      {"lone plus", service(std::nullopt, 503, {{"Retry-After", "+"}}), kBucketKey, Throttled{std::nullopt, throttle}},
      {"fraction", service(std::nullopt, 503, {{"Retry-After", "1.5"}}), kBucketKey, Throttled{std::nullopt, throttle}},
      {"empty", service(std::nullopt, 503, {{"Retry-After", ""}}), kBucketKey, Throttled{std::nullopt, throttle}},
      {"saturates", service(std::nullopt, 503, {{"Retry-After", "18446744073709552"}}), kBucketKey,
       Throttled{kMax, throttle}},
      {"seconds beyond u64", service(std::nullopt, 503, {{"Retry-After", "18446744073709551616"}}), kBucketKey,
       Throttled{std::nullopt, throttle}},
      {"unknown code falls to 403", service("WeirdCode", 403), kBucketKey,
       AccessDenied{"The selected account is not allowed to perform this action."}},
      {"unknown code with 400", service("WeirdCode", 400), kBucketKey, Internal{"Unexpected service error."}},
      {"empty code ignored", service("", 404), kBucketKey,
       NoSuchKey{"photos", "a/b.jpg", "The object does not exist."}},
      {"lower-case code is not in the table", service("slowdown", 400), kBucketKey,
       Internal{"Unexpected service error."}},
      {"404 without key", service(std::nullopt, 404), kBucketOnly,
       NoSuchBucket{"photos", "The bucket does not exist or is not visible to this account."}},
      {"404 with empty key",
       service(std::nullopt, 404),
       {.bucket = "photos", .key = "", .region = {}},
       NoSuchBucket{"photos", "The bucket does not exist or is not visible to this account."}},
      {"NotFound without key", service("NotFound", 404), kBucketOnly,
       NoSuchKey{"photos", "", "The object does not exist."}},
      {"PreconditionFailed", service("PreconditionFailed", 412), kBucketKey,
       Conflict{"photos/a/b.jpg", "The object changed on the server during the operation."}},
      {"412 without code", service(std::nullopt, 412), kBucketKey,
       Conflict{"photos/a/b.jpg", "Something is already there, or it changed during the operation."}},
      {"412 without key", service(std::nullopt, 412), kBucketOnly,
       Conflict{"photos/", "Something is already there, or it changed during the operation."}},
      {"505", service(std::nullopt, 505), kBucketKey, Internal{"The service does not support this request."}},
      {"506", service(std::nullopt, 506), kBucketKey, Network{failed}},
      {"599", service(std::nullopt, 599), kBucketKey, Network{failed}},
      {"600", service(std::nullopt, 600), kBucketKey, Internal{"Unexpected service error."}},
      {"no code no status", service(std::nullopt, std::nullopt), kBucketKey, Internal{"Unexpected service error."}},
      {"redirect takes the header region",
       service("PermanentRedirect", 301, {{"X-Amz-Bucket-Region", "eu-central-1"}}),
       {.bucket = "photos", .key = {}, .region = "us-east-1"},
       RegionRedirect{"photos", "eu-central-1", "The bucket is in a different region."}},
      {"invalid header region keeps the caller's",
       service("PermanentRedirect", 301, {{"x-amz-bucket-region", "EU-CENTRAL-1"}}),
       {.bucket = "photos", .key = {}, .region = "us-east-1"},
       RegionRedirect{"photos", "us-east-1", "The bucket is in a different region."}},
      {"invalid header and no caller region",
       service("PermanentRedirect", 301, {{"x-amz-bucket-region", "EU-CENTRAL-1"}}), kBucketOnly,
       RegionRedirect{"photos", std::nullopt, "The bucket is in a different region."}},
      {"non-utf8 header region is absent", service(std::nullopt, 307, {{"x-amz-bucket-region", "eu\xFF"}}), kBucketOnly,
       RegionRedirect{"photos", std::nullopt, "The bucket is in a different region."}},
      {"header alone on 403 is no redirect", service("AccessDenied", 403, {{"x-amz-bucket-region", "eu-west-1"}}),
       kBucketOnly, AccessDenied{"The selected account is not allowed to perform this action."}},
      {"header alone on 404 is no redirect", service(std::nullopt, 404, {{"x-amz-bucket-region", "eu-west-1"}}),
       kBucketOnly, NoSuchBucket{"photos", "The bucket does not exist or is not visible to this account."}},
      {"status 301 with header region", service(std::nullopt, 301, {{"x-amz-bucket-region", "ap-south-1"}}),
       kBucketOnly, RegionRedirect{"photos", "ap-south-1", "The bucket is in a different region."}},
      {"code 301 as text", service("301", 400), kBucketOnly,
       RegionRedirect{"photos", std::nullopt, "The bucket is in a different region."}},
      {"construction", transport(FailureClass::Construction), kBucketKey, Internal{"Could not build the request."}},
      {"client time-out", transport(FailureClass::Timeout), kBucketKey, Network{"The request timed out."}},
      {"dispatch time-out is a dispatch failure", transport(FailureClass::Dispatch), kBucketKey,
       Network{"Could not reach the service. Check the connection and the endpoint."}},
      {"dispatch user error", transport(FailureClass::Dispatch, true), kBucketKey,
       Internal{"Could not send the request."}},
      {"an error document in a 200 answer reads as its code's status", service("InternalError", 200), kBucketKey,
       Network{failed}},
      {"a throttling document in a 200 answer", service("SlowDown", 200), kBucketKey,
       Throttled{std::nullopt, throttle}},
      {"an unknown document in a 200 answer", service("WeirdCode", 200), kBucketKey,
       Internal{"Unexpected service error."}},
      {"unreadable response", transport(FailureClass::Response, false, 200), kBucketKey,
       Network{"The service returned a response the client could not read."}},
  };
  for (const SdkCase& c : cases) {
    // The streamed part runs only when the comparison fails, so the second classification is there
    // just to print the result. Its different operation name does not matter, as no expected error
    // contains the operation.
    EXPECT_EQ(classify_sdk_error("GetObject(range)", c.failure, c.context), c.expected)
        << c.label << ": got " << debug_text(classify_sdk_error("GetObject", c.failure, c.context));
  }
}

TEST(ClassifyServiceErrorCode, EveryCodeOfTheTable) {
  // All three members are filled so that no row depends on a missing one. With no headers in play,
  // the region here is the one a redirect has to carry.
  const ServiceErrorContext ctx{.bucket = "b", .key = "k", .region = "eu-west-1"};
  // The numeric strings "301" and "503" are codes in their own right. The last row holds names
  // that must not match: "accessdenied" shows that case counts, and the empty string is treated
  // like any unknown code.
  const std::vector<std::pair<std::vector<std::string>, ErrorKind>> rows = {
      {{"AccessDenied", "AccessDeniedException", "AllAccessDisabled"}, ErrorKind::AccessDenied},
      {{"ExpiredToken", "ExpiredTokenException", "TokenRefreshRequired"}, ErrorKind::ExpiredToken},
      {{"InvalidToken", "InvalidAccessKeyId", "InvalidClientTokenId", "UnrecognizedClientException"},
       ErrorKind::InvalidToken},
      {{"SignatureDoesNotMatch", "RequestTimeTooSkewed"}, ErrorKind::SignatureDoesNotMatch},
      {{"NoSuchBucket"}, ErrorKind::NoSuchBucket},
      {{"NoSuchKey", "NotFound"}, ErrorKind::NoSuchKey},
      {{"PermanentRedirect", "AuthorizationHeaderMalformed", "IllegalLocationConstraintException", "301"},
       ErrorKind::RegionRedirect},
      {{"SlowDown", "Throttling", "ThrottlingException", "RequestLimitExceeded", "TooManyRequestsException",
        "ServiceUnavailable", "503"},
       ErrorKind::Throttled},
      {{"RequestTimeout"}, ErrorKind::Network},
      {{"PreconditionFailed"}, ErrorKind::Conflict},
      {{"Other", "accessdenied", ""}, ErrorKind::Internal},
  };
  std::size_t codes = 0;
  for (const auto& [names, kind] : rows) {
    for (const auto& name : names) {
      EXPECT_EQ(classify_service_error_code(name, ctx).kind(), kind) << name;
      // The Internal row lists names outside the table, so it must not add to the count.
      if (kind != ErrorKind::Internal) ++codes;
    }
  }
  // 3 + 3 + 4 + 2 + 1 + 2 + 4 + 7 + 1 + 1 names from the rows above. Adding or removing a name
  // there means changing this number too.
  EXPECT_EQ(codes, 28u);
  // The kind is shared with SignatureDoesNotMatch, so only the text tells the user that the clock
  // is the cause.
  EXPECT_EQ(classify_service_error_code("RequestTimeTooSkewed", ctx).message(),
            "The system clock differs too much from the service time.");
  EXPECT_EQ(classify_service_error_code("PermanentRedirect", ctx),
            CoreError(RegionRedirect{"b", "eu-west-1", "The bucket is in a different region."}));
}

// Each record is copied into a string of its own, because the view passed to write need not
// outlive the call.
class CaptureSink : public qv::log::Sink {
 public:
  void write(std::string_view r) override { records.emplace_back(r); }
  std::vector<std::string> records;
};

TEST(ClassifySdkError, WritesOneDebugRecordPerCall) {
  // Shared between the test and the logger, so the records stay readable here while the logger
  // writes to them.
  auto sink = std::make_shared<CaptureSink>();
  // The filter has to admit debug level for this target, or nothing would reach the sink. Colours
  // are off because escape sequences would break the plain text comparison below.
  ASSERT_TRUE(qv::log::install(std::make_unique<qv::log::Logger>(*qv::log::Filter::parse("quorvane_core::aws=debug"),
                                                                 qv::log::FormatOptions{.colours = false}, sink)));
  classify_sdk_error("HeadObject(copy source)", service("NoSuchKey", 404), kBucketKey);
  // An empty context and a failure without status or code, to show how missing values are written.
  classify_sdk_error("ListParts", transport(FailureClass::Dispatch), {});
  // Stops the test on a wrong count, since the lines below index both records.
  ASSERT_EQ(sink->records.size(), 2u);
  // Only the end is compared, which leaves the start of the record open. The context's key,
  // "a/b.jpg", does not appear in the expected text, only its bucket.
  EXPECT_TRUE(sink->records[0].ends_with(
      "DEBUG quorvane_core::aws::errors: S3 request failed operation=HeadObject(copy source) "
      "bucket=photos status=404 code=NoSuchKey\n"))
      << sink->records[0];
  // A missing status drops its field altogether, while a missing bucket or code is still written
  // with an empty value.
  EXPECT_TRUE(sink->records[1].ends_with(
      "DEBUG quorvane_core::aws::errors: S3 request failed operation=ListParts bucket= code=\n"))
      << sink->records[1];
}

}  // namespace
}  // namespace qv::core
