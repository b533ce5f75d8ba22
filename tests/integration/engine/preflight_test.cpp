// Pre-flight of copy and move sources against moto, with the fault proxy setting the headers
// of archived, restored and customer-key-encrypted objects on real HeadObject answers.

#include "core/transfer/preflight/preflight.hpp"

#include <gtest/gtest.h>

#include "tests/support/engine_fixture.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/unit/core/transfer/support/log_capture.hpp"

namespace qv::core::transfer {
namespace {

using testing::Fixture;

// Every test starts with its own Fixture and a freshly named bucket, created before the body runs.
// The members depend on their order: moto is built from f, so f has to stay declared first.
class PreflightTest : public ::testing::Test {
 protected:
  Fixture f;
  ClientHandle moto = f.client(test::server("moto"));
  std::string bucket = test::unique_name("preflight");
  void SetUp() override { f.create_bucket(moto, bucket); }

  // Queues a transfer from key to key + ".dst" in the same bucket and returns its id. The one flag
  // sets both the direction and the destination's move field, so the two cannot disagree.
  std::string add_move(const std::string& key, bool move = true) {
    return f.add(move ? TransferDirection::Move : TransferDirection::Copy, bucket, key,
                 DestinationObject{"acct-1", bucket, key + ".dst", 0, move, CopyRoute::ServerSide});
  }
  // Looks the entry up again on each call, so whatever a test or an earlier run changed in the
  // records in between is picked up.
  std::expected<CopySourceInfo, CoreError> preflight(const std::string& id, const ClientHandle& client) {
    QueueEntry e = f.entry(id);
    return f.run(preflight_copy_source(f.records, id, e.transfer, e.job, client));
  }
};

TEST_F(PreflightTest, ReadsSizeVersionHeadersAndMetadataInNameOrder) {
  aws::s3::PutObjectInput in;
  in.bucket = bucket;
  in.key = "doc";
  in.body = aws::s3::Body::from_memory("hello world");
  in.content_type = "text/plain";
  // Written with zeta first, while the check below expects alpha first, so the result has to
  // follow name order and not the order given here.
  in.metadata = {{"zeta", "1"}, {"alpha", "2"}};
  // Asks for a CRC32 on the upload so that the object has a checksum for the pre-flight to report.
  in.checksum = crypto::ChecksumAlgorithm::Crc32;
  auto put = f.run(moto.client->put_object(std::move(in)));
  ASSERT_TRUE(put.has_value());
  const std::string id = add_move("doc", false);
  auto info = preflight(id, moto);
  ASSERT_TRUE(info.has_value()) << debug_text(info.error());
  // "hello world" is 5 + 1 + 5 = 11 bytes.
  EXPECT_EQ(info->size, 11u);
  EXPECT_EQ(info->etag, put->etag);
  EXPECT_EQ(info->content_type, "text/plain");
  ASSERT_EQ(info->metadata.size(), 2u);
  EXPECT_EQ(info->metadata.begin()->first, "alpha");
  ASSERT_TRUE(info->checksum.has_value());
  EXPECT_EQ(info->checksum->algorithm, ChecksumAlgorithm::Crc32);
}

TEST_F(PreflightTest, UnreadableSourcesAreRefused) {
  // Stored directly in moto as an ordinary object; only the HEAD answers seen through the proxy
  // make it look archived or encrypted.
  f.put(moto, bucket, "cold", "x");
  test::FaultProxy proxy(test::server("moto"));
  ClientHandle through = f.client(proxy.server());
  const std::string id = add_move("cold", false);
  struct Case {
    const char* headers;
    // Empty means that the pre-flight has to succeed with these headers.
    std::optional<ErrorKind> refused;
  };
  // The storage class has to match whatever its letter case, hence "deep_Archive". A restore still
  // running leaves the object unreadable, a finished one makes it readable, and GLACIER_IR needs
  // no restore at all. A customer key gives AccessDenied instead of Conflict.
  const std::vector<Case> cases = {
      {R"({"x-amz-storage-class": "GLACIER"})", ErrorKind::Conflict},
      {R"({"x-amz-storage-class": "deep_Archive"})", ErrorKind::Conflict},
      {R"({"x-amz-storage-class": "GLACIER", "x-amz-restore": "ongoing-request=\"true\""})", ErrorKind::Conflict},
      {R"({"x-amz-storage-class": "GLACIER", "x-amz-restore": "ongoing-request=\"false\", expiry-date=\"Fri, 21 Dec 2029 00:00:00 GMT\""})",
       std::nullopt},
      {R"({"x-amz-storage-class": "GLACIER_IR"})", std::nullopt},
      {R"({"x-amz-server-side-encryption-customer-algorithm": "AES256"})", ErrorKind::AccessDenied},
  };
  for (const Case& c : cases) {
    // Without this the rules of earlier cases would still be in the proxy when the next case runs.
    proxy.clear_rules();
    // The case's headers are a complete JSON object, placed as the value of response_headers; the
    // closing "}}" ends the action and then the rule.
    proxy.add_rule(std::string(R"({"match": {"method": "HEAD"}, "action": {"response_headers": )") + c.headers + "}}");
    auto info = preflight(id, through);
    if (!c.refused) {
      EXPECT_TRUE(info.has_value()) << c.headers;
      continue;
    }
    ASSERT_FALSE(info.has_value()) << c.headers;
    EXPECT_EQ(info.error().kind(), *c.refused) << c.headers;
    // Only a Conflict carries a target and this message, so the AccessDenied case passes over
    // these checks.
    if (const auto* conflict = info.error().get_if<errors::Conflict>()) {
      EXPECT_EQ(conflict->target, bucket + "/cold");
      EXPECT_NE(conflict->message.find("storage and has not been restored"), std::string::npos);
    }
  }
}

