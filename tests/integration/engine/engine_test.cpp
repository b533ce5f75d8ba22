// The transfer task, its dispatch and the sync port against moto, with the fault proxy for
// throttling and region redirects and a fixed wall clock for the back-off's jitter.

#include "core/transfer/engine/engine.hpp"
#include "core/transfer/engine/sync.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <latch>

#include "core/transfer/paths/paths.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/unit/core/transfer/support/log_capture.hpp"

namespace qv::core::transfer {
namespace {

using namespace std::chrono_literals;
using testing::CountingTransport;
using testing::Fixture;
using testing::TestClients;

// Reads in binary and in one pass. A file that cannot be opened gives an empty string, so a
// missing file shows up as a content mismatch in the comparisons below and not as an exception.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Passes requests on, and keeps the URL of every HeadObject once its answer has come back.
class HeadWatch final : public aws::Transport {
 public:
  explicit HeadWatch(std::shared_ptr<aws::Transport> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<http::Result> send(http::Request request) override {
    // Method and URL are copied out first, because the request is moved into the inner transport
    // and must not be read after that.
    const bool head = request.method == "HEAD";
    const std::string url = request.url;
    std::optional<http::Result> result;
    auto sending = inner_->send(std::move(request));
    result = co_await std::move(sending);
    if (head) {
      // The lock covers only the push and is never held across a co_await. A send that throws
      // never gets here, so only requests that really got a result are recorded.
      std::lock_guard lock(mutex_);
      answered_.push_back(url);
    }
    co_return std::move(*result);
  }
  // Waits until a HeadObject of a URL ending in `path` has been answered.
  bool wait_answered(const std::string& path) {
    // The wait is bounded: a look that never comes turns into a false result after 30 seconds and
    // a failed assertion in the caller, not a hung test.
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      {
        // The lock sits in its own block so that it is dropped before the sleep; held through it,
        // it would keep send() from recording the very answer this loop waits for.
        std::lock_guard lock(mutex_);
        for (const std::string& u : answered_) {
          // Only the end of the URL is compared, so the host and port do not matter. A URL with a
          // query string after the key would not match.
          if (u.ends_with(path)) return true;
        }
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
  }

 private:
  std::shared_ptr<aws::Transport> inner_;
  std::mutex mutex_;
  std::vector<std::string> answered_;
};

// Base of the engine tests. The members depend on each other in declaration order: the clients and
// journals need the fixture, and the engine takes the records, clients and journals made before
// it. Reordering them would hand the engine members that are not yet constructed.
class EngineTest : public ::testing::Test {
 protected:
  Fixture f;
  const test::ServerInfo& moto_info = test::server("moto");
  ClientHandle moto = f.client(moto_info);
  std::string bucket = test::unique_name("engine");
  std::shared_ptr<TestClients> clients = std::make_shared<TestClients>();
  // The journals live under the fixture's own folder, not under `local`, so partial_count() and
  // journal_count() look at separate trees. Tests rely on this folder not existing until a first
  // journal is written.
  std::shared_ptr<JournalFolder> journals = std::make_shared<JournalFolder>(f.dir.path() / "transfers");
  EnginePtr engine = std::make_shared<TransferEngine>(f.records, clients, std::make_shared<TransferLimit>(), journals);
  qv::testing::TempDir local;

  void SetUp() override {
    f.create_bucket(moto, bucket);
    clients->add(moto);
    // Waits of a few milliseconds, and a wall clock whose sub-second part is 0.75 s.
    engine->timing.wall_now = [] { return std::chrono::system_clock::time_point(1'700'000'000'750ms); };
    // The requested wait is dropped and 2 ms are slept in its place. Tests must therefore check
    // the computed delay through the log, since the time that passes says nothing about it.
    engine->timing.sleep = [](std::chrono::nanoseconds) { return rt::sleep_for(2ms); };
  }

  // Enqueues a download without starting it. `name` sets the local file name apart from the key,
  // which lets one object be downloaded several times without the downloads meeting each other's
  // files; when empty, the key is the name.
  std::string add_download(const std::string& key, std::uint64_t size, ConflictPolicy policy = ConflictPolicy::Ask,
                           std::string account = "acct-1", std::string name = "") {
    const std::filesystem::path dest = local.path() / (name.empty() ? key : name);
    const std::string id = f.add(TransferDirection::Download, bucket, key,
                                 LocalFile{local.path(), dest, std::nullopt, std::nullopt, size, std::nullopt}, policy);
    // The rest of the row is filled in under the records' lock and before any task is started, so
    // a task finds the account, path and size complete. The account should be one whose client the
    // test has added.
    f.records->locked([&](TransferRecords::State& s) {
      Transfer& t = s.entries.at(id).transfer;
      t.account_context_id = account;
      t.local_path = dest.string();
      t.bytes_total = size;
    });
    return id;
  }

  // Blocks until the transfer has ended, whatever its outcome, which is then read from the record.
  // A test that has to act in the middle of a transfer spawns run_transfer itself and joins it
  // later.
  void run_task(const std::string& id, const ClientHandle& client) { f.run(run_transfer(engine, id, client)); }

  // The states announced for one transfer, in the order they were sent. A transfer that is only
  // queued gives an empty list here, so the list starts with the first change after enqueueing.
  std::vector<TransferState> states(const std::string& id) {
    std::vector<TransferState> out;
    for (const auto& e : f.recorder->of<StateChangedEvent>()) {
      if (e.transfer_id == id) out.push_back(e.state);
    }
    return out;
  }

  std::string create_upload(const std::string& key) {
    aws::s3::CreateMultipartUploadInput in;
    in.bucket = bucket;
    in.key = key;
    auto made = f.run(moto.client->create_multipart_upload(std::move(in)));
    // Throws, since a helper that returns a value cannot use ASSERT; going on with an empty upload
    // id would make the later checks meaningless.
    if (!made) throw std::runtime_error(made.error().message);
    return made->upload_id;
  }

  // Asks the service itself: the parts of an upload can be listed only while it is neither
  // completed nor aborted. Any error answer counts as not open.
  bool upload_open(const std::string& key, const std::string& upload_id) {
    auto listed =
        f.run(moto.client->list_parts(aws::s3::ListPartsInput{bucket, key, upload_id, std::nullopt, std::nullopt}));
    return listed.has_value();
  }

  // Leaves a journal of the identity of `h` that cannot be resumed (another size) and names a
  // multipart upload.
  void leave_stale_journal(JournalHeader h, const std::string& upload_id) {
    // `h` is a copy, so the caller's header keeps the true size. One byte more is enough to make
    // the journal unusable for the real transfer, for example 8 recorded against an object of 7.
    h.total_bytes += 1;
    h.upload_id = upload_id;
    std::filesystem::create_directories(journals->dir);
    // The file name is computed after the size and upload id were changed, so the real transfer
    // meets this journal only as long as neither of them takes part in the digest. The temporary
    // stream closes at the end of the statement, which puts the header on disk before a transfer
    // can look for it.
    std::ofstream(journals->dir / journal_digest(h), std::ios::binary) << *serialize_journal_header(h);
  }

  // Partial download files left anywhere below the local folder.
  std::size_t partial_count() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(local.path())) {
      // The bool adds 0 or 1. The walk is recursive because a download may create folders below
      // the root and put its partial file there.
      n += is_reserved_partial_name(e.path().filename().string());
    }
    return n;
  }

