#pragma once
// The retry loop around each labelled storage request of transfers and deletes: at most four
// attempts, only Throttled and Network retried, a jittered, growing wait between attempts
// (the service's Retry-After taken into account, capped at 20 s), and the run's pause and
// cancel checkpoint before and after each wait. Events go to "quorvane_core::transfer::retry".
//
// The requests run here are not retried again by the S3 client underneath: a request factory
// that takes qv::aws::CallOptions is handed {.client_retry = false} for every attempt and
// passes it to its S3 call, so one part costs at most four attempts and the two loops never
// multiply.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/error/core_error.hpp"
#include "core/transfer/control/control.hpp"
#include "platform/aws/retry.hpp"

namespace qv::core::transfer {

// The requests that run in the loop; the label names the request in the log.
enum class RetryLabel : std::uint8_t {
  Get,
  GetRange,
  Put,
  CreateMultipart,
  ListParts,
  UploadPart,
  CompleteMultipart,
  CopyObject,
  CreateMultipartCopy,
  UploadPartCopy,
  RelayPut,
  RelayPart,
  VerifyCopy,
  MoveSourceGuard,
  MoveDeleteSource,
  MoveDeleteRefusal,
  DeleteBatch,
};
inline constexpr std::size_t kRetryLabelCount = 17;

// "get", "get-range", "put", "create-multipart", "list-parts", "upload-part",
// "complete-multipart", "copy-object", "create-multipart-copy", "upload-part-copy",
// "relay-put", "relay-part", "verify-copy", "move-source-guard", "move-delete-source",
// "move-delete-refusal", "delete-batch".
std::string_view retry_label_name(RetryLabel label) noexcept;

inline constexpr std::uint32_t kMaxAttempts = 4;
inline constexpr std::chrono::seconds kMaxRetryDelay{20};

// The loop's clock and sleeper: the wall clock gives the jitter, the sleeper waits. Tests
// pass their own; the program uses system().
struct RetryTiming {
  std::function<std::chrono::system_clock::time_point()> wall_now;
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;

  // The system wall clock and the runtime's steady timer.
  static RetryTiming system();
};

// The wait after attempt `failed_attempt` (1-based) failed with `error`: half of
// D = min(20 s, max(2^(n-1) s, Retry-After of a Throttled error)), plus a jitter of the wall
// clock's sub-second nanoseconds modulo that half (0 before 1970). Lies in [D/2, D/2 + min(D/2, 1 s)).
std::chrono::nanoseconds retry_delay(std::uint32_t failed_attempt, const CoreError& error,
                                     std::chrono::system_clock::time_point wall_now);

// The options of every S3 call made by an attempt of the loop: the client's own retry is off.
inline const qv::aws::CallOptions kRetriedCallOptions{.client_retry = false, .on_body_read = {}};

namespace detail {
// One attempt: the factory called with the call options when it takes them.
template <typename Factory>
auto start_attempt(Factory& request) {
  if constexpr (std::is_invocable_v<Factory&, qv::aws::CallOptions>) {
    return request(kRetriedCallOptions);
  } else {
    return request();
  }
}
template <typename Factory>
using AttemptAwaitable = decltype(start_attempt(std::declval<Factory&>()));

template <typename T>
struct RetryResult;
template <typename T>
struct RetryResult<boost::asio::awaitable<std::expected<T, CoreError>>> {
  using type = std::expected<T, CoreError>;
};
void log_retrying(RetryLabel label, std::uint32_t attempt, const CoreError& error, std::chrono::nanoseconds delay);
void log_giving_up(RetryLabel label, std::uint32_t attempt, const CoreError& error);
}  // namespace detail

// Runs `request()` or `request(kRetriedCallOptions)` (each call starts one fresh attempt, an
// awaitable of std::expected<T, CoreError>) until it succeeds, fails with a kind other than Throttled or Network, or
// has failed four times. Returns the first success, the last attempt's error unchanged, or the checkpoint's Cancelled.
// Nothing shortens a wait; a pause or cancel is noticed at the checkpoint after it. Abandoning the task abandons the
// pending attempt or wait.
template <typename Factory>
boost::asio::awaitable<typename detail::RetryResult<detail::AttemptAwaitable<Factory>>::type> retry_part(
    RetryLabel label, std::shared_ptr<TransferControl> control, Factory request,
    RetryTiming timing = RetryTiming::system()) {
  using R = typename detail::RetryResult<detail::AttemptAwaitable<Factory>>::type;
  std::optional<R> out;
  for (std::uint32_t attempt = 1;; ++attempt) {
    std::optional<R> result;
    auto started = detail::start_attempt(request);
    result = co_await std::move(started);
    if (result->has_value() || !is_retryable(result->error())) {
      out = std::move(result);
      break;
    }
    if (attempt >= kMaxAttempts) {
      detail::log_giving_up(label, attempt, result->error());
      out = std::move(result);
      break;
    }
    const std::chrono::nanoseconds wait = retry_delay(attempt, result->error(), timing.wall_now());
    detail::log_retrying(label, attempt, result->error(), wait);
    result.reset();

    std::expected<void, CoreError> passed;
    auto before = control_checkpoint(control);
    passed = co_await std::move(before);
    if (!passed) {
      out.emplace(std::unexpected(std::move(passed.error())));
      break;
    }
    auto sleeping = timing.sleep(wait);
    co_await std::move(sleeping);
    auto after = control_checkpoint(control);
    passed = co_await std::move(after);
    if (!passed) {
      out.emplace(std::unexpected(std::move(passed.error())));
      break;
    }
  }
  co_return std::move(*out);
}

}  // namespace qv::core::transfer
