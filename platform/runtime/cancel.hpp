#pragma once
// A cancel signal shared by a piece of work and whoever may stop it (a listing, a transfer, a
// delete run), and a race of one request against it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/runtime/runtime.hpp"

namespace qv::rt {

// Set once by a cancel, never cleared; wakes whatever waits on it at that moment.
class CancelSignal {
 public:
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  void cancel();
  // Runs `wake` once when the signal is set (at once, on this thread, if it already is).
  // Returns a ticket for forget().
  std::uint64_t on_cancel(std::function<void()> wake);
  void forget(std::uint64_t ticket);

 private:
  std::atomic<bool> cancelled_{false};
  struct Locked {
    std::uint64_t next_ticket = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers;
  };
  std::mutex mutex_;
  Locked locked_;  // guarded by mutex_
};
using CancelSignalPtr = std::shared_ptr<CancelSignal>;

// Races `body` (spawned as a task of its own) against the signal: none when the signal was set
// first, or when the request task was abandoned. A request that answered just as the cancel
// came counts as cancelled. Must run on a runtime thread.
template <class T>
boost::asio::awaitable<std::optional<T>> race_cancel(CancelSignalPtr cancel, boost::asio::awaitable<T> body) {
  if (cancel->cancelled()) co_return std::nullopt;
  auto handle = spawn(std::move(body));
  const std::uint64_t ticket = cancel->on_cancel([handle] { handle.abort(); });
  std::optional<JoinResult<T>> joined;
  joined = co_await handle.join();
  cancel->forget(ticket);
  if (cancel->cancelled() || !joined->has_value()) co_return std::nullopt;
  co_return std::move(**joined);
}

}  // namespace qv::rt
