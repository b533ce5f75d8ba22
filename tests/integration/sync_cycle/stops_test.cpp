// Sync cycles killed, cancelled and stopped at every stage (a kept conflict, a transfer in
// flight, a baseline save, a listing cut short, the walk), and what the next run finds.

#include "tests/integration/sync_cycle/fixture.hpp"

namespace qv::core::sync {
namespace {

using namespace cycle_testing;

TEST_P(SyncCycleTest, AConflictKeptJustBeforeAKillIsNotKeptAgainAfterTheRestart) {
  write_local("a.txt", "first");
  ok_cycle(SyncDirection::TwoWay);
  write_local("a.txt", "ours");
  put("a.txt", "theirs");
  write_local("b.txt", "bravo");

  // The run is killed once a.txt's conflict is kept, while b.txt is being sent: nothing of the
  // cycle's end is written.
  SyncCycleSeams seams;
  seams.run_action = stalling_on_b;
  auto handle = f.runtime.spawn(run_sync_cycle(request(SyncDirection::TwoWay, std::move(seams))));
  ASSERT_TRUE(wait_for_log(SyncLogKind::Conflict));
  handle.abort();
  auto killed = f.run(handle.join());
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(log_of(SyncLogKind::CycleFinished).size(), 1u);

  SyncCycleOutcome next = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(next.counts.conflicts, 0u);
  EXPECT_EQ(log_of(SyncLogKind::Conflict).size(), 1u);
  EXPECT_EQ(remote("b.txt"), "bravo");
  std::vector<std::string> local_copies, remote_copies;
  for (const std::string& p : local_files())
    if (p.find("conflict") != std::string::npos) local_copies.push_back(p);
  for (const std::string& k : remote_keys())
    if (k.find("conflict") != std::string::npos) remote_copies.push_back(k);
  ASSERT_EQ(local_copies.size(), 1u);
  ASSERT_EQ(remote_copies, local_copies);
  EXPECT_EQ(local(local_copies[0]), "theirs");
  EXPECT_EQ(remote(remote_copies[0]), "theirs");
  EXPECT_EQ(local("a.txt"), "ours");
}

// The same kill a little earlier: the Conflict entry is in the log, the baseline that would
// record the copy is not on disk. Every direction keeps exactly one copy after the restart.
TEST_P(SyncCycleTest, AKillBetweenAKeptConflictAndItsSaveKeepsNoSecondCopy) {
  for (SyncDirection d : {SyncDirection::TwoWay, SyncDirection::Download, SyncDirection::Upload}) {
    SCOPED_TRACE(direction_name(d));
    prefix = std::string(kPrefix);
    stdfs::remove_all(folder);
    stdfs::remove_all(state);
    stdfs::create_directories(folder);
    bucket = test::unique_name("sync-kept");
    f.create_bucket(direct, bucket);
    write_local("a.txt", "ours");
    put("a.txt", "theirs");
    SyncCycleOutcome kept = ok_cycle(d);
    EXPECT_EQ(kept.counts.conflicts, 1u);
    stdfs::remove(state / "baseline.json");  // as the kill left it: nothing recorded yet
    ok_cycle(d);
    ok_cycle(d);
    std::vector<std::string> local_copies, remote_copies;
    for (const std::string& p : local_files())
      if (p.find("conflict") != std::string::npos) local_copies.push_back(p);
    for (const std::string& k : remote_keys())
      if (k.find("conflict") != std::string::npos) remote_copies.push_back(k);
    SCOPED_TRACE(cycle_record());
    EXPECT_EQ(local_copies.size() + remote_copies.size(), d == SyncDirection::TwoWay ? 2u : 1u);
    if (d == SyncDirection::TwoWay) {
      EXPECT_EQ(local_copies, remote_copies);
    }
    for (const std::string& p : local_copies) EXPECT_EQ(local(p), "theirs");
    for (const std::string& k : remote_copies) EXPECT_EQ(remote(k), d == SyncDirection::Upload ? "ours" : "theirs");
    EXPECT_EQ(local("a.txt"), "ours");
  }
}

// A kill while a conflict copy is on its way: the restart names the copy as before and resumes
// its transfer, so no hidden partial, journal or open multipart upload stays behind.
TEST_P(SyncCycleTest, AKillDuringAConflictCopysTransferResumesItUnderTheSameName) {
  through_proxy();
  const std::string theirs = bytes_of(17 << 20, 't'), ours = bytes_of(17 << 20, 'o');
  const auto open_uploads = [&] {
    aws::s3::ListMultipartUploadsInput in;
    in.bucket = bucket;
    auto answer = f.run(direct.client->send(aws::s3::list_multipart_uploads(in), {}, {}, {}));
    if (!answer) throw std::runtime_error(answer.error().message);
    auto page = aws::s3::parse_list_multipart_uploads(answer->body);
    if (!page) throw std::runtime_error("unreadable ListMultipartUploads answer");
    return page->uploads.size();
  };
  struct Case {
    SyncDirection direction;
    std::string rule;  // holds the copy's transfer
  };
  const std::vector<Case> cases = {
      {SyncDirection::Download,
       R"({"match": {"method": "GET", "path": "/x\\.bin$"}, "action": {"delay_headers": 120}})"},
      {SyncDirection::Upload,
       R"({"match": {"method": "PUT", "path": "conflict", "query": "partNumber=2"}, "action": {"delay_request": 120}})"},
      // The copy's upload completed at the server, its answer held: the restart finds the copy
      // in the bucket and records it, and its upload's journal goes too.
      {SyncDirection::Upload,
       R"({"match": {"method": "POST", "path": "conflict", "query": "uploadId="}, "action": {"delay_headers": 120}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(direction_name(c.direction));
    stdfs::remove_all(folder);
    stdfs::remove_all(state);
    stdfs::create_directories(folder);
    bucket = test::unique_name("sync-resume");
    f.create_bucket(direct, bucket);
    write_local("x.bin", ours);
    put("x.bin", theirs);
    proxy->clear_rules();
    proxy->clear_log();
    const int held = proxy->add_rule(c.rule);
    auto handle = f.runtime.spawn(run_sync_cycle(request(c.direction)));
    ASSERT_TRUE(wait_for_held(held)) << cycle_record();
    if (c.rule.find("POST") != std::string::npos) {
      ASSERT_TRUE(wait_until([&] { return remote_keys().size() == 2; })) << "the service did not complete the copy";
    }
    handle.abort();
    ASSERT_FALSE(f.run(handle.join()).has_value());
    proxy->clear_rules();

    SyncCycleOutcome next = ok_cycle(c.direction);
    SCOPED_TRACE(cycle_record());
    EXPECT_EQ(next.counts.conflicts, 1u);
    std::set<std::string> want = {"x.bin"};
    if (c.direction == SyncDirection::Download) {
      auto conflicts = log_of(SyncLogKind::Conflict);
      ASSERT_EQ(conflicts.size(), 1u);
      want.insert(*conflicts.back().conflict_path);
      EXPECT_TRUE(local(*conflicts.back().conflict_path) == theirs);
      EXPECT_EQ(local_files(), want);  // no hidden partial beside them
      EXPECT_EQ(remote_keys(), (std::set<std::string>{"x.bin"}));
    } else {
      EXPECT_EQ(local_files(), want);
      std::set<std::string> keys = remote_keys();
      EXPECT_EQ(keys.size(), 2u);
      for (const std::string& k : keys)
        if (k != "x.bin") {
          EXPECT_TRUE(remote(k) == ours) << k;
        }
      EXPECT_EQ(open_uploads(), 0u);
    }
    std::size_t journals_left = 0;
    for (const auto& e : stdfs::directory_iterator(f.dir.path() / "transfers")) journals_left += e.is_regular_file();
    EXPECT_EQ(journals_left, 0u);
  }
}

TEST_P(SyncCycleTest, ACycleStoppedMidUploadAndMidDownloadLeavesNothingLostDuplicatedOrHalfWritten) {
  through_proxy();
  const std::string up = large_object('u', 'a'), down = large_object('d', 'A');
  write_local("done.txt", "sent before the stop");
  write_local("up.bin", up);
  put("down.bin", down);
  const int held_up =
      proxy->add_rule(R"({"match": {"method": "PUT", "path": "/up\\.bin$"}, "action": {"delay_request": 120}})");
  const int held_down = hold_download("down.bin");

  // done.txt is sent (its baseline entry not yet saved) and both large transfers are under way
  // when the run's task goes.
  auto handle = f.runtime.spawn(run_sync_cycle(request(SyncDirection::TwoWay)));
  ASSERT_TRUE(wait_for_log(SyncLogKind::Uploaded));
  ASSERT_TRUE(wait_for_held(held_up));
  ASSERT_TRUE(wait_for_held(held_down));
  handle.abort();
  auto stopped = f.run(handle.join());
  ASSERT_FALSE(stopped.has_value());
  proxy->clear_rules();

  SyncCycleOutcome next = ok_cycle(SyncDirection::TwoWay);
  SCOPED_TRACE(cycle_record());
  EXPECT_EQ(next.counts.uploaded, 1u);
  EXPECT_EQ(next.counts.downloaded, 1u);
  EXPECT_EQ(next.counts.conflicts, 0u);
  EXPECT_TRUE(next.settled);
  EXPECT_EQ(local_files(), (std::set<std::string>{"done.txt", "up.bin", "down.bin"}));  // no partial file
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"done.txt", "up.bin", "down.bin"}));
  EXPECT_EQ(remote("done.txt"), "sent before the stop");
  EXPECT_EQ(log_of(SyncLogKind::Uploaded).size(), 2u);  // done.txt once, up.bin once
  EXPECT_TRUE(local("down.bin") == down);
  EXPECT_TRUE(remote("up.bin") == up);
  for (const char* p : {"done.txt", "up.bin", "down.bin"}) EXPECT_TRUE(baseline().contains(p)) << p;
}

