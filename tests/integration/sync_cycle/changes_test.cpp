// Whole sync cycles in each direction against moto and Ceph RGW: new, changed and deleted files
// on each side, conflicts, a report brought back in line, links, the bucket's region, and the
// state files byte for byte. Nothing is ever deleted on either side.

#include "tests/integration/sync_cycle/fixture.hpp"

namespace qv::core::sync {
namespace {

using namespace cycle_testing;

TEST_P(SyncCycleTest, AnUploadJobSendsNewAndChangedFilesAndOnlyReportsTheRest) {
  write_local("a.txt", "alpha");
  write_local("sub/b.txt", "bravo");
  SyncCycleOutcome first = ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(first.counts.uploaded, 2u);
  EXPECT_EQ(first.counts.bytes, 10u);
  EXPECT_TRUE(first.settled);
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"a.txt", "sub/b.txt"}));
  EXPECT_EQ(remote("sub/b.txt"), "bravo");

  // Nothing changed: nothing sent, nothing logged but the cycle's start and end.
  const std::size_t lines = log().size();
  SyncCycleOutcome still = ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(still.counts, SyncCycleCounts{});
  EXPECT_TRUE(still.settled);
  EXPECT_EQ(log().size(), lines + 2);

  // A changed file replaces its object.
  write_local("a.txt", "alpha, second");
  SyncCycleOutcome changed = ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(changed.counts.uploaded, 1u);
  EXPECT_EQ(remote("a.txt"), "alpha, second");

  // Deleted here, changed there, new there: reported or left alone, never carried over.
  stdfs::remove(folder / "sub" / "b.txt");
  put("a.txt", "theirs");
  put("c.txt", "charlie");
  SyncCycleOutcome reports = ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(reports.counts, SyncCycleCounts{});
  EXPECT_FALSE(reports.settled);  // Diverged
  EXPECT_EQ(remote("sub/b.txt"), "bravo");
  EXPECT_EQ(remote("a.txt"), "theirs");
  EXPECT_EQ(local("a.txt"), "alpha, second");
  EXPECT_FALSE(local("c.txt"));
  ASSERT_EQ(log_of(SyncLogKind::DeletedLocally).size(), 1u);
  EXPECT_EQ(log_of(SyncLogKind::DeletedLocally)[0].path, "sub/b.txt");
  ASSERT_EQ(log_of(SyncLogKind::Diverged).size(), 1u);
  EXPECT_EQ(log_of(SyncLogKind::Diverged)[0].path, "a.txt");

  // The same reports next time are not logged again, and the baseline keeps both entries.
  ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(log_of(SyncLogKind::DeletedLocally).size(), 1u);
  EXPECT_EQ(log_of(SyncLogKind::Diverged).size(), 1u);
  EXPECT_TRUE(baseline().contains("sub/b.txt"));
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"a.txt", "c.txt", "sub/b.txt"}));
}

TEST_P(SyncCycleTest, ADownloadJobFetchesNewAndChangedObjectsAndOnlyReportsTheRest) {
  put("x.txt", "x-ray");
  put("d/y.txt", "yankee");
  SyncCycleOutcome first = ok_cycle(SyncDirection::Download);
  EXPECT_EQ(first.counts.downloaded, 2u);
  EXPECT_TRUE(first.settled);
  EXPECT_EQ(local("x.txt"), "x-ray");
  EXPECT_EQ(local("d/y.txt"), "yankee");

  EXPECT_EQ(ok_cycle(SyncDirection::Download).counts, SyncCycleCounts{});

  put("x.txt", "x-ray, second");
  EXPECT_EQ(ok_cycle(SyncDirection::Download).counts.downloaded, 1u);
  EXPECT_EQ(local("x.txt"), "x-ray, second");

  // Changed here: reported, the object untouched. Deleted here: stays deleted, silently.
  write_local("d/y.txt", "ours");
  stdfs::remove(folder / "x.txt");
  write_local("only-here.txt", "local only");
  SyncCycleOutcome reports = ok_cycle(SyncDirection::Download);
  EXPECT_EQ(reports.counts, SyncCycleCounts{});
  EXPECT_FALSE(reports.settled);
  EXPECT_EQ(remote("d/y.txt"), "yankee");
  EXPECT_EQ(local("d/y.txt"), "ours");
  EXPECT_FALSE(local("x.txt"));
  EXPECT_EQ(remote("x.txt"), "x-ray, second");
  EXPECT_FALSE(remote("only-here.txt"));
  EXPECT_EQ(log_of(SyncLogKind::Diverged).size(), 1u);
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());

  // Deleted there: reported once, the local file stays.
  aws::s3::DeleteObjectInput del;
  del.bucket = bucket;
  del.key = std::string(kPrefix) + "x.txt";
  ASSERT_TRUE(f.run(direct.client->delete_object(del)).has_value());
  write_local("x.txt", "x-ray, second");  // as it was, but no longer in the baseline's time
  ok_cycle(SyncDirection::Download);
  EXPECT_EQ(local("x.txt"), "x-ray, second");
}

