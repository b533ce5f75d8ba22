#pragma once
// The bytes-done count of one transfer run: the drivers add to it as bytes move and take back
// what a failed attempt had added; the progress ticker samples it. Atomic, shared by every
// task of the run.

#include <atomic>
#include <cstdint>

namespace qv::core::transfer {

class ProgressMeter {
 public:
  void add(std::uint64_t n) noexcept { done_.fetch_add(n, std::memory_order_relaxed); }
  // Lowers the count by `n`, stopping at 0.
  void take_back(std::uint64_t n) noexcept {
    std::uint64_t old = done_.load(std::memory_order_relaxed);
    while (!done_.compare_exchange_weak(old, old > n ? old - n : 0, std::memory_order_relaxed)) {
    }
  }
  // Raises the count to `total` when it is below it.
  void raise_to(std::uint64_t total) noexcept {
    std::uint64_t old = done_.load(std::memory_order_relaxed);
    while (old < total && !done_.compare_exchange_weak(old, total, std::memory_order_relaxed)) {
    }
  }
  std::uint64_t done() const noexcept { return done_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> done_{0};
};

// What one attempt added to a meter; taken back when the attempt ends without keep().
class ProgressAttempt {
 public:
  explicit ProgressAttempt(ProgressMeter& meter) : meter_(&meter) {}
  ProgressAttempt(const ProgressAttempt&) = delete;
  ProgressAttempt& operator=(const ProgressAttempt&) = delete;
  ~ProgressAttempt() {
    if (added_ > 0) meter_->take_back(added_);
  }
  void add(std::uint64_t n) noexcept {
    meter_->add(n);
    added_ += n;
  }
  void keep() noexcept { added_ = 0; }

 private:
  ProgressMeter* meter_;
  std::uint64_t added_ = 0;
};

}  // namespace qv::core::transfer