TEST_P(SyncCycleTest, ABaselineSaveCutShortByAKillLeavesTheLastSavedOneInForce) {
  write_local("a.txt", "alpha");
  put("b.txt", "bravo");
  ok_cycle(SyncDirection::TwoWay);
  const std::string saved = read_file(state / "baseline.json");
  // What a kill during the next save leaves: the old file whole, the new one torn.
  std::ofstream(state / "baseline.json.new", std::ios::binary) << saved.substr(0, saved.size() / 2);

  EXPECT_EQ(ok_cycle(SyncDirection::TwoWay).counts, SyncCycleCounts{});
  write_local("a.txt", "alpha, second");
  SyncCycleOutcome next = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(next.counts.uploaded, 1u);
  EXPECT_EQ(next.counts.conflicts, 0u);
  EXPECT_EQ(remote("a.txt"), "alpha, second");
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(local_files(), (std::set<std::string>{"a.txt", "b.txt"}));
  EXPECT_FALSE(stdfs::exists(state / "baseline.json.new"));
  EXPECT_EQ(baseline().size(), 2u);
}

TEST_P(SyncCycleTest, AListingCutShortEndsTheCycleAndForgetsNothing) {
  through_proxy();
  write_local("a.txt", "alpha");
  write_local("b.txt", "bravo");
  ok_cycle(SyncDirection::TwoWay);
  ASSERT_EQ(remote_keys(), (std::set<std::string>{"a.txt", "b.txt"}));
  const std::string baseline_bytes = read_file(state / "baseline.json");
  const std::size_t finished = log_of(SyncLogKind::CycleFinished).size();

  // b.txt is deleted here; a listing that stops after a.txt, marked truncated without a token,
  // would make it look gone on both sides (its baseline forgotten, the object downloaded back
  // next time).
  stdfs::remove(folder / "b.txt");
  const std::string page =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
      bucket +
      "</Name><Prefix>jobs/</Prefix><KeyCount>1</KeyCount><MaxKeys>1000</MaxKeys><IsTruncated>true</"
      "IsTruncated><Contents><Key>jobs/a.txt</Key><ETag>&quot;x&quot;</ETag><Size>5</Size></Contents></"
      "ListBucketResult>";
  nlohmann::json rule = {
      {"match", {{"method", "GET"}, {"path", "^/" + bucket + "/?$"}, {"query", "list-type=2"}}},
      {"action", {{"respond", {{"status", 200}, {"headers", {{"Content-Type", "application/xml"}}}, {"body", page}}}}}};
  const int id = proxy->add_rule(rule.dump());
  auto cut = cycle(SyncDirection::TwoWay);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(),
            internal_error("The bucket listing was cut short, so sync compared nothing. It will try again."));
  EXPECT_EQ(read_file(state / "baseline.json"), baseline_bytes);
  EXPECT_EQ(log_of(SyncLogKind::CycleFinished).size(), finished);
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"a.txt", "b.txt"}));

  // With the whole listing the deletion is only reported, and nothing comes back.
  proxy->remove_rule(id);
  SyncCycleOutcome whole = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(whole.counts, SyncCycleCounts{});
  EXPECT_FALSE(local("b.txt"));
  EXPECT_EQ(remote("b.txt"), "bravo");
  EXPECT_EQ(log_of(SyncLogKind::DeletedLocally).size(), 1u);
  EXPECT_TRUE(baseline().contains("b.txt"));
}