TEST_P(SyncCycleTest, ATwoWayJobAdoptsEqualContentAndKeepsBothVersionsOfAConflict) {
  write_local("same.txt", "identical");
  put("same.txt", "identical");
  write_local("diff.txt", "ours");
  put("diff.txt", "theirs");
  write_local("up.txt", "only local");
  put("down.txt", "only remote");
  SyncCycleOutcome first = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(first.counts.uploaded, 1u);
  EXPECT_EQ(first.counts.downloaded, 1u);
  EXPECT_EQ(first.counts.conflicts, 1u);
  EXPECT_FALSE(first.settled);  // a kept conflict asks for a look
  EXPECT_EQ(remote("up.txt"), "only local");
  EXPECT_EQ(local("down.txt"), "only remote");
  EXPECT_TRUE(baseline().contains("same.txt"));

  auto conflicts = log_of(SyncLogKind::Conflict);
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].path, "diff.txt");
  EXPECT_EQ(conflicts[0].level, SyncLogLevel::Warn);
  ASSERT_TRUE(conflicts[0].conflict_path);
  const std::string copy = *conflicts[0].conflict_path;
  // Stamped with the time of the version it keeps, the object's.
  EXPECT_TRUE(std::regex_match(
      copy, std::regex("diff \\(conflict " + conflict_stamp(listed_ms("diff.txt")) + " remote\\)\\.txt")))
      << copy;
  // Both versions are kept, one of them under the copy's name, on one side or both.
  std::set<std::string> versions;
  for (const auto& v : {local("diff.txt"), remote("diff.txt"), local(copy), remote(copy)})
    if (v) versions.insert(*v);
  EXPECT_EQ(versions, (std::set<std::string>{"ours", "theirs"}));

  // Both changed since the baseline: another conflict, again both kept.
  ok_cycle(SyncDirection::TwoWay);  // lets the copy settle in
  write_local("same.txt", "ours now");
  put("same.txt", "theirs now");
  SyncCycleOutcome second = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(second.counts.conflicts, 1u);
  std::set<std::string> all;
  for (const std::string& p : local_files())
    if (auto v = local(p)) all.insert(*v);
  for (const std::string& k : remote_keys())
    if (auto v = remote(k)) all.insert(*v);
  EXPECT_TRUE(all.contains("ours now"));
  EXPECT_TRUE(all.contains("theirs now"));
  // Nothing was deleted anywhere.
  for (const char* p : {"same.txt", "diff.txt", "up.txt", "down.txt"}) {
    EXPECT_TRUE(local(p)) << p;
    EXPECT_TRUE(remote(p)) << p;
  }
}