  std::size_t journal_count() {
    // Iterating a folder that does not exist would throw, and before the first journal there is
    // none, so that case counts as zero.
    if (!std::filesystem::exists(journals->dir)) return 0;
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(journals->dir)) n += e.path().extension() == ".jsonl";
    return n;
  }
};

TEST_F(EngineTest, WholeTransferRetriesRunThreeTimesWithTheirWaits) {
  // The log capture is shared by the tests of this process; without clearing it, lines from an
  // earlier test would be counted below.
  qv::testing::log_capture().clear();
  f.put(moto, bucket, "t.bin", "throttled");
  test::FaultProxy proxy(moto_info);
  // No "nth" is given, so every GET is refused and no attempt can succeed. The object was put
  // straight to moto and does not appear in the proxy's log.
  proxy.add_rule(R"({"match": {"method": "GET"}, "action": {"respond": {"status": 503, "code": "SlowDown"}}})");
  ClientHandle through = f.client(proxy.server());
  clients->add(through);
  const std::string id = add_download("t.bin", 9);
  run_task(id, through);

  const QueueEntry e = f.entry(id);
  EXPECT_EQ(e.transfer.state, TransferState::Failed);
  ASSERT_TRUE(e.transfer.error);
  EXPECT_EQ(e.transfer.error->kind(), ErrorKind::Throttled);
  // Retrying is announced only between runs: after the third run the transfer goes straight from
  // Running to Failed, with no fourth wait.
  EXPECT_EQ(states(id),
            (std::vector<TransferState>{TransferState::Running, TransferState::Retrying, TransferState::Running,
                                        TransferState::Retrying, TransferState::Running, TransferState::Failed}));
  // Three runs of four attempts each reached the proxy, nothing more.
  EXPECT_EQ(proxy.log().size(), 12u);
  auto retries = qv::testing::log_capture().matching("retrying a whole transfer");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_NE(retries[0].find("attempt=1"), std::string::npos) << retries[0];
  // 500 ms is half the first base, plus 750 mod 500 = 250 ms from the fixed clock.
  EXPECT_NE(retries[0].find("delay_ms=750"), std::string::npos) << retries[0];
  EXPECT_NE(retries[1].find("attempt=2"), std::string::npos) << retries[1];
  // The base has doubled, so half of it is 1000 ms, and the clock's 750 ms fit below that whole:
  // 1750 ms.
  EXPECT_NE(retries[1].find("delay_ms=1750"), std::string::npos) << retries[1];
  EXPECT_EQ(qv::testing::log_capture().count("a transfer failed"), 1u);
  // The failed download leaves its journal for the next attempt.
  EXPECT_EQ(journal_count(), 1u);
}

// Checks the delay as a pure function of the attempt number and the wall clock. Half the base is
// fixed, 500 ms for attempt 1 and 1 s for attempt 2, and the clock's sub-second part taken modulo
// that half comes on top, so a delay stays below the full base.
TEST(WholeTransferDelay, HalfTheBasePlusTheClocksJitter) {
  const auto at = [](std::chrono::nanoseconds sub) { return std::chrono::system_clock::time_point(100s + sub); };
  EXPECT_EQ(whole_transfer_delay(1, at(0ns)), 500ms);
  // The upper edge: 999,999,999 ns modulo 500,000,000 ns leaves 499,999,999 ns, one nanosecond
  // short of the full second.
  EXPECT_EQ(whole_transfer_delay(1, at(999'999'999ns)), 500ms + 499'999'999ns);
  EXPECT_EQ(whole_transfer_delay(2, at(999'999'999ns)), 1s + 999'999'999ns);
  // A clock before 1970 must not yield a negative jitter or a shorter wait. Five whole seconds
  // before the epoch have no sub-second part, so exactly half the base remains.
  EXPECT_EQ(whole_transfer_delay(2, std::chrono::system_clock::time_point(-5s)), 1s);
}

TEST_F(EngineTest, ARegionRedirectIsFollowedOnceWithoutCountingAsARetry) {
  qv::testing::log_capture().clear();
  f.put(moto, bucket, "r.bin", "regional");
  test::FaultProxy proxy(moto_info);
  // "nth": 1 limits the redirect to the first GET; the one sent after following it passes through
  // to moto and succeeds.
  proxy.add_rule(R"({"match": {"method": "GET"}, "nth": 1, "action": {"respond": {"status": 301,
      "code": "PermanentRedirect", "headers": {"x-amz-bucket-region": "eu-west-1"}}}})");
  ClientHandle through = f.client(proxy.server());
  clients->add(through);
  const std::string id = add_download("r.bin", 8);
  run_task(id, through);
  EXPECT_EQ(f.entry(id).transfer.state, TransferState::Completed);
  EXPECT_EQ(read_file(local.path() / "r.bin"), "regional");
  EXPECT_EQ(qv::testing::log_capture().count("following a transfer's bucket to its own region"), 1u);
  EXPECT_EQ(qv::testing::log_capture().count("retrying a whole transfer"), 0u);
  // Learned when followed, and again on success from the client that worked.
  EXPECT_EQ(clients->remembered(),
            (std::vector<std::string>{"acct-1/" + bucket + "=eu-west-1", "acct-1/" + bucket + "=eu-west-1"}));

  // A second redirect in the same task ends it.
  proxy.clear_rules();
  // Clearing the log as well as the rules makes the final count cover the second task alone.
  proxy.clear_log();
  proxy.add_rule(R"({"match": {"method": "GET"}, "action": {"respond": {"status": 301,
      "code": "PermanentRedirect", "headers": {"x-amz-bucket-region": "eu-west-2"}}}})");
  // The first half left r.bin in place, and under Ask an existing destination would stop the task
  // for a decision. A new local name keeps the conflict out of this case.
  const std::string again = add_download("r.bin", 8, ConflictPolicy::Ask, "acct-1", "r2.bin");
  run_task(again, through);
  EXPECT_EQ(f.entry(again).transfer.state, TransferState::Failed);
  EXPECT_EQ(f.entry(again).transfer.error->kind(), ErrorKind::RegionRedirect);
  // One request that was redirected and one that followed it. A third would mean that the redirect
  // was followed again or that the whole transfer was retried.
  EXPECT_EQ(proxy.log().size(), 2u);
}

