/*
 * Sends STS requests with credentials the caller hands in and turns their failures into
 * CoreErrors. Both STS calls make a fresh client through sts_client_for, so a missing region or
 * transport stops them before a request goes out; a failure of the call itself then passes through
 * aws_call_error. The STS coroutines take their arguments by value, so they own what they use
 * across suspensions, and no client is kept between calls. In sts_assume_role the copies of the
 * one-time code and external id are wiped once they have served.
 */
#include "core/accounts/credentials/aws_call.hpp"

#include "core/aws/errors.hpp"
#include "platform/credstore/secret_string.hpp"

namespace qv::core::accounts::credentials {
namespace {

CoreError not_prepared() { return internal_error("The request could not be prepared for this account."); }

asio::awaitable<std::expected<std::shared_ptr<aws::StsClient>, CoreError>> sts_client_for(aws::Credentials credentials,
                                                                                          StsFactory sts,
                                                                                          aws::EnvLookup env,
                                                                                          AwsCallOptions options) {
  // Region and transport are preconditions of create below. An unset and an empty region are
  // refused alike, while a missing endpoint is allowed and passed on as it is.
  if (!sts.region || sts.region->empty() || !options.transport) co_return std::unexpected(not_prepared());
  auto made = aws::StsClient::create(service_client_config(options, *sts.region, sts.endpoint, std::move(env)),
                                     std::make_shared<aws::StaticCredentialsProvider>(std::move(credentials)));
  if (!made) co_return std::unexpected(aws_call_error(made.error()));
  co_return std::move(*made);
}

}  // namespace

aws::ServiceClientConfig service_client_config(const AwsCallOptions& options, std::string region,
                                               std::optional<std::string> endpoint_url, aws::EnvLookup env) {
  aws::ServiceClientConfig c;
  c.region = std::move(region);
  c.transport = options.transport;
  c.endpoint_url = std::move(endpoint_url);
  c.retry = options.retry;
  c.timeouts = options.timeouts;
  // An empty lookup must not overwrite the one the configuration starts with, so it is assigned
  // only when callable.
  if (env) c.env = std::move(env);
  return c;
}

std::optional<CoreError> error_chain_lookup(const std::any& source) {
  // The pointer form of any_cast yields null, without throwing, for an empty any or another type.
  // The match is exact: a value stored as errors::Network instead of CoreError is not found.
  if (const auto* e = std::any_cast<CoreError>(&source)) return *e;
  return std::nullopt;
}

// Chooses by failure class. Construction and Dispatch first look for a CoreError carried in the
// source, because that names the real cause, such as a missing MFA code, where the generic text
// would hide it. Only Service leaves the switch, to be classified by its error code.
CoreError aws_call_error(const aws::CallFailure& f) {
  switch (f.failure_class) {
    case aws::FailureClass::Construction:
      if (auto carried = error_chain_lookup(f.source)) return *carried;
      return not_prepared();
    case aws::FailureClass::Timeout:
      return errors::Network{.message = "The request to AWS timed out."};
    case aws::FailureClass::Dispatch:
      if (auto carried = error_chain_lookup(f.source)) return *carried;
      return errors::Network{.message = "Could not reach the AWS endpoint. Check the network connection."};
    case aws::FailureClass::Response:
      return errors::Network{.message = "The AWS endpoint returned a response that could not be parsed."};
    case aws::FailureClass::Service:
      break;
  }
  ServiceErrorContext context;
  // The region the failure reports goes along as context, so the classifier can use it beside the
  // code.
  context.region = f.bucket_region();
  // Only the code table decides; without a code the status as text ("403") stands in for it.
  const std::string code = !f.code.empty() ? f.code : std::to_string(f.status);
  return classify_service_error_code(code, context);
}

aws::AssumeRoleInput sts_assume_role_request(const AssumeRoleInput& in) {
  aws::AssumeRoleInput out;
  out.role_arn = in.role_arn;
  out.role_session_name = in.role_session_name;
  // The comparison is made while the value is still unsigned, before the cast could turn it
  // negative: 2147483647 passes unchanged, 2147483648 becomes 3600.
  out.duration_seconds = in.duration_seconds > 2147483647u ? 3600 : static_cast<int>(in.duration_seconds);
  out.external_id = in.external_id;
  // A serial number without a code, or a code without a serial number, leaves both fields of the
  // request unset.
  if (in.serial_number && in.token_code) {
    out.serial_number = in.serial_number;
    out.token_code = in.token_code;
  }
  return out;
}

asio::awaitable<std::expected<CallerIdentity, CoreError>> sts_get_caller_identity(aws::Credentials credentials,
                                                                                  StsFactory sts, aws::EnvLookup env,
                                                                                  AwsCallOptions options) {
  auto making = sts_client_for(std::move(credentials), std::move(sts), std::move(env), std::move(options));
  auto client = co_await std::move(making);
  if (!client) co_return std::unexpected(client.error());
  std::optional<aws::Outcome<aws::sts::CallerIdentity>> answer;
  answer = co_await (*client)->get_caller_identity();
  // The optional is filled by now, so !*answer tests the Outcome inside it: true means that the
  // call failed.
  if (!*answer) co_return std::unexpected(aws_call_error(answer->error()));
  CallerIdentity out;
  // An empty account or ARN in the answer leaves that field of the result at its default instead
  // of storing an empty string.
  if (!(*answer)->account.empty()) out.account = (*answer)->account;
  if (!(*answer)->arn.empty()) out.arn = (*answer)->arn;
  co_return out;
}

asio::awaitable<std::expected<aws::Credentials, CoreError>> sts_assume_role(aws::Credentials credentials,
                                                                            AssumeRoleInput input, StsFactory sts,
                                                                            aws::EnvLookup env,
                                                                            AwsCallOptions options) {
  aws::AssumeRoleInput request = sts_assume_role_request(input);
  // The request holds its own copies by now, so the input's can go before the first suspension
  // instead of lingering for the whole network call.
  if (input.token_code) credstore::wipe_string(*input.token_code);
  if (input.external_id) credstore::wipe_string(*input.external_id);
  auto making = sts_client_for(std::move(credentials), std::move(sts), std::move(env), std::move(options));
  auto client = co_await std::move(making);
  if (!client) {
    // No request will be sent on this path, so the remaining copies are wiped before leaving.
    if (request.token_code) credstore::wipe_string(*request.token_code);
    if (request.external_id) credstore::wipe_string(*request.external_id);
    co_return std::unexpected(client.error());
  }
  std::optional<aws::Outcome<aws::sts::AssumeRoleResult>> answer;
  answer = co_await (*client)->assume_role(request);
  // Wiped before the outcome is looked at, so that a refused call and a successful one both pass
  // through here.
  if (request.token_code) credstore::wipe_string(*request.token_code);
  if (request.external_id) credstore::wipe_string(*request.external_id);
  if (!*answer) co_return std::unexpected(aws_call_error(answer->error()));
  auto& parsed = **answer;
  if (!parsed.has_credentials) {
    co_return std::unexpected(internal_error("The security token service returned no credentials for this role."));
  }
  // Must be built before the two wipes below, since it takes its values from the parsed answer.
  aws::Credentials out(parsed.access_key_id, parsed.secret_access_key, parsed.session_token, parsed.expiration,
                       "quorvane-assume-role");
  credstore::wipe_string(parsed.secret_access_key);
  credstore::wipe_string(parsed.session_token);
  co_return out;
}

asio::awaitable<void> run_blocking(const AwsCallOptions& options, std::function<void()> fn) {
  if (options.blocking) {
    auto pending = options.blocking(std::move(fn));
    co_await std::move(pending);
  } else {
    // Without a pool fn runs on the calling thread and holds it until done; an exception from it
    // reaches whoever awaits this coroutine.
    fn();
  }
}

}  // namespace qv::core::accounts::credentials
