// Uploads through the single-request path and the multipart driver against moto and Ceph RGW,
// with the fault proxy for lost answers, resets and slow parts.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>
#include <vector>

#include "core/transfer/upload/upload.hpp"
#include "tests/integration/transfer/fixture.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/unit/core/transfer/support/log_capture.hpp"

namespace qv::core::transfer::testing {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1024 * 1024;

class UploadTest : public ::testing::Test {
 protected:
  Fixture f;

  UploadJob job_for(const ClientHandle& c, const std::string& bucket, const std::string& key, const fs::path& file) {
    UploadJob j;
    j.client = c;
    j.bucket = bucket;
    j.key = key;
    j.local_path = file;
    auto id = f.run(identify_upload_source(file));
    if (!id) throw std::runtime_error("no identity");
    j.source = *id;
    j.size = id->size;
    j.checksum_algorithm = ChecksumAlgorithm::Crc32;
    return j;
  }

  TransferJournal journal_for(const UploadJob& j) {
    return f.open_journal(TransferDirection::Upload, j.bucket, j.key, j.local_path, j.size,
                          UploadSourceIdentity{j.source.modified_nanos, j.source.file_id});
  }

  struct Run {
    std::expected<UploadOutcome, CoreError> result;
    std::uint64_t progress = 0;
  };
  Run upload(const UploadJob& j, TransferJournal& journal,
             std::shared_ptr<TransferControl> control = TransferControl::create()) {
    auto progress = std::make_shared<ProgressMeter>();
    auto r = f.run(upload_file(j, journal, control, progress, Fixture::quick_retries()));
    return Run{std::move(r), progress->done()};
  }

  std::string get(const ClientHandle& c, const std::string& bucket, const std::string& key) {
    aws::s3::GetObjectInput in;
    in.bucket = bucket;
    in.key = key;
    auto r = f.run(c.client->get_object(in));
    if (!r) return "<missing: " + r.error().message + ">";
    return r->body;
  }

