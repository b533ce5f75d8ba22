#pragma once
// The global limit on transfers that run at once: a FIFO semaphore of permits (8 at first)
// plus, behind a mutex, the current limit. Waiters are served first come, first served; a
// released permit goes to the longest waiter. A shrink below the permits in use is owed by the
// semaphore itself, which takes permits back as they are returned. The limit is never closed.

#include <cstdint>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "platform/runtime/semaphore.hpp"

namespace qv::core {

inline constexpr std::uint32_t kDefaultTransferLimit = 8;
inline constexpr std::uint32_t kMaxTransferLimit = 64;

// One permit of the limit; dropping it gives the permit back.
using TransferPermit = rt::Permit;

class TransferLimit {
 public:
  TransferLimit() : permits_(kDefaultTransferLimit) {}

  // min(64, max(1, n)).
  static std::uint32_t clamp(std::uint32_t n) noexcept;

  // Waits until a permit is free. Never fails; a cancelled waiter leaves the queue.
  boost::asio::awaitable<TransferPermit> acquire() const;

  // The semaphore every running transfer holds one permit of.
  const rt::Semaphore& permits() const noexcept { return permits_; }

  // Sets the limit to clamp(n). Growing frees permits at once; shrinking below the permits in
  // use is owed and taken back as running transfers return theirs.
  void resize(std::uint32_t n);

  std::uint32_t limit() const;

 private:
  rt::Semaphore permits_;
  mutable std::mutex mutex_;
  struct Guarded {
    std::uint32_t limit = kDefaultTransferLimit;
  } guarded_;  // guarded by mutex_
};

}  // namespace qv::core