TEST_F(EngineTest, LimitsHoldUnderLoad) {
  // 40 downloads over 3 accounts; every answer is held back a little so that they overlap.
  test::FaultProxy proxy(moto_info);
  // The 150 ms before each answer are what makes requests overlap; without them the downloads
  // could finish one by one and the upper limits would hold trivially.
  proxy.add_rule(R"({"match": {"method": "GET"}, "action": {"delay_headers": 0.15}})");
  // Counts across all accounts: each account's transport below is given this one as well, so a
  // request is counted both for its account and in the total.
  auto total = std::make_shared<CountingTransport>(f.transport);
  std::vector<std::shared_ptr<CountingTransport>> per_account;
  std::vector<ClientHandle> accounts;
  for (int a = 0; a < 3; ++a) {
    per_account.push_back(std::make_shared<CountingTransport>(f.transport, total));
    accounts.push_back(f.client(proxy.server(), "acct-" + std::to_string(a), per_account.back()));
    clients->add(accounts.back());
  }
  f.put(moto, bucket, "load", "0123456789");
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    // All 40 read the same key into files of their own. The modulo spreads them as 14, 13 and 13
    // over the accounts, each well above the four an account may have in flight.
    ids.push_back(
        add_download("load", 10, ConflictPolicy::Ask, "acct-" + std::to_string(i % 3), "load-" + std::to_string(i)));
  }
  // The spawning is done from within the runtime, and the coroutine ends without waiting for the
  // tasks. The closure is a temporary that lives until run() returns, so its captured references
  // stay valid while the coroutine uses them.
  f.run([&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 40; ++i) spawn_transfer_task(engine, ids[i], accounts[i % 3]);
    co_return;
  }());
  for (const std::string& id : ids) ASSERT_TRUE(f.wait_state(id, TransferState::Completed)) << id;
  // Three accounts with four requests each could reach 12, so staying at 8 shows the shared limit
  // at work and not just the sum of the account limits.
  EXPECT_LE(total->max_in_flight(), 8);
  // One account alone can reach at most 4, so 5 proves that different accounts really ran side by
  // side.
  EXPECT_GE(total->max_in_flight(), 5);
  for (const auto& counted : per_account) EXPECT_LE(counted->max_in_flight(), 4);
  // One GET for each download: no retries and no extra requests that could distort the counts
  // above.
  EXPECT_EQ(proxy.log().size(), 40u);
}

TEST_F(EngineTest, ProgressEndsWithOneFinalEventAndNothingAfterIt) {
  std::string body(3 * 1024 * 1024 + 5, 'p');
  f.put(moto, bucket, "p.bin", body);
  const std::string id = add_download("p.bin", body.size());
  run_task(id, moto);
  const auto events = f.recorder->events();
  // Starts one past the last index, so a transfer that never completed is caught by the ASSERT_LT
  // after the loop.
  std::size_t completed_at = events.size();
  std::size_t last_progress = 0;
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (const auto* p = std::get_if<ProgressEvent>(&events[i]); p && p->transfer_id == id) {
      // Progress may repeat a value but must not go back, and it must not pass the object's size.
      EXPECT_GE(p->bytes_done, previous);
      EXPECT_LE(p->bytes_done, body.size());
      previous = p->bytes_done;
      last_progress = i;
    }
    if (const auto* s = std::get_if<StateChangedEvent>(&events[i]); s && s->state == TransferState::Completed) {
      completed_at = i;
    }
  }
  ASSERT_LT(completed_at, events.size());
  // Compares positions in the recorded order: the last progress event has to come before
  // Completed, and the next check wants it to carry the full size. Late progress after Completed
  // would have moved last_progress past it.
  EXPECT_LT(last_progress, completed_at);
  EXPECT_EQ(std::get<ProgressEvent>(events[last_progress]).bytes_done, body.size());
  EXPECT_EQ(f.entry(id).transfer.bytes_done, body.size());
  EXPECT_EQ(journal_count(), 0u);
}

TEST_F(EngineTest, AskThenSkipEndsSkippedWithoutAJournal) {
  f.put(moto, bucket, "s.bin", "remote");
  std::ofstream(local.path() / "s.bin") << "local";
  const std::string id = add_download("s.bin", 6);
  // Spawned, not run to its end, because the task stops at the existing local file until the
  // decision below arrives; run_task would block here for good.
  auto task = f.runtime.spawn(run_transfer(engine, id, moto));
  ASSERT_TRUE(f.wait_state(id, TransferState::NeedsDecision));
  f.decide(id, ConflictDecision::Skip);
  (void)f.run(task.join());
  EXPECT_EQ(f.entry(id).transfer.state, TransferState::Skipped);
  EXPECT_EQ(read_file(local.path() / "s.bin"), "local");
  EXPECT_EQ(journal_count(), 0u);
}

TEST_F(EngineTest, ACancelDuringThePermitWaitStaysQueuedUntilPermitsCome) {
  f.put(moto, bucket, "q.bin", "queued");
  // Takes part in the same two limits as a real transfer: a permit of the account and one of the
  // engine-wide limit. The account has more than one to give, so it is the engine-wide limit, cut
  // to one, that holds the task back.
  TransferPermits blocker(account_semaphore(*engine, "acct-1"), engine->limit);
  engine->limit->resize(1);
  // The blocker has to hold the only permit before the task is spawned; otherwise the download
  // could run to its end before the cancel.
  ASSERT_TRUE(f.run(acquire_transfer_permit(blocker)));
  const std::string id = add_download("q.bin", 6);
  auto task = f.runtime.spawn(run_transfer(engine, id, moto));
  // The task waits for the one permit the blocker holds; the cancel comes during that wait.
  ASSERT_TRUE(Fixture::wait_waiting(engine->limit->permits(), 1));
  f.entry(id).control->cancel();
  std::this_thread::sleep_for(100ms);  // room for a wait that a cancel wrongly ends
  EXPECT_EQ(f.entry(id).transfer.state, TransferState::Queued);
  EXPECT_FALSE(task.is_finished());
  blocker.release();
  (void)f.run(task.join());
  // The cancel was not lost during the wait: it takes effect once the permit is granted, and the
  // download ends before a file is placed.
  EXPECT_EQ(f.entry(id).transfer.state, TransferState::Cancelled);
  EXPECT_EQ(f.entry(id).transfer.error, transfer_cancelled());
  EXPECT_FALSE(std::filesystem::exists(local.path() / "q.bin"));
}

