/*
 * Waiters take permits from the semaphore, while a resize changes its capacity together with the
 * mutex-guarded limit that is reported back.
 */
#include "core/transfer/control/transfer_limit.hpp"

#include <algorithm>

namespace qv::core {

// A limit of 0 would let no transfer start, so 0 gives 1; 100 gives 64.
std::uint32_t TransferLimit::clamp(std::uint32_t n) noexcept { return std::min(kMaxTransferLimit, std::max(1u, n)); }

boost::asio::awaitable<TransferPermit> TransferLimit::acquire() const {
  std::optional<rt::Permit> permit;
  auto wait = permits_.acquire();
  permit = co_await std::move(wait);
  // Nothing closes the semaphore, so a permit always arrives.
  co_return std::move(*permit);
}

void TransferLimit::resize(std::uint32_t n) {
  // Held over both updates, so concurrent resizes cannot leave the recorded limit and the capacity
  // different.
  std::lock_guard lock(mutex_);
  guarded_.limit = clamp(n);
  permits_.set_capacity(guarded_.limit);
}

std::uint32_t TransferLimit::limit() const {
  std::lock_guard lock(mutex_);
  return guarded_.limit;
}

}  // namespace qv::core
