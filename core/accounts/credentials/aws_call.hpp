#pragma once
// The non-S3 AWS calls of the credentials subsystem (STS, IAM Identity Center portal and OIDC)
// and the connection probe go through platform/aws's clients over the program's one HTTP
// transport: asynchronous and cancellable at every await, with the service's standard retry
// and finite connect and per-attempt time-outs. aws_call_error maps a failed call to a
// CoreError.

#include <any>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/accounts/manager.hpp"
#include "core/error/core_error.hpp"
#include "platform/aws/credentials.hpp"
#include "platform/aws/failure.hpp"
#include "platform/aws/sts_client.hpp"
#include "platform/aws/transport.hpp"
#include "platform/http/types.hpp"

namespace qv::core::accounts::credentials {

namespace asio = boost::asio;

// How the calls are sent, shared by every client the subsystem makes.
struct AwsCallOptions {
  std::shared_ptr<aws::Transport> transport;  // the program's HTTP stack
  http::Timeouts timeouts{std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::milliseconds(0)};
  aws::RetryPolicy retry;  // the standard retry
  BlockingPool blocking;   // files, processes and the credential store; empty: inline
};

// The configuration of one STS or Identity Center client.
aws::ServiceClientConfig service_client_config(const AwsCallOptions& options, std::string region,
                                               std::optional<std::string> endpoint_url, aws::EnvLookup env);

// The CoreError a credentials provider of this program attached to a failure, if any.
std::optional<CoreError> error_chain_lookup(const std::any& source);

// The CoreError of a failed call.
CoreError aws_call_error(const aws::CallFailure& failure);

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

// The request as the STS client takes it: a duration beyond the signed 32-bit range becomes
// 3600, and the MFA pair is sent only when both halves are present.
aws::AssumeRoleInput sts_assume_role_request(const AssumeRoleInput& input);

// STS calls signed with `credentials`; failures already mapped through aws_call_error.
asio::awaitable<std::expected<CallerIdentity, CoreError>> sts_get_caller_identity(aws::Credentials credentials,
                                                                                  StsFactory sts, aws::EnvLookup env,
                                                                                  AwsCallOptions options);
asio::awaitable<std::expected<aws::Credentials, CoreError>> sts_assume_role(aws::Credentials credentials,
                                                                            AssumeRoleInput input, StsFactory sts,
                                                                            aws::EnvLookup env, AwsCallOptions options);

// Runs `fn` on the options' blocking pool (inline without one).
asio::awaitable<void> run_blocking(const AwsCallOptions& options, std::function<void()> fn);

}  // namespace qv::core::accounts::credentials