// An Upload job keeps a conflict once: the local version goes up beside the key's, the next
// cycle reports the key's other version (Diverged, once), quiet cycles after it change nothing,
// and a copy the user deleted from the bucket is not sent again. The same whether the two met
// as new (no baseline entry) or parted after an agreement.
TEST_P(SyncCycleTest, AnUploadJobsKeptConflictIsKeptOnceThenReportedAndADeletedCopyStaysDeleted) {
  for (const bool agreed_first : {false, true}) {
    SCOPED_TRACE(agreed_first ? "after an agreement" : "first contact");
    stdfs::remove_all(folder);
    stdfs::remove_all(state);
    stdfs::create_directories(folder);
    reported->clear();
    bucket = test::unique_name("sync-upkept");
    f.create_bucket(direct, bucket);
    if (agreed_first) {
      write_local("a.txt", "agreed");
      ok_cycle(SyncDirection::Upload);
    }
    write_local("a.txt", "ours");
    put("a.txt", "theirs");
    const std::size_t conflicts_before = log_of(SyncLogKind::Conflict).size();
    const std::size_t diverged_before = log_of(SyncLogKind::Diverged).size();
    EXPECT_EQ(ok_cycle(SyncDirection::Upload).counts.conflicts, 1u);
    std::vector<std::string> copies;
    for (const std::string& k : remote_keys())
      if (k.find("conflict") != std::string::npos) copies.push_back(k);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(remote(copies[0]), "ours");

    for (int quiet = 0; quiet < 2; ++quiet) {
      SCOPED_TRACE(quiet);
      SyncCycleOutcome next = ok_cycle(SyncDirection::Upload);
      SCOPED_TRACE(cycle_record());
      EXPECT_EQ(next.counts, SyncCycleCounts{});
      EXPECT_EQ(log_of(SyncLogKind::Conflict).size(), conflicts_before + 1);
      EXPECT_EQ(log_of(SyncLogKind::Diverged).size(), diverged_before + 1);
    }

    aws::s3::DeleteObjectInput del;
    del.bucket = bucket;
    del.key = std::string(kPrefix) + copies[0];
    ASSERT_TRUE(f.run(direct.client->delete_object(del)).has_value());
    SyncCycleOutcome after = ok_cycle(SyncDirection::Upload);
    SCOPED_TRACE(cycle_record());
    EXPECT_EQ(after.counts, SyncCycleCounts{});
    EXPECT_EQ(remote_keys(), (std::set<std::string>{"a.txt"}));
    EXPECT_EQ(remote("a.txt"), "theirs");
    EXPECT_EQ(local("a.txt"), "ours");
  }
}

