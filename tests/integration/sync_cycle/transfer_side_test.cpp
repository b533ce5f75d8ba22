// The transfer side of sync cycles against writers, edits and stores that do not behave like a
// fresh bucket, and objects other tools wrote in parts.

#include "tests/integration/sync_cycle/fixture.hpp"

#include "core/transfer/etag/etag.hpp"
#include "platform/crypto/digest.hpp"

namespace qv::core::sync {
namespace {

using namespace cycle_testing;

// The transfer side of a cycle against writers, edits and stores that do not behave like a
// fresh bucket: a file still being written, an edit right after a download or during an upload,
// ETags that are no MD5 (KMS, parts) and answers without the listing's ETag.
class SyncTransferSideTest : public SyncCycleTest {
 protected:
  std::string listed_etag(const std::string& rel) {
    aws::s3::ListObjectsV2Input in;
    in.bucket = bucket;
    auto r = f.run(direct.client->list_objects_v2(std::move(in)));
    if (!r) throw std::runtime_error(r.error().message);
    for (const auto& o : r->contents)
      if (o.key == std::string(kPrefix) + rel) return o.etag.value_or("");
    return {};
  }
  // An object sent in parts of `part_size` bytes, with no checksum, as most tools leave one.
  void put_in_parts(const std::string& rel, const std::string& bytes, std::size_t part_size) {
    aws::s3::CreateMultipartUploadInput create;
    create.bucket = bucket;
    create.key = std::string(kPrefix) + rel;
    auto made = f.run(direct.client->create_multipart_upload(create));
    ASSERT_TRUE(made.has_value()) << made.error().message;
    aws::s3::CompleteMultipartUploadInput done;
    done.bucket = bucket;
    done.key = create.key;
    done.upload_id = made->upload_id;
    for (std::size_t at = 0, n = 1; at < bytes.size(); at += part_size, ++n) {
      aws::s3::UploadPartInput part;
      part.bucket = bucket;
      part.key = create.key;
      part.upload_id = made->upload_id;
      part.part_number = static_cast<int>(n);
      part.body = aws::s3::Body::from_memory(bytes.substr(at, part_size));
      auto sent = f.run(direct.client->upload_part(std::move(part)));
      ASSERT_TRUE(sent.has_value()) << sent.error().message;
      aws::s3::CompletedPart c;
      c.part_number = static_cast<int>(n);
      c.etag = sent->etag.value_or("");
      done.parts.push_back(std::move(c));
    }
    auto completed = f.run(direct.client->complete_multipart_upload(std::move(done)));
    ASSERT_TRUE(completed.has_value()) << completed.error().message;
  }