// While a download waits for its turn its journal is already open; the run takes that journal,
// and one the turn does not take (the destination was taken meanwhile) is removed again.
TEST_F(EngineTest, AQueuedDownloadOpensItsJournalBeforeItsTurnAndItsRunTakesIt) {
  struct Case {
    const char* name;
    bool destination_taken_meanwhile;
    TransferState final_state;
  };
  const std::vector<Case> cases = {{"free", false, TransferState::Completed}, {"taken", true, TransferState::Skipped}};
  // With a limit of one, the blocker of each round is enough to hold the download in its queue.
  // Each round releases its blocker and joins its task before the next one acquires, or the second
  // round would wait forever.
  engine->limit->resize(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("ahead-") + c.name + ".bin";
    f.put(moto, bucket, key, "remote");
    TransferPermits blocker(account_semaphore(*engine, "acct-1"), engine->limit);
    ASSERT_TRUE(f.run(acquire_transfer_permit(blocker)));
    // Skip lets one policy serve both rounds: with a free destination it has no effect and the
    // download completes, with a taken one it ends the transfer without asking.
    const std::string id = add_download(key, 6, ConflictPolicy::Skip);
    auto task = f.runtime.spawn(run_transfer(engine, id, moto));
    ASSERT_TRUE(Fixture::wait_waiting(engine->limit->permits(), 1));
    // The journal is opened concurrently with the wait for the permit, so the test polls for it;
    // past the deadline the expectation below fails in place of an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (journal_count() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(journal_count(), 1u);
    EXPECT_EQ(f.entry(id).transfer.state, TransferState::Queued);
    // Written after the journal was opened and before the permit is given back, so the file
    // appears exactly between the early look and the turn.
    if (c.destination_taken_meanwhile) std::ofstream(local.path() / key) << "local";
    blocker.release();
    (void)f.run(task.join());
    const QueueEntry e = f.entry(id);
    EXPECT_EQ(e.transfer.state, c.final_state) << (e.transfer.error ? debug_text(*e.transfer.error) : "");
    EXPECT_EQ(read_file(local.path() / key), c.destination_taken_meanwhile ? "local" : "remote");
    EXPECT_EQ(journal_count(), 0u);
    EXPECT_EQ(partial_count(), 0u);
  }
}

// The turn's look at a free destination makes the folders and partial file with it; a journal
// the run then leaves unused takes that partial file with it, before the journal itself goes.
TEST_F(EngineTest, AJournalReleasedUnusedTakesThePartialFileMadeWithIt) {
  const std::filesystem::path dest = local.path() / "deep" / "unused.bin";
  // The same plan opens the journal and is later handed to its release, so both steps speak of the
  // same transfer.
  const JournalHeader planned =
      plan_transfer(TransferRecord{TransferDirection::Download, "acct-1", bucket, "unused.bin"},
                    DownloadFacts{dest, 6, std::nullopt}, std::nullopt, std::nullopt);
  auto opened = f.run(open_run_journal(engine, planned));
  ASSERT_TRUE(opened.has_value()) << debug_text(opened.error());
  // The partial file's path depends on the destination and on the header of the opened journal, so
  // it can be known only after the opening succeeded. It is copied out here because `opened` is
  // moved away below.
  const std::filesystem::path partial = *partial_download_path(dest, opened->header);
  auto prepared = prepare_download_blocking(local.path(), dest, partial);
  ASSERT_TRUE(prepared.has_value()) << debug_text(prepared.error());
  EXPECT_TRUE(std::filesystem::exists(partial));
  EXPECT_EQ(journal_count(), 1u);
  // Hands over the journal and the prepared download as a whole, as for a turn that used neither.
  // Neither may be used by the test afterwards.
  f.run(release_journal_ahead(JournalAhead{planned, std::move(*opened), std::move(prepared)}));
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_EQ(journal_count(), 0u);
}

// While an upload waits for its turn its key is looked at; an object that arrives after that
// look is met by the turn's create-only write, and the transfer then checks its destination
// itself, so its policy decides as if the object had been there all along. Nothing of the row
// changes before its turn, and a question is asked only at the turn.
TEST_F(EngineTest, AQueuedUploadLooksAtItsKeyAheadAndItsPolicyStillMeetsAnObjectThatArrivedSince) {
  struct Case {
    const char* name;
    bool there_before;
    bool arrives;
    ConflictPolicy policy;
    TransferState final_state;
    bool ours_at_key;
    const char* ours_renamed_to;  // key our file went to instead, when renamed
  };
  const std::vector<Case> cases = {
      {"free", false, false, ConflictPolicy::Ask, TransferState::Completed, true, nullptr},
      {"arrived-skip", false, true, ConflictPolicy::Skip, TransferState::Skipped, false, nullptr},
      {"arrived-overwrite", false, true, ConflictPolicy::Overwrite, TransferState::Completed, true, nullptr},
      {"arrived-rename", false, true, ConflictPolicy::Rename, TransferState::Completed, false,
       "up-ahead-arrived-rename (1).bin"},
      {"arrived-ask", false, true, ConflictPolicy::Ask, TransferState::Skipped, false, nullptr},
      {"before-ask", true, false, ConflictPolicy::Ask, TransferState::Skipped, false, nullptr},
  };
  // Only the transfer's client goes through the watch. The test's own puts and gets use the plain
  // moto client, so a recorded HeadObject comes from the transfer itself.
  auto watch = std::make_shared<HeadWatch>(f.transport);
  const ClientHandle watched = f.client(moto_info, "acct-1", watch);
  clients->add(watched);
  engine->limit->resize(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("up-ahead-") + c.name + ".bin";
    const std::filesystem::path source = local.path() / key;
    std::ofstream(source) << "mine";
    if (c.there_before) f.put(moto, bucket, key, "theirs");
    TransferPermits blocker(account_semaphore(*engine, "acct-1"), engine->limit);
    ASSERT_TRUE(f.run(acquire_transfer_permit(blocker)));
    const std::string id = f.add(TransferDirection::Upload, bucket, key, OwnObject{source, 4}, c.policy,
                                 c.policy == ConflictPolicy::Overwrite);
    f.records->locked([&](TransferRecords::State& s) { s.entries.at(id).transfer.bytes_total = 4; });
    auto task = f.runtime.spawn(run_transfer(engine, id, watched));
    ASSERT_TRUE(Fixture::wait_waiting(engine->limit->permits(), 1));
    // The object may arrive only after the early look was answered. Put earlier, it would be found
    // by that look, and the create-only write would never be the one to meet it.
    ASSERT_TRUE(watch->wait_answered("/" + bucket + "/" + key));
    if (c.arrives) f.put(moto, bucket, key, "theirs");
    std::this_thread::sleep_for(50ms);  // room for an early step that wrongly changes the row
    EXPECT_EQ(states(id), std::vector<TransferState>{});
    EXPECT_EQ(f.entry(id).transfer.state, TransferState::Queued);
    blocker.release();
    // A question is expected only when the policy is Ask and something stands at the key; waiting
    // for one in the "free" case would never succeed. It is awaited after the permit was released,
    // since it is sent at the turn.
    if (c.policy == ConflictPolicy::Ask && (c.there_before || c.arrives)) {
      ASSERT_TRUE(f.wait_conflict_sent(id));
      f.decide(id, ConflictDecision::Skip);
    }
    (void)f.run(task.join());
    const QueueEntry e = f.entry(id);
    EXPECT_EQ(e.transfer.state, c.final_state) << (e.transfer.error ? debug_text(*e.transfer.error) : "");
    auto at_key = f.run(moto.client->get_object(aws::s3::GetObjectInput{bucket, key, {}, {}, {}, false}));
    ASSERT_TRUE(at_key.has_value());
    // Read back from the service, since a Completed or Skipped state alone does not show whose
    // bytes are at the key.
    EXPECT_EQ(at_key->body, c.ours_at_key ? "mine" : "theirs");
    if (c.ours_renamed_to) {
      // The row must follow the rename, so that it names the object that was really written.
      EXPECT_EQ(e.transfer.key, c.ours_renamed_to);
      auto renamed =
          f.run(moto.client->get_object(aws::s3::GetObjectInput{bucket, c.ours_renamed_to, {}, {}, {}, false}));
      ASSERT_TRUE(renamed.has_value());
      EXPECT_EQ(renamed->body, "mine");
    }
  }
}