// Two conflicts of one path whose local versions carry the same second (a copy that kept its
// time, an archive unpacked, FAT's two-second times): the second copy takes the next free key
// instead of failing on the first one's in every cycle.
TEST_P(SyncCycleTest, AnUploadJobsSecondConflictCopyOfTheSameSecondTakesTheNextFreeKey) {
  write_local("a.txt", "ours, first");
  put("a.txt", "theirs, first");
  struct stat st {};
  ASSERT_EQ(::stat((folder / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(ok_cycle(SyncDirection::Upload).counts.conflicts, 1u);

  std::ofstream(folder / "a.txt", std::ios::binary | std::ios::trunc) << "ours, the second one";
  struct timespec t[2] = {st.st_mtim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "a.txt").c_str(), t, 0), 0);
  put("a.txt", "theirs, second");
  SyncCycleOutcome second = ok_cycle(SyncDirection::Upload);
  SCOPED_TRACE(cycle_record());
  EXPECT_EQ(second.counts.failed, 0u);
  EXPECT_EQ(second.counts.conflicts, 1u);
  std::set<std::string> copies;
  for (const std::string& k : remote_keys())
    if (k.find("conflict") != std::string::npos) copies.insert(*remote(k));
  EXPECT_EQ(copies, (std::set<std::string>{"ours, first", "ours, the second one"}));
  const std::string stamp = conflict_stamp(st.st_mtim.tv_sec * 1000);
  EXPECT_TRUE(remote_keys().contains("a (conflict " + stamp + " local).txt"));
  EXPECT_TRUE(remote_keys().contains("a (conflict " + stamp + " local)-2.txt"));
  EXPECT_EQ(ok_cycle(SyncDirection::Upload).counts, SyncCycleCounts{});
}

TEST_P(SyncCycleTest, AReportBroughtBackInLineIsMadeAgainWhenThePathPartsOnceMore) {
  write_local("a.txt", "alpha");
  ok_cycle(SyncDirection::Upload);
  // Changed by someone else: an Upload job reports it, once however many cycles see it.
  put("a.txt", "changed elsewhere");
  ok_cycle(SyncDirection::Upload);
  ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(log_of(SyncLogKind::Diverged).size(), 1u);
  // Put back as it was, the path is in line again; a second change is a second report.
  put("a.txt", "alpha");
  EXPECT_TRUE(ok_cycle(SyncDirection::Upload).settled);
  put("a.txt", "changed again");
  ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(log_of(SyncLogKind::Diverged).size(), 2u);

  // The same for a name that cannot become a key: mended, then broken again.
  write_local("bad\xff.txt", "x");
  ok_cycle(SyncDirection::Upload);
  ok_cycle(SyncDirection::Upload);
  ASSERT_EQ(log_of(SyncLogKind::Skipped).size(), 1u);
  stdfs::rename(folder / "bad\xff.txt", folder / "good.txt");
  ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(remote("good.txt"), "x");
  stdfs::rename(folder / "good.txt", folder / "bad\xff.txt");
  ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(log_of(SyncLogKind::Skipped).size(), 2u);
}

TEST_P(SyncCycleTest, TheLogRetryAndBaselineFilesByteForByte) {
  through_proxy();
  write_local("a.txt", "hello");
  write_local("b.txt", "refused");
  struct stat st {};
  ASSERT_EQ(::stat((folder / "a.txt").c_str(), &st), 0);
  const std::int64_t mtime = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  proxy->add_rule(R"({"match": {"method": "PUT", "path": "/b\\.txt$"},
                      "action": {"respond": {"status": 403, "code": "AccessDenied", "message": "Access Denied"}}})");
  SyncCycleOutcome o = ok_cycle(SyncDirection::Upload);
  const std::int64_t t = now_ms;
  EXPECT_EQ(o.counts.uploaded, 1u);
  EXPECT_EQ(o.counts.failed, 1u);
  EXPECT_EQ(o.retries_waiting, 1u);
  EXPECT_FALSE(o.settled);

  const std::string folder_json = nlohmann::json(folder.string()).dump();
  EXPECT_EQ(
      read_file(state / "baseline.json"),
      R"({"version":2,"target":{"accountContextId":"acct-1","bucket":")" + bucket + R"(","prefix":"jobs/","folder":)" +
          folder_json + R"(},"entries":{"a.txt":{"localSize":5,"localMtimeNanos":)" + std::to_string(mtime) +
          R"(,"localHash":"LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=","remoteEtag":"\"5d41402abc4b2a76b9719d911017c592\"","remoteSize":5,"syncedAt":)" +
          std::to_string(t) + "}}}\n");

  const auto failed = log_of(SyncLogKind::Failed);
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_TRUE(failed[0].error);
  EXPECT_EQ(failed[0].error->kind(), ErrorKind::AccessDenied);
  EXPECT_EQ(read_file(state / "retry.json"), R"({"version":1,"files":{"b.txt":{"attempts":1,"nextAttemptAt":)" +
                                                 std::to_string(t + 3'600'000) + R"(,"lastError":)" +
                                                 to_json_text(*failed[0].error) + "}}}\n");

  const std::string nulls = R"("conflictPath":null,"bytes":null,"attempt":null,"nextRetryAt":null,"error":null)";
  const std::string at = std::to_string(t);
  const std::string text = read_file(state / "log.jsonl");
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the log ends with a line feed";
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], R"({"seq":1,"at":)" + at +
                          R"(,"jobId":"sync-it","level":"Info","kind":"CycleStarted","path":null,)" + nulls +
                          R"(,"counts":null})");
  // The two actions run side by side: their lines come in the order they finished.
  const bool upload_first = lines[1].find(R"("kind":"Uploaded")") != std::string::npos;
  const std::string uploaded = upload_first ? lines[1] : lines[2];
  const std::string failed_line = upload_first ? lines[2] : lines[1];
  const std::string up_seq = upload_first ? "2" : "3";
  const std::string failed_seq = upload_first ? "3" : "2";
  EXPECT_EQ(
      uploaded,
      R"({"seq":)" + up_seq + R"(,"at":)" + at +
          R"(,"jobId":"sync-it","level":"Info","kind":"Uploaded","path":"a.txt","conflictPath":null,"bytes":5,"attempt":null,"nextRetryAt":null,"error":null,"counts":null})");
  EXPECT_EQ(
      failed_line,
      R"({"seq":)" + failed_seq + R"(,"at":)" + at +
          R"(,"jobId":"sync-it","level":"Error","kind":"Failed","path":"b.txt","conflictPath":null,"bytes":null,"attempt":1,"nextRetryAt":)" +
          std::to_string(t + 3'600'000) + R"(,"error":)" + to_json_text(*failed[0].error) + R"(,"counts":null})");
  EXPECT_EQ(lines[3], R"({"seq":4,"at":)" + at +
                          R"(,"jobId":"sync-it","level":"Info","kind":"CycleFinished","path":null,)" + nulls +
                          R"(,"counts":{"uploaded":1,"downloaded":0,"conflicts":0,"skipped":0,"failed":1,"bytes":5}})");

  // Once the refusal is gone, the retry entry is due next cycle and forgotten on success.
  proxy->clear_rules();
  SyncCycleOutcome again = ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(again.counts.uploaded, 1u);
  EXPECT_EQ(again.retries_waiting, 0u);
  EXPECT_EQ(read_file(state / "retry.json"), "{\"version\":1,\"files\":{}}\n");
}