TEST_F(PreflightTest, RetriedMovesGoOnOnlyWithTheSourceVersionTheyCopied) {
  qv::testing::log_capture().clear();
  const std::string etag = f.put(moto, bucket, "m", "v1");
  const std::string id = add_move("m");
  // A first attempt (no kept ETag) is never refused.
  EXPECT_TRUE(guard_move_retry(*f.records, id, f.entry(id).transfer, f.entry(id).job, std::nullopt).has_value());

  // Stands in for an earlier attempt that copied v1: from here on the guard has an ETag to compare
  // with.
  set_move_source_pin(*f.records, id, etag);
  auto info = preflight(id, moto);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(guard_move_retry(*f.records, id, f.entry(id).transfer, f.entry(id).job, info->etag).has_value());

  // Different bytes give the object a new ETag while the record still holds that of v1. The
  // pre-flight itself still succeeds; it is the guard that refuses.
  f.put(moto, bucket, "m", "v2");
  info = preflight(id, moto);
  ASSERT_TRUE(info.has_value());
  auto refused = guard_move_retry(*f.records, id, f.entry(id).transfer, f.entry(id).job, info->etag);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), move_source_changed_error(bucket, "m"));
  // The refusal is also written to the record, as a failure at the source's deletion, and not just
  // returned to the caller.
  EXPECT_EQ(f.entry(id).transfer.failed_at, MoveStage::DeleteSource);
  EXPECT_EQ(f.entry(id).transfer.move_refusal, MoveRefusal::SourceVersionChangedCopyUnverified);

  // Gone after an earlier attempt had copied it: NoSuchKey, with the refusal recorded.
  aws::s3::DeleteObjectInput del;
  del.bucket = bucket;
  del.key = "m";
  ASSERT_TRUE(f.run(moto.client->delete_object(std::move(del))).has_value());
  info = preflight(id, moto);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().kind(), ErrorKind::NoSuchKey);
  // This time the pre-flight records the refusal itself, replacing the changed-version one left by
  // the guard above.
  EXPECT_EQ(f.entry(id).transfer.move_refusal, MoveRefusal::SourceAlreadyGone);
  EXPECT_EQ(qv::testing::log_capture().count("a move's source was gone when a retry probed it"), 1u);

  // A copy never consults the kept ETag, even when its source is gone.
  const std::string copy = add_move("m", false);
  // The copy gets the same ETag as the move had, so the direction is what makes the outcome
  // differ.
  set_move_source_pin(*f.records, copy, etag);
  info = preflight(copy, moto);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(f.entry(copy).transfer.move_refusal, std::nullopt);
  EXPECT_TRUE(guard_move_retry(*f.records, copy, f.entry(copy).transfer, f.entry(copy).job, std::nullopt).has_value());
}

}  // namespace
}  // namespace qv::core::transfer
