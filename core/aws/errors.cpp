/*
 * Turns a failed S3 request into a CoreError with a fixed message. classify_sdk_error is the full
 * path: the failure class settles what never got a usable answer, then the service's error code is
 * tried, and the HTTP status decides when the code does not. The two narrower classifiers serve as
 * its steps and share the small builders at the top, so the same cause reads the same by either
 * route. Internal doubles as the sign that a code was not recognised.
 */
#include "core/aws/errors.hpp"

#include <array>
#include <limits>

#include "core/validate/validate.hpp"
#include "platform/json/utf8.hpp"
#include "platform/log/log.hpp"

namespace qv::core {
namespace {

constexpr std::string_view kTarget = "quorvane_core::aws::errors";

constexpr std::string_view kAccessDenied = "The selected account is not allowed to perform this action.";
constexpr std::string_view kNoSuchBucket = "The bucket does not exist or is not visible to this account.";
constexpr std::string_view kNoSuchKey = "The object does not exist.";
constexpr std::string_view kRedirect = "The bucket is in a different region.";
constexpr std::string_view kThrottled = "The service is throttling requests. Retrying later should succeed.";
constexpr std::string_view kTimedOut = "The request timed out.";
constexpr std::string_view kUnexpected = "Unexpected service error.";

std::string or_empty(const std::optional<std::string>& s) { return s.value_or(std::string()); }

// Bucket "b" and key "x/y" give "b/x/y"; an absent part leaves its side of the slash empty.
std::string conflict_target(const ServiceErrorContext& c) { return or_empty(c.bucket) + "/" + or_empty(c.key); }

CoreError no_such_bucket(const ServiceErrorContext& c) {
  return errors::NoSuchBucket{.bucket = or_empty(c.bucket), .message = std::string(kNoSuchBucket)};
}
CoreError no_such_key(const ServiceErrorContext& c) {
  return errors::NoSuchKey{.bucket = or_empty(c.bucket), .key = or_empty(c.key), .message = std::string(kNoSuchKey)};
}
CoreError redirect(const ServiceErrorContext& c) {
  return errors::RegionRedirect{.bucket = or_empty(c.bucket), .region = c.region, .message = std::string(kRedirect)};
}
CoreError throttled(std::optional<std::uint64_t> wait) {
  return errors::Throttled{.retry_after_ms = wait, .message = std::string(kThrottled)};
}
CoreError network(std::string_view m) { return errors::Network{.message = std::string(m)}; }
CoreError internal(std::string_view m) { return errors::Internal{.message = std::string(m)}; }

// Folds ASCII letters only and ignores the locale, which is enough for HTTP header names:
// "Retry-After" equals "retry-after".
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Other failure classes have no answer from the service, so their status and headers are not
// looked at.
bool carries_response(const SdkFailure& f) {
  return f.failure_class == FailureClass::Service || f.failure_class == FailureClass::Response;
}

// An error document inside a 2xx answer (CopyObject, UploadPartCopy and
// CompleteMultipartUpload may fail after their 200 OK is sent) has no status of its own: the
// status its code is answered with otherwise stands in, so a transient failure stays one.
std::optional<std::uint16_t> status_of_error_code(std::string_view code) {
  // The 500 later becomes a Network error that invites a retry. A code with no status here ends as
  // Internal.
  if (code == "InternalError") return 500;
  if (code == "ServiceUnavailable" || code == "SlowDown") return 503;
  return std::nullopt;
}

}  // namespace

// Codes match exactly, including case. An unknown or empty code gives Internal, which
// classify_sdk_error takes as undecided before it turns to the status; a new code mapped to
// Internal here would therefore be overruled by the status.
CoreError classify_service_error_code(std::string_view code, const ServiceErrorContext& c) {
  auto any = [&](std::initializer_list<std::string_view> codes) {
    for (auto k : codes) {
      if (code == k) return true;
    }
    return false;
  };
  if (any({"AccessDenied", "AccessDeniedException", "AllAccessDisabled"})) {
    return errors::AccessDenied{.message = std::string(kAccessDenied)};
  }
  if (any({"ExpiredToken", "ExpiredTokenException", "TokenRefreshRequired"})) {
    return errors::ExpiredToken{.message = "The credentials for this account have expired. Re-authenticate."};
  }
  if (any({"InvalidToken", "InvalidAccessKeyId", "InvalidClientTokenId", "UnrecognizedClientException"})) {
    return errors::InvalidToken{.message = "The credentials for this account were not recognised."};
  }
  if (code == "SignatureDoesNotMatch") {
    return errors::SignatureDoesNotMatch{
        .message = "The request signature was rejected. Check the secret key and the system clock."};
  }
  if (code == "RequestTimeTooSkewed") {
    // Shares its kind with a rejected signature; only the message tells the two apart.
    return errors::SignatureDoesNotMatch{.message = "The system clock differs too much from the service time."};
  }
  if (code == "NoSuchBucket") return no_such_bucket(c);
  if (any({"NoSuchKey", "NotFound"})) return no_such_key(c);
  if (any({"PermanentRedirect", "AuthorizationHeaderMalformed", "IllegalLocationConstraintException", "301"})) {
    return redirect(c);
  }
  if (any({"SlowDown", "Throttling", "ThrottlingException", "RequestLimitExceeded", "TooManyRequestsException",
           "ServiceUnavailable", "503"})) {
    return throttled(std::nullopt);
  }
  if (code == "RequestTimeout") return network(kTimedOut);
  if (code == "PreconditionFailed") {
    return errors::Conflict{.target = conflict_target(c),
                            .message = "The object changed on the server during the operation."};
  }
  return internal(kUnexpected);
}

CoreError classify_http_status(std::uint16_t status, const ServiceErrorContext& c,
                               std::optional<std::uint64_t> retry_after_ms) {
  switch (status) {
    case 301:
    case 307:
      return redirect(c);
    case 403:
      return errors::AccessDenied{.message = std::string(kAccessDenied)};
    case 404:
      // A 404 status alone does not say what is missing. With a non-empty key in the context it is
      // taken as the object, otherwise as the bucket.
      if (c.key && !c.key->empty()) return no_such_key(c);
      return no_such_bucket(c);
    case 408:
      return network(kTimedOut);
    case 412:
      return errors::Conflict{.target = conflict_target(c),
                              .message = "Something is already there, or it changed during the operation."};
    case 429:
    case 503:
      return throttled(retry_after_ms);
    case 501:
    case 505:
      return internal("The service does not support this request.");
    default:
      break;
  }
  // 501, 503 and 505 have returned above, so this covers the rest of the 5xx range. Anything left
  // over, such as 400, falls through to Internal.
  if (status == 500 || status == 502 || status == 504 || (status >= 506 && status <= 599)) {
    return network("The service failed to handle the request. Retrying may succeed.");
  }
  return internal(kUnexpected);
}

std::optional<std::string_view> first_header_value(const std::vector<ResponseHeader>& headers, std::string_view name) {
  for (const ResponseHeader& h : headers) {
    if (!ieq(h.name, name)) continue;
    // The first header of that name decides: if its value is not valid UTF-8 the result is none,
    // even if a later one is readable. The returned view points into `headers`, which must outlive
    // it.
    if (!qv::json::is_valid_utf8(h.value)) return std::nullopt;
    return std::string_view(h.value);
  }
  return std::nullopt;
}

// Accepts whole seconds only; the date form of Retry-After gives none.
std::optional<std::uint64_t> parse_retry_after_ms(std::string_view v) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  // One plus sign is allowed: "+5" gives 5000, while "+" alone and "-5" give none.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t secs = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the sum cannot wrap. With 1844674407370955161 read so far, a
    // next digit 5 still fits exactly and a 6 is refused.
    if (secs > (kMax - d) / 10) return std::nullopt;  // beyond 2^64-1 seconds
    secs = secs * 10 + d;
  }
  // Seconds that fit but whose milliseconds would not are capped at the maximum and do not wrap to
  // a short wait.
  if (secs > kMax / 1000) return kMax;
  return secs * 1000;
}