TEST_P(SyncCycleTest, AFileSwappedForALinkOutsideTheFolderBeforeItsUploadIsNotSent) {
  qv::testing::TempDir outside;
  std::ofstream(outside / "secret.txt") << "not for the bucket";
  write_local("doc.txt", "mine");
  SyncCycleSeams seams;
  auto hooks = std::make_shared<SyncSourceHooks>();
  const stdfs::path secret = outside / "secret.txt";
  hooks->before_hold = [secret](const stdfs::path& p) {
    stdfs::remove(p);
    stdfs::create_symlink(secret, p);
  };
  seams.source_hooks = hooks;
  SyncCycleOutcome o = ok_cycle(SyncDirection::Upload, seams);
  EXPECT_EQ(o.counts.uploaded, 0u);
  EXPECT_FALSE(o.settled);
  const auto sent = remote("doc.txt");
  EXPECT_NE(sent, std::optional<std::string>("not for the bucket"));
  EXPECT_TRUE(stdfs::is_symlink(folder / "doc.txt"));
}

// Clients of one server, each built for the region asked for.
class RegionalClients final : public S3ClientSource {
 public:
  RegionalClients(Fixture& f, test::ServerInfo server) : f_(f), server_(std::move(server)) {}
  std::expected<ClientHandle, CoreError> account_client_lookup(const std::string& account,
                                                               const std::string&) override {
    return f_.client(server_, account);
  }
  std::expected<ClientHandle, CoreError> account_client(const std::string& account) override {
    return f_.client(server_, account);
  }
  std::expected<ClientHandle, CoreError> s3_client_for(const std::string& account, const std::string& region) override {
    test::ServerInfo there = server_;
    there.region = region;
    return f_.client(there, account);
  }
  void remember_bucket_region(const std::string&, const std::string&, const std::string&) override {}
  std::optional<std::string> learned_region(const std::string&, const std::string&) override { return std::nullopt; }
  std::optional<std::int64_t> credentials_expire_at_ms(const std::string&) override { return std::nullopt; }

 private:
  Fixture& f_;
  test::ServerInfo server_;
};

TEST_P(SyncCycleTest, TheCycleFollowsTheBucketToItsRegionAndItsActionsGoThere) {
  through_proxy();
  auto regional = std::make_shared<RegionalClients>(f, proxy->server());
  source = regional;
  write_local("a.txt", "alpha");
  proxy->add_rule(R"({"match": {"method": "GET", "query": "list-type=2"}, "times": 1,
                      "action": {"respond": {"status": 301, "code": "PermanentRedirect", "message": "moved",
                                             "headers": {"x-amz-bucket-region": "eu-west-1"}}}})");
  SyncCycleOutcome o = ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(o.counts.uploaded, 1u);
  EXPECT_EQ(remote("a.txt"), "alpha");
  std::vector<std::string> put_scopes;
  for (const auto& r : proxy->log()) {
    if (r.at("method") != "PUT") continue;
    const std::string auth = r.at("headers").value("authorization", "");
    put_scopes.push_back(auth.find("/eu-west-1/s3/aws4_request") != std::string::npos ? "eu-west-1" : auth);
  }
  EXPECT_EQ(put_scopes, (std::vector<std::string>{"eu-west-1"}));
}

INSTANTIATE_TEST_SUITE_P(Servers, SyncCycleTest, ::testing::Values("moto", "rgw"),
                         [](const auto& p) { return p.param; });

}  // namespace
}  // namespace qv::core::sync
