// Sync cycles over names, depths and sizes that cannot all take part: backslashes and names
// that cannot come back as themselves, the prefix's slash, keys deeper than the walk, case, files
// still settling or dated ahead, unreadable sub-folders and the path cap.

#include "tests/integration/sync_cycle/fixture.hpp"

namespace qv::core::sync {
namespace {

using namespace cycle_testing;

TEST_P(SyncCycleTest, ABackslashNameIsAnIssueOnEitherSideAndNeverMapsOntoAnotherPath) {
  write_local("a\\b.txt", "backslash, local");
  write_local("a/b.txt", "slash, local");
  SyncCycleOutcome first = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(first.counts.uploaded, 1u);
  EXPECT_EQ(first.counts.skipped, 1u);
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"a/b.txt"}));
  EXPECT_EQ(remote("a/b.txt"), "slash, local");
  auto skipped = log_of(SyncLogKind::Skipped);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].path, "a\\b.txt");
  ASSERT_TRUE(skipped[0].error);
  EXPECT_EQ(skipped[0].error->kind(), ErrorKind::PathRejected);

  // The same name in the bucket is the matching issue: never downloaded over either file.
  put("a\\b.txt", "backslash, remote");
  SyncCycleOutcome second = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(second.counts.skipped, 2u);
  EXPECT_EQ(second.counts.downloaded, 0u);
  EXPECT_EQ(local("a\\b.txt"), "backslash, local");
  EXPECT_EQ(local("a/b.txt"), "slash, local");
  EXPECT_EQ(remote("a/b.txt"), "slash, local");
  EXPECT_EQ(remote("a\\b.txt"), "backslash, remote");
  EXPECT_EQ(log_of(SyncLogKind::Skipped).size(), 1u);  // the same kind and path: logged once
}

TEST_P(SyncCycleTest, NamesThatCannotComeBackDownAsThemselvesAreOneIssueOnEitherSideAndNeverSent) {
  // Each name both as a local file and as an object, and one more only here.
  const std::vector<std::string> names = {"backup 12:30.tar", "draft.",   "notes ",        "src/aux.c",
                                          "tab\there.txt",    "why?.txt", "say \"hi\".txt"};
  for (const std::string& n : names) {
    write_local(n, "local " + n);
    put(n, "remote " + n);
  }
  write_local("only here?.txt", "local only");
  write_local("plain.txt", "plain");
  const std::set<std::string> objects = remote_keys();

  SyncCycleOutcome first = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(first.counts.uploaded, 1u);  // plain.txt
  EXPECT_EQ(first.counts.downloaded, 0u);
  EXPECT_EQ(first.counts.failed, 0u);
  std::set<std::string> expected = objects;
  expected.insert("plain.txt");
  EXPECT_EQ(remote_keys(), expected);
  auto skipped_paths = [this] {
    std::multiset<std::string> out;
    for (const auto& e : log_of(SyncLogKind::Skipped)) out.insert(e.path.value_or(""));
    return out;
  };
  std::multiset<std::string> once(names.begin(), names.end());
  once.insert("only here?.txt");
  EXPECT_EQ(skipped_paths(), once);

  // Edited here, changed there: still left alone, nothing fails, nothing is reported deleted,
  // and nothing is logged again.
  for (const std::string& n : names) {
    write_local(n, "local, edited " + n);
    put(n, "remote, changed " + n);
  }
  write_local("only here?.txt", "local only, edited");
  for (int i = 0; i < 2; ++i) {
    SyncCycleOutcome later = ok_cycle(SyncDirection::TwoWay);
    EXPECT_EQ(later.counts.uploaded, 0u);
    EXPECT_EQ(later.counts.downloaded, 0u);
    EXPECT_EQ(later.counts.failed, 0u);
    EXPECT_EQ(later.counts.conflicts, 0u);
  }
  EXPECT_EQ(skipped_paths(), once);
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());
  EXPECT_TRUE(log_of(SyncLogKind::Failed).empty());
  EXPECT_EQ(remote_keys(), expected);
  for (const std::string& n : names) {
    EXPECT_EQ(local(n), "local, edited " + n);
    EXPECT_EQ(remote(n), "remote, changed " + n);
  }
  EXPECT_EQ(baseline().size(), 1u);
}