TEST_F(EngineTest, AnUploadIsSentAtTheSizeItHasWhenItStarts) {
  const std::filesystem::path source = local.path() / "grown.txt";
  std::ofstream(source) << "0123456789abcdef";
  // Enqueued with a size of 10 while the file holds 16 bytes, as if it had grown while queued.
  // Sending by the old size would cut the object to "0123456789".
  const std::string id = f.add(TransferDirection::Upload, bucket, "grown.txt", OwnObject{source, 10});
  f.records->locked([&](TransferRecords::State& s) { s.entries.at(id).transfer.bytes_total = 10; });
  run_task(id, moto);
  const QueueEntry e = f.entry(id);
  ASSERT_EQ(e.transfer.state, TransferState::Completed) << (e.transfer.error ? debug_text(*e.transfer.error) : "");
  EXPECT_EQ(e.transfer.bytes_total, 16u);
  EXPECT_EQ(e.transfer.bytes_done, 16u);
  auto got = f.run(moto.client->get_object(aws::s3::GetObjectInput{bucket, "grown.txt", {}, {}, {}, false}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, "0123456789abcdef");
}

TEST_F(EngineTest, ARenamedUploadGoesToTheFreeNumberedKeyInTheSameRun) {
  f.put(moto, bucket, "photo.jpg", "taken");
  const std::filesystem::path source = local.path() / "photo.jpg";
  std::ofstream(source) << "mine";
  const std::string id =
      f.add(TransferDirection::Upload, bucket, "photo.jpg", OwnObject{source, 4}, ConflictPolicy::Rename);
  run_task(id, moto);
  ASSERT_EQ(f.entry(id).transfer.state, TransferState::Completed);
  // The number goes before the extension, and the row takes over the new key. The checks below
  // make sure that the object at the old key was left alone.
  EXPECT_EQ(f.entry(id).transfer.key, "photo (1).jpg");
  auto renamed = f.run(moto.client->get_object(aws::s3::GetObjectInput{bucket, "photo (1).jpg", {}, {}, {}, false}));
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->body, "mine");
  auto original = f.run(moto.client->get_object(aws::s3::GetObjectInput{bucket, "photo.jpg", {}, {}, {}, false}));
  ASSERT_TRUE(original.has_value());
  EXPECT_EQ(original->body, "taken");
}

TEST_F(EngineTest, APausedTransferIsShownPausedAndWaitsAtItsFirstCheckpoint) {
  f.put(moto, bucket, "z.bin", "paused");
  const std::string id = add_download("z.bin", 6);
  // The pause is set before the task exists, so it is certain to be seen at the first checkpoint,
  // with no race against the download's start.
  f.entry(id).control->pause();
  auto task = f.runtime.spawn(run_transfer(engine, id, moto));
  ASSERT_TRUE(f.wait_state(id, TransferState::Paused));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(task.is_finished());
  EXPECT_EQ(partial_count(), 0u);  // nothing is made before the checkpoint lets the attempt on
  f.entry(id).control->resume();
  (void)f.run(task.join());
  EXPECT_EQ(f.entry(id).transfer.state, TransferState::Completed);
  EXPECT_EQ(read_file(local.path() / "z.bin"), "paused");
}

// A pause lets the parts in flight finish: until they have, the record says how many are still
// sending, and what the service holds (stored) is only what finished parts brought, never more
// than was sent. The proxy holds every part for three seconds before it forwards it, so the parts
// are still in flight when the pause comes.
TEST_F(EngineTest, APauseWithPartsInFlightReportsThemUntilTheyEndAndStoresOnlyFinishedParts) {
  test::FaultProxy proxy(moto_info);
  // The match on "partNumber=" delays only the parts; the requests that create and complete the
  // upload pass at once.
  proxy.add_rule(R"({"match": {"method": "PUT", "query": "partNumber="}, "action": {"delay_request": 3}})");
  ClientHandle through = f.client(proxy.server(), "acct-slow");
  clients->add(through);
  // Has to be set before the transfer starts. With two parts at a time, the third is still unsent
  // when the pause comes, which gives the resume something to do.
  engine->settings.part_concurrency = 2;
  constexpr std::uint64_t kPart = 16 * 1024 * 1024;
  const std::uint64_t size = 3 * kPart;  // three parts, two of them in flight at a time
  const std::filesystem::path source = local.path() / "big.bin";
  std::ofstream(source, std::ios::binary) << testing::pattern(size, 7);
  const std::string id = f.add(TransferDirection::Upload, bucket, "big.bin", OwnObject{source, size});
  f.records->locked([&](TransferRecords::State& s) {
    Transfer& t = s.entries.at(id).transfer;
    t.account_context_id = "acct-slow";
    t.local_path = source.string();
    t.bytes_total = size;
  });
  auto task = f.runtime.spawn(run_transfer(engine, id, through));
  // Both parts have started but are held by the proxy, so nothing can be stored yet. The stored
  // count must then be a known zero, not an absent value.
  ASSERT_TRUE(f.recorder->wait_until([&] { return f.entry(id).transfer.parts_in_flight == 2; }));
  EXPECT_EQ(f.entry(id).transfer.bytes_stored, std::optional<std::uint64_t>(0));

  // The pause as the command makes it: the flag, then the state.
  f.entry(id).control->pause();
  // The control's flag stops new parts from starting, while the state change is what is recorded
  // and announced. Without this call the record would not say Paused at this point.
  set_transfer_state(*f.records, id, TransferState::Paused);
  const auto paused = f.recorder->of<StateChangedEvent>();
  ASSERT_FALSE(paused.empty());
  EXPECT_EQ(paused.back().state, TransferState::Paused);
  EXPECT_EQ(paused.back().parts_in_flight, 2u) << "the pause is not yet a stop";

  // The parts already sent run to their end, and the third does not start. That leaves 2 x 16 MiB
  // = 33,554,432 bytes stored out of 50,331,648.
  ASSERT_TRUE(f.recorder->wait_until([&] { return f.entry(id).transfer.parts_in_flight == 0; }));
  const Transfer held = f.entry(id).transfer;
  EXPECT_EQ(held.state, TransferState::Paused);
  EXPECT_EQ(held.bytes_stored, std::optional<std::uint64_t>(2 * kPart)) << "the two finished parts, no more";
  EXPECT_LE(*held.bytes_stored, held.bytes_done);
  EXPECT_FALSE(task.is_finished());
  // No sample ever said the service held more than had been sent.
  for (const ProgressEvent& p : f.recorder->of<ProgressEvent>()) {
    if (p.transfer_id != id) continue;
    // Every progress event of this upload has to carry a stored count, because the next line reads
    // it, and stored bytes can trail the sent ones but never lead them.
    ASSERT_TRUE(p.bytes_stored.has_value());
    EXPECT_LE(*p.bytes_stored, p.bytes_done);
  }

  f.entry(id).control->resume();
  set_transfer_state(*f.records, id, TransferState::Running);
  (void)f.run(task.join());
  const Transfer done = f.entry(id).transfer;
  ASSERT_EQ(done.state, TransferState::Completed) << (done.error ? done.error->message() : "");
  EXPECT_EQ(done.bytes_stored, std::optional<std::uint64_t>(size));
  EXPECT_EQ(done.parts_in_flight, 0u);
}

