#pragma once
// Who retries what.
//
// - platform/http never retries: one send() is one attempt (curl may resend a request on a
//   reused connection that turned out dead before any answer; that is not a retry).
// - The AWS clients (S3, STS, SSO portal, SSO OIDC) retry an ordinary call by the standard
//   retry mode below: transient failures (is_transient) are tried again up to
//   RetryPolicy::max_attempts attempts in all, after a full-jitter exponential back-off, while
//   the client's retry quota lasts. A body that already reached the caller's sink is never
//   tried again by the client: the caller resumes or starts over.
// - Calls made by transfers (uploads, downloads, part copies, completions, delete batches)
//   carry a retry label and are retried by the transfer subsystem's own loop, which asks
//   the classified error whether it is retryable and keeps its own attempt limit and waits.
//   Those calls pass CallOptions{.client_retry = false}: the client then makes exactly one
//   attempt and leaves the quota alone, so the two loops never multiply.
// - The transfer queue runs a failed transfer again as a whole; sync keeps its own per-item
//   back-off table for later passes. Neither goes through this file.
//
// The retry loop reads time only through RetryTiming, so a test can drive it with a manual
// clock and fixed jitter.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <string_view>

#include "platform/aws/failure.hpp"

namespace qv::aws {

// The loop's clock, sleeper and jitter source. steady() is the program's: the steady clock,
// a cancellable sleep on the runtime, and a uniform random number in [0, 1).
struct RetryTiming {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(Clock::time_point deadline)> sleep_until;
  std::function<double()> jitter;

  static RetryTiming steady();
};

struct RetryPolicy {
  unsigned max_attempts = 4;  // the first try included
  std::chrono::milliseconds initial_backoff{1000};
  std::chrono::milliseconds max_backoff{20000};
  RetryTiming timing = RetryTiming::steady();
};

// Per call: how the client's own retry applies to it.
struct CallOptions {
  // False for calls that a caller's loop retries (transfer calls): one attempt only.
  bool client_retry = true;
  // For calls with a request body: told how many body bytes the HTTP layer has taken so far
  // in the current attempt (http::Request::on_body_read); a new attempt starts again at 0.
  std::function<void(std::uint64_t)> on_body_read;
};

// The standard mode's retry quota: 500 tokens; a retry takes 5 (10 after a time-out); a call
// that succeeds gives back what its retries took, or 1 token when it needed none. With the
// quota spent, failures are returned without further attempts until calls succeed again.
class RetryQuota {
 public:
  static constexpr unsigned kCapacity = 500;
  static constexpr unsigned kRetryCost = 5;
  static constexpr unsigned kTimeoutRetryCost = 10;

  bool take(unsigned cost);
  void give(unsigned amount);
  unsigned available() const { return tokens_.load(); }

 private:
  std::atomic<unsigned> tokens_{kCapacity};
};

// Whether the standard retry rules repeat a failure: time-outs, connection failures, answers
// cut off before a body byte was handed on, statuses 500, 502, 503, 504 and 429, and the
// throttling and transient error codes.
bool is_transient(const CallFailure& failure, bool body_started);
bool is_throttling_code(std::string_view code);

// Full-jitter back-off before attempt `attempt + 1` (attempt counts from 1): a uniform share
// (policy.timing.jitter) of min(initial * 2^(attempt-1), max).
std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, unsigned attempt);

}  // namespace qv::aws