  // A service that answers a completed multipart upload with the plain MD5 of the whole object,
  // as its HeadObject and listings then show: the baseline keeps the ETag the service answered,
  // so the next cycle neither fetches the file back (two-way) nor takes it for changed (upload).
  void whole_md5_service_stays_quiet(SyncDirection direction) {
    through_proxy();
    const std::string name = "whole-md5.bin";
    const std::string data = bytes_of(17 * 1024 * 1024, 'm');
    qv::crypto::Md5 md5;
    md5.update(qv::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    const std::string whole = transfer::etag::of_md5(md5.finish());
    const nlohmann::json rewrite = {{"etag", whole}, {"body", true}};
    const std::string path = "^/" + bucket + "/" + std::string(kPrefix) + name + "$";
    proxy->add_rule(nlohmann::json{{"match", {{"method", "POST"}, {"path", path}, {"query", "uploadId="}}},
                                   {"action", {{"replace_etag", rewrite}}}}
                        .dump());
    proxy->add_rule(
        nlohmann::json{{"match", {{"method", "HEAD"}, {"path", path}}}, {"action", {{"replace_etag", rewrite}}}}
            .dump());
    proxy->add_rule(nlohmann::json{{"match", {{"method", "GET"}, {"path", "^/" + bucket + "/?$"}}},
                                   {"action", {{"replace_etag", rewrite}}}}
                        .dump());
    write_local(name, data);
    SyncCycleOutcome first = ok_cycle(direction);
    EXPECT_EQ(first.counts.uploaded, 1u);
    EXPECT_EQ(first.counts.failed, 0u);
    ASSERT_TRUE(baseline().contains(name));
    const std::string recorded = baseline()[name].remote_etag.value_or("");
    EXPECT_TRUE(transfer::etag::same(recorded, whole)) << recorded << " is not the ETag the service answered";
    proxy->clear_log();
    SyncCycleOutcome next = ok_cycle(direction);
    SCOPED_TRACE(cycle_record());
    EXPECT_EQ(next.counts, SyncCycleCounts{});
    EXPECT_TRUE(next.settled);
    EXPECT_TRUE(log_of(SyncLogKind::Diverged).empty());
    EXPECT_TRUE(log_of(SyncLogKind::Conflict).empty());
    for (const auto& e : proxy->log()) {
      EXPECT_FALSE(e.value("method", "") == "GET" && e.value("path", "").ends_with(name))
          << "the file was fetched back";
    }
  }
};

TEST_P(SyncTransferSideTest, ADownloadOverAFileStillOpenForWritingKeepsTheDownloadBesideIt) {
  put("app.log", "line 1\n");
  ok_cycle(SyncDirection::Download);
  ASSERT_EQ(local("app.log"), "line 1\n");

  put("app.log", "the bucket's version\n");
  const int writer = ::open((folder / "app.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  SyncCycleOutcome o = ok_cycle(SyncDirection::Download);
  // What the program writes after the cycle lands in the file the folder still shows.
  const std::string more = "line 2\n";
  EXPECT_EQ(::write(writer, more.data(), more.size()), static_cast<ssize_t>(more.size()));
  ::close(writer);
  EXPECT_EQ(o.counts.downloaded, 0u);
  EXPECT_EQ(o.counts.conflicts, 1u);
  EXPECT_EQ(local("app.log"), "line 1\nline 2\n");
  auto conflicts = log_of(SyncLogKind::Conflict);
  ASSERT_EQ(conflicts.size(), 1u);
  ASSERT_TRUE(conflicts[0].conflict_path);
  EXPECT_EQ(local(*conflicts[0].conflict_path), "the bucket's version\n");
}

TEST_P(SyncTransferSideTest, AnEditLandingRightAfterADownloadIsUploadedByTheNextCycle) {
  put("notes.txt", "from the bucket");
  auto hooks = std::make_shared<SyncSourceHooks>();
  hooks->after_placed = [](const stdfs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << ", edited"; };
  SyncCycleSeams seams;
  seams.source_hooks = hooks;
  SyncCycleOutcome first = ok_cycle(SyncDirection::TwoWay, seams);
  EXPECT_EQ(first.counts.downloaded, 1u);
  EXPECT_EQ(local("notes.txt"), "from the bucket, edited");
  ASSERT_TRUE(baseline().contains("notes.txt"));
  EXPECT_EQ(baseline()["notes.txt"].remote_etag, listed_etag("notes.txt"));
  EXPECT_FALSE(baseline()["notes.txt"].local_hash);

  SyncCycleOutcome next = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(next.counts.uploaded, 1u);
  EXPECT_EQ(next.counts.conflicts, 0u);
  EXPECT_EQ(remote("notes.txt"), "from the bucket, edited");
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"notes.txt"}));
}

TEST_P(SyncTransferSideTest, AnUploadToAKmsEncryptedBucketIsNotTakenForAChangedFile) {
  through_proxy();
  const std::string kms_etag = "\"0123456789abcdef0123456789abcdef\"";
  nlohmann::json rule = {
      {"match", {{"method", "PUT"}, {"path", "/jobs/secret\\.txt$"}}},
      {"action", {{"response_headers", {{"ETag", kms_etag}, {"x-amz-server-side-encryption", "aws:kms"}}}}}};
  proxy->add_rule(rule.dump());
  write_local("secret.txt", "encrypted at rest");
  SyncCycleOutcome o = ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(o.counts.uploaded, 1u);
  EXPECT_EQ(o.counts.failed, 0u);
  EXPECT_TRUE(log_of(SyncLogKind::Failed).empty());
  ASSERT_TRUE(baseline().contains("secret.txt"));
  // The answer's ETag is no MD5. Where the answer also echoed the sent checksum (moto) that
  // proves the write and its ETag is recorded; where it echoed nothing (RGW) the object is read
  // back, and the ETag it is stored under is recorded: the one the next listing shows.
  const std::string recorded = GetParam() == "moto" ? kms_etag : listed_etag("secret.txt");
  EXPECT_EQ(baseline()["secret.txt"].remote_etag, recorded);
  EXPECT_EQ(remote("secret.txt"), "encrypted at rest");
  // And the next cycle finds the file and the object in step.
  SyncCycleOutcome next = ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(next.counts.uploaded, 0u);
  EXPECT_EQ(next.counts.failed, 0u);
  EXPECT_TRUE(log_of(SyncLogKind::Conflict).empty());
}

TEST_P(SyncTransferSideTest, EqualContentUnderAKmsEtagIsAdoptedByItsChecksumAtFirstContact) {
  if (GetParam() == "rgw") GTEST_SKIP() << "RGW returns no object checksums";
  through_proxy();
  const std::string bytes = "the same bytes on both sides";
  aws::s3::PutObjectInput in;
  in.bucket = bucket;
  in.key = std::string(kPrefix) + "same.txt";
  in.body = aws::s3::Body::from_memory(bytes);
  in.checksum = qv::crypto::ChecksumAlgorithm::Crc32;
  ASSERT_TRUE(f.run(direct.client->put_object(std::move(in))).has_value());
  write_local("same.txt", bytes);
  // The listing shows a KMS ETag (32 hex digits, no MD5 of the bytes); the object's head says why.
  const std::string page =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
      bucket +
      "</Name><Prefix>jobs/</Prefix><KeyCount>1</KeyCount><MaxKeys>1000</MaxKeys><IsTruncated>false</"
      "IsTruncated><Contents><Key>jobs/"
      "same.txt</Key><ETag>&quot;0123456789abcdef0123456789abcdef&quot;</ETag><Size>" +
      std::to_string(bytes.size()) + "</Size></Contents></ListBucketResult>";
  nlohmann::json listing = {
      {"match", {{"method", "GET"}, {"path", "^/" + bucket + "/?$"}, {"query", "list-type=2"}}},
      {"action", {{"respond", {{"status", 200}, {"headers", {{"Content-Type", "application/xml"}}}, {"body", page}}}}}};
  nlohmann::json head = {{"match", {{"method", "HEAD"}, {"path", "/jobs/same\\.txt$"}}},
                         {"action", {{"response_headers", {{"x-amz-server-side-encryption", "aws:kms"}}}}}};
  proxy->add_rule(listing.dump());
  proxy->add_rule(head.dump());
  SyncCycleOutcome o = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(o.counts, SyncCycleCounts{});
  EXPECT_TRUE(baseline().contains("same.txt"));
  EXPECT_EQ(local_files(), (std::set<std::string>{"same.txt"}));
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"same.txt"}));
}

