#pragma once
// The attempt loop shared by every AWS client: prepare (sign) a request, send it, describe a
// failure, and retry transient failures with the standard retry rules (exponential back-off
// with full jitter, a retry quota per client, a bounded number of attempts).

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/aws/failure.hpp"
#include "platform/aws/transport.hpp"

namespace qv::aws {

struct RetryPolicy {
    unsigned max_attempts = 4;  // the first try included
    std::chrono::milliseconds initial_backoff{1000};
    std::chrono::milliseconds max_backoff{20000};
};

// The standard mode's retry quota: 500 tokens; a retry takes 5 (10 after a time-out); a call
// that succeeds gives back what its retries took, or 1 token when it needed none. With the
// quota spent, failures are returned without further attempts until calls succeed again.
class RetryQuota {
public:
    bool take(unsigned cost);
    void give(unsigned amount);
    unsigned available() const { return tokens_.load(); }

private:
    static constexpr unsigned kCapacity = 500;
    std::atomic<unsigned> tokens_{kCapacity};
};

// Whether the standard retry rules repeat a failure: time-outs, connection failures, answers
// cut off before a body byte was handed on, statuses 500, 502, 503, 504 and 429, and the
// throttling and transient error codes.
bool is_transient(const CallFailure& failure, bool body_started);
bool is_throttling_code(std::string_view code);

// Full-jitter back-off before attempt `attempt + 1` (attempt counts from 1).
std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, unsigned attempt);

struct CallSpec {
    std::string operation;
    // Builds the request for one attempt (fresh signature, fresh credentials). A failure here
    // ends the call without a retry.
    std::function<boost::asio::awaitable<Outcome<TransportRequest>>()> prepare;
    // Fills code, message and request id of a failure from an error answer's body.
    std::function<void(CallFailure&, const TransportResponse&)> read_error;
    // For answers that may carry an error document in a 2xx body: fills `failure` (code,
    // message) and returns true when the body is one.
    std::function<bool(const TransportResponse&, CallFailure& failure)> error_in_success;
    // Called after the service refused the credentials (ExpiredToken and kin), before any
    // retry: lets the client drop cached credentials.
    std::function<void()> on_credentials_refused;
};

boost::asio::awaitable<Outcome<TransportResponse>> call_with_retry(Transport& transport, RetryPolicy policy,
                                                                   RetryQuota& quota, CallSpec spec);

}  // namespace qv::aws
