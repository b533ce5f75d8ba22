#pragma once
// The bytes-done count of one transfer run: the drivers add to it as bytes move and take back
// what a failed attempt had added, and count apart what a resume found already done; the
// progress ticker samples it. Atomic, shared by every
// task of the run.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qv::core::transfer {

class ProgressMeter {
 public:
  void add(std::uint64_t n) noexcept { done_.fetch_add(n, std::memory_order_relaxed); }
  // Lowers the count by `n`, stopping at 0.
  void take_back(std::uint64_t n) noexcept {
    std::uint64_t old = done_.load(std::memory_order_relaxed);
    while (!done_.compare_exchange_weak(old, old > n ? old - n : 0, std::memory_order_relaxed)) {}
  }
  // Raises the count to `total` when it is below it.
  void raise_to(std::uint64_t total) noexcept {
    std::uint64_t old = done_.load(std::memory_order_relaxed);
    while (old < total && !done_.compare_exchange_weak(old, total, std::memory_order_relaxed)) {}
  }
  std::uint64_t done() const noexcept { return done_.load(std::memory_order_relaxed); }
  // Counts bytes an earlier run left in place (parts on disk or at the service, taken over by a
  // resume): they are done, but they did not move in this run, so no rate counts them.
  void add_found(std::uint64_t n) noexcept {
    found_.fetch_add(n, std::memory_order_relaxed);
    done_.fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t found() const noexcept { return found_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> found_{0};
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

// The bytes of one request body that the HTTP layer has taken so far, counted on the run's meter
// while the request is out: to() follows the layer's count (down again when a resend starts the
// body over). When the attempt ends, settle() takes everything back (a failed part is sent anew)
// and settle_at() leaves exactly the part's length counted (a finished part), in one step, so the
// meter never dips between the body's count and the whole part's. Later reports are ignored.
// Shared by the attempt and the callback the HTTP layer holds, which may outlive the attempt.
class StreamedBytes {
 public:
  explicit StreamedBytes(std::shared_ptr<ProgressMeter> meter) : meter_(std::move(meter)) {}
  StreamedBytes(const StreamedBytes&) = delete;
  StreamedBytes& operator=(const StreamedBytes&) = delete;
  ~StreamedBytes() { settle(); }

  void to(std::uint64_t taken) noexcept {
    std::lock_guard lock(mutex_);
    if (settled_) return;
    if (taken > counted_)
      meter_->add(taken - counted_);
    else
      meter_->take_back(counted_ - taken);
    counted_ = taken;
  }
  void settle() noexcept { settle_at(0); }
  void settle_at(std::uint64_t whole) noexcept {
    std::lock_guard lock(mutex_);
    if (settled_) return;
    settled_ = true;
    if (whole > counted_)
      meter_->add(whole - counted_);
    else
      meter_->take_back(counted_ - whole);
    counted_ = 0;
  }

 private:
  std::shared_ptr<ProgressMeter> meter_;
  std::mutex mutex_;
  std::uint64_t counted_ = 0;  // guarded by mutex_
  bool settled_ = false;       // guarded by mutex_
};

}  // namespace qv::core::transfer
