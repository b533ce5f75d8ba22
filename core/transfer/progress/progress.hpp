#pragma once
// Progress of one transfer run for the transfers panel: a sampler over the run's byte counter
// (the ProgressMeter the drivers advance) that works out bytes done, rate and remaining time,
// and the ticker task that samples it every 200 ms, stores bytesDone in the entry and sends a
// Progress event.
//
// The rate is the average since the run started until a window of 5 s has passed; the sample
// that closes a window reports the rate over that window and opens the next one. It counts only
// the bytes moved in this run: what a resume found already done (ProgressMeter::add_found) is
// in bytesDone and in the remaining time's arithmetic, never in the rate. What is shown
// as bytesDone never goes down within a run (a part fetched again takes bytes back from the
// counter, not from the panel) and never exceeds the known total.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/transfer/common/progress.hpp"
#include "core/transfer/records/records.hpp"
#include "platform/runtime/interval.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::transfer {

inline constexpr std::chrono::milliseconds kProgressTick{200};
inline constexpr std::chrono::seconds kRateWindow{5};

struct ProgressSample {
  std::uint64_t bytes_done = 0;
  std::optional<std::uint64_t> bytes_total;
  std::uint64_t bytes_per_sec = 0;
  std::optional<std::uint64_t> eta_secs;
  // Requests of the run still sending (a pause lets them finish), and what the service holds
  // (none where the driver does not tell); never above bytes_done.
  std::uint64_t parts_in_flight = 0;
  std::optional<std::uint64_t> bytes_stored;
  bool operator==(const ProgressSample&) const = default;
};

// A monotonic clock reading as time since the clock's epoch.
using MonotonicNow = std::function<std::chrono::nanoseconds()>;
MonotonicNow steady_now();

// The sampling state of one run. Shared by the run, its ticker and its final sample.
class ProgressRun {
 public:
  ProgressRun(std::shared_ptr<ProgressMeter> meter, std::optional<std::uint64_t> total,
              MonotonicNow now = steady_now());

  const std::shared_ptr<ProgressMeter>& meter() const noexcept { return meter_; }
  const std::optional<std::uint64_t>& total() const noexcept { return total_; }

  // One sample; takes the window lock for a few arithmetic steps only.
  ProgressSample sample();

 private:
  std::shared_ptr<ProgressMeter> meter_;
  std::optional<std::uint64_t> total_;
  MonotonicNow now_;
  std::chrono::nanoseconds start_;
  std::uint64_t start_done_ = 0;
  std::mutex mutex_;
  struct Window {
    std::chrono::nanoseconds start{0};
    std::uint64_t done = 0;
    std::uint64_t shown = 0;  // the highest bytesDone reported so far
  } window_;                  // guarded by mutex_
};

ProgressSample sample_transfer_progress(ProgressRun& run);

// The bytes rate and remaining seconds of a count over a span (the sampler's arithmetic).
std::uint64_t bytes_per_second(std::uint64_t counted, std::chrono::nanoseconds span) noexcept;
std::optional<std::uint64_t> eta_seconds(std::optional<std::uint64_t> total, std::uint64_t done,
                                         std::uint64_t rate) noexcept;

// Samples `run`, stores bytesDone in the entry (when it is still there) and sends Progress to
// every subscriber, with the lock released for the send. The entry also keeps the sample's parts
// in flight and stored bytes.
ProgressSample publish_progress(TransferRecords& records, const std::string& transfer_id, ProgressRun& run);

// Shared by a ticker and the final sample of its run: a tick publishes only while the gate is
// open and holds its lock while it does, so once the final sample has closed the gate no tick
// can follow it, without waiting for the ticker's task to end.
struct TickerGate {
  std::mutex mutex;
  bool closed = false;  // guarded by mutex
};

// The ticker: publishes at once, then every 200 ms (a late tick delays the next one, no
// catching up) until the task is aborted or its gate is closed. The clock is a parameter for
// tests.

template <class Clock = std::chrono::steady_clock, class WaitTraits = boost::asio::wait_traits<Clock>>
boost::asio::awaitable<void> run_progress_ticker(std::string transfer_id, std::shared_ptr<ProgressRun> run,
                                                 RecordsPtr records, std::shared_ptr<TickerGate> gate) {
  qv::rt::BasicInterval<Clock, WaitTraits> interval(
      std::chrono::duration_cast<typename Clock::duration>(kProgressTick));
  for (;;) {
    co_await interval.tick();
    // Nothing is awaited between the sample and the send, so an abort lands only at the tick.
    std::lock_guard lock(gate->mutex);
    if (gate->closed) co_return;
    publish_progress(*records, transfer_id, *run);
  }
}

// The ticker of one run. start() spawns it on the current runtime; finish() closes its gate,
// publishes the final sample and aborts its task, so no tick can follow the final Progress
// event and the run does not wait for the ticker's task to end. Dropping an unfinished ticker
// aborts its task.
class ProgressTicker {
 public:
  template <class Clock = std::chrono::steady_clock, class WaitTraits = boost::asio::wait_traits<Clock>>
  static ProgressTicker start(std::string transfer_id, std::shared_ptr<ProgressRun> run, RecordsPtr records) {
    ProgressTicker t(transfer_id, run, records);
    t.handle_ = qv::rt::spawn(
        run_progress_ticker<Clock, WaitTraits>(std::move(transfer_id), std::move(run), std::move(records), t.gate_));
    return t;
  }
  ProgressTicker(ProgressTicker&&) noexcept = default;
  ProgressTicker& operator=(ProgressTicker&&) noexcept = default;
  ~ProgressTicker() { handle_.abort(); }

  // The final sample, as published. Call once.
  boost::asio::awaitable<ProgressSample> finish();

 private:
  ProgressTicker(std::string id, std::shared_ptr<ProgressRun> run, RecordsPtr records)
      : transfer_id_(std::move(id)), run_(std::move(run)), records_(std::move(records)) {}
  std::string transfer_id_;
  std::shared_ptr<ProgressRun> run_;
  RecordsPtr records_;
  std::shared_ptr<TickerGate> gate_ = std::make_shared<TickerGate>();
  qv::rt::JoinHandle<void> handle_;
};

}  // namespace qv::core::transfer