// A stand-in copy driver: one server-side CopyObject, verified by size; the first call may be
// answered with a redirect of the destination bucket.
struct StandInCopies {
  // Held by shared pointers because the driver copies them into its closure: the engine's copy and
  // the test then see the same counter and the same list.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::string>> regions = std::make_shared<std::vector<std::string>>();
  bool redirect_first = false;

  MoveDriver driver() const {
    // The captures live in the closure and not in the coroutine's frame, so the stored driver must
    // stay alive while its body uses them. The parameters are taken by value and live in the
    // frame. `redirect_first` is copied here, so it has to be set before driver() is called.
    return [calls = calls, regions = regions, redirect_first = redirect_first](
               MoveRun run, TransferJournal&, std::shared_ptr<TransferControl>,
               std::shared_ptr<ProgressMeter> meter) -> boost::asio::awaitable<MoveResult> {
      const int n = ++*calls;
      // Recorded before the redirect is answered, so the list shows the region of every call,
      // refused or not.
      regions->push_back(run.destination.region);
      MoveResult out;
      if (redirect_first && n == 1) {
        out.result = std::unexpected(CoreError(errors::RegionRedirect{run.job.bucket, "ap-south-1", "moved"}));
        co_return out;
      }
      aws::s3::CopyObjectInput in;
      in.bucket = run.job.bucket;
      in.key = run.job.key;
      in.copy_source = aws::s3::copy_source(run.transfer.bucket, run.transfer.key, std::nullopt);
      auto call = run.destination.client->copy_object(std::move(in));
      aws::Outcome<aws::s3::CopyResult> copied;
      copied = co_await std::move(call);
      if (!copied) {
        out.result = std::unexpected(internal_error("copy failed"));
      } else {
        // No object bytes pass through the client in a server-side copy, so the whole source size
        // is credited at once; without this the transfer would complete with zero bytes done.
        meter->add(run.source_info.size);
        out.report.verification = CopyVerification{std::nullopt};
      }
      co_return out;
    };
  }
};

