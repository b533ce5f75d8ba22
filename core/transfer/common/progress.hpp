#pragma once
// The bytes-done count of one transfer run: the drivers add to it as bytes move and take back
// what a failed attempt had added, and count apart what a resume found already done; the
// progress ticker samples it. Beside it, what a pause cannot stop and what is safe: the requests
// of the run whose bytes are on their way (parts in flight, which a pause lets finish), and, for a
// driver that writes to the service, the bytes of the parts the service has taken (stored). Atomic,
// shared by every task of the run.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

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

  // One request of the run began or ended sending its bytes (see PartInFlight).
  void part_started() noexcept { in_flight_.fetch_add(1, std::memory_order_relaxed); }
  void part_ended() noexcept {
    std::uint64_t old = in_flight_.load(std::memory_order_relaxed);
    while (old > 0 && !in_flight_.compare_exchange_weak(old, old - 1, std::memory_order_relaxed)) {}
  }
  std::uint64_t parts_in_flight() const noexcept { return in_flight_.load(std::memory_order_relaxed); }

  // The run writes to the service and tells what it holds: from now on stored() is a number.
  void track_stored() noexcept { tracks_stored_.store(true, std::memory_order_release); }
  // Bytes the service has taken for good (a part it answered, parts a resume found there). Added
  // after the same bytes went onto the done count, so a sample that reads stored() before done()
  // never sees more stored than done.
  void add_stored(std::uint64_t n) noexcept {
    stored_.fetch_add(n, std::memory_order_release);
    tracks_stored_.store(true, std::memory_order_release);
  }
  // None for a run that does not tell (a download, a copy).
  std::optional<std::uint64_t> stored() const noexcept {
    const std::uint64_t n = stored_.load(std::memory_order_acquire);
    if (!tracks_stored_.load(std::memory_order_acquire)) return std::nullopt;
    return n;
  }

 private:
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> found_{0};
  std::atomic<std::uint64_t> in_flight_{0};
  std::atomic<std::uint64_t> stored_{0};
  std::atomic<bool> tracks_stored_{false};
};

// Counts one request as in flight on the run's meter while it lives: made before the request's
// bytes go out, dropped when its answer (or its failure) is back.
class PartInFlight {
 public:
  explicit PartInFlight(std::shared_ptr<ProgressMeter> meter) : meter_(std::move(meter)) {
    if (meter_) meter_->part_started();
  }
  PartInFlight(const PartInFlight&) = delete;
  PartInFlight& operator=(const PartInFlight&) = delete;
  ~PartInFlight() { end(); }
  void end() noexcept {
    if (meter_) meter_->part_ended();
    meter_.reset();
  }

 private:
  std::shared_ptr<ProgressMeter> meter_;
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
