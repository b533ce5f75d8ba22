#pragma once
// The two limits every transfer runs under: a per-account semaphore (4 permits per account
// context) and the global TransferLimit. A transfer takes its account's permit first, then a
// global one, so it never holds a global permit while it waits for its account; it holds both
// for its whole run and gives both back while it waits for a conflict decision and when it
// ends. Queued and sync transfers share the same semaphores.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/transfer/control/transfer_limit.hpp"
#include "platform/runtime/semaphore.hpp"

namespace qv::core::transfer {

inline constexpr std::uint64_t kDefaultAccountTransferLimit = 4;

// The per-account semaphores, created on first use with max(1, limit) permits. Thread-safe.
class AccountSemaphores {
 public:
  explicit AccountSemaphores(std::uint64_t limit = kDefaultAccountTransferLimit) : limit_(limit) {}
  qv::rt::Semaphore account_semaphore(const std::string& account_context_id);
  // The account's queued transfers that may prepare their run ahead of their turn (a download
  // opens its journal, an upload looks at its key, while they wait for the account's permit): as
  // many as the account has permits.
  qv::rt::Semaphore ahead_semaphore(const std::string& account_context_id);

 private:
  using ByAccount = std::map<std::string, qv::rt::Semaphore, std::less<>>;
  // The account's semaphore in `table`, made with `limit_` permits on first use.
  qv::rt::Semaphore find_or_make(ByAccount& table, const std::string& account_context_id);

  std::uint64_t limit_;
  std::mutex mutex_;
  ByAccount by_account_;        // guarded by mutex_
  ByAccount ahead_by_account_;  // guarded by mutex_
};

// The permits one transfer holds: both or neither.
struct TransferPermits {
  TransferPermits(qv::rt::Semaphore account_semaphore, std::shared_ptr<TransferLimit> limit)
      : account(std::move(account_semaphore)), global(std::move(limit)) {}

  qv::rt::Semaphore account;
  std::shared_ptr<TransferLimit> global;
  std::optional<qv::rt::Permit> account_permit;
  std::optional<qv::rt::Permit> global_permit;

  bool held() const noexcept { return account_permit.has_value(); }
  // Gives both permits back (the global one first) and empties the slots.
  void release() noexcept;
};

// True at once when the permits are held; otherwise waits for the account's permit, then for a
// global one, and stores both. False when a semaphore was closed (nothing is then held).
// Cancellable: a cancelled wait holds nothing. `permits` must outlive the call.
boost::asio::awaitable<bool> acquire_transfer_permit(TransferPermits& permits);

}  // namespace qv::core::transfer