TEST_P(SyncCycleTest, AJobPrefixWithoutATrailingSlashSyncsTheFolderBelowIt) {
  prefix = "jobs";
  put("a.txt", "alpha");
  put("d/b.txt", "bravo");
  f.put(direct, bucket, "jobs2/x.txt", "not this job's");
  f.put(direct, bucket, "jobsx.txt", "nor this");
  write_local("c.txt", "charlie");
  SyncCycleOutcome first = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(first.counts.downloaded, 2u);
  EXPECT_EQ(first.counts.uploaded, 1u);
  EXPECT_EQ(first.counts.skipped, 0u);
  EXPECT_EQ(local("a.txt"), "alpha");
  EXPECT_EQ(local("d/b.txt"), "bravo");
  EXPECT_EQ(remote("c.txt"), "charlie");
  EXPECT_EQ(local_files(), (std::set<std::string>{"a.txt", "c.txt", "d/b.txt"}));
  EXPECT_EQ(remote_keys(),
            (std::set<std::string>{"a.txt", "c.txt", "d/b.txt", "(outside) jobs2/x.txt", "(outside) jobsx.txt"}));

  // Settled: the next cycle finds every path in line.
  SyncCycleOutcome second = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(second.counts, SyncCycleCounts{});
  EXPECT_TRUE(second.settled);
  EXPECT_TRUE(log_of(SyncLogKind::Skipped).empty());
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());
  EXPECT_EQ(baseline().size(), 3u);
}

TEST_P(SyncCycleTest, KeysDeeperThanTheWalkReachesAreLeftAloneWithOneIssue) {
  std::string seen;
  for (int i = 0; i < 32; ++i) seen += "d/";
  const std::string deepest = seen + "f.txt";   // 32 folders down: the walk reads it
  const std::string deeper = seen + "e/f.txt";  // 33: it does not
  put(deepest, "deepest");
  put(deeper, "deeper");
  SyncCycleOutcome first = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(first.counts.downloaded, 1u);
  EXPECT_EQ(first.counts.skipped, 1u);
  EXPECT_EQ(local(deepest), "deepest");
  EXPECT_FALSE(stdfs::exists(folder / seen / "e"));
  auto skipped = log_of(SyncLogKind::Skipped);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].path, deeper);

  SyncCycleOutcome second = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(second.counts.downloaded, 0u);
  EXPECT_EQ(second.counts.uploaded, 0u);
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());
  EXPECT_EQ(log_of(SyncLogKind::Skipped).size(), 1u);
  EXPECT_EQ(remote(deeper), "deeper");
  EXPECT_EQ(baseline().size(), 1u);
}

TEST_P(SyncCycleTest, AFolderTheProbeCannotWriteToKeepsNamesApartByCase) {
  write_local("Report.txt", "upper");
  write_local("report.txt", "lower");
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  SyncCycleSeams seams;
  auto refused = std::make_shared<std::atomic<int>>(0);
  seams.probe = [refused](const stdfs::path& p) {
    return qv::test::without_file_privileges([&] {
      const int fd = ::open((p / "written").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0)
        ::close(fd);
      else
        refused->store(errno);
      return probe_name_folding(p);
    });
  };
  SyncCycleOutcome o = ok_cycle(SyncDirection::Upload, seams);
  ::chmod(folder.c_str(), 0755);
  ASSERT_EQ(refused->load(), EACCES) << "the folder must refuse the probe's write";
  EXPECT_EQ(o.counts.uploaded, 2u);
  EXPECT_TRUE(log_of(SyncLogKind::NameCollision).empty());
  EXPECT_EQ(remote("Report.txt"), "upper");
  EXPECT_EQ(remote("report.txt"), "lower");
}