TEST_F(EngineTest, ACopyRunsItsDriverWithTheSourceFactsAndFollowsTheDestinationOnce) {
  qv::testing::log_capture().clear();
  f.put(moto, bucket, "orig", "copy me");
  StandInCopies copies;
  copies.redirect_first = true;
  engine->move_driver = copies.driver();
  const std::string id = f.add(TransferDirection::Copy, bucket, "orig",
                               DestinationObject{"acct-1", bucket, "copy", 0, false, CopyRoute::ServerSide});
  run_task(id, moto);
  const QueueEntry e = f.entry(id);
  ASSERT_EQ(e.transfer.state, TransferState::Completed) << (e.transfer.error ? debug_text(*e.transfer.error) : "");
  EXPECT_EQ(e.transfer.bytes_total, 7u);  // from the pre-flight, not the enqueued 0
  EXPECT_EQ(e.transfer.bytes_done, 7u);
  EXPECT_EQ(e.transfer.verification, CopyVerification{std::nullopt});
  // Exactly two calls: the first with the region the client started with, the second with the one
  // named in the redirect. The driver is handed a new destination, not asked to retry with the old
  // one.
  EXPECT_EQ(*copies.regions, (std::vector<std::string>{moto.region, "ap-south-1"}));
  EXPECT_EQ(qv::testing::log_capture().count("following a copy's destination bucket to its own region"), 1u);
  EXPECT_EQ(qv::testing::log_capture().count("retrying a whole transfer"), 0u);
  auto got = f.run(moto.client->get_object(aws::s3::GetObjectInput{bucket, "copy", {}, {}, {}, false}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, "copy me");

  // Without a driver a copy fails rather than claiming success.
  engine->move_driver = nullptr;
  // The missing driver is met in the copy stage, so a move also fails there, and the record names
  // that stage.
  const std::string none = f.add(TransferDirection::Move, bucket, "orig",
                                 DestinationObject{"acct-1", bucket, "moved", 0, true, CopyRoute::ServerSide});
  run_task(none, moto);
  EXPECT_EQ(f.entry(none).transfer.state, TransferState::Failed);
  EXPECT_EQ(f.entry(none).transfer.failed_at, MoveStage::Copy);
}

TEST_F(EngineTest, AReplacedJournalsMultipartUploadIsAborted) {
  f.put(moto, bucket, "orig", "copy me");
  // A real multipart upload on the server, so that the test can ask the service afterwards whether
  // it is gone.
  const std::string open_id = create_upload("copy");
  JournalHeader h;
  // The fields down to the destination key have to agree with the transfer enqueued below; a
  // journal for anything else would simply be left lying there and its upload would stay open.
  h.direction = TransferDirection::Copy;
  h.account_context_id = "acct-1";
  h.bucket = bucket;
  h.key = "orig";
  h.destination_account_context_id = "acct-1";
  h.destination_bucket = bucket;
  h.destination_key = "copy";
  h.part_size = 64 * 1024 * 1024;
  h.total_bytes = 7;
  leave_stale_journal(h, open_id);
  StandInCopies copies;
  // This driver copies in one request and never touches the old upload id, so the abort checked
  // below must come from the engine's handling of the journal.
  engine->move_driver = copies.driver();
  const std::string id = f.add(TransferDirection::Copy, bucket, "orig",
                               DestinationObject{"acct-1", bucket, "copy", 0, false, CopyRoute::ServerSide});
  run_task(id, moto);
  const QueueEntry e = f.entry(id);
  ASSERT_EQ(e.transfer.state, TransferState::Completed) << (e.transfer.error ? debug_text(*e.transfer.error) : "");
  EXPECT_FALSE(upload_open("copy", open_id));
  EXPECT_EQ(journal_count(), 0u);
}

class SyncPortTest : public EngineTest {
 protected:
  // Built over the same engine as the queued transfers, so both share its permits and its journal
  // folder. The base class has made the engine by the time this member is initialised.
  SyncTransfersPtr port = make_sync_transfers(engine);
};

TEST_F(SyncPortTest, TheThreeConditions) {
  const std::filesystem::path source = local.path() / "up.txt";
  std::ofstream(source) << "first";
  // CreateOnly: nothing may stand there.
  auto created = f.run(port->upload(SyncUploadRequest{RecordedNothing{}, moto, bucket, "up.txt", source, 5}));
  ASSERT_TRUE(created.has_value()) << debug_text(created.error());
  // The ETag is needed further down as the recorded version, so its absence must stop the test
  // here.
  ASSERT_TRUE(created->etag);
  std::ofstream(source, std::ios::trunc) << "another";
  auto again = f.run(port->upload(SyncUploadRequest{RecordedNothing{}, moto, bucket, "up.txt", source, 7}));
  ASSERT_FALSE(again.has_value());
  // RecordedNothing means that sync believed the key to be free. The object from the first upload
  // now stands there, so the second is refused as a conflict and does not overwrite it.
  EXPECT_EQ(again.error().kind(), ErrorKind::Conflict);
  // ReplaceVersion: only over the recorded version.
  std::ofstream(source, std::ios::trunc) << "second";
  // An ETag that the stored object does not have: the upload must fail and leave the object as it
  // was, which the next upload confirms by succeeding with the first ETag.
  auto stale = f.run(port->upload(SyncUploadRequest{RecordedObject{"\"0000\""}, moto, bucket, "up.txt", source, 6}));
  ASSERT_FALSE(stale.has_value());
  auto replaced =
      f.run(port->upload(SyncUploadRequest{RecordedObject{*created->etag}, moto, bucket, "up.txt", source, 6}));
  ASSERT_TRUE(replaced.has_value()) << debug_text(replaced.error());
  EXPECT_EQ(replaced->size, 6u);

  // ReplaceLocal: a download replaces the file only while it is as recorded; otherwise it is
  // kept as the conflict copy.
  const std::filesystem::path dest = local.path() / "down.txt";
  std::ofstream(dest) << "old";
  const auto mtime = std::filesystem::last_write_time(dest);
  struct ::stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The recorded time is in whole milliseconds: 12 s and 345,678,901 ns become 12,345. It is read
  // after the writing stream has closed, or a later flush could change it.
  const RecordedFile as_recorded{3, st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000};
  auto down = f.run(port->download(SyncDownloadRequest{as_recorded, moto, bucket, "up.txt", local.path(), dest,
                                                       replaced->etag, std::nullopt, 6, std::nullopt}));
  ASSERT_TRUE(down.has_value()) << debug_text(down.error());
  EXPECT_FALSE(down->kept_as_conflict_copy);
  EXPECT_EQ(read_file(dest), "second");
  (void)mtime;
  const std::filesystem::path copy = local.path() / "down (conflict).txt";
  // The file now holds the 6 bytes of "second", while the record still says 3, so it counts as
  // changed locally. The download must then go to the path given for the conflict copy.
  auto kept = f.run(port->download(SyncDownloadRequest{RecordedFile{3, std::nullopt}, moto, bucket, "up.txt",
                                                       local.path(), dest, replaced->etag, copy, 6, std::nullopt}));
  ASSERT_TRUE(kept.has_value()) << debug_text(kept.error());
  EXPECT_TRUE(kept->kept_as_conflict_copy);
  EXPECT_EQ(read_file(copy), "second");
  EXPECT_EQ(journal_count(), 0u);

  // The wrong side of a transfer is refused before anything is taken.
  auto wrong_up = f.run(port->upload(SyncUploadRequest{RecordedFile{1, std::nullopt}, moto, bucket, "k", source, 1}));
  EXPECT_EQ(wrong_up.error(), internal_error("Sync described the wrong side of a transfer."));
  auto wrong_down = f.run(port->download(SyncDownloadRequest{RecordedObject{"e"}, moto, bucket, "k", local.path(), dest,
                                                             std::nullopt, std::nullopt, 1, std::nullopt}));
  EXPECT_EQ(wrong_down.error(), internal_error("Sync described the wrong side of a transfer."));
  // Sync transfers send no events.
  EXPECT_TRUE(f.recorder->events().empty());
}

TEST_F(SyncPortTest, AReplacedJournalsMultipartUploadIsAborted) {
  const std::filesystem::path source = local.path() / "again.txt";
  std::ofstream(source) << "again";
  const std::string open_id = create_upload("again.txt");
  JournalHeader h;
  h.direction = TransferDirection::Upload;
  h.account_context_id = "acct-1";
  h.bucket = bucket;
  h.key = "again.txt";
  h.local_path = source.string();
  h.part_size = 16 * 1024 * 1024;
  h.total_bytes = 5;
  // Recorded as 6 bytes against a file of 5. The new upload fits into a single request and needs
  // no journal of its own, yet the old journal and its open upload still have to be cleared away.
  leave_stale_journal(h, open_id);
  auto sent = f.run(port->upload(SyncUploadRequest{RecordedNothing{}, moto, bucket, "again.txt", source, 5}));
  ASSERT_TRUE(sent.has_value()) << debug_text(sent.error());
  EXPECT_FALSE(upload_open("again.txt", open_id));
  EXPECT_EQ(journal_count(), 0u);
}

TEST_F(SyncPortTest, OnlyAnUploadInPartsOpensAJournal) {
  // A file that goes up in one request leaves nothing to resume: no journal is written for it.
  const std::filesystem::path small = local.path() / "one.txt";
  std::ofstream(small) << "one";
  auto sent = f.run(port->upload(SyncUploadRequest{RecordedNothing{}, moto, bucket, "one.txt", small, 3}));
  ASSERT_TRUE(sent.has_value()) << debug_text(sent.error());
  EXPECT_FALSE(journals->opened_this_run.load());
  // Not even the folder is created, which also shows that the small upload did not open a journal
  // and remove it again.
  EXPECT_FALSE(std::filesystem::exists(journals->dir));
  // One byte more than a single request carries: the upload goes in parts, through its journal.
  const std::filesystem::path big = local.path() / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    // The single-request limit is inclusive, so one byte more is the smallest size that goes in
    // parts. The enclosing block closes the stream, so the full length is on disk before the
    // upload reads it.
    out << std::string(kSingleUploadMaxBytes + 1, 'b');
  }
  auto parts = f.run(
      port->upload(SyncUploadRequest{RecordedNothing{}, moto, bucket, "big.bin", big, kSingleUploadMaxBytes + 1}));
  ASSERT_TRUE(parts.has_value()) << debug_text(parts.error());
  EXPECT_EQ(parts->size, kSingleUploadMaxBytes + 1);
  EXPECT_TRUE(journals->opened_this_run.load());
  EXPECT_EQ(journal_count(), 0u);
}

