#pragma once
// The non-S3 AWS calls of the credentials subsystem (STS, IAM Identity Center portal and OIDC):
// one HTTP exchange with finite connect and per-attempt time-outs on the blocking pool, and
// the mapping of a failed call to a CoreError (aws_call_error).

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/accounts/manager.hpp"
#include "core/error/core_error.hpp"
#include "platform/aws/credentials.hpp"
#include "platform/aws/endpoint.hpp"
#include "platform/aws/sigv4.hpp"

namespace qv::core::accounts::credentials {

namespace asio = boost::asio;

struct HttpOptions {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds attempt_timeout{30000};
  BlockingPool blocking;
};

struct HttpRequest {
  std::string method;
  std::string url;
  aws::HeaderList headers;
  std::string body;  // wiped after sending: it may hold a token or a code
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::optional<std::string> bucket_region;  // x-amz-bucket-region
  ~HttpResponse();
  HttpResponse() = default;
  HttpResponse(HttpResponse&&) noexcept = default;
  HttpResponse& operator=(HttpResponse&&) noexcept = default;
};

// The five ways a call fails.
enum class CallFailureKind { Construction, Timeout, Dispatch, Response, Service };
struct CallFailure {
  CallFailure() = default;
  CallFailure(CallFailureKind k, std::optional<CoreError> s = std::nullopt, std::optional<std::string> c = std::nullopt,
              long st = 0)
      : kind(k), source(std::move(s)), code(std::move(c)), status(st) {}
  CallFailureKind kind = CallFailureKind::Dispatch;
  std::optional<CoreError> source;  // a CoreError found in the failure's chain
  std::optional<std::string> code;  // Service
  long status = 0;                  // Service
  std::optional<std::string> bucket_region;
};

// The CoreError of a failed call.
CoreError aws_call_error(const CallFailure& failure);

// Sends one request; a non-2xx answer is returned as a response, not a failure.
asio::awaitable<std::expected<HttpResponse, CallFailure>> http_exchange(HttpRequest request, HttpOptions options);

// Where an STS call goes: an explicit endpoint, else AWS_ENDPOINT_URL_STS / AWS_ENDPOINT_URL,
// else the region's endpoint.
struct StsFactory {
  std::optional<std::string> region;
  std::optional<std::string> endpoint;
};

struct AssumeRoleInput {
  std::string role_arn;
  std::string role_session_name;
  std::uint32_t duration_seconds = 3600;
  std::optional<std::string> external_id;
  std::optional<std::string> serial_number;
  std::optional<std::string> token_code;
};

// STS calls signed with `credentials`; failures already mapped through aws_call_error.
asio::awaitable<std::expected<CallerIdentity, CoreError>> sts_get_caller_identity(aws::Credentials credentials,
                                                                                  StsFactory sts, aws::EnvLookup env,
                                                                                  HttpOptions options);
asio::awaitable<std::expected<aws::Credentials, CoreError>> sts_assume_role(aws::Credentials credentials,
                                                                            AssumeRoleInput input, StsFactory sts,
                                                                            aws::EnvLookup env, HttpOptions options);

// The form body of an AssumeRole request (members in a fixed order; absent ones left out).
std::string assume_role_form(const AssumeRoleInput& input);

}  // namespace qv::core::accounts::credentials