TEST_P(SyncCycleTest, ACancelDuringTheWalkOfALargeFolderEndsTheCycleBeforeTheListing) {
  through_proxy();
  write_local("kept.txt", "kept");
  ok_cycle(SyncDirection::TwoWay);
  const std::string baseline_bytes = read_file(state / "baseline.json");
  const std::string retry_bytes = read_file(state / "retry.json");
  for (int i = 0; i < 3000; ++i) write_local(fmt::format("big/{:02}/f{:04}.txt", i % 30, i), "x");
  proxy->clear_log();

  // The quit comes while the folder is being read.
  std::size_t walked = 0;
  SyncCycleSeams seams;
  seams.walk = [this, &walked](const WalkRequest& w) {
    cancel->store(true);
    auto scan = walk_sync_folder(w);
    if (scan) walked = scan->entries.size();
    return scan;
  };
  auto stopped = cycle(SyncDirection::TwoWay, std::move(seams));
  ASSERT_TRUE(stopped.has_value()) << debug_text(stopped.error());
  EXPECT_EQ(stopped->counts, SyncCycleCounts{});
  EXPECT_FALSE(stopped->settled);
  EXPECT_EQ(walked, 0u);
  EXPECT_TRUE(proxy->log().empty()) << proxy->log().dump();
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"kept.txt"}));
  EXPECT_EQ(read_file(state / "baseline.json"), baseline_bytes);
  EXPECT_EQ(read_file(state / "retry.json"), retry_bytes);
  EXPECT_TRUE(log_of(SyncLogKind::CycleFailed).empty());
  EXPECT_EQ(log().back().kind, SyncLogKind::CycleFinished);
}

