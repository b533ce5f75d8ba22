/*
 * Runs one service call as a series of attempts: each prepares a request, sends it, and either
 * returns the answer or reduces the failure to one CallFailure. HTTP errors and error documents
 * inside successful answers meet in the same retry decision. A retry needs an attempt left, a
 * transient failure and enough quota. The quota is passed by reference, so calls given the same
 * one draw on a common budget.
 */
#include "platform/aws/call.hpp"

#include <algorithm>
#include <optional>

#include "platform/aws/s3_requests.hpp"

namespace qv::aws {

std::string_view failure_class_name(FailureClass c) {
  switch (c) {
    case FailureClass::Construction:
      return "construction";
    case FailureClass::Timeout:
      return "timeout";
    case FailureClass::Dispatch:
      return "dispatch";
    case FailureClass::Response:
      return "response";
    case FailureClass::Service:
      return "service";
  }
  return "unknown";
}

std::optional<std::string> CallFailure::header(std::string_view name) const { return s3::header_value(headers, name); }

// Status returns early with its own message and leaves body_started false; the other classes share
// the ending, which takes over the transport's message.
SendFailure describe_failure(const std::string& operation, const http::Failure& h, bool sunk) {
  SendFailure out;
  CallFailure& f = out.failure;
  f.operation = operation;
  f.status = h.status;
  f.headers = h.headers;
  switch (h.failure_class) {
    case http::FailureClass::Status:
      f.failure_class = FailureClass::Service;
      f.message = "the service answered with status " + std::to_string(h.status);
      return out;
    case http::FailureClass::Construction:
      f.failure_class = FailureClass::Construction;
      // Set for this class alone, which tells it apart from Body below although both become
      // Construction.
      f.user_error = true;
      break;
    case http::FailureClass::Timeout:
      f.failure_class = FailureClass::Timeout;
      break;
    case http::FailureClass::Dispatch:
      f.failure_class = FailureClass::Dispatch;
      break;
    case http::FailureClass::Response:
    case http::FailureClass::Refused:
      f.failure_class = FailureClass::Response;
      break;
    case http::FailureClass::Body:
      // A local body that could not be read, or a sink that refused a chunk: the request
      // as given cannot succeed.
      f.failure_class = FailureClass::Construction;
      break;
  }
  f.message = h.message;
  out.body_started = sunk && h.body_bytes > 0;
  return out;
}

namespace {

bool credentials_refused(const CallFailure& f) {
  return f.code == "ExpiredToken" || f.code == "ExpiredTokenException" || f.code == "TokenRefreshRequired" ||
         f.code == "InvalidToken" || f.code == "RequestExpired";
}

}  // namespace

boost::asio::awaitable<Outcome<http::Response>> call_with_retry(Transport& transport, RetryPolicy policy,
                                                                RetryQuota& quota, CallSpec spec) {
  unsigned spent = 0;
  const bool client_retry = spec.options.client_retry;
  // A policy of 0 attempts still sends once, and without client_retry there is one attempt
  // whatever the policy says.
  const unsigned max_attempts = client_retry ? std::max(1u, policy.max_attempts) : 1u;
  for (unsigned attempt = 1;; ++attempt) {
    std::optional<Outcome<http::Request>> prepared;
    prepared = co_await spec.prepare();
    if (!*prepared) {
      CallFailure f = std::move(prepared->error());
      f.attempts = attempt;
      co_return std::unexpected(std::move(f));
    }
    http::Request request = std::move(**prepared);
    request.accept_any_status = false;
    // Must be read before the request is moved into send.
    const bool sunk = static_cast<bool>(request.sink);
    std::optional<http::Result> sent;
    sent = co_await transport.send(std::move(request));

    CallFailure failure;
    bool body_started = false;
    if (*sent) {
      http::Response& r = **sent;
      CallFailure embedded;
      if (!spec.error_in_success || !spec.error_in_success(r, embedded)) {
        // Gives back what the retries cost, or 1 after a first-try success. A call without client
        // retry never touches the quota.
        if (client_retry) quota.give(spent > 0 ? spent : 1);
        co_return std::move(r);
      }
      failure = std::move(embedded);
      failure.failure_class = FailureClass::Service;
      failure.operation = spec.operation;
      failure.status = r.status;
      failure.headers = r.headers;
      if (failure.message.empty()) failure.message = "the service answered with an error document";
    } else {
      SendFailure described = describe_failure(spec.operation, sent->error(), sunk);
      failure = std::move(described.failure);
      body_started = described.body_started;
      if (failure.failure_class == FailureClass::Service && spec.read_error)
        spec.read_error(failure, sent->error().body);
    }
    failure.attempts = attempt;
    // Runs on the last attempt too, so the client hears of refused credentials even when no retry
    // follows.
    if (failure.failure_class == FailureClass::Service && credentials_refused(failure) && spec.on_credentials_refused)
      spec.on_credentials_refused();

    const unsigned cost =
        failure.failure_class == FailureClass::Timeout ? RetryQuota::kTimeoutRetryCost : RetryQuota::kRetryCost;
    // take() stands last so that no quota is spent when the attempt count or the kind of failure
    // already rules out a retry. With max_attempts 3, the third failure returns here without
    // drawing on it.
    if (attempt >= max_attempts || !is_transient(failure, body_started) || !quota.take(cost))
      co_return std::unexpected(std::move(failure));
    // Summed over the retries so that a later success returns the whole amount: after two ordinary
    // retries, twice kRetryCost.
    spent += cost;
    const RetryTiming::Clock::time_point deadline = policy.timing.now() + backoff_delay(policy, attempt);
    co_await policy.timing.sleep_until(deadline);
  }
}

}  // namespace qv::aws