TEST_P(SyncCycleTest, AFileModifiedMomentsAgoIsHeldBackAndTheCycleIsNotSettled) {
  write_local("fresh.txt", "just written");
  // The walk's reference time 5 s after the file's time.
  struct stat st {};
  ASSERT_EQ(::stat((folder / "fresh.txt").c_str(), &st), 0);
  reference = file_time_ticks(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) + 5 * kTicksPerSecond;
  SyncCycleOutcome held = ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(held.counts, SyncCycleCounts{});
  EXPECT_FALSE(held.settled);
  EXPECT_TRUE(remote_keys().empty());
  EXPECT_TRUE(baseline().empty());

  reference += 5 * kTicksPerSecond;  // exactly 10 s later
  SyncCycleOutcome sent = ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(sent.counts.uploaded, 1u);
  EXPECT_TRUE(sent.settled);
  EXPECT_EQ(remote("fresh.txt"), "just written");
}

TEST_P(SyncCycleTest, TwoHundredThousandPathsPassAndOneMoreIsRefusedBeforeAnythingChanges) {
  // The walk's answer is built in memory: 200,001 files on disk would take minutes. A Download
  // job keeps local-only files as they are, so the passing cycle starts no action.
  auto walk_of = [this](std::size_t n) {
    return [this, n](const WalkRequest&) -> std::expected<LocalScan, CoreError> {
      LocalScan scan;
      scan.folder = folder;
      for (std::size_t i = 0; i < n; ++i) {
        WalkedFile r;
        r.size = 1;
        r.modified = 1;
        scan.entries.emplace_hint(scan.entries.end(), "f" + std::to_string(1'000'000 + i), std::move(r));
      }
      return scan;
    };
  };
  // A retry entry for a path no cycle will see: pruning it would rewrite retry.json.
  const std::string retry_bytes =
      R"({"version":1,"files":{"gone.txt":{"attempts":1,"nextAttemptAt":1,"lastError":{"kind":"Internal","message":"x"}}}})"
      "\n";
  stdfs::create_directories(state);
  std::ofstream(state / "retry.json", std::ios::binary) << retry_bytes;

  SyncCycleSeams over;
  over.walk = walk_of(kSyncPathCap + 1);
  auto refused = cycle(SyncDirection::Download, over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            internal_error("This sync job covers 200001 files, more than the 200000 Quorvane can track. Narrow the "
                           "folder or the prefix and the job will run again."));
  EXPECT_EQ(read_file(state / "retry.json"), retry_bytes);
  EXPECT_FALSE(stdfs::exists(state / "baseline.json"));
  EXPECT_TRUE(log_of(SyncLogKind::CycleFinished).empty());

  SyncCycleSeams at;
  at.walk = walk_of(kSyncPathCap);
  SyncCycleOutcome passed = ok_cycle(SyncDirection::Download, at);
  EXPECT_EQ(passed.counts, SyncCycleCounts{});
  EXPECT_EQ(log_of(SyncLogKind::CycleFinished).size(), 1u);
  EXPECT_TRUE(remote_keys().empty());
}