TEST_P(SyncTransferSideTest, ObjectsUploadedInPartsAreComparedByTheirPartsAtFirstContact) {
  constexpr std::size_t kPart = 5 * 1024 * 1024;
  const std::string same = bytes_of(kPart + 1024 * 1024, 'a');
  std::string other = same;
  other[kPart + 17] ^= 0x5a;
  put_in_parts("same.bin", same, kPart);
  put_in_parts("other.bin", same, kPart);
  write_local("same.bin", same);
  write_local("other.bin", other);
  SyncCycleOutcome o = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(o.counts.uploaded, 0u);
  EXPECT_EQ(o.counts.downloaded, 0u);
  EXPECT_EQ(o.counts.conflicts, 1u);  // other.bin only
  EXPECT_TRUE(baseline().contains("same.bin"));
  auto conflicts = log_of(SyncLogKind::Conflict);
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].path, "other.bin");
  std::set<std::string> names = local_files();
  names.erase(conflicts[0].conflict_path.value_or(""));
  EXPECT_EQ(names, (std::set<std::string>{"same.bin", "other.bin"}));
}

// A folder first written by a tool that sends in parts of its own size (the AWS CLI's 8 MiB,
// rclone's 5 MiB, large parts, 7.5 MiB, 10,000,000 bytes) meets the same files here: nothing is kept twice, everything
// is in step. RGW answers a HeadObject for one part with the whole object, so the part size is not learned there and
// every size that gives the listed part count is tried.
TEST_P(SyncTransferSideTest, ObjectsOtherToolsWroteInPartsMeetTheirIdenticalFilesWithoutConflictCopies) {
  constexpr std::size_t M = 1024 * 1024;
  struct Shape {
    std::string name;
    std::size_t size;
    std::size_t part;
  };
  const std::vector<Shape> shapes = {
      {"aws-cli.bin", 2 * 8 * M + 3 * M, 8 * M},  // 3 parts: 7, 8 or 9 MiB ones fit
      {"aws-cli-two.bin", 8 * M + M / 2, 8 * M},  // 2 parts: 5 to 8 MiB ones fit
      {"rclone.bin", 3 * 5 * M + 17, 5 * M},      // 4 parts: 4 or 5 MiB ones fit
      // Sizes that no whole MiB from the smallest fitting one up reaches within the cap, and
      // sizes that are no whole MiB.
      {"forty.bin", 41 * M, 40 * M},        // 2 parts: 20.5 MiB to 41 MiB ones fit
      {"half.bin", 20 * M, 15 * M / 2},     // 3 parts of 7.5 MiB
      {"decimal.bin", 25 * M, 10'000'000},  // 3 parts of 10,000,000 bytes
  };
  std::set<std::string> names;
  for (const Shape& shape : shapes) {
    const std::string bytes = bytes_of(shape.size, shape.name[0]);
    put_in_parts(shape.name, bytes, shape.part);
    write_local(shape.name, bytes);
    names.insert(shape.name);
    ASSERT_TRUE(listed_etag(shape.name).find('-') != std::string::npos) << listed_etag(shape.name);
  }
  SyncCycleOutcome first = ok_cycle(SyncDirection::TwoWay);
  SCOPED_TRACE(cycle_record());
  EXPECT_EQ(first.counts, SyncCycleCounts{});
  EXPECT_TRUE(first.settled);
  EXPECT_TRUE(log_of(SyncLogKind::Conflict).empty());
  EXPECT_EQ(local_files(), names);
  EXPECT_EQ(remote_keys(), names);
  for (const Shape& shape : shapes) {
    ASSERT_TRUE(baseline().contains(shape.name)) << shape.name;
    EXPECT_EQ(baseline()[shape.name].remote_etag, listed_etag(shape.name));
  }
  EXPECT_EQ(ok_cycle(SyncDirection::TwoWay).counts, SyncCycleCounts{});
}