TEST_F(SyncPortTest, SharesTheAccountsPermitsWithQueuedTransfers) {
  const std::filesystem::path source = local.path() / "wait.txt";
  std::ofstream(source) << "w";
  std::vector<std::unique_ptr<TransferPermits>> queued;
  // Four permits fill the account's share. They are taken through the same semaphore the queued
  // transfers use, which the sync upload then has to wait for.
  for (int i = 0; i < 4; ++i) {
    queued.push_back(std::make_unique<TransferPermits>(account_semaphore(*engine, "acct-1"), engine->limit));
    ASSERT_TRUE(f.run(acquire_transfer_permit(*queued.back())));
  }
  auto task = f.runtime.spawn(port->upload(SyncUploadRequest{RecordedNothing{}, moto, bucket, "wait.txt", source, 1}));
  ASSERT_TRUE(Fixture::wait_waiting(account_semaphore(*engine, "acct-1"), 1));
  EXPECT_FALSE(task.is_finished());
  // The engine-wide limit still has room, so the upload can only be waiting for its account.
  EXPECT_GT(engine->limit->permits().available(), 0u);
  queued.front()->release();
  auto done = f.run(task.join());
  ASSERT_TRUE(done.has_value());
  // There are two layers to check: the join's own result, tested above, and inside it the outcome
  // of the upload.
  EXPECT_TRUE(done->has_value());
}

// A sync download dropped (its awaitable destroyed before its end, the only stop a sync
// transfer has) while its write jobs wait behind a full blocking pool: under ASan nothing reads
// freed memory, and no byte reaches a descriptor that another file has been given since. The
// same as the download driver's own case, through the port.
TEST_F(SyncPortTest, ADroppedDownloadNeverWritesThroughAReusedDescriptor) {
  const std::string data(64 * 1024 * 1024, 'd');
  const std::string etag = f.put(moto, bucket, "dropped.bin", data);
  const std::filesystem::path dest = local.path() / "dropped.bin";
  // Size of the download's partial file, or 0 while there is none. The file can vanish between the
  // listing and the size query, so that error is taken as 0 and does not throw.
  auto partial_size = [&]() -> std::uintmax_t {
    for (const auto& entry : std::filesystem::directory_iterator(local.path())) {
      if (entry.path().filename().string().starts_with(".qv-")) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(entry.path(), ec);
        return ec ? 0 : size;
      }
    }
    return 0;
  };
  auto handle =
      f.runtime.spawn(port->download(SyncDownloadRequest{RecordedNothing{}, moto, bucket, "dropped.bin", local.path(),
                                                         dest, etag, std::nullopt, data.size(), std::nullopt}));
  // Waits for the first bytes on disk, so that the download is known to have its file open. The
  // second condition ends the wait early if the download finishes or fails first, which the next
  // assertion reports.
  ASSERT_TRUE(f.recorder->wait_until([&] { return partial_size() > 0 || handle.is_finished(); }));
  ASSERT_FALSE(handle.is_finished()) << "the download ended before the pool was filled";

  // Every thread of the blocking pool is taken: the download's next write jobs wait behind.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto holding = std::make_shared<std::atomic<int>>(0);
  std::vector<rt::JoinHandle<void>> blockers;
  for (int i = 0; i < 4; ++i) {
    // The jobs capture the shared pointers by value, since they run on other threads and must not
    // depend on the locals of this test.
    blockers.push_back(f.runtime.spawn(f.runtime.spawn_blocking([release, holding] {
      ++*holding;
      while (!release->load()) std::this_thread::sleep_for(1ms);
    })));
  }
  // All four have to be running at the same time, not merely queued; a free thread could still
  // take the download's writes, and the drop would then have nothing pending.
  ASSERT_TRUE(f.recorder->wait_until([&] { return holding->load() == 4; }));
  std::this_thread::sleep_for(100ms);  // room for the ranges' next writes to queue up
  handle.abort();
  // A task that did not wait for its jobs would be gone within this bound, its descriptors free
  // for the files opened next; one that waits is still there, which is what this case wants.
  (void)f.recorder->wait_until([&] { return handle.is_finished(); }, 1s);
  std::vector<int> decoys;
  // POSIX open returns the lowest free descriptor number, so these files take over any number the
  // dropped download has given back. They are opened for writing, because a stray write to a
  // read-only descriptor would fail unseen.
  for (int i = 0; i < 16; ++i) {
    const std::filesystem::path decoy = local.path() / ("decoy-" + std::to_string(i));
    decoys.push_back(::open(decoy.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(decoys.back(), 0);
  }
  release->store(true);
  ASSERT_TRUE(f.recorder->wait_until([&] { return handle.is_finished(); }));
  // Every job queued before these has ended once all four run at the same time.
  auto gate = std::make_shared<std::latch>(4);
  std::vector<rt::JoinHandle<void>> drains;
  for (int i = 0; i < 4; ++i)
    drains.push_back(f.runtime.spawn(f.runtime.spawn_blocking([gate] { gate->arrive_and_wait(); })));
  ASSERT_TRUE(f.recorder->wait_until(
      [&] { return std::all_of(drains.begin(), drains.end(), [](const auto& d) { return d.is_finished(); }); }));
  for (std::size_t i = 0; i < decoys.size(); ++i) {
    struct stat st {};
    ASSERT_EQ(::fstat(decoys[i], &st), 0);
    // Any write through a reused number, at whatever offset, would make the decoy longer than zero
    // bytes, so its size alone is enough to tell.
    EXPECT_EQ(st.st_size, 0) << "decoy " << i << " was written by a job of the dropped download";
    ::close(decoys[i]);
  }
  EXPECT_FALSE(std::filesystem::exists(dest)) << "a dropped download places nothing";
}

}  // namespace
}  // namespace qv::core::transfer
