/*
 * Works out what a transfer run reports about itself and publishes it to the records and their
 * subscribers. ProgressRun::sample reads the shared meter, then takes its own lock to update the
 * rate window and the highest count shown. publish_progress stores such a sample and posts the
 * event, and ProgressTicker::finish does this one last time behind the gate it shares with the
 * ticks.
 */
#include "core/transfer/progress/progress.hpp"

#include <cmath>
#include <limits>

namespace qv::core::transfer {

namespace {
// As a double this literal rounds up to 2^64, one past the largest u64, so the test in saturate
// must be >= and not >: casting 2^64 itself would be undefined.
constexpr double kMaxU64 = 18446744073709551615.0;

// A double as u64: negative or not-a-number gives 0, above the range the maximum.
std::uint64_t saturate(double v) noexcept {
  // Written as a negated comparison because every comparison with a NaN is false, which sends it
  // to 0 here.
  if (!(v > 0.0)) return 0;
  if (v >= kMaxU64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}
}  // namespace

MonotonicNow steady_now() {
  return [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  };
}

// start_ is read through the member now_, not the moved-from parameter. This relies on now_ being
// declared before start_ in the class.
ProgressRun::ProgressRun(std::shared_ptr<ProgressMeter> meter, std::optional<std::uint64_t> total, MonotonicNow now)
    : meter_(std::move(meter)), total_(total), now_(std::move(now)), start_(now_()) {
  window_.start = start_;
}

std::uint64_t bytes_per_second(std::uint64_t counted, std::chrono::nanoseconds span) noexcept {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
  const double seconds =
      static_cast<double>(whole.count()) + static_cast<double>((span - whole).count()) / 1'000'000'000.0;
  // A span of a millisecond or less gives no rate, which also keeps the division away from zero.
  // For longer spans, 3000 bytes over 1.5 s give 2000.
  if (seconds <= 0.001) return 0;
  return saturate(static_cast<double>(counted) / seconds);
}

std::optional<std::uint64_t> eta_seconds(std::optional<std::uint64_t> total, std::uint64_t done,
                                         std::uint64_t rate) noexcept {
  if (!total) return std::nullopt;
  // Checked before the rate, so a finished transfer reports 0 seconds even when its rate is 0.
  if (done >= *total) return 0;
  if (rate == 0) return std::nullopt;
  // Rounded up so that unfinished work never shows 0 seconds: 1000 bytes left at 300 per second is
  // 3.33, reported as 4.
  return saturate(std::ceil(static_cast<double>(*total - done) / static_cast<double>(rate)));
}

ProgressSample ProgressRun::sample() {
  const std::chrono::nanoseconds now = now_();
  // Stored bytes are read first: they reach the done count before they are stored.
  const std::optional<std::uint64_t> stored = meter_->stored();
  const std::uint64_t in_flight = meter_->parts_in_flight();
  const std::uint64_t done = meter_->done();
  // The rate is of the bytes this run moved: what a resume found in place is done, not moved.
  const std::uint64_t found = meter_->found();
  // The counter can go back when a part is fetched again, so the difference is guarded against
  // wrapping below zero.
  const std::uint64_t moved = done > found ? done - found : 0;
  std::uint64_t rate = 0;
  std::uint64_t shown = 0;
  {
    std::lock_guard lock(mutex_);
    const std::chrono::nanoseconds age = now > window_.start ? now - window_.start : std::chrono::nanoseconds(0);
    std::chrono::nanoseconds span;
    std::uint64_t base;
    // The closing sample measures against the count saved when the window opened: 30 MB moved then
    // and 80 MB now, 5 s later, is 10 MB per second.
    if (age >= kRateWindow) {
      span = age;
      base = window_.done;
      window_.start = now;
      window_.done = moved;
    } else {
      span = now > start_ ? now - start_ : std::chrono::nanoseconds(0);
      // Inside a window the rate is the average over the whole run so far, not over the open
      // window.
      base = start_done_;
    }
    rate = bytes_per_second(moved > base ? moved - base : 0, span);
    std::uint64_t capped = total_ ? std::min(done, *total_) : done;
    window_.shown = std::max(window_.shown, capped);
    shown = window_.shown;
  }
  std::optional<std::uint64_t> held;
  // Capped by the shown count, which may itself have been cut to the total.
  if (stored) held = std::min(*stored, shown);
  return ProgressSample{shown, total_, rate, eta_seconds(total_, shown, rate), in_flight, held};
}

ProgressSample sample_transfer_progress(ProgressRun& run) { return run.sample(); }

ProgressSample publish_progress(TransferRecords& records, const std::string& transfer_id, ProgressRun& run) {
  // Sampled before the records are locked, so the window lock and the records lock are never held
  // together here.
  const ProgressSample s = run.sample();
  records.locked([&](TransferRecords::State& state) {
    auto it = state.entries.find(transfer_id);
    if (it != state.entries.end()) {
      Transfer& t = it->second.transfer;
      t.bytes_done = s.bytes_done;
      t.parts_in_flight = s.parts_in_flight;
      t.bytes_stored = s.bytes_stored;
    }
    // Posted even when the entry is gone, and in the same locked step as the update, so the entry
    // and the event carry the same numbers.
    post_event(state, ProgressEvent{transfer_id, s.bytes_done, s.bytes_total, s.bytes_per_sec, s.eta_secs,
                                    s.parts_in_flight, s.bytes_stored});
  });
  return s;
}

boost::asio::awaitable<ProgressSample> ProgressTicker::finish() {
  ProgressSample last;
  {
    // Taking the gate waits for a tick that is publishing right now; a later one finds it closed.
    // Nothing is awaited while the lock is held.
    std::lock_guard lock(gate_->mutex);
    gate_->closed = true;
    last = publish_progress(*records_, transfer_id_, *run_);
  }
  handle_.abort();
  co_return last;
}

}  // namespace qv::core::transfer
