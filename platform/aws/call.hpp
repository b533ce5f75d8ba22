#pragma once
// The attempt loop shared by every AWS client: prepare (sign) a request, send it, describe a
// failure, and retry transient failures by the standard retry mode (retry.hpp says who
// retries what).
//
// A failure changes shape once here: the HTTP client's http::Failure (or an error answer)
// becomes the CallFailure that the caller's classifier turns into its own error.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "platform/aws/failure.hpp"
#include "platform/aws/retry.hpp"
#include "platform/aws/transport.hpp"

namespace qv::aws {

struct CallSpec {
  std::string operation;
  // Builds the request for one attempt (fresh signature, fresh credentials). A failure here
  // ends the call without a retry. Its accept_any_status is ignored: answers outside
  // 200-299 always come back as failures.
  std::function<boost::asio::awaitable<Outcome<http::Request>>()> prepare;
  // Fills code, message and request id of a failure from an error answer's body.
  std::function<void(CallFailure&, std::string_view body)> read_error;
  // For answers that may carry an error document in a 2xx body: fills `failure` (code,
  // message) and returns true when the body is one.
  std::function<bool(const http::Response&, CallFailure& failure)> error_in_success;
  // Called after the service refused the credentials (ExpiredToken and kin), before any
  // retry: lets the client drop cached credentials.
  std::function<void()> on_credentials_refused;
  CallOptions options;
};

// The description of a failed exchange for operation `operation`. `sunk`: the request had a
// sink, so body bytes that arrived were handed on.
struct SendFailure {
  CallFailure failure;
  bool body_started = false;
};
SendFailure describe_failure(const std::string& operation, const http::Failure& failure, bool sunk);

boost::asio::awaitable<Outcome<http::Response>> call_with_retry(Transport& transport, RetryPolicy policy,
                                                                RetryQuota& quota, CallSpec spec);

}  // namespace qv::aws
