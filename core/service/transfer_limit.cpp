/*
 * Keeps the stored limit and the permit capacity equal by setting both under one mutex.
 */
#include "core/service/transfer_limit.hpp"

#include <algorithm>

namespace qv::core {

// Zero is raised to 1 before the upper bound applies.
std::uint32_t TransferLimit::clamp(std::uint32_t n) noexcept { return std::min(kMaxTransferLimit, std::max(1u, n)); }

void TransferLimit::resize(std::uint32_t n) {
  std::lock_guard lock(mutex_);
  guarded_.limit = clamp(n);
  permits_.set_capacity(guarded_.limit);
}

std::uint32_t TransferLimit::limit() const {
  std::lock_guard lock(mutex_);
  return guarded_.limit;
}

}  // namespace qv::core
