#pragma once
// AWS STS (Query protocol, SigV4 service "sts"): AssumeRole and GetCallerIdentity. The endpoint
// is the configured one, else AWS_ENDPOINT_URL_STS / AWS_ENDPOINT_URL, else the regional
// https://sts.{region}.{suffix}. Connect and per-attempt time-outs are finite (10 s, 30 s by
// default); transient failures are retried like every AWS call.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "platform/aws/call.hpp"
#include "platform/aws/endpoint.hpp"
#include "platform/aws/provider.hpp"
#include "platform/aws/transport.hpp"
#include "platform/aws/xml.hpp"

namespace qv::aws {

struct ServiceClientConfig {
  std::string region;
  std::shared_ptr<Transport> transport;
  std::optional<std::string> endpoint_url;
  RetryPolicy retry;
  http::Timeouts timeouts{std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::milliseconds(0)};
  EnvLookup env = process_environment();
};

struct AssumeRoleInput {
  std::string role_arn;
  std::string role_session_name;
  std::optional<int> duration_seconds;
  std::optional<std::string> external_id;
  std::optional<std::string> serial_number;  // MFA device
  std::optional<std::string> token_code;     // its one-time code
};

class StsClient : public std::enable_shared_from_this<StsClient> {
 public:
  // Without a region and without an endpoint, the call cannot be built (Construction).
  static Outcome<std::shared_ptr<StsClient>> create(ServiceClientConfig config, SharedCredentialsProvider credentials);

  boost::asio::awaitable<Outcome<sts::AssumeRoleResult>> assume_role(AssumeRoleInput in);
  boost::asio::awaitable<Outcome<sts::CallerIdentity>> get_caller_identity();

  const Endpoint& endpoint() const { return endpoint_; }

 private:
  StsClient(ServiceClientConfig config, SharedCredentialsProvider credentials, Endpoint endpoint);
  boost::asio::awaitable<Outcome<http::Response>> post(std::string operation, QueryList params);

  ServiceClientConfig config_;
  std::shared_ptr<IdentityCache> identity_;
  Endpoint endpoint_;
  std::shared_ptr<RetryQuota> quota_;
};

// application/x-www-form-urlencoded body of a Query request, names and values RFC 3986 encoded.
std::string form_body(const QueryList& params);

}  // namespace qv::aws
