/*
 * Hands out semaphores by account and takes a transfer's two permits in a fixed order, keeping
 * them in local variables until both have arrived.
 */
#include "core/transfer/permits/permits.hpp"

#include <algorithm>

namespace qv::core::transfer {

qv::rt::Semaphore AccountSemaphores::find_or_make(ByAccount& table, const std::string& account_context_id) {
  // One lock spans the lookup and the insertion, so two first callers for an account cannot each
  // make a semaphore.
  std::lock_guard lock(mutex_);
  auto it = table.find(account_context_id);
  if (it == table.end()) {
    // With zero permits no transfer of the account could ever start.
    const auto permits = static_cast<std::size_t>(std::max<std::uint64_t>(1, limit_));
    it = table.emplace(account_context_id, qv::rt::Semaphore(permits)).first;
  }
  return it->second;
}

qv::rt::Semaphore AccountSemaphores::account_semaphore(const std::string& account_context_id) {
  return find_or_make(by_account_, account_context_id);
}

qv::rt::Semaphore AccountSemaphores::ahead_semaphore(const std::string& account_context_id) {
  return find_or_make(ahead_by_account_, account_context_id);
}

void TransferPermits::release() noexcept {
  global_permit.reset();
  account_permit.reset();
}

boost::asio::awaitable<bool> acquire_transfer_permit(TransferPermits& permits) {
  bool out = true;
  if (!permits.held()) {
    // held() looks only at the account permit, so a global permit left alone in its slot is
    // returned before waiting.
    permits.release();
    std::optional<qv::rt::Permit> mine;
    mine = co_await permits.account.acquire();
    std::optional<qv::rt::Permit> global;
    if (mine) {
      global = co_await permits.global->permits().acquire();
    }
    // A closed global limit gives the account permit back with `mine`.
    if (mine && global) {
      permits.account_permit = std::move(mine);
      permits.global_permit = std::move(global);
    } else {
      out = false;
    }
  }
  co_return out;
}

}  // namespace qv::core::transfer