TEST_P(SyncCycleTest, AnUnreadableSubFolderIsOneSkippedReportAndNoneOfItsFilesIsTakenForDeleted) {
  write_local("a.txt", "alpha");
  write_local("locked/b.txt", "bravo");
  write_local("locked/deeper/c.txt", "charlie");
  ok_cycle(SyncDirection::TwoWay);
  put("locked/b.txt", "theirs");
  ASSERT_EQ(::chmod((folder / "locked").c_str(), 0), 0);
  // The walk reads the folder as an ordinary user would, to whom the mode refuses it (and the
  // test's own folder, made for root alone, lets through).
  ASSERT_EQ(::chmod(f.dir.path().c_str(), 0755), 0);
  SyncCycleSeams seams;
  seams.walk = [](const WalkRequest& r) {
    return qv::test::without_file_privileges([&] { return walk_sync_folder(r); });
  };
  SyncCycleOutcome first = ok_cycle(SyncDirection::TwoWay, seams);
  SyncCycleOutcome second = ok_cycle(SyncDirection::TwoWay, seams);
  ::chmod((folder / "locked").c_str(), 0755);
  SCOPED_TRACE(cycle_record());
  EXPECT_FALSE(first.settled);
  EXPECT_EQ(first.counts.skipped, 1u);
  EXPECT_EQ(second.counts.skipped, 1u);
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());
  EXPECT_TRUE(log_of(SyncLogKind::Failed).empty());
  const auto skipped = log_of(SyncLogKind::Skipped);
  ASSERT_EQ(skipped.size(), 1u) << "reported once";
  EXPECT_EQ(skipped[0].path, "locked");
  ASSERT_TRUE(skipped[0].error);
  EXPECT_EQ(skipped[0].error->kind(), ErrorKind::AccessDenied);
  EXPECT_EQ(baseline().size(), 3u);

  // Readable again: the change there comes down as any other.
  SyncCycleOutcome open = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(open.counts.downloaded, 1u);
  EXPECT_EQ(open.counts.uploaded, 0u);
  EXPECT_EQ(local("locked/b.txt"), "theirs");
  EXPECT_EQ(local("locked/deeper/c.txt"), "charlie");
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());
}

// A file written while the walk runs is dated after the walk's reference time but not after the
// clock: it is held back as one modified moments ago, never reported as dated in the future, and
// goes up once it has settled.
TEST_P(SyncCycleTest, AFileWrittenWhileTheWalkRunsIsHeldBackWithoutAFutureReport) {
  write_local("during.txt", "written during the walk");
  const std::int64_t at = (reference - kFileTimeUnixEpoch) / kTicksPerSecond + 2;
  struct timespec t[2];
  t[0].tv_sec = at;
  t[0].tv_nsec = 0;
  t[1] = t[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "during.txt").c_str(), t, 0), 0);
  SyncCycleSeams seams;
  const std::int64_t clock = reference + 5 * kTicksPerSecond;
  seams.file_clock = [clock] { return clock; };
  SyncCycleOutcome first = ok_cycle(SyncDirection::Upload, std::move(seams));
  SCOPED_TRACE(cycle_record());
  EXPECT_EQ(first.counts.uploaded, 0u);
  EXPECT_FALSE(first.settled);
  EXPECT_TRUE(log_of(SyncLogKind::Skipped).empty());
  EXPECT_TRUE(remote_keys().empty());

  reference += 60 * kTicksPerSecond;
  EXPECT_EQ(ok_cycle(SyncDirection::Upload).counts.uploaded, 1u);
  EXPECT_EQ(remote("during.txt"), "written during the walk");
  EXPECT_TRUE(log_of(SyncLogKind::Skipped).empty());
}

TEST_P(SyncCycleTest, AFileDatedInTheFutureIsReportedOnceWithItsDate) {
  write_local("later.txt", "from the future");
  // 2 January 2100, 03:04:05 UTC.
  struct timespec t[2];
  t[0].tv_sec = 4102542245;
  t[0].tv_nsec = 0;
  t[1] = t[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "later.txt").c_str(), t, 0), 0);
  SyncCycleOutcome first = ok_cycle(SyncDirection::Upload);
  SyncCycleOutcome second = ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(first.counts.uploaded, 0u);
  EXPECT_FALSE(second.settled);
  EXPECT_TRUE(remote_keys().empty());
  const auto skipped = log_of(SyncLogKind::Skipped);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].path, "later.txt");
  ASSERT_TRUE(skipped[0].error);
  EXPECT_EQ(skipped[0].error->message(),
            "This file is dated 2100-01-02 03:04:05 UTC, which is still to come, so sync leaves it alone until that "
            "time has passed.");
}

}  // namespace
}  // namespace qv::core::sync