// Objects cut in layouts that no uniform size tried makes (boto3's 6000 KiB parts, a larger last
// part, parts of differing sizes, three equal parts of an odd size) come down whole in one
// Download cycle, on a service that states its parts' sizes and on one that does not, and the
// next cycle has nothing to do: none is refused cycle after cycle.
TEST_P(SyncTransferSideTest, ADownloadJobBringsDownObjectsOfAnyLayoutOnceAndIsQuietAfter) {
  constexpr std::size_t K = 1024;
  constexpr std::size_t M = 1024 * K;
  struct Shape {
    std::string name;
    std::vector<std::size_t> lengths;
  };
  const std::vector<Shape> shapes = {
      {"boto3-6000k.bin", {6000 * K, 6000 * K, 6000 * K, M}},
      {"five-five-seven.bin", {5 * M, 5 * M, 7 * M}},
      {"eight-five-eight-three.bin", {8 * M, 5 * M, 8 * M, 3 * M}},
      {"thirds.bin", {7 * M + 3, 7 * M + 3, 7 * M + 3}},
  };
  std::map<std::string, std::string> want;
  for (const Shape& shape : shapes) {
    std::size_t size = 0;
    for (std::size_t n : shape.lengths) size += n;
    const std::string bytes = bytes_of(size, shape.name[0]);
    aws::s3::CreateMultipartUploadInput create;
    create.bucket = bucket;
    create.key = std::string(kPrefix) + shape.name;
    auto made = f.run(direct.client->create_multipart_upload(create));
    ASSERT_TRUE(made.has_value()) << made.error().message;
    aws::s3::CompleteMultipartUploadInput done;
    done.bucket = bucket;
    done.key = create.key;
    done.upload_id = made->upload_id;
    std::size_t at = 0;
    for (std::size_t i = 0; i < shape.lengths.size(); ++i) {
      aws::s3::UploadPartInput part;
      part.bucket = bucket;
      part.key = create.key;
      part.upload_id = made->upload_id;
      part.part_number = static_cast<int>(i + 1);
      part.body = aws::s3::Body::from_memory(bytes.substr(at, shape.lengths[i]));
      at += shape.lengths[i];
      auto sent = f.run(direct.client->upload_part(std::move(part)));
      ASSERT_TRUE(sent.has_value()) << sent.error().message;
      aws::s3::CompletedPart c;
      c.part_number = static_cast<int>(i + 1);
      c.etag = sent->etag.value_or("");
      done.parts.push_back(std::move(c));
    }
    auto completed = f.run(direct.client->complete_multipart_upload(std::move(done)));
    ASSERT_TRUE(completed.has_value()) << completed.error().message;
    want[shape.name] = bytes;
  }
  SyncCycleOutcome first = ok_cycle(SyncDirection::Download);
  SCOPED_TRACE(cycle_record());
  EXPECT_EQ(first.counts.downloaded, static_cast<std::uint32_t>(shapes.size()));
  EXPECT_EQ(first.counts.failed, 0u);
  for (const auto& [name, bytes] : want) EXPECT_TRUE(local(name) == bytes) << name << " came down whole";
  EXPECT_EQ(ok_cycle(SyncDirection::Download).counts, SyncCycleCounts{});
}

