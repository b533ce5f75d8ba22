#pragma once
// What the ranged download and the multipart upload share: the loop that runs one task per
// missing part, at most `limit` at once, and the CRC32 text of parts.
//
// The loop starts parts in ascending order while the run is neither paused nor cancelled, hands
// each finished part to the caller in the order they finish, waits in the run's checkpoint only
// when no part is in flight (so a pause lets parts in flight finish and starts no new ones), and
// on a cancel, a failed part or a failed hand-over stops (or lets finish, see PartsInFlight) every
// other part and waits until all have ended.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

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
  std::string_view log_message;    // ERROR, with field `join`
  std::string_view error_message;  // Internal
};

// What a failed or cancelled run does with the parts still in flight. Abort: stop them at once
// (reads into local files). Finish: start no new part and let those in flight end on their own
// (writes to the service: a part request cut off can still land after the upload is aborted, so
// the abort waits until no request of the upload is left).
enum class PartsInFlight { Abort, Finish };

// Records finished parts through `finished`, one after another in the order given; stops at the
// first refusal.
template <typename T, typename Finished>
boost::asio::awaitable<std::expected<void, CoreError>> record_parts(Finished& finished, std::deque<T> batch) {
  for (T& part : batch) {
    std::expected<void, CoreError> taken;
    auto taking = finished(std::move(part));
    taken = co_await std::move(taking);
    if (!taken) co_return taken;
  }
  co_return std::expected<void, CoreError>{};
}

// `start(n)` gives the task of part n (an awaitable of std::expected<T, CoreError>) or the
// error that ends the loop; `finished(T)` takes a finished part (an awaitable of
// std::expected<void, CoreError>). Returns the error that ended the loop, or nothing once every
// pending part was handed over.
//
// Finished parts are handed over by a recorder task of their own, one batch at a time and in the
// order they finished, while the loop goes on filling slots: a slow hand-over (a journal fsync)
// never keeps the slots of parts that finished meanwhile idle. Every finished part is handed over
// before the loop waits in the checkpoint and before it returns, and a refused hand-over ends the
// loop like a failed part. `finished` runs on the recorder while `start` runs on the loop, so the
// two must not share mutable state.
template <typename T, typename Start, typename Finished>
boost::asio::awaitable<std::optional<CoreError>> run_part_tasks(std::shared_ptr<TransferControl> control,
                                                                std::deque<std::uint32_t> pending, std::uint64_t limit,
                                                                Start start, Finished finished, PartTaskFailure lost,
                                                                PartsInFlight in_flight = PartsInFlight::Abort) {
  using Result = std::expected<T, CoreError>;
  using Recorded = std::expected<void, CoreError>;
  limit = std::max<std::uint64_t>(1, limit);
  qv::rt::TaskSet<Result> tasks(*qv::rt::Runtime::current());
  std::deque<T> unrecorded;
  std::optional<qv::rt::JoinHandle<Recorded>> recording;
  std::optional<CoreError> failed;
  bool record_failed = false;

  // Waits for the running recorder; its refusal, if it refused a part.
  const auto settle = [&]() -> boost::asio::awaitable<std::optional<CoreError>> {
    if (!recording) co_return std::nullopt;
    auto handle = std::move(*recording);
    recording.reset();
    std::optional<qv::rt::JoinResult<Recorded>> joined;
    auto joining = handle.join();
    joined = co_await std::move(joining);
    if (!*joined) {
      QV_ERROR(lost.log_target, lost.log_message, {"join", joined->error().message});
      co_return internal_error(lost.error_message);
    }
    if (!**joined) co_return std::move(joined->value().error());
    co_return std::nullopt;
  };
  // Hands over every finished part before the loop waits or ends; the refusal, if any.
  const auto drain = [&]() -> boost::asio::awaitable<std::optional<CoreError>> {
    std::optional<CoreError> refused;
    refused = co_await settle();
    if (refused || unrecorded.empty()) co_return refused;
    Recorded taken;
    auto taking = record_parts<T>(finished, std::exchange(unrecorded, {}));
    taken = co_await std::move(taking);
    if (!taken) co_return std::move(taken.error());
    co_return std::nullopt;
  };
  // Keeps a refused hand-over as the loop's failure; true when there was one.
  const auto refused_by = [&](std::optional<CoreError> refusal) {
    if (!refusal) return false;
    failed = std::move(refusal);
    record_failed = true;
    return true;
  };

  std::exception_ptr thrown;
  try {
    for (;;) {
      // Armed before any flag is looked at: a pause, resume or cancel from here on wakes the wait
      // below, also one that comes while the slots are being filled.
      qv::rt::Notified woken = control->wake().arm();
      if (recording && recording->is_finished()) {
        std::optional<CoreError> refusal;
        refusal = co_await settle();
        if (refused_by(std::move(refusal))) break;
      }
      if (!recording && !unrecorded.empty()) {
        recording = qv::rt::spawn(record_parts<T>(finished, std::exchange(unrecorded, {})));
      }
      if (tasks.empty()) {
        std::optional<CoreError> refusal;
        refusal = co_await drain();
        if (refused_by(std::move(refusal))) break;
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
      unrecorded.push_back(std::move(*result));
      if (!refill()) break;
    }
    if (failed && in_flight == PartsInFlight::Abort) {
      auto stopping = tasks.shutdown();
      co_await std::move(stopping);
    } else if (failed) {
      // Parts that still end well are handed over below like the others.
      for (;;) {
        std::optional<qv::rt::JoinResult<Result>> done;
        auto next = tasks.next();
        done = co_await std::move(next);
        if (!done) break;
        if (*done && **done) unrecorded.push_back(std::move(***done));
      }
    }
    // Parts that finished before a failure are still handed over, so a later attempt skips them.
    if (!record_failed) {
      std::optional<CoreError> refusal;
      refusal = co_await drain();
      if (!failed) failed = std::move(refusal);
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) {
    // The recorder works on the caller's state and the parts on its files: all must have ended
    // before that state goes, although the cancel that brought us here is already set (under
    // which every await throws at once unless the task's flag is lowered).
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    try {
      auto stopping = tasks.shutdown();
      co_await std::move(stopping);
      if (recording) {
        auto outliving = recording->outlive();
        co_await std::move(outliving);
      }
    } catch (const std::exception&) {}
    co_await boost::asio::this_coro::throw_if_cancelled(true);
    std::rethrow_exception(thrown);
  }
  co_return failed;
}

}  // namespace qv::core::transfer
