#pragma once
// Classification of failed storage calls (S3 and S3-compatible services) into CoreError.
// Pure functions of their inputs; classify_sdk_error also writes one debug record
// (target "quorvane_core::aws::errors"). Callers then act on the kind alone: retry Throttled
// and Network, follow RegionRedirect, stop on the others.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.hpp"

namespace qv::core {

// What the caller knows about the failed call. Absent bucket/key are copied as empty texts
// into kinds that have those fields; an absent region stays absent.
struct ServiceErrorContext {
  std::optional<std::string> bucket;
  std::optional<std::string> key;
  // The region to report in a RegionRedirect when the response names none.
  std::optional<std::string> region;
};

// How the S3 client failed.
enum class FailureClass : std::uint8_t {
  Construction,  // building the request failed
  Timeout,       // the client itself gave up waiting
  Dispatch,      // sending failed or no response arrived
  Response,      // a response arrived but could not be read
  Service,       // the service answered with an error
};

struct ResponseHeader {
  std::string name;
  std::string value;  // raw bytes as received
};

// One failed S3 call, as the client layer describes it.
struct SdkFailure {
  FailureClass failure_class = FailureClass::Service;
  // Dispatch only: the connector calls the cause a user error (a request it cannot send).
  bool dispatch_user_error = false;
  // Response and Service: the HTTP status of the raw response, when there was one.
  std::optional<std::uint16_t> status;
  // Response and Service: the raw response headers, in the order received.
  std::vector<ResponseHeader> headers;
  // Service: the error code the client parsed from the body ("NoSuchKey", "SlowDown", ...).
  std::optional<std::string> code;
  // The client's own description, for the caller's log only; never decides anything.
  std::string detail;
};

// The service error-code table (exact, case-sensitive); a code not in it gives
// Internal "Unexpected service error.".
CoreError classify_service_error_code(std::string_view code, const ServiceErrorContext& context);

// The HTTP status table; `retry_after_ms` is used only by the Throttled rows.
CoreError classify_http_status(std::uint16_t status, const ServiceErrorContext& context,
                               std::optional<std::uint64_t> retry_after_ms);

// One failed S3 operation: region from "x-amz-bucket-region" (when it is a valid region name)
// replaces the context's, transport classes get their fixed texts, service errors go
// through the code table and, when that gives Internal or there is no code, the status
// table with the wait from "retry-after". The header alone never makes a RegionRedirect.
// `operation` is the label of the log record, e.g. "HeadObject(copy source)".
CoreError classify_sdk_error(std::string_view operation, const SdkFailure& failure, const ServiceErrorContext& context);

// The first value of a header (names compared without regard to case); nothing when absent
// or not valid UTF-8.
std::optional<std::string_view> first_header_value(const std::vector<ResponseHeader>& headers, std::string_view name);

// A "retry-after" value in milliseconds: trimmed, an optional "+" and ASCII digits only,
// seconds up to 2^64-1, times 1000 saturating. Dates, fractions, signs and empty give nothing.
std::optional<std::uint64_t> parse_retry_after_ms(std::string_view value);

}  // namespace qv::core