// A kill right after a file went up or came down in parts, while another transfer runs: the
// path is recorded already, so the restart neither sends it again nor keeps it twice.
TEST_P(SyncTransferSideTest, AKillRightAfterAMultipartTransferFindsItRecorded) {
  write_local("a.bin", bytes_of(17 * 1024 * 1024, 'u'));
  write_local("b.txt", "bravo");
  put_in_parts("d.bin", bytes_of(17 * 1024 * 1024 + 5, 'd'), 8 * 1024 * 1024);
  SyncCycleSeams seams;
  seams.run_action = stalling_on_b;
  auto handle = f.runtime.spawn(run_sync_cycle(request(SyncDirection::TwoWay, std::move(seams))));
  ASSERT_TRUE(wait_for_log(SyncLogKind::Uploaded));
  ASSERT_TRUE(wait_for_log(SyncLogKind::Downloaded));
  handle.abort();
  ASSERT_FALSE(f.run(handle.join()).has_value());
  EXPECT_TRUE(baseline().contains("a.bin"));
  EXPECT_TRUE(baseline().contains("d.bin"));

  SyncCycleOutcome next = ok_cycle(SyncDirection::TwoWay);
  SCOPED_TRACE(cycle_record());
  EXPECT_EQ(next.counts.conflicts, 0u);
  EXPECT_EQ(next.counts.uploaded, 1u);  // b.txt
  EXPECT_EQ(next.counts.downloaded, 0u);
  EXPECT_EQ(local_files(), (std::set<std::string>{"a.bin", "b.txt", "d.bin"}));
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"a.bin", "b.txt", "d.bin"}));
}

