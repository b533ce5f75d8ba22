/*
 * Supplies the decisions of a retry loop: is_transient says whether a failure may be repeated,
 * RetryQuota whether there are tokens for it, and backoff_delay how long to wait. The quota is one
 * atomic counter, changed without a lock.
 */
#include "platform/aws/retry.hpp"

#include <algorithm>
#include <cstdint>
#include <random>

#include "platform/runtime/runtime.hpp"

namespace qv::aws {

RetryTiming RetryTiming::steady() {
  RetryTiming t;
  t.now = [] { return Clock::now(); };
  t.sleep_until = [](Clock::time_point deadline) { return rt::sleep_until(deadline); };
  t.jitter = [] {
    // One generator per thread, since drawing a number changes its state.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  };
  return t;
}

bool RetryQuota::take(unsigned cost) {
  unsigned cur = tokens_.load();
  // A failed exchange reloads cur, so the cost is compared again with the current count. With 7
  // tokens left, a cost of 10 is refused and a cost of 5 leaves 2.
  while (cur >= cost)
    if (tokens_.compare_exchange_weak(cur, cur - cost)) return true;
  return false;
}

void RetryQuota::give(unsigned amount) {
  unsigned cur = tokens_.load();
  // Capped at capacity: 498 tokens plus 5 become 500.
  while (!tokens_.compare_exchange_weak(cur, std::min(kCapacity, cur + amount))) {}
}

bool is_throttling_code(std::string_view code) {
  static constexpr std::string_view codes[] = {"Throttling",
                                               "ThrottlingException",
                                               "ThrottledException",
                                               "RequestThrottledException",
                                               "TooManyRequestsException",
                                               "ProvisionedThroughputExceededException",
                                               "TransactionInProgressException",
                                               "RequestLimitExceeded",
                                               "BandwidthLimitExceeded",
                                               "LimitExceededException",
                                               "RequestThrottled",
                                               "SlowDown",
                                               "PriorRequestNotComplete",
                                               "EC2ThrottledException"};
  return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

bool is_transient(const CallFailure& f, bool body_started) {
  switch (f.failure_class) {
    // Covers failed credential lookups too, so those are not repeated.
    case FailureClass::Construction:
      return false;
    case FailureClass::Timeout:
      return !body_started;
    case FailureClass::Dispatch:
      return !f.user_error;
    case FailureClass::Response:
      return !body_started;
    case FailureClass::Service:
      break;
  }
  if (f.status == 500 || f.status == 502 || f.status == 503 || f.status == 504 || f.status == 429) return true;
  if (is_throttling_code(f.code)) return true;
  return f.code == "RequestTimeout" || f.code == "RequestTimeoutException" || f.code == "InternalError";
}

// With the defaults, attempt 1 gives 1000 ms and attempt 5 gives 16000; attempt 6 would give 32000
// and is cut to 20000, which a jitter of 0.5 makes 10000. Limiting the exponent to 30 keeps the
// shift defined for large attempt numbers, and attempt 0 counts as 1.
std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, unsigned attempt) {
  const double base = static_cast<double>(policy.initial_backoff.count()) *
                      static_cast<double>(std::uint64_t{1} << std::min(std::max(attempt, 1u) - 1, 30u));
  const double cap = std::min(base, static_cast<double>(policy.max_backoff.count()));
  const double share = policy.timing.jitter ? std::clamp(policy.timing.jitter(), 0.0, 1.0) : 1.0;
  return std::chrono::milliseconds(static_cast<long long>(cap * share));
}

}  // namespace qv::aws
