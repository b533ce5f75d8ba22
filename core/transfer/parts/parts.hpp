#pragma once
// What the ranged download and the multipart upload share: the loop that runs one task per
// missing part, at most `limit` at once, and the CRC32 text of parts.
//
// The loop starts parts in ascending order while the run is neither paused nor cancelled, hands
// each finished part to the caller in the order they finish, waits in the run's checkpoint only
// when no part is in flight (so a pause lets parts in flight finish and starts no new ones), and
// on a cancel, a failed part or a failed hand-over stops every other part and waits until all
// have ended.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error/core_error.hpp"
#include "core/transfer/control/control.hpp"
#include "platform/crypto/bytes.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/task_set.hpp"

namespace qv::core::transfer {

// The CRC32 a base64 text of its four big-endian bytes holds.
inline std::optional<std::uint32_t> crc32_from_base64(std::string_view text) {
  auto bytes = qv::crypto::base64_decode(text);
  if (!bytes || bytes->size() != 4) return std::nullopt;
  return (std::uint32_t{(*bytes)[0]} << 24) | (std::uint32_t{(*bytes)[1]} << 16) | (std::uint32_t{(*bytes)[2]} << 8) |
         std::uint32_t{(*bytes)[3]};
}

inline std::string crc32_to_base64(std::uint32_t crc) {
  const std::uint8_t be[4] = {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                              static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
  return qv::crypto::base64_encode(qv::crypto::ByteView(be, 4));
}

// How the loop reports a part task that ended without a result.
struct PartTaskFailure {
  std::string_view log_target;
  std::string_view log_message;  // ERROR, with field `join`
  std::string_view error_message;  // Internal
};

// `start(n)` gives the task of part n (an awaitable of std::expected<T, CoreError>) or the
// error that ends the loop; `finished(T)` takes a finished part (an awaitable of
// std::expected<void, CoreError>). Returns the error that ended the loop, or nothing once every
// pending part was handed over.
template <typename T, typename Start, typename Finished>
boost::asio::awaitable<std::optional<CoreError>> run_part_tasks(std::shared_ptr<TransferControl> control,
                                                                std::deque<std::uint32_t> pending, std::uint64_t limit,
                                                                Start start, Finished finished, PartTaskFailure lost) {
  using Result = std::expected<T, CoreError>;
  limit = std::max<std::uint64_t>(1, limit);
  qv::rt::TaskSet<Result> tasks(*qv::rt::Runtime::current());
  std::optional<CoreError> failed;
  for (;;) {
    if (tasks.empty()) {
      std::expected<void, CoreError> passed;
      auto checkpoint = control_checkpoint(control);
      passed = co_await std::move(checkpoint);
      if (!passed) {
        failed = std::move(passed.error());
        break;
      }
      if (pending.empty()) break;
    } else if (control->is_cancelled()) {
      failed = transfer_cancelled();
      break;
    }
    // Fills the free slots; false when a part could not be started.
    const auto refill = [&]() -> bool {
      while (tasks.size() < limit && !control->is_paused() && !control->is_cancelled() && !pending.empty()) {
        const std::uint32_t n = pending.front();
        pending.pop_front();
        auto task = start(n);
        if (!task) {
          failed = std::move(task.error());
          return false;
        }
        tasks.spawn(std::move(*task));
      }
      return true;
    };
    if (!refill()) break;
    if (tasks.empty()) continue;
    qv::rt::Notified woken = control->wake().arm();
    std::optional<qv::rt::JoinResult<Result>> done;
    auto next = tasks.next_or_notified(woken);
    done = co_await std::move(next);
    if (!done) continue;  // a pause, resume or cancel: look at the flags again
    if (!*done) {
      QV_ERROR(lost.log_target, lost.log_message, {"join", done->error().message});
      failed = internal_error(lost.error_message);
      break;
    }
    Result& result = **done;
    if (!result) {
      failed = std::move(result.error());
      break;
    }
    // The next part starts before this one is recorded, so its slot is not idle while the
    // record is made durable.
    if (!refill()) break;
    std::expected<void, CoreError> taken;
    auto taking = finished(std::move(*result));
    taken = co_await std::move(taking);
    if (!taken) {
      failed = std::move(taken.error());
      break;
    }
  }
  if (failed) {
    auto stopping = tasks.shutdown();
    co_await std::move(stopping);
  }
  co_return failed;
}

}  // namespace qv::core::transfer