TEST_P(SyncTransferSideTest, AFileSentInPartsIsRecordedUnderTheListedEtagAndNotFetchedBack) {
  write_local("large.bin", bytes_of(17 * 1024 * 1024, 'z'));
  SyncCycleOutcome first = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(first.counts.uploaded, 1u);
  ASSERT_TRUE(baseline().contains("large.bin"));
  EXPECT_EQ(baseline()["large.bin"].remote_etag, listed_etag("large.bin"));
  SyncCycleOutcome next = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(next.counts, SyncCycleCounts{});
  EXPECT_TRUE(next.settled);
}

TEST_P(SyncTransferSideTest, ATwoWayJobDoesNotFetchBackAFileItSentInPartsToAServiceNamingItByItsWholeMd5) {
  whole_md5_service_stays_quiet(SyncDirection::TwoWay);
}

TEST_P(SyncTransferSideTest, AnUploadJobKeepsTheWholeMd5ItsServiceAnsweredAndLogsNoDivergence) {
  whole_md5_service_stays_quiet(SyncDirection::Upload);
}

TEST_P(SyncTransferSideTest, AFileChangedAfterItsUploadLandedIsSentAgainOverThatObject) {
  write_local("grow.txt", "first");
  auto hooks = std::make_shared<SyncSourceHooks>();
  hooks->before_send = [](const stdfs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << " and more"; };
  SyncCycleSeams seams;
  seams.source_hooks = hooks;
  SyncCycleOutcome first = ok_cycle(SyncDirection::TwoWay, seams);
  EXPECT_EQ(first.counts.uploaded, 0u);
  EXPECT_EQ(first.counts.failed, 0u);
  EXPECT_FALSE(first.settled);
  EXPECT_TRUE(log_of(SyncLogKind::Failed).empty());
  ASSERT_EQ(log_of(SyncLogKind::Retrying).size(), 1u);
  EXPECT_EQ(remote("grow.txt"), "first");
  ASSERT_TRUE(baseline().contains("grow.txt"));
  EXPECT_EQ(baseline()["grow.txt"].remote_etag, listed_etag("grow.txt"));

  SyncCycleOutcome next = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(next.counts.uploaded, 1u);
  EXPECT_EQ(next.counts.conflicts, 0u);
  EXPECT_EQ(remote("grow.txt"), "first and more");
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"grow.txt"}));
  EXPECT_EQ(local_files(), (std::set<std::string>{"grow.txt"}));
}

TEST_P(SyncTransferSideTest, AReplacingUploadToAVersionedBucketGoesUpAndTheReplacedVersionStays) {
  ASSERT_TRUE(f.run(browse::testing::enable_versioning(direct.client, bucket, "Enabled")));
  write_local("a.txt", "first");
  ASSERT_EQ(ok_cycle(SyncDirection::TwoWay).counts.uploaded, 1u);
  write_local("a.txt", "second");
  SyncCycleOutcome o = ok_cycle(SyncDirection::TwoWay);
  SCOPED_TRACE(cycle_record());
  EXPECT_EQ(o.counts.uploaded, 1u);
  EXPECT_EQ(o.counts.failed, 0u);
  EXPECT_TRUE(log_of(SyncLogKind::Failed).empty());
  EXPECT_EQ(remote("a.txt"), "second");
  EXPECT_EQ(baseline()["a.txt"].remote_etag, listed_etag("a.txt"));

  aws::s3::ListObjectVersionsInput in;
  in.bucket = bucket;
  in.prefix = std::string(kPrefix) + "a.txt";
  auto versions = f.run(direct.client->list_object_versions(std::move(in)));
  ASSERT_TRUE(versions.has_value()) << versions.error().message;
  std::vector<std::string> kept;
  for (const auto& v : versions->versions) {
    if (v.is_delete_marker) continue;
    aws::s3::GetObjectInput get;
    get.bucket = bucket;
    get.key = v.key;
    get.version_id = v.version_id;
    auto body = f.run(direct.client->get_object(std::move(get)));
    ASSERT_TRUE(body.has_value()) << body.error().message;
    kept.push_back(body->body);
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"first", "second"}));
}