TEST_P(SyncCycleTest, ACycleAbortedDuringItsWalkEndsCancelledAndWritesNothingMore) {
  write_local("a.txt", "alpha");
  std::promise<void> walking, aborted;
  std::shared_future<void> go = aborted.get_future().share();
  SyncCycleSeams seams;
  seams.walk = [&walking, go](const WalkRequest& w) {
    walking.set_value();
    go.wait();
    return walk_sync_folder(w);
  };
  auto handle = f.runtime.spawn(run_sync_cycle(request(SyncDirection::Upload, std::move(seams))));
  walking.get_future().wait();
  const std::size_t lines = log().size();
  handle.abort();
  aborted.set_value();
  auto joined = f.run(handle.join());
  ASSERT_FALSE(joined.has_value()) << (joined->has_value() ? "a cycle outcome" : debug_text(joined->error()));
  EXPECT_TRUE(joined.error().is_cancelled());
  EXPECT_EQ(log().size(), lines);
  EXPECT_TRUE(remote_keys().empty());
}

TEST_P(SyncCycleTest, AKilledRangedDownloadOfAnObjectDeletedSinceLeavesNothingBehindAfterTheNextCycle) {
  through_proxy();
  put("down.bin", large_object('d', 'A'));
  put("other.txt", "fetched as usual");
  // The first range comes down; the next one is held at the proxy (the server is not kept
  // waiting) until the run is killed.
  const int held = proxy->add_rule(R"({"match": {"method": "GET", "path": "/down\\.bin$"}, "skip": 1,
      "action": {"respond": {"status": 503, "code": "SlowDown", "message": "Reduce your rate", "delay_headers": 120}}})");
  auto handle = f.runtime.spawn(run_sync_cycle(request(SyncDirection::Download)));
  ASSERT_TRUE(wait_for_held(held));
  handle.abort();
  ASSERT_FALSE(f.run(handle.join()).has_value());
  proxy->clear_rules();
  const auto hidden = [&] {
    std::set<std::string> out;
    for (const std::string& p : local_files())
      if (p.starts_with(".qv-")) out.insert(p);
    return out;
  };
  const auto journal_files = [&] {
    std::size_t n = 0;
    for (const auto& e : stdfs::directory_iterator(journals->dir))
      if (e.path().extension() == ".jsonl") ++n;
    return n;
  };
  // down.bin's partial file and journal (and other.txt's, should the kill have caught it too).
  ASSERT_FALSE(hidden().empty());
  ASSERT_GE(journal_files(), 1u);

  // down.bin is deleted meanwhile: no cycle takes its download up again.
  aws::s3::DeleteObjectInput del;
  del.bucket = bucket;
  del.key = std::string(kPrefix) + "down.bin";
  ASSERT_TRUE(f.run(direct.client->delete_object(del)).has_value());
  SyncCycleOutcome next = ok_cycle(SyncDirection::Download);
  SCOPED_TRACE(cycle_record());
  EXPECT_TRUE(next.settled);
  EXPECT_EQ(local("other.txt"), "fetched as usual");
  EXPECT_EQ(local_files(), (std::set<std::string>{"other.txt"}));
  EXPECT_EQ(journal_files(), 0u);
}

