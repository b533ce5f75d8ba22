#include "core/transfer/progress/progress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/runtime/manual_clock.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::transfer {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeNow {
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
  MonotonicNow fn() const {
    return [ns = ns] { return std::chrono::nanoseconds(ns->load()); };
  }
  void advance(std::chrono::nanoseconds d) const { ns->fetch_add(d.count()); }
};

class Recorder final : public TransferSubscriber {
 public:
  bool send(const PublishedEvent& published) override {
    const TransferEvent& event = published.event();
    std::lock_guard lock(mutex_);
    if (const auto* p = std::get_if<ProgressEvent>(&event)) progress_.push_back(*p);
    return true;
  }
  std::vector<ProgressEvent> progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ProgressEvent> progress_;
};

TEST(ProgressSample, RateIsTheAverageSinceStartUntilAWindowCloses) {
  FakeNow clock;
  auto meter = std::make_shared<ProgressMeter>();
  ProgressRun run(meter, 100'000, clock.fn());

  // Within the first millisecond: no rate, and with bytes to come no estimate.
  meter->add(10);
  clock.advance(500us);
  ProgressSample s = run.sample();
  EXPECT_EQ(s.bytes_per_sec, 0u);
  EXPECT_EQ(s.eta_secs, std::nullopt);

  // 1 s to 4 s: the average since the start.
  for (int second = 1; second <= 4; ++second) {
    clock.ns->store(1'000'000'000 + second * 1'000'000'000LL);
    meter->add(1000 - (second == 1 ? 10 : 0));
    s = run.sample();
    EXPECT_EQ(s.bytes_done, static_cast<std::uint64_t>(second) * 1000);
    EXPECT_EQ(s.bytes_per_sec, 1000u) << second;
  }
  // 5 s: the window closes with the rate over it, and a new window opens at 5 s with 4000+x.
  meter->add(6000);  // 10000 done at 5 s
  clock.ns->store(6'000'000'000);
  s = run.sample();
  EXPECT_EQ(s.bytes_per_sec, 2000u);  // 10000 bytes over the 5 s window
  // 6 s: back to the average since the start (10000 + 2000 over 6 s).
  meter->add(2000);
  clock.ns->store(7'000'000'000);
  s = run.sample();
  EXPECT_EQ(s.bytes_per_sec, 2000u);
  // 10 s after the window opened: the rate over the second window only.
  meter->add(500);
  clock.ns->store(11'000'000'000);
  s = run.sample();
  EXPECT_EQ(s.bytes_per_sec, (2000u + 500u) / 5u);
}

// A resumed run: 30 MB of a 40 MB object were found in place, then 1 MB/s moves. The found bytes
// are done (and shorten the remaining time) but are not counted as moved, in the first window
// and in the windows after it.
TEST(ProgressSample, BytesFoundByAResumeAreDoneButNotMoved) {
  FakeNow clock;
  auto meter = std::make_shared<ProgressMeter>();
  ProgressRun run(meter, 40'000'000, clock.fn());
  meter->add_found(30'000'000);
  for (int second = 1; second <= 7; ++second) {
    clock.advance(1s);
    meter->add(1'000'000);
    const ProgressSample s = run.sample();
    EXPECT_EQ(s.bytes_done, 30'000'000u + static_cast<std::uint64_t>(second) * 1'000'000u) << second;
    EXPECT_EQ(s.bytes_per_sec, 1'000'000u) << second;
    EXPECT_EQ(s.eta_secs, std::optional<std::uint64_t>(10u - static_cast<std::uint64_t>(second))) << second;
  }
  // A part fetched again takes back more than moved so far: the rate is 0, never negative.
  meter->take_back(20'000'000);
  clock.advance(1s);
  EXPECT_EQ(run.sample().bytes_per_sec, 0u);
}

TEST(ProgressSample, EtaAndTotals) {
  struct Case {
    std::optional<std::uint64_t> total;
    std::uint64_t done;
    std::uint64_t rate;
    std::optional<std::uint64_t> eta;
  };
  const std::vector<Case> cases = {
      {1000, 600, 300, 2},           // ceil(1.33)
      {1000, 1000, 0, 0},            // reached: 0 whatever the rate
      {1000, 400, 0, std::nullopt},  // no rate yet
      {std::nullopt, 5, 5, std::nullopt},
      {1000, 999, 1, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(eta_seconds(c.total, c.done, c.rate), c.eta) << c.done;
  EXPECT_EQ(bytes_per_second(1000, 1ms), 0u);
  EXPECT_EQ(bytes_per_second(1000, 2ms), 500'000u);
  EXPECT_EQ(bytes_per_second(std::numeric_limits<std::uint64_t>::max(), 2ms),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(ProgressSample, BytesDoneNeverGoesBackNorPastTheTotal) {
  FakeNow clock;
  auto meter = std::make_shared<ProgressMeter>();
  ProgressRun run(meter, 1000, clock.fn());
  meter->add(700);
  clock.advance(5s);
  EXPECT_EQ(run.sample().bytes_done, 700u);  // closes the first window at 700
  // A part fetched again takes bytes back from the counter: the panel keeps its high mark and
  // the rate counts nothing negative.
  meter->take_back(400);
  clock.advance(5s);
  ProgressSample s = run.sample();
  EXPECT_EQ(s.bytes_done, 700u);
  EXPECT_EQ(s.bytes_per_sec, 0u);
  // A driver that counts past the total is shown at the total, with nothing left to wait for.
  meter->add(2000);
  clock.advance(1s);
  s = run.sample();
  EXPECT_EQ(s.bytes_done, 1000u);
  EXPECT_EQ(s.eta_secs, 0u);

  // No total: no bytesTotal and no estimate.
  ProgressRun open(meter, std::nullopt, clock.fn());
  clock.advance(1s);
  s = open.sample();
  EXPECT_EQ(s.bytes_total, std::nullopt);
  EXPECT_EQ(s.eta_secs, std::nullopt);
}

// Records holding the one transfer "trf-1" of 1000 bytes, with `subscriber` listening.
RecordsPtr records_with_one_entry(TransferSubscriberPtr subscriber) {
  auto records = std::make_shared<TransferRecords>();
  add_subscriber(*records, std::move(subscriber));
  QueueEntry entry;
  entry.transfer.transfer_id = "trf-1";
  entry.transfer.bytes_total = 1000;
  insert_entry(*records, entry);
  return records;
}

// The ticker of "trf-1" on the manual clock, started on `runtime`.
std::optional<ProgressTicker> start_manual_ticker(rt::Runtime& runtime, std::shared_ptr<ProgressRun> run,
                                                  RecordsPtr records) {
  std::optional<ProgressTicker> ticker;
  runtime.block_on([&]() -> boost::asio::awaitable<void> {
    ticker.emplace(ProgressTicker::start<rt::ManualClock, rt::ManualClock::WaitTraits>("trf-1", run, records));
    co_return;
  }());
  return ticker;
}

TEST(ProgressTicker, TicksEvery200msAndNothingFollowsTheFinalEvent) {
  rt::ManualClock::reset();
  rt::Runtime runtime(rt::RuntimeOptions{2, 1});
  auto recorder = std::make_shared<Recorder>();
  RecordsPtr records = records_with_one_entry(recorder);

  FakeNow clock;
  auto meter = std::make_shared<ProgressMeter>();
  auto run = std::make_shared<ProgressRun>(meter, 1000, clock.fn());
  std::optional<ProgressTicker> ticker = start_manual_ticker(runtime, run, records);

  auto wait_for = [&](std::size_t n) {
    for (int i = 0; i < 2000 && recorder->progress().size() < n; ++i) std::this_thread::sleep_for(1ms);
    return recorder->progress().size();
  };
  // The first event goes out when the ticker starts, before any time passes.
  EXPECT_EQ(wait_for(1), 1u);
  // Just short of a period: nothing more.
  rt::ManualClock::advance(199ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(recorder->progress().size(), 1u);
  // Each further 200 ms: one more event with the current count, stored in the entry too.
  rt::ManualClock::advance(1ms);
  meter->add(300);
  EXPECT_EQ(wait_for(2), 2u);
  for (int i = 0; i < 3; ++i) {
    meter->add(100);
    rt::ManualClock::advance(200ms);
    EXPECT_EQ(wait_for(3 + i), static_cast<std::size_t>(3 + i));
  }
  // A late tick (the clock jumped a second) does not burst to catch up: one tick, then the
  // next a full period later.
  rt::ManualClock::advance(1s);
  EXPECT_EQ(wait_for(6), 6u);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(recorder->progress().size(), 6u);

  meter->add(500);  // 1100 counted: shown as the total
  ProgressSample last = runtime.block_on(ticker->finish());
  EXPECT_EQ(last.bytes_done, 1000u);
  const std::size_t final_count = recorder->progress().size();
  ASSERT_EQ(final_count, 7u);
  EXPECT_EQ(recorder->progress().back().bytes_done, 1000u);
  EXPECT_EQ(entry_snapshot(*records, "trf-1")->transfer.bytes_done, 1000u);

  // However far time moves now, the final event stays the last one.
  for (int i = 0; i < 5; ++i) rt::ManualClock::advance(200ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(recorder->progress().size(), final_count);
  std::uint64_t previous = 0;
  for (const ProgressEvent& e : recorder->progress()) {
    EXPECT_GE(e.bytes_done, previous);
    EXPECT_LE(e.bytes_done, 1000u);
    EXPECT_EQ(e.bytes_total, 1000u);
    previous = e.bytes_done;
  }
}

// A subscriber that holds the second Progress event (the first periodic tick) in its send
// until the test lets it go, and records every event in the order the sends finish.
class HeldTick final : public TransferSubscriber {
 public:
  bool send(const PublishedEvent& published) override {
    const TransferEvent& event = published.event();
    const auto* p = std::get_if<ProgressEvent>(&event);
    if (!p) return true;
    std::unique_lock lock(mutex_);
    if (++seen_ == 2) {
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    done_.push_back(p->bytes_done);
    return true;
  }
  void wait_until_holding() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::uint64_t> done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int seen_ = 0;
  bool holding_ = false;
  bool released_ = false;
  std::vector<std::uint64_t> done_;
};

TEST(ProgressTicker, TheFinalEventWaitsForATickBeingSentAndNoTickFollowsIt) {
  rt::ManualClock::reset();
  rt::Runtime runtime(rt::RuntimeOptions{2, 1});
  auto held = std::make_shared<HeldTick>();
  RecordsPtr records = records_with_one_entry(held);

  auto meter = std::make_shared<ProgressMeter>();
  auto run = std::make_shared<ProgressRun>(meter, 1000, FakeNow{}.fn());
  std::optional<ProgressTicker> ticker = start_manual_ticker(runtime, run, records);
  for (int i = 0; i < 2000 && held->done().empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(held->done().size(), 1u);
  meter->add(100);
  rt::ManualClock::advance(200ms);
  held->wait_until_holding();

  // The run finishes while the tick is still being sent: its final event comes after that tick.
  meter->add(900);
  std::atomic<bool> finished{false};
  std::thread finisher([&] {
    (void)runtime.block_on(ticker->finish());
    finished = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(finished.load()) << "the final sample went out while a tick was still being sent";
  held->release();
  finisher.join();
  for (int i = 0; i < 5; ++i) rt::ManualClock::advance(200ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(held->done(), (std::vector<std::uint64_t>{0, 100, 1000}));
}

}  // namespace
}  // namespace qv::core::transfer

TEST(StreamedBytes, FollowsTheBodyReadAndTakesItBackWhenTheAttemptEnds) {
  auto meter = std::make_shared<qv::core::transfer::ProgressMeter>();
  meter->add(1000);  // parts already finished
  auto streamed = std::make_shared<qv::core::transfer::StreamedBytes>(meter);
  streamed->to(300);
  streamed->to(700);
  EXPECT_EQ(meter->done(), 1700u);
  // A resend inside the HTTP layer starts the body over.
  streamed->to(0);
  EXPECT_EQ(meter->done(), 1000u);
  streamed->to(500);
  EXPECT_EQ(meter->done(), 1500u);
  // The attempt fails: its bytes come off, and a late report from the connection changes nothing.
  streamed->settle();
  EXPECT_EQ(meter->done(), 1000u);
  streamed->to(800);
  EXPECT_EQ(meter->done(), 1000u);

  // An attempt dropped without settling takes its bytes back too.
  {
    qv::core::transfer::StreamedBytes dropped(meter);
    dropped.to(250);
    EXPECT_EQ(meter->done(), 1250u);
  }
  EXPECT_EQ(meter->done(), 1000u);
}

TEST(StreamedBytes, AFinishedPartStaysCountedWholeWithoutADip) {
  // The meter goes from the body's count straight to the part's length: a ticker sampling between
  // the attempt's end and the part's join never sees the part's bytes gone.
  for (const std::uint64_t read : {0u, 400u, 1024u, 1500u}) {
    auto meter = std::make_shared<qv::core::transfer::ProgressMeter>();
    meter->add(2048);
    qv::core::transfer::StreamedBytes streamed(meter);
    streamed.to(read);
    streamed.settle_at(1024);
    EXPECT_EQ(meter->done(), 2048u + 1024u) << read;
    streamed.to(10);
    streamed.settle();
    EXPECT_EQ(meter->done(), 2048u + 1024u) << read;
  }
}