CoreError classify_sdk_error(std::string_view operation, const SdkFailure& failure,
                             const ServiceErrorContext& context) {
  // A copy, so that the region from the answer can replace the caller's. An invalid region name is
  // ignored and the caller's region stays.
  ServiceErrorContext working = context;
  std::optional<std::uint16_t> status;
  if (carries_response(failure)) {
    if (auto region = first_header_value(failure.headers, "x-amz-bucket-region")) {
      if (validate_region_name(*region)) working.region = std::string(*region);
    }
    status = failure.status;
  }
  // A code counts only for the Service class; a code on another class is treated as empty.
  const std::string_view code = failure.failure_class == FailureClass::Service && failure.code
                                    ? std::string_view(*failure.code)
                                    : std::string_view();

  if (status) {
    QV_DEBUG(kTarget, "S3 request failed", {"operation", operation}, {"bucket", or_empty(context.bucket)},
             {"status", *status}, {"code", code});
  } else {
    QV_DEBUG(kTarget, "S3 request failed", {"operation", operation}, {"bucket", or_empty(context.bucket)},
             {"code", code});
  }

  // Only a Service failure gets past this switch. An unreadable response ends here as Network,
  // whatever its status.
  switch (failure.failure_class) {
    case FailureClass::Construction:
      return internal("Could not build the request.");
    case FailureClass::Timeout:
      return network(kTimedOut);
    case FailureClass::Dispatch:
      if (failure.dispatch_user_error) return internal("Could not send the request.");
      return network("Could not reach the service. Check the connection and the endpoint.");
    case FailureClass::Response:
      return network("The service returned a response the client could not read.");
    case FailureClass::Service:
      break;
  }

  if (!code.empty()) {
    CoreError by_code = classify_service_error_code(code, working);
    // A recognised code wins over the status, as it is more precise: a 403 with "ExpiredToken"
    // becomes ExpiredToken, not AccessDenied.
    if (by_code.kind() != ErrorKind::Internal) return by_code;
  }
  // A success status would say nothing about the failure, so the code supplies one. A 200 with
  // "InternalError" is undecided above, becomes 500 here and ends as Network; a 200 with an
  // unknown code loses its status and ends as Internal.
  if (status && *status >= 200 && *status <= 299) {
    status = status_of_error_code(code);
  }
  if (!status) return internal(kUnexpected);
  // Stays empty when the header is absent or unreadable; classify_http_status uses it for 429 and
  // 503 only.
  std::optional<std::uint64_t> wait;
  if (auto header = first_header_value(failure.headers, "retry-after")) {
    wait = parse_retry_after_ms(*header);
  }
  return classify_http_status(*status, working, wait);
}

}  // namespace qv::core