// A kill right after a download that came in ranges (an object stored in one request, so its
// ETag shows no parts), while the other client changes the object during the downtime: the
// download was recorded before its line reached the log, so the restart fetches the newer
// version, keeps no conflict copy and never sends the older file back over it.
TEST_P(SyncCycleTest, ARemoteChangeWhileDownAfterAKilledRangedDownloadIsFetchedAndStaysAtTheKey) {
  for (SyncDirection d : {SyncDirection::TwoWay, SyncDirection::Download}) {
    SCOPED_TRACE(direction_name(d));
    stdfs::remove_all(folder);
    stdfs::remove_all(state);
    stdfs::create_directories(folder);
    bucket = test::unique_name("sync-late");
    f.create_bucket(direct, bucket);
    const std::string older = large_object('o', 'a'), newer = large_object('n', 'A');
    put("x.bin", older);
    put("b.txt", "bravo");  // its download never ends: the kill lands while it runs
    SyncCycleSeams seams;
    seams.run_action = stalling_on_b;
    auto handle = f.runtime.spawn(run_sync_cycle(request(d, std::move(seams))));
    ASSERT_TRUE(wait_for_log(SyncLogKind::Downloaded));
    handle.abort();
    ASSERT_FALSE(f.run(handle.join()).has_value());
    EXPECT_TRUE(baseline().contains("x.bin")) << "the log said Downloaded before the baseline held it";

    put("x.bin", newer);
    SyncCycleOutcome next = ok_cycle(d);
    ok_cycle(d);
    SCOPED_TRACE(cycle_record());
    EXPECT_EQ(next.counts.conflicts, 0u);
    EXPECT_TRUE(log_of(SyncLogKind::Conflict).empty());
    EXPECT_TRUE(remote("x.bin") == newer) << "the older download went back over the newer version";
    EXPECT_TRUE(local("x.bin") == newer);
    for (const std::string& k : remote_keys()) EXPECT_EQ(k.find("conflict"), std::string::npos) << k;
    for (const std::string& p : local_files()) EXPECT_EQ(p.find("conflict"), std::string::npos) << p;
  }
}

// A killed cycle ends only once its actions have: what one of them does while it winds down (a
// write on the blocking pool that outlasts the cancel, as a partial file's or a journal's does)
// is over when the cycle's end is awaited, so the next cycle finds it settled.
TEST_P(SyncCycleTest, AKilledCycleEndsOnlyAfterItsActionsHaveEnded) {
  write_local("a.txt", "alpha");
  struct Step {
    std::atomic<bool> started{false};
    std::atomic<bool> ended{false};
  };
  auto step = std::make_shared<Step>();
  SyncCycleSeams seams;
  seams.run_action = [step](SyncAction, SyncActionSharedPtr, std::string,
                            rt::Permit) -> boost::asio::awaitable<std::expected<SyncActionOutcome, CoreError>> {
    auto writing = rt::spawn_blocking([step] {
      step->started = true;
      std::this_thread::sleep_for(400ms);
      step->ended = true;
      return true;
    });
    (void)co_await std::move(writing);
    co_return std::unexpected(CoreError(errors::Cancelled{.message = "not reached"}));
  };
  auto handle = f.runtime.spawn(run_sync_cycle(request(SyncDirection::Upload, std::move(seams))));
  ASSERT_TRUE(wait_until([&] { return step->started.load(); }));
  handle.abort();
  ASSERT_FALSE(f.run(handle.join()).has_value());
  EXPECT_TRUE(step->ended) << "the cycle ended before its action did";
}

TEST_P(SyncCycleTest, ACycleAskedToStopBeforeItBeganTouchesNothing) {
  write_local("a.txt", "alpha");
  cancel->store(true);
  SyncCycleOutcome o = ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(o.counts, SyncCycleCounts{});
  EXPECT_EQ(o.retries_waiting, 0u);
  EXPECT_FALSE(o.settled);
  EXPECT_FALSE(stdfs::exists(state));
  EXPECT_TRUE(remote_keys().empty());
}

}  // namespace
}  // namespace qv::core::sync
