/*
 * Works out how long to wait between attempts of a storage request, and supplies the clock,
 * sleeper, label names and log lines that go with it. The loop itself is the retry_part template:
 * after a retryable failure it asks for a delay, logs it, then sleeps through RetryTiming. No
 * state is kept here between attempts, so a delay follows entirely from the attempt number, the
 * error and the wall-clock time passed in.
 */
#include "core/transfer/retry/retry.hpp"

#include <array>

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::transfer {

namespace {

constexpr std::string_view kTarget = "quorvane_core::transfer::retry";

// Indexed by the enumerator's value, so the order must match RetryLabel. Two swapped names would
// still compile and mislabel the log; a missing one would leave an empty name at the end.
constexpr std::array<std::string_view, kRetryLabelCount> kLabelNames = {
    "get",
    "get-range",
    "put",
    "create-multipart",
    "list-parts",
    "upload-part",
    "complete-multipart",
    "copy-object",
    "create-multipart-copy",
    "upload-part-copy",
    "relay-put",
    "relay-part",
    "verify-copy",
    "move-source-guard",
    "move-delete-source",
    "move-delete-refusal",
    "delete-batch",
};

boost::asio::awaitable<void> steady_sleep(std::chrono::nanoseconds d) {
  auto sleeping = qv::rt::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  co_await std::move(sleeping);
}

}  // namespace

std::string_view retry_label_name(RetryLabel label) noexcept { return kLabelNames[static_cast<std::size_t>(label)]; }

RetryTiming RetryTiming::system() {
  return RetryTiming{[] { return std::chrono::system_clock::now(); }, steady_sleep};
}

std::chrono::nanoseconds retry_delay(std::uint32_t failed_attempt, const CoreError& error,
                                     std::chrono::system_clock::time_point wall_now) {
  using std::chrono::nanoseconds;
  // Attempt 0 is treated like attempt 1. The limit of 16 keeps the shift defined for large counts,
  // and 2^16 s is already far above the cap.
  const std::uint32_t shift = failed_attempt == 0 ? 0 : std::min<std::uint32_t>(failed_attempt - 1, 16);
  nanoseconds delay = std::chrono::seconds(std::int64_t{1} << shift);
  if (const auto* throttled = error.get_if<errors::Throttled>(); throttled && throttled->retry_after_ms) {
    // Compared before the cap, so a huge Retry-After cannot overflow.
    const std::uint64_t ms = *throttled->retry_after_ms;
    const std::uint64_t cap_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxRetryDelay).count();
    // One nanosecond over the cap is enough to make the final clamp choose the cap.
    const nanoseconds asked =
        ms > cap_ms ? nanoseconds(kMaxRetryDelay) + nanoseconds(1) : nanoseconds(std::chrono::milliseconds(ms));
    if (asked > delay) delay = asked;
  }
  if (delay > kMaxRetryDelay) delay = kMaxRetryDelay;
  const nanoseconds half = delay / 2;

  const nanoseconds since_epoch = wall_now.time_since_epoch();
  std::int64_t subsecond = 0;
  if (since_epoch.count() > 0) subsecond = since_epoch.count() % 1'000'000'000;
  // With attempt 1, no Retry-After and a clock 0.7 s into its second, half is 0.5 s, the jitter is
  // 0.7 mod 0.5 = 0.2 s, and the wait is 0.7 s.
  const std::int64_t modulus = std::max<std::int64_t>(1, half.count());
  return half + nanoseconds(subsecond % modulus);
}

namespace detail {

void log_retrying(RetryLabel label, std::uint32_t attempt, const CoreError& error, std::chrono::nanoseconds delay) {
  QV_INFO(kTarget, "retrying a part", {"label", retry_label_name(label)}, {"attempt", attempt},
          {"kind", error_kind_name(error)},
          {"delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()});
}

void log_giving_up(RetryLabel label, std::uint32_t attempt, const CoreError& error) {
  QV_WARN(kTarget, "giving up on a part", {"label", retry_label_name(label)}, {"attempt", attempt},
          {"kind", error_kind_name(error)});
}

}  // namespace detail

}  // namespace qv::core::transfer