TEST_P(SyncTransferSideTest, AServiceThatRefusesTheConditionOfAReplaceSaysSoAndWritesNothing) {
  through_proxy();
  write_local("a.txt", "first");
  ASSERT_EQ(ok_cycle(SyncDirection::Upload).counts.uploaded, 1u);
  // The key still holds the recorded version, but every conditional PUT is refused.
  const int refusing =
      proxy->add_rule(R"({"match": {"method": "PUT", "path": "/jobs/a\\.txt$", "headers": {"If-Match": "."}},
      "action": {"respond": {"status": 412, "code": "PreconditionFailed", "message": "At least one of the pre-conditions you specified did not hold"}}})");
  write_local("a.txt", "second");
  proxy->clear_log();
  SyncCycleOutcome o = ok_cycle(SyncDirection::Upload);
  SCOPED_TRACE(cycle_record());
  EXPECT_EQ(o.counts.uploaded, 0u);
  EXPECT_EQ(o.counts.failed, 1u);
  auto failed = log_of(SyncLogKind::Failed);
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_TRUE(failed[0].error);
  EXPECT_EQ(failed[0].error->kind(), ErrorKind::Conflict);
  EXPECT_EQ(failed[0].error->message(), transfer::kConditionRefusedMessage);
  EXPECT_EQ(remote("a.txt"), "first");
  for (const auto& e : proxy->log()) {
    if (e.value("method", "") != "PUT") continue;
    EXPECT_TRUE(e["rule"].is_number() && e["rule"].get<int>() == refusing) << "a PUT went through: " << e.dump();
  }
}

TEST_P(SyncTransferSideTest, AFileRewrittenDuringItsUploadWithItsOldTimePutBackIsSentAgain) {
  through_proxy();
  write_local("a.txt", "old bytes");
  struct stat st {};
  ASSERT_EQ(::stat((folder / "a.txt").c_str(), &st), 0);
  const int held = proxy->add_rule(
      R"({"match": {"method": "PUT", "path": "/jobs/a\\.txt$"}, "times": 1, "action": {"delay_request": 3}})");
  auto handle = f.runtime.spawn(run_sync_cycle(request(SyncDirection::Upload)));
  ASSERT_TRUE(wait_for_held(held));
  // Rewritten in place while the request is on its way, and dated back as it was.
  {
    const int fd = ::open((folder / "a.txt").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string now = "new bytes";
    EXPECT_EQ(::pwrite(fd, now.data(), now.size(), 0), static_cast<ssize_t>(now.size()));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    EXPECT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  auto first = f.run(handle.join());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(*first);
  SCOPED_TRACE(cycle_record());
  EXPECT_EQ((*first)->counts.uploaded, 0u);
  EXPECT_TRUE(log_of(SyncLogKind::Uploaded).empty());

  SyncCycleOutcome next = ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(next.counts.uploaded, 1u);
  EXPECT_EQ(remote("a.txt"), "new bytes");
  EXPECT_EQ(local("a.txt"), "new bytes");
}

INSTANTIATE_TEST_SUITE_P(Servers, SyncTransferSideTest, ::testing::Values("moto", "rgw"),
                         [](const auto& p) { return p.param; });

}  // namespace
}  // namespace qv::core::sync