  // The open multipart uploads of a bucket, as ListMultipartUploads reports them.
  std::size_t open_uploads(const ClientHandle& c, const std::string& bucket) {
    aws::s3::OperationRequest op;
    op.name = "ListMultipartUploads";
    op.method = "GET";
    op.bucket = bucket;
    op.query.emplace_back("uploads", "");
    auto r = f.run(c.client->send(op, {}, {}, {}));
    if (!r) throw std::runtime_error("ListMultipartUploads failed");
    std::size_t n = 0;
    for (std::size_t at = 0; (at = r->body.find("<UploadId>", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  static std::size_t count(const nlohmann::json& log, std::string_view method, std::string_view query_part) {
    std::size_t n = 0;
    for (const auto& e : log) {
      n += e["method"] == method && e["query"].get<std::string>().find(query_part) != std::string::npos;
    }
    return n;
  }
};

TEST_F(UploadTest, SingleAndMultipartUploadsAroundTheBoundaryOnRgw) {
  const auto& rgw = test::server("rgw");
  test::FaultProxy proxy(rgw);
  auto c = f.client(proxy.server());
  const std::string bucket = test::unique_name("up");
  f.create_bucket(c, bucket);
  struct Case {
    std::uint64_t size;
    std::uint32_t parts;
  };
  for (const Case& k : {Case{0, 1}, Case{1000, 1}, Case{16 * kMiB, 1}, Case{16 * kMiB + 1, 2}, Case{40 * kMiB, 3}}) {
    SCOPED_TRACE(k.size);
    const fs::path file = f.dir / ("src-" + std::to_string(k.size));
    write_pattern(file, k.size, k.size);
    const std::string key = "k/" + std::to_string(k.size);
    auto j = job_for(c, bucket, key, file);
    auto journal = journal_for(j);
    proxy.clear_log();
    auto r = upload(j, journal);
    ASSERT_TRUE(r.result.has_value()) << fmt::format("{}", r.result.error());
    EXPECT_EQ(r.result->parts_uploaded, k.parts);
    EXPECT_EQ(r.progress, k.size);
    EXPECT_EQ(get(c, bucket, key), read_all(file));
    const auto log = proxy.log();
    if (k.parts == 1) {
      EXPECT_EQ(count(log, "PUT", ""), 1u);
      EXPECT_EQ(count(log, "POST", "uploads"), 0u);
    } else {
      EXPECT_EQ(count(log, "PUT", "partNumber="), k.parts);
      // Every part carried its CRC32 as a header.
      for (const auto& e : log) {
        if (e["method"] == "PUT") {
          EXPECT_TRUE(e["headers"].contains("x-amz-checksum-crc32")) << e.dump();
        }
      }
    }
  }
  EXPECT_EQ(open_uploads(c, bucket), 0u);
}

// Not replacing: a PutObject that stored the object but lost its answer is sent again, refused
// by If-None-Match, read back and reported as the success it was. A different object at the
// key stays a refusal.
TEST_F(UploadTest, APutThatLandedWithItsAnswerLostCountsAsSuccess) {
  const auto& moto = test::server("moto");
  test::FaultProxy proxy(moto);
  auto c = f.client(proxy.server());
  const std::string bucket = test::unique_name("up");
  f.create_bucket(c, bucket);
  const fs::path file = f.dir / "small";
  write_pattern(file, 300000);
  auto j = job_for(c, bucket, "landed", file);
  auto journal = journal_for(j);
  proxy.clear_log();
  proxy.add_rule(R"({"match": {"method": "PUT"}, "times": 1, "action": {"close": "after"}})");
  auto& logs = qv::testing::log_capture();
  logs.clear();
  auto r = upload(j, journal);
  ASSERT_TRUE(r.result.has_value()) << fmt::format("{}", r.result.error());
  EXPECT_EQ(logs.count("the first attempt at this PutObject had already landed"), 1u);
  EXPECT_EQ(get(c, bucket, "landed"), read_all(file));
  EXPECT_EQ(count(proxy.log(), "PUT", ""), 2u);

  // Another object of the same size at the key: refused, and left alone.
  proxy.clear_rules();
  const fs::path other = f.dir / "other";
  write_pattern(other, 300000, 99);
  auto j2 = job_for(c, bucket, "landed", other);
  auto journal2 = journal_for(j2);
  auto refused = upload(j2, journal2);
  ASSERT_FALSE(refused.result.has_value());
  EXPECT_EQ(refused.result.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(get(c, bucket, "landed"), read_all(file));
}

// A PutObject answered 200 with neither an ETag nor an echoed checksum (some gateways answer so)
// is judged by reading the object back: the body that was stored is the success it was; an
// answer whose body was not stored (another object of the same size stays at the key) fails the
// integrity check, and that object is left alone.
TEST_F(UploadTest, APutAnsweredWithNothingToCompareIsJudgedByReadingTheObjectBack) {
  const auto& moto = test::server("moto");
  test::FaultProxy proxy(moto);
  auto c = f.client(proxy.server());
  const std::string bucket = test::unique_name("up");
  f.create_bucket(c, bucket);
  const fs::path file = f.dir / "bare";
  write_pattern(file, 300000);
  auto j = job_for(c, bucket, "bare", file);
  auto journal = journal_for(j);
  proxy.clear_log();
  proxy.add_rule(R"({"match": {"method": "PUT"}, "times": 1,
                     "action": {"response_headers": {"ETag": "", "x-amz-checksum-crc32": ""}}})");
  auto& logs = qv::testing::log_capture();
  logs.clear();
  auto r = upload(j, journal);
  ASSERT_TRUE(r.result.has_value()) << fmt::format("{}", r.result.error());
  EXPECT_EQ(logs.count("a PutObject answered without anything to compare was read back and is ours"), 1u);
  EXPECT_EQ(get(c, bucket, "bare"), read_all(file));
  EXPECT_EQ(count(proxy.log(), "PUT", ""), 1u) << "sent once";

  proxy.clear_rules();
  const fs::path other = f.dir / "other-bare";
  write_pattern(other, 300000, 99);
  auto j2 = job_for(c, bucket, "bare", other);
  j2.replace = true;
  auto journal2 = journal_for(j2);
  proxy.add_rule(R"({"match": {"method": "PUT"}, "times": 1, "action": {"respond": {"status": 200}}})");
  auto refused = upload(j2, journal2);
  ASSERT_FALSE(refused.result.has_value());
  EXPECT_EQ(refused.result.error(), CoreError(errors::Conflict{.target = bucket + "/bare",
                                                               .message = "The uploaded object failed its CRC32 "
                                                                          "integrity check."}));
  EXPECT_EQ(get(c, bucket, "bare"), read_all(file));
}

// A key found free before the upload's turn is written create-only: an object that arrived
// there since is left alone and reported as taken (for the caller's conflict check), where a
// key found free at the turn keeps the refusal. Both servers refuse If-None-Match "*" for real.
TEST_F(UploadTest, AKeyFoundFreeAheadThatIsTakenNowIsLeftAloneAndReportedTaken) {
  struct Case {
    const char* name;
    bool occupied;
    bool free_ahead;
    bool refused;
    bool taken;
  };
  const std::vector<Case> cases = {{"free, looked at ahead", false, true, false, false},
                                   {"arrived, looked at ahead", true, true, false, true},
                                   {"arrived, looked at at the turn", true, false, true, false}};
  for (const char* server : {"moto", "rgw"}) {
    auto c = f.client(test::server(server));
    const std::string bucket = test::unique_name("up");
    f.create_bucket(c, bucket);
    const fs::path file = f.dir / "mine";
    write_pattern(file, 70000, 3);
    for (const Case& k : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", server, k.name));
      const std::string key = fmt::format("ahead/{}", k.name);
      if (k.occupied) {
        aws::s3::PutObjectInput theirs;
        theirs.bucket = bucket;
        theirs.key = key;
        theirs.body = aws::s3::Body::from_memory("theirs");
        ASSERT_TRUE(f.run(c.client->put_object(theirs)).has_value());
      }
      auto j = job_for(c, bucket, key, file);
      j.free_ahead = k.free_ahead;
      auto journal = journal_for(j);
      auto r = upload(j, journal);
      ASSERT_EQ(r.result.has_value(), !k.refused) << (r.result ? "" : fmt::format("{}", r.result.error()));
      if (k.refused) {
        EXPECT_EQ(r.result.error().kind(), ErrorKind::Conflict);
      } else {
        EXPECT_EQ(r.result->destination_taken, k.taken);
      }
      EXPECT_EQ(r.progress, k.occupied ? 0u : 70000u);
      EXPECT_EQ(get(c, bucket, key), k.occupied ? std::string("theirs") : read_all(file));
    }
  }
}

// The checksum read with the source's identity is the file's own, for the sizes that go up in
// one request, and the upload sends it; a request sent again after a connection closed before
// anything was forwarded still carries the file's checksum (moto stores what it is sent).
TEST_F(UploadTest, ASingleRequestSendsTheChecksumReadWithTheIdentity) {
  const auto& moto = test::server("moto");
  test::FaultProxy proxy(moto);
  auto c = f.client(proxy.server());
  const std::string bucket = test::unique_name("up");
  f.create_bucket(c, bucket);
  struct Case {
    std::uint64_t size;
    bool summed;
    bool first_attempt_lost;
  };
  const std::vector<Case> cases = {{0, false, false},
                                   {1000, true, false},
                                   {300000, true, true},
                                   {16 * kMiB, true, false},
                                   {16 * kMiB + 1, false, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size);
    const fs::path file = f.dir / ("summed-" + std::to_string(k.size));
    write_pattern(file, k.size, k.size + 5);
    auto prepared = f.run(prepare_upload_source(file, ChecksumAlgorithm::Crc32));
    ASSERT_TRUE(prepared.has_value());
    auto identity = f.run(identify_upload_source(file));
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(prepared->identity, *identity);
    ASSERT_EQ(prepared->checksum.has_value(), k.summed);
    if (!k.summed) continue;
    const std::string expected = file_checksum(file, ChecksumAlgorithm::Crc32);
    EXPECT_EQ(*prepared->checksum, expected);

    const std::string key = "summed/" + std::to_string(k.size);
    auto j = job_for(c, bucket, key, file);
    j.source_checksum = prepared->checksum;
    auto journal = journal_for(j);
    proxy.clear_rules();
    if (k.first_attempt_lost) {
      proxy.add_rule(R"({"match": {"method": "PUT"}, "times": 1, "action": {"close": "before"}})");
    }
    auto r = upload(j, journal);
    ASSERT_TRUE(r.result.has_value()) << fmt::format("{}", r.result.error());
    aws::s3::HeadObjectInput in;
    in.bucket = bucket;
    in.key = key;
    in.checksum_mode = true;
    auto head = f.run(c.client->head_object(in));
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->checksums.crc32, expected);
    EXPECT_EQ(get(c, bucket, key), read_all(file));
  }
}

// On RGW too, which matches If-Match only against the bare ETag it hands out quoted.
TEST_F(UploadTest, AReplacementIsConditionalOnTheEtagTheCheckSaw) {
  for (const char* server : {"moto", "rgw"}) {
    SCOPED_TRACE(server);
    auto c = f.client(test::server(server));
    const std::string bucket = test::unique_name("up");
    f.create_bucket(c, bucket);
    const fs::path first = f.dir / "first";
    write_pattern(first, 5000, 1);
    auto j = job_for(c, bucket, "doc", first);
    auto journal = journal_for(j);
    auto stored = upload(j, journal);
    ASSERT_TRUE(stored.result.has_value());
    const std::string seen_etag = *stored.result->etag;

    // Someone else replaces the object after our check saw it.
    aws::s3::PutObjectInput other;
    other.bucket = bucket;
    other.key = "doc";
    other.body = aws::s3::Body::from_memory("someone else's version");
    ASSERT_TRUE(f.run(c.client->put_object(other)).has_value());

    const fs::path second = f.dir / "second";
    write_pattern(second, 7000, 2);
    auto j2 = job_for(c, bucket, "doc", second);
    j2.replace = true;
    j2.expected_etag = seen_etag;
    auto journal2 = journal_for(j2);
    auto refused = upload(j2, journal2);
    ASSERT_FALSE(refused.result.has_value());
    EXPECT_EQ(refused.result.error().kind(), ErrorKind::Conflict);
    EXPECT_EQ(get(c, bucket, "doc"), "someone else's version");

    // With the current ETag the replacement goes through; without one it is unconditional.
    auto head =
        f.run(c.client->head_object(aws::s3::HeadObjectInput{bucket, "doc", std::nullopt, {}, false, std::nullopt}));
    ASSERT_TRUE(head.has_value());
    j2.expected_etag = head->etag;
    auto replaced = upload(j2, journal2);
    ASSERT_TRUE(replaced.result.has_value()) << fmt::format("{}", replaced.result.error());
    EXPECT_EQ(get(c, bucket, "doc"), read_all(second));
  }
}

// A file that changed after its identity was taken is never reported as uploaded.
TEST_F(UploadTest, AChangedSourceIsAConflictAndItsMultipartUploadIsAborted) {
  const auto& rgw = test::server("rgw");
  auto c = f.client(rgw);
  const std::string bucket = test::unique_name("up");
  f.create_bucket(c, bucket);
  for (std::uint64_t size : {4096 * std::uint64_t{1}, 17 * kMiB}) {
    SCOPED_TRACE(size);
    const fs::path file = f.dir / ("changing-" + std::to_string(size));
    write_pattern(file, size);
    auto j = job_for(c, bucket, "changing-" + std::to_string(size), file);
    auto journal = journal_for(j);
    j.source.modified_nanos = *j.source.modified_nanos - 1;  // as if it was written after the check
    auto r = upload(j, journal);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().kind(), ErrorKind::Conflict);
    EXPECT_EQ(r.result.error().message(),
              "The file changed while it was being uploaded, so the upload was abandoned. Start it again to upload the "
              "current version.");
  }
  EXPECT_EQ(open_uploads(c, bucket), 0u);
}

// Connection resets on one part leave the upload open; the next attempt lists the parts the
// service holds, sends only the missing ones and completes.
TEST_F(UploadTest, AMultipartUploadResumesAfterAConnectionReset) {
  const auto& rgw = test::server("rgw");
  test::FaultProxy proxy(rgw);
  auto c = f.client(proxy.server());
  const std::string bucket = test::unique_name("up");
  f.create_bucket(c, bucket);
  const fs::path file = f.dir / "big";
  write_pattern(file, 40 * kMiB + 123);
  auto j = job_for(c, bucket, "big", file);
  j.part_concurrency = 1;
  auto journal = journal_for(j);
  proxy.add_rule(R"({"match": {"method": "PUT", "query": "partNumber=2&"}, "action": {"close": "before"}})");
  auto first = upload(j, journal);
  ASSERT_FALSE(first.result.has_value());
  EXPECT_EQ(first.result.error().kind(), ErrorKind::Network);
  ASSERT_TRUE(journal.header.upload_id.has_value());
  EXPECT_EQ(open_uploads(c, bucket), 1u);

  proxy.clear_rules();
  proxy.clear_log();
  auto second = upload(j, journal);
  ASSERT_TRUE(second.result.has_value()) << fmt::format("{}", second.result.error());
  EXPECT_EQ(second.result->parts_reused, 1u);
  EXPECT_EQ(second.result->parts_uploaded, 2u);
  EXPECT_EQ(second.progress, j.size);
  const auto log = proxy.log();
  EXPECT_EQ(count(log, "GET", "uploadId="), 1u);  // ListParts
  EXPECT_EQ(count(log, "PUT", "partNumber=1&"), 0u);
  EXPECT_EQ(count(log, "PUT", "partNumber=2&"), 1u);
  EXPECT_EQ(count(log, "PUT", "partNumber=3&"), 1u);
  EXPECT_EQ(get(c, bucket, "big"), read_all(file));
  EXPECT_EQ(open_uploads(c, bucket), 0u);
}

// A resumed upload trusts only the parts the service lists as planned: a part listed with a size
// off the plan, and a part number listed twice with different ETags, are sent again; a part
// listed as planned is kept. The listing is the service's own, altered on its way back.
TEST_F(UploadTest, ListedPartsOffThePlanOrListedTwiceAreSentAgain) {
  const auto& moto = test::server("moto");
  test::FaultProxy proxy(moto);
  auto c = f.client(proxy.server());
  auto direct = f.client(moto);
  const std::string bucket = test::unique_name("up");
  f.create_bucket(c, bucket);
  const fs::path file = f.dir / "listed";
  write_pattern(file, 3 * 16 * kMiB + 123);
  auto j = job_for(c, bucket, "listed", file);
  j.part_concurrency = 1;
  auto journal = journal_for(j);
  proxy.add_rule(R"({"match": {"method": "PUT", "query": "partNumber=4&"}, "action": {"close": "before"}})");
  auto first = upload(j, journal);
  ASSERT_FALSE(first.result.has_value());
  ASSERT_TRUE(journal.header.upload_id.has_value());

  aws::s3::ListPartsInput in;
  in.bucket = bucket;
  in.key = "listed";
  in.upload_id = *journal.header.upload_id;
  auto listed = f.run(direct.client->send(aws::s3::list_parts(in), {}, {}, {}));
  ASSERT_TRUE(listed.has_value());
  std::string body = listed->body;
  std::vector<std::pair<std::size_t, std::size_t>> blocks;  // [begin, end) of each <Part>
  for (std::size_t at = 0; (at = body.find("<Part>", at)) != std::string::npos;) {
    const std::size_t end = body.find("</Part>", at) + std::string_view("</Part>").size();
    blocks.emplace_back(at, end);
    at = end;
  }
  ASSERT_EQ(blocks.size(), 3u) << body;
  // Part 3 a second time under another ETag, then part 2 a byte short of its planned size.
  std::string again = body.substr(blocks[2].first, blocks[2].second - blocks[2].first);
  const std::size_t etag = again.find("<ETag>");
  ASSERT_NE(etag, std::string::npos) << again;
  again.replace(etag, again.find("</ETag>") - etag, "<ETag>&quot;00000000000000000000000000000000&quot;");
  body.insert(blocks[2].second, again);
  std::string two = body.substr(blocks[1].first, blocks[1].second - blocks[1].first);
  const std::string planned = "<Size>" + std::to_string(16 * kMiB) + "</Size>";
  ASSERT_NE(two.find(planned), std::string::npos) << two;
  two.replace(two.find(planned), planned.size(), "<Size>" + std::to_string(16 * kMiB - 1) + "</Size>");
  body.replace(blocks[1].first, blocks[1].second - blocks[1].first, two);

  proxy.clear_rules();
  proxy.clear_log();
  proxy.add_rule(nlohmann::json{
      {"match", {{"method", "GET"}, {"query", "uploadId="}}},
      {"times", 1},
      {"action",
       {{"respond", {{"status", 200}, {"headers", {{"Content-Type", "application/xml"}}}, {"body", body}}}}}});
  auto& logs = qv::testing::log_capture();
  logs.clear();
  auto second = upload(j, journal);
  ASSERT_TRUE(second.result.has_value()) << fmt::format("{}", second.result.error());
  EXPECT_EQ(second.result->parts_reused, 1u);
  EXPECT_EQ(second.result->parts_uploaded, 3u);
  const auto log = proxy.log();
  EXPECT_EQ(count(log, "GET", "uploadId="), 1u);
  EXPECT_EQ(count(log, "PUT", "partNumber=1&"), 0u);
  EXPECT_EQ(count(log, "PUT", "partNumber=2&"), 1u);
  EXPECT_EQ(count(log, "PUT", "partNumber=3&"), 1u);
  EXPECT_EQ(count(log, "PUT", "partNumber=4&"), 1u);
  EXPECT_EQ(logs.count("re-sending a part whose size does not match the plan"), 1u);
  EXPECT_EQ(logs.count("the service listed one part number more than once; re-sending that part"), 1u);
  EXPECT_EQ(get(c, bucket, "listed"), read_all(file));
  EXPECT_EQ(open_uploads(c, bucket), 0u);
}

TEST_F(UploadTest, ACompleteAnsweredOkWithATransientErrorDocumentIsRetried) {
  // CompleteMultipartUpload may fail after its 200 OK was sent; the error in the body is as
  // transient as it would be with its own status.
  for (const char* code : {"InternalError", "SlowDown"}) {
    SCOPED_TRACE(code);
    const auto& moto = test::server("moto");
    test::FaultProxy proxy(moto);
    auto c = f.client(proxy.server());
    const std::string bucket = test::unique_name("up");
    f.create_bucket(c, bucket);
    const fs::path file = f.dir / "ok-error";
    write_pattern(file, 17 * kMiB);
    auto j = job_for(c, bucket, "ok-error", file);
    auto journal = journal_for(j);
    proxy.add_rule(fmt::format(
        R"({{"match": {{"method": "POST", "query": "uploadId="}}, "times": 1, "action": {{"respond": {{"status": 200, "code": "{}"}}}}}})",
        code));
    auto r = upload(j, journal);
    ASSERT_TRUE(r.result.has_value()) << fmt::format("{}", r.result.error());
    EXPECT_EQ(count(proxy.log(), "POST", "uploadId="), 2u);
    EXPECT_EQ(get(c, bucket, "ok-error"), read_all(file));
  }
}

TEST_F(UploadTest, AnUploadCompletedByARunThatEndedUnrecordedIsRecognised) {
  // A run that ended between its complete and the discard of its journal leaves the journal
  // naming an upload that is gone because it became the object.
  const auto& moto = test::server("moto");
  test::FaultProxy proxy(moto);
  auto c = f.client(proxy.server());
  const std::string bucket = test::unique_name("up");
  f.create_bucket(c, bucket);
  const fs::path file = f.dir / "landed";
  write_pattern(file, 17 * kMiB + 5);
  auto j = job_for(c, bucket, "landed", file);
  auto journal = journal_for(j);
  auto first = upload(j, journal);
  ASSERT_TRUE(first.result.has_value()) << fmt::format("{}", first.result.error());
  ASSERT_TRUE(journal.header.upload_id.has_value());
  proxy.clear_log();
  auto again = upload(j, journal);
  ASSERT_TRUE(again.result.has_value()) << fmt::format("{}", again.result.error());
  EXPECT_EQ(again.result->parts_uploaded, 0u);
  EXPECT_EQ(again.result->etag, first.result->etag);
  EXPECT_EQ(again.progress, j.size);
  EXPECT_EQ(count(proxy.log(), "PUT", "partNumber="), 0u);
  EXPECT_EQ(count(proxy.log(), "POST", "uploads"), 0u);
  EXPECT_EQ(open_uploads(c, bucket), 0u);

  // Another object of the same size at the key is not taken for it.
  f.run(c.client->put_object([&] {
    aws::s3::PutObjectInput in;
    in.bucket = bucket;
    in.key = "landed";
    in.body = aws::s3::Body::from_memory(std::string(j.size, 'x'));
    in.checksum = ChecksumAlgorithm::Crc32;
    return in;
  }()));
  proxy.clear_log();
  j.replace = true;
  auto replaced = upload(j, journal);
  ASSERT_TRUE(replaced.result.has_value()) << fmt::format("{}", replaced.result.error());
  EXPECT_EQ(replaced.result->parts_uploaded, 2u);
  EXPECT_EQ(get(c, bucket, "landed"), read_all(file));
}

TEST_F(UploadTest, ARefusedCompleteWhoseFirstAttemptLandedIsReadBack) {
  // The first complete lands and its answer is lost; the retry is refused as a failed
  // condition. The upload is gone and the object is the one the parts make: a success.
  const auto& moto = test::server("moto");
  test::FaultProxy proxy(moto);
  auto c = f.client(proxy.server());
  const std::string bucket = test::unique_name("up");
  f.create_bucket(c, bucket);
  const fs::path file = f.dir / "readback";
  write_pattern(file, 17 * kMiB + 9);
  auto j = job_for(c, bucket, "readback", file);
  auto journal = journal_for(j);
  proxy.add_rule(R"({"match": {"method": "POST", "query": "uploadId="}, "nth": 1, "action": {"close": "after"}})");
  proxy.add_rule(
      R"({"match": {"method": "POST", "query": "uploadId="}, "nth": 2, "action": {"respond": {"status": 412, "code": "PreconditionFailed"}}})");
  auto r = upload(j, journal);
  ASSERT_TRUE(r.result.has_value()) << fmt::format("{}", r.result.error());
  EXPECT_EQ(count(proxy.log(), "POST", "uploadId="), 2u);
  EXPECT_EQ(get(c, bucket, "readback"), read_all(file));
}

TEST_F(UploadTest, ASavedUploadWhoseListingIsRefusedIsAbortedBeforeANewOne) {
  // The journal is about to forget the saved upload's id, so an upload that may still be open
  // is aborted first.
  const auto& moto = test::server("moto");
  test::FaultProxy proxy(moto);
  auto c = f.client(proxy.server());
  const std::string bucket = test::unique_name("up");
  f.create_bucket(c, bucket);
  const fs::path file = f.dir / "refused";
  write_pattern(file, 17 * kMiB);
  auto j = job_for(c, bucket, "refused", file);
  auto journal = journal_for(j);
  aws::s3::CreateMultipartUploadInput in;
  in.bucket = bucket;
  in.key = "refused";
  auto made = f.run(c.client->create_multipart_upload(std::move(in)));
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(f.run(save_upload_id(journal, made->upload_id)).has_value());
  proxy.add_rule(
      R"({"match": {"method": "GET", "query": "uploadId="}, "times": 1, "action": {"respond": {"status": 400, "code": "InvalidArgument"}}})");
  auto r = upload(j, journal);
  ASSERT_TRUE(r.result.has_value()) << fmt::format("{}", r.result.error());
  EXPECT_EQ(count(proxy.log(), "DELETE", "uploadId="), 1u);
  EXPECT_NE(*journal.header.upload_id, made->upload_id);
  EXPECT_EQ(open_uploads(c, bucket), 0u);
  EXPECT_EQ(get(c, bucket, "refused"), read_all(file));
}

TEST_F(UploadTest, ASavedUploadThatIsGoneStartsANewOne) {
  const auto& moto = test::server("moto");
  auto c = f.client(moto);
  const std::string bucket = test::unique_name("up");
  f.create_bucket(c, bucket);
  const fs::path file = f.dir / "gone";
  write_pattern(file, 17 * kMiB);
  auto j = job_for(c, bucket, "gone", file);
  auto journal = journal_for(j);
  ASSERT_TRUE(f.run(save_upload_id(journal, "no-such-upload")).has_value());
  auto r = upload(j, journal);
  ASSERT_TRUE(r.result.has_value()) << fmt::format("{}", r.result.error());
  EXPECT_EQ(r.result->parts_reused, 0u);
  EXPECT_NE(*journal.header.upload_id, "no-such-upload");
  EXPECT_EQ(get(c, bucket, "gone"), read_all(file));
}

TEST_F(UploadTest, CancelAbortsTheUploadAndPauseLetsPartsInFlightFinish) {
  const auto& rgw = test::server("rgw");
  test::FaultProxy proxy(rgw);
  auto c = f.client(proxy.server());
  const std::string bucket = test::unique_name("up");
  f.create_bucket(c, bucket);
  const fs::path file = f.dir / "slow";
  write_pattern(file, 64 * kMiB);
  // Every part is held for two seconds before the proxy forwards it, so parts the log shows are
  // still in flight.
  proxy.add_rule(R"({"match": {"method": "PUT", "query": "partNumber="}, "action": {"delay_request": 2}})");
  const auto wait_until = [](const auto& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  const auto parts_sent = [&](const std::string& key) {
    std::size_t n = 0;
    for (const auto& e : proxy.log()) {
      n += e["method"] == "PUT" && e["query"].get<std::string>().find("partNumber=") != std::string::npos &&
           e["path"].get<std::string>().ends_with("/" + key);
    }
    return n;
  };

  {  // Pause with two parts in flight: they finish and are journalled; nothing new starts.
    auto j = job_for(c, bucket, "paused", file);
    j.part_concurrency = 2;
    auto journal = journal_for(j);
    auto control = TransferControl::create();
    const fs::path journal_file = journal.path;
    std::thread pauser([&] {
      wait_until([&] { return parts_sent("paused") >= 2; });
      control->pause();
      wait_until([&] {
        const std::string text = read_all(journal_file);
        return std::count(text.begin(), text.end(), '\n') >= 3;
      });
      const std::string text = read_all(journal_file);
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;  // header and two parts
      EXPECT_EQ(count(proxy.log(), "PUT", "partNumber="), 2u);
      control->resume();
    });
    auto r = upload(j, journal, control);
    pauser.join();
    ASSERT_TRUE(r.result.has_value()) << fmt::format("{}", r.result.error());
    EXPECT_EQ(r.result->parts_uploaded, 4u);
  }
  {  // Cancel with parts in flight: they are stopped and the upload is aborted.
    auto j = job_for(c, bucket, "cancelled", file);
    auto journal = journal_for(j);
    auto control = TransferControl::create();
    std::thread canceller([&] {
      wait_until([&] { return parts_sent("cancelled") >= 1; });
      control->cancel();
    });
    auto r = upload(j, journal, control);
    canceller.join();
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(r.result.error().message(), "The transfer was cancelled.");
  }
  EXPECT_EQ(open_uploads(c, bucket), 0u);
}

// A cancel while a part is in flight lets that part's request end before the upload is aborted:
// a part that lands after the abort could stay stored. The proxy has stored part 2 upstream and
// holds its answer back.
TEST_F(UploadTest, ACancelledUploadIsAbortedOnlyAfterItsPartsInFlightHaveEnded) {
  const auto& moto = test::server("moto");
  test::FaultProxy proxy(moto);
  auto c = f.client(proxy.server());
  const std::string bucket = test::unique_name("up");
  f.create_bucket(c, bucket);
  const fs::path file = f.dir / "held";
  write_pattern(file, 40 * kMiB);
  proxy.add_rule(R"({"match": {"method": "PUT", "query": "partNumber=2&"}, "action": {"delay_headers": 2}})");
  proxy.add_rule(R"({"match": {"method": "PUT", "query": "partNumber=2$"}, "action": {"delay_headers": 2}})");
  auto j = job_for(c, bucket, "held", file);
  j.part_concurrency = 2;
  auto journal = journal_for(j);
  auto control = TransferControl::create();
  const auto held_part = [&]() -> std::optional<nlohmann::json> {
    for (const auto& e : proxy.log()) {
      const std::string query = e.value("query", "");
      if (e["method"] == "PUT" && query.find("partNumber=2") != std::string::npos) return e;
    }
    return std::nullopt;
  };
  std::thread canceller([&] {
    for (int i = 0; i < 30000 && !held_part(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    control->cancel();
  });
  auto r = upload(j, journal, control);
  canceller.join();
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().kind(), ErrorKind::Cancelled);
  const auto log = proxy.log();
  std::optional<nlohmann::json> part, abort;
  for (const auto& e : log) {
    const std::string query = e.value("query", "");
    if (e["method"] == "PUT" && query.find("partNumber=2") != std::string::npos) part = e;
    if (e["method"] == "DELETE" && query.find("uploadId=") != std::string::npos && !abort) abort = e;
  }
  ASSERT_TRUE(part && abort) << log.dump();
  EXPECT_EQ((*part)["status"], 200) << "the held part was cut off";
  EXPECT_GE((*abort)["time"].get<double>() - (*part)["time"].get<double>(), 1.9) << "aborted while a part was held";
  EXPECT_EQ(open_uploads(c, bucket), 0u);
}

TEST(MultipartEtag, PartCounts) {
  struct Case {
    std::string_view etag;
    std::optional<std::uint64_t> count;
  };
  // Only one "-" and plain decimal digits without a leading zero make a count.
  for (const Case& k : {Case{"\"abc-3\"", 3}, Case{"abc-3", 3}, Case{"abc-+3", {}}, Case{"abc-003", {}},
                        Case{"abc", {}}, Case{"abc-", {}}, Case{"abc-+", {}}, Case{"abc-3x", {}},
                        Case{"abc-18446744073709551616", {}}, Case{"abc-18446744073709551615", UINT64_MAX},
                        Case{"a-b-0", {}}, Case{"abc-0", {}}, Case{"abc-3-3", {}}, Case{"abc--1", {}}}) {
    EXPECT_EQ(multipart_etag_part_count(k.etag), k.count) << k.etag;
  }
}

TEST(UploadSource, IdentityFollowsTheFileNotTheName) {
  qv::testing::TempDir dir;
  const fs::path file = dir / "doc";
  qv::testing::write_file(file, "one");
  Fixture f;
  auto a = f.run(identify_upload_source(file));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size, 3u);
  ASSERT_TRUE(a->file_id.has_value());
  // Saved through a temporary file and a rename, with size and time copied along.
  const fs::path tmp = dir / "doc.tmp";
  qv::testing::write_file(tmp, "two");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp.c_str(), times, 0), 0);
  fs::rename(tmp, file);
  auto b = f.run(identify_upload_source(file));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->modified_nanos, a->modified_nanos);
  EXPECT_NE(b->file_id, a->file_id);
  EXPECT_FALSE(same_upload_source({a->modified_nanos, a->file_id}, {b->modified_nanos, b->file_id}));
  EXPECT_TRUE(same_upload_source({a->modified_nanos, a->file_id}, {a->modified_nanos, a->file_id}));
  EXPECT_FALSE(same_upload_source({std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}));

  // Before 1970 there is no modification time.
  const struct timespec old[2] = {{-1, 0}, {-1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  auto c = f.run(identify_upload_source(file));
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->modified_nanos.has_value());

  auto missing = f.run(identify_upload_source(dir / "missing"));
  ASSERT_FALSE(missing.has_value());
  auto body = f.run(read_upload_part(file, 1, 3));
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().message(), "The file being uploaded could not be read.");
  EXPECT_TRUE(f.run(read_upload_part(file, 0, 3)).has_value());
}

}  // namespace
}  // namespace qv::core::transfer::testing
