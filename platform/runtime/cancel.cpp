/*
 * Keeps wakers under tickets until cancel() sets the flag and runs them; one registered after that
 * runs at once.
 */
#include "platform/runtime/cancel.hpp"

namespace qv::rt {

void CancelSignal::cancel() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers;
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so a concurrent on_cancel() either gets into this swap or sees the flag.
    cancelled_.store(true, std::memory_order_release);
    wakers.swap(locked_.wakers);
  }
  for (auto& [ticket, wake] : wakers) wake();
}

std::uint64_t CancelSignal::on_cancel(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled()) {
      const std::uint64_t ticket = locked_.next_ticket++;
      locked_.wakers.emplace_back(ticket, std::move(wake));
      return ticket;
    }
  }
  wake();
  // Tickets start at 1, so forget(0) removes nothing.
  return 0;
}

void CancelSignal::forget(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  std::erase_if(locked_.wakers, [ticket](const auto& w) { return w.first == ticket; });
}

}  // namespace qv::rt
