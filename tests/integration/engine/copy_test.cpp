// Copies and moves run end to end through the engine (records, spawn_transfer_task, the copy
// and move driver), against moto and RGW, with the fault proxy for overwritten sources, retried
// parts and slow reads. Two account entries on one server stand for two accounts: copies between
// them are relayed through this process.

#include "core/transfer/move_object/move.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "core/transfer/engine/sync.hpp"
#include "platform/crypto/crc.hpp"
#include "platform/fs/time.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/s3_fixture.hpp"
#include "tests/support/two_accounts.hpp"
#include "tests/unit/core/transfer/support/log_capture.hpp"

namespace qv::core::transfer {
namespace {

using namespace std::chrono_literals;
using testing::crc_of;
using testing::final_state;
using testing::Fixture;
using testing::pattern;
using testing::TestClients;
namespace s3 = qv::aws::s3;

constexpr std::uint64_t MiB = 1024 * 1024;

// The source written as the case says: one PutObject with a checksum of `algorithm` (and under
// SSE-KMS), or a multipart upload of `part_size` parts without any checksum.
struct SourceForm {
  std::optional<ChecksumAlgorithm> algorithm;
  bool kms = false;
  std::uint64_t part_size = 0;  // 0: one request
};

class CopyRunTest : public testing::TwoAccountsTest {
 protected:
  std::string add(TransferDirection direction, const std::string& key, const std::string& dst_account,
                  const std::string& dst_bucket, const std::string& dst_key,
                  ConflictPolicy policy = ConflictPolicy::Ask, bool confirmed = false) {
    const CopyRoute route = dst_account == "acct-1" ? CopyRoute::ServerSide : CopyRoute::ViaThisComputer;
    const std::string id =
        f.add(direction, src, key,
              DestinationObject{dst_account, dst_bucket, dst_key, 0, direction == TransferDirection::Move, route},
              policy, confirmed);
    f.records->locked([&](TransferRecords::State& s) {
      Transfer& t = s.entries.at(id).transfer;
      t.destination = TransferDestination{dst_account, dst_bucket, dst_key};
      t.route = route;
    });
    return id;
  }

  void spawn(const std::string& id) {
    f.run([](EnginePtr e, std::string id, ClientHandle c) -> boost::asio::awaitable<void> {
      spawn_transfer_task(std::move(e), std::move(id), std::move(c));
      co_return;
    }(engine, id, a));
  }

  Transfer wait_final(const std::string& id, std::chrono::seconds limit = 300s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      Transfer t = f.entry(id).transfer;
      if (final_state(t.state) || std::chrono::steady_clock::now() > until) return t;
      std::this_thread::sleep_for(20ms);
    }
  }

  Transfer run_transfer_to_end(const std::string& id) {
    spawn(id);
    return wait_final(id);
  }

  bool wait_for(const std::string& id, TransferState state, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (f.entry(id).transfer.state == state) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::optional<s3::ObjectHead> head(const std::string& bucket, const std::string& key) {
    s3::HeadObjectInput in;
    in.bucket = bucket;
    in.key = key;
    auto r = f.run(a.client->head_object(std::move(in)));
    if (!r) return std::nullopt;
    return *r;
  }

  std::optional<std::string> body(const std::string& bucket, const std::string& key) {
    s3::GetObjectInput in;
    in.bucket = bucket;
    in.key = key;
    auto r = f.run(a.client->get_object(std::move(in)));
    if (!r) return std::nullopt;
    return r->body;
  }

  // The current version's id of a key in a versioned bucket.
  std::string version_of(const std::string& bucket, const std::string& key) {
    const auto h = head(bucket, key);
    if (!h || !h->version_id) throw std::runtime_error("no version id for " + key);
    return *h->version_id;
  }

  // The versions and delete markers of exactly `key`, newest first (one page).
  std::vector<s3::ObjectVersion> versions(const std::string& bucket, const std::string& key) {
    s3::ListObjectVersionsInput in;
    in.bucket = bucket;
    in.prefix = key;
    auto r = f.run(direct.client->list_object_versions(std::move(in)));
    if (!r) throw std::runtime_error(r.error().message);
    std::vector<s3::ObjectVersion> out;
    for (const s3::ObjectVersion& v : r->versions) {
      if (v.key == key) out.push_back(v);
    }
    return out;
  }

  static bool listed_version(const std::vector<s3::ObjectVersion>& listed, const std::string& version_id) {
    for (const s3::ObjectVersion& v : listed) {
      if (!v.is_delete_marker && v.version_id == version_id) return true;
    }
    return false;
  }

  std::optional<std::string> body_of_version(const std::string& bucket, const std::string& key,
                                             const std::string& version_id) {
    s3::GetObjectInput in;
    in.bucket = bucket;
    in.key = key;
    in.version_id = version_id;
    auto r = f.run(direct.client->get_object(std::move(in)));
    if (!r) return std::nullopt;
    return r->body;
  }

  std::string put_with_headers(const std::string& key, std::string bytes) {
    s3::PutObjectInput in;
    in.bucket = src;
    in.key = key;
    in.body = s3::Body::from_memory(std::move(bytes));
    in.content_type = "text/x-copy-test";
    in.metadata = {{"origin", "copy-test"}};
    auto r = f.run(a.client->put_object(std::move(in)));
    if (!r) throw std::runtime_error(r.error().message);
    return r->etag.value_or("");
  }

  void put_source(const std::string& key, const std::string& bytes, const SourceForm& form) {
    if (form.part_size == 0) {
      s3::PutObjectInput in;
      in.bucket = src;
      in.key = key;
      in.body = s3::Body::from_memory(bytes);
      in.checksum = form.algorithm;
      if (form.kms) in.extra_headers.emplace_back("x-amz-server-side-encryption", "aws:kms");
      auto r = f.run(a.client->put_object(std::move(in)));
      if (!r) throw std::runtime_error(r.error().message);
      return;
    }
    // With an algorithm, the parts carry checksums of their own and the object a checksum of
    // theirs (COMPOSITE, as other tools write it).
    s3::CreateMultipartUploadInput ci;
    ci.bucket = src;
    ci.key = key;
    ci.checksum_algorithm = form.algorithm;
    auto up = f.run(a.client->create_multipart_upload(ci));
    if (!up) throw std::runtime_error(up.error().message);
    std::vector<s3::CompletedPart> parts;
    int n = 1;
    for (std::uint64_t at = 0; at < bytes.size(); at += form.part_size, ++n) {
      auto r = f.run(
          a.client->upload_part({src, key, up->upload_id, n, s3::Body::from_memory(bytes.substr(at, form.part_size)),
                                 form.algorithm, std::nullopt}));
      if (!r) throw std::runtime_error(r.error().message);
      parts.push_back({n, *r->etag, r->checksums});
    }
    auto done = f.run(a.client->complete_multipart_upload(
        {src, key, up->upload_id, parts, {}, std::nullopt, std::nullopt, std::nullopt}));
    if (!done) throw std::runtime_error(done.error().message);
  }

  // The source written in parts of these lengths, in order, without checksums.
  void put_in_parts(const std::string& key, const std::string& bytes, const std::vector<std::uint64_t>& lengths) {
    s3::CreateMultipartUploadInput ci;
    ci.bucket = src;
    ci.key = key;
    auto up = f.run(a.client->create_multipart_upload(ci));
    if (!up) throw std::runtime_error(up.error().message);
    std::vector<s3::CompletedPart> parts;
    std::uint64_t at = 0;
    int n = 1;
    for (std::uint64_t length : lengths) {
      auto r = f.run(a.client->upload_part(
          {src, key, up->upload_id, n, s3::Body::from_memory(bytes.substr(at, length)), std::nullopt, std::nullopt}));
      if (!r) throw std::runtime_error(r.error().message);
      parts.push_back({n++, *r->etag, {}});
      at += length;
    }
    auto done = f.run(a.client->complete_multipart_upload(
        {src, key, up->upload_id, parts, {}, std::nullopt, std::nullopt, std::nullopt}));
    if (!done) throw std::runtime_error(done.error().message);
  }

  // The ranged reads of the slow source the proxy has seen, answered or not.
  std::vector<nlohmann::json> ranged_reads() {
    std::vector<nlohmann::json> out;
    for (const auto& e : logged("GET", "/" + src + "/slow.bin")) {
      if (e["headers"].contains("range")) out.push_back(e);
    }
    return out;
  }

  // Polls `done` until it holds or the limit passes.
  template <class F>
  static bool wait_until(F done, std::chrono::seconds limit = 120s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  static std::string why(const Transfer& t) { return t.error ? debug_text(*t.error) : std::string("no error"); }

  std::vector<nlohmann::json> logged(const std::string& method, const std::string& path_part) {
    std::vector<nlohmann::json> out;
    for (const auto& e : proxy->log()) {
      if (e.value("method", "") == method && e.value("path", "").find(path_part) != std::string::npos) out.push_back(e);
    }
    return out;
  }
};

TEST_P(CopyRunTest, OneObjectIsCopiedAndMovedWithinABucketAcrossBucketsAndAcrossAccounts) {
  struct Case {
    const char* what;
    TransferDirection direction;
    std::string key;
    std::string dst_account;
    bool same_bucket;
    std::string dst_key;
  };
  const std::vector<Case> cases = {
      {"copy within the bucket", TransferDirection::Copy, "dir/one.txt", "acct-1", true, "dir/one-copy.txt"},
      {"copy across buckets", TransferDirection::Copy, "dir/two.txt", "acct-1", false, "two.txt"},
      {"copy across accounts (relayed)", TransferDirection::Copy, "dir/three.txt", "acct-2", false, "three.txt"},
      {"move across buckets", TransferDirection::Move, "dir/four.txt", "acct-1", false, "four.txt"},
      {"move within the bucket", TransferDirection::Move, "dir/five.txt", "acct-1", true, "moved/five.txt"},
      {"move across accounts (relayed), a key with dot segments and escapes", TransferDirection::Move,
       "x/../y z+\xC3\xBC?.txt", "acct-2", false, "x/../y z+\xC3\xBC?.txt"},
      {"empty object, relayed", TransferDirection::Copy, "empty", "acct-2", false, "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string content = c.key == "empty" ? std::string() : std::string("content of ") + c.what;
    put_with_headers(c.key, content);
    const std::string to_bucket = c.same_bucket ? src : dst;
    const std::string id = add(c.direction, c.key, c.dst_account, to_bucket, c.dst_key);
    const Transfer t = run_transfer_to_end(id);
    ASSERT_EQ(t.state, TransferState::Completed) << why(t);
    EXPECT_EQ(t.bytes_done, content.size());
    ASSERT_TRUE(t.verification.has_value());
    EXPECT_EQ(body(to_bucket, c.dst_key), content);
    const auto copied = head(to_bucket, c.dst_key);
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->content_type, "text/x-copy-test");
    EXPECT_EQ(copied->metadata.count("origin"), 1u);
    const bool source_left = head(src, c.key).has_value();
    EXPECT_EQ(source_left, c.direction == TransferDirection::Copy);
    if (c.dst_account == "acct-2" && GetParam() == "moto") {
      // moto keeps the CRC32 the relay sent, so the copy is proven by it.
      EXPECT_EQ(t.verification->algorithm, ChecksumAlgorithm::Crc32);
    }
  }
}

TEST_P(CopyRunTest, ACopyOrMoveOntoAnExistingDestinationReplacesTheVersionItSaw) {
  // The replace is conditional on the destination's ETag; RGW matches If-Match only against
  // the bare ETag, so each write must fall back to it.
  struct Case {
    const char* what;
    TransferDirection direction;
    std::string dst_account;
  };
  const std::vector<Case> cases = {
      {"relayed copy", TransferDirection::Copy, "acct-2"},
      {"relayed move", TransferDirection::Move, "acct-2"},
      {"server-side copy", TransferDirection::Copy, "acct-1"},
      {"server-side move", TransferDirection::Move, "acct-1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = "over-" + std::to_string(n++) + ".txt";
    const std::string content = std::string("new content of ") + c.what;
    put_with_headers(key, content);
    f.put(a, dst, key, "what was there before");
    const std::string id = add(c.direction, key, c.dst_account, dst, key, ConflictPolicy::Overwrite, true);
    const Transfer t = run_transfer_to_end(id);
    ASSERT_EQ(t.state, TransferState::Completed) << why(t);
    EXPECT_EQ(body(dst, key), content);
    EXPECT_EQ(head(src, key).has_value(), c.direction == TransferDirection::Copy);
  }
}

TEST_P(CopyRunTest, MultipartCopiesServerSideAndRelayedReachTheExactKeyAndCountEachByteOnce) {
  through_proxy();
  const std::string big = pattern(130 * MiB + 17, 1);
  const std::string key = "big/a/../b";
  f.put(a, src, key, big);
  const std::string id = add(TransferDirection::Move, key, "acct-1", dst, key);
  const Transfer t = run_transfer_to_end(id);
  ASSERT_EQ(t.state, TransferState::Completed) << why(t);
  EXPECT_EQ(t.bytes_done, big.size());
  for (const auto& e : f.recorder->of<ProgressEvent>()) {
    if (e.transfer_id == id) {
      EXPECT_LE(e.bytes_done, big.size());
    }
  }
  const auto moved = body(dst, key);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->size(), big.size());
  EXPECT_EQ(crc_of(*moved), crc_of(big));
  EXPECT_FALSE(head(src, key).has_value()) << "the source goes after its verified copy";
  // The dot segments reach the service as they are: the parts, the completion and the delete.
  const std::string dst_path = "/" + dst + "/big/a/../b";
  std::size_t part_copies = 0;
  for (const auto& e : logged("PUT", dst_path)) {
    if (e.value("path", "") == dst_path && e.value("query", "").find("partNumber=") != std::string::npos &&
        e["headers"].contains("x-amz-copy-source-range")) {
      ++part_copies;
    }
  }
  EXPECT_EQ(part_copies, 3u);
  std::size_t completions = 0;
  for (const auto& e : logged("POST", dst_path)) {
    completions += e.value("path", "") == dst_path && e.value("query", "").find("uploadId=") != std::string::npos;
  }
  EXPECT_EQ(completions, 1u);
  std::size_t deletes = 0;
  for (const auto& e : logged("DELETE", "/" + src + "/big/a/../b")) {
    ++deletes;
    EXPECT_TRUE(e["headers"].contains("if-match"));
  }
  EXPECT_EQ(deletes, 1u);

  // Relayed: 9 parts of 8 MiB, their CRC32 combined.
  const std::string relayed = pattern(70 * MiB + 5, 2);
  f.put(a, src, "relay.bin", relayed);
  const std::string rid = add(TransferDirection::Copy, "relay.bin", "acct-2", dst, "relay.bin");
  const Transfer r = run_transfer_to_end(rid);
  ASSERT_EQ(r.state, TransferState::Completed) << why(r);
  EXPECT_EQ(r.bytes_done, relayed.size());
  const auto got = body(dst, "relay.bin");
  ASSERT_TRUE(got);
  EXPECT_EQ(crc_of(*got), crc_of(relayed));
  std::size_t ranged = 0;
  for (const auto& e : logged("GET", "/" + src + "/relay.bin")) ranged += e["headers"].contains("range");
  EXPECT_EQ(ranged, 9u);
}

TEST_P(CopyRunTest, TheRelayedPartsCombineIntoTheCrcOfTheWholeObject) {
  const std::string data = pattern(20 * MiB + 3, 3);
  const std::string etag = f.put(a, src, "crc.bin", data);
  CopyJob job;
  job.source = ObjectLocation{a, src, "crc.bin"};
  job.destination = ObjectLocation{b, dst, "crc.bin"};
  job.source_etag = etag;
  job.size = data.size();
  job.relay = true;
  job.timing = engine->timing;
  const JournalHeader header =
      plan_transfer(TransferRecord{TransferDirection::Copy, "acct-1", src, "crc.bin"},
                    CopyFacts{"acct-2", dst, "crc.bin", data.size(), CopyRoute::ViaThisComputer}, std::nullopt,
                    CopySourceFacts{data.size(), etag, std::nullopt});
  auto journal = f.run(open_transfer_journal(header, journals));
  ASSERT_TRUE(journal);
  auto control = TransferControl::create();
  auto meter = std::make_shared<ProgressMeter>();
  auto out = f.run(copy_object_transfer(job, *journal, control, meter));
  ASSERT_TRUE(out) << debug_text(out.error());
  ASSERT_TRUE(out->crc32);
  EXPECT_EQ(*out->crc32, crc_of(data));
  EXPECT_EQ(meter->done(), data.size());
  EXPECT_EQ(journal->parts.size(), 3u);
  auto verified = f.run(verify_copy(out->crc32, job, control, out->etag));
  ASSERT_TRUE(verified) << debug_text(verified.error());
  // A wrong expected ETag: the destination is not the one this copy wrote.
  auto foreign = f.run(verify_copy(std::nullopt, job, control, std::string("\"not-ours\"")));
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().is<errors::Conflict>());
  f.run(discard_journal(std::move(*journal)));
}

// A fresh copy is verified against the ETag its own write answered: an object of the same size
// that replaced it before the verifying HeadObject is not taken for it.
TEST_P(CopyRunTest, AFreshCopyReplacedBeforeItsVerificationIsNotTakenForIt) {
  through_proxy();
  const std::string original = "written by this very copy!";
  ASSERT_EQ(original.size(), std::string("changed by the fault proxy").size()) << "same size as the proxy's write";
  put_with_headers("fresh.txt", original);
  // The verifying HeadObject asks for checksums; the destination check before the copy does not.
  proxy->add_rule(
      {{"match",
        {{"method", "HEAD"}, {"path", "^/" + dst + "/fresh.txt$"}, {"headers", {{"x-amz-checksum-mode", "ENABLED"}}}}},
       {"nth", 1},
       {"action", {{"mutate", {{"method", "PUT"}, {"path", "/" + dst + "/fresh.txt"}}}}}});
  const std::string id = add(TransferDirection::Copy, "fresh.txt", "acct-1", dst, "fresh.txt");
  const Transfer t = run_transfer_to_end(id);
  ASSERT_EQ(proxy->rules()[0]["fired"], 1) << "the verification was not reached";
  ASSERT_EQ(t.state, TransferState::Failed) << why(t);
  ASSERT_TRUE(t.error && t.error->is<errors::Conflict>()) << why(t);
  EXPECT_NE(why(t).find("not the one this transfer wrote"), std::string::npos) << why(t);
  EXPECT_EQ(body(dst, "fresh.txt"), "changed by the fault proxy");
}

TEST_P(CopyRunTest, ASourceOverwrittenBetweenPartsAbandonsTheCopyAndKeepsTheSource) {
  through_proxy();
  struct Case {
    const char* what;
    std::uint64_t size;
    std::string dst_account;
    nlohmann::json rule;
  };
  const std::string server_key = "over-ss.bin";
  const std::string relay_key = "over-relay.bin";
  const std::vector<Case> cases = {
      {"server-side parts",
       130 * MiB,
       "acct-1",
       {{"match", {{"method", "PUT"}, {"query", "partNumber=2"}}},
        {"nth", 1},
        {"action", {{"mutate", {{"method", "PUT"}, {"path", "/" + src + "/" + server_key}}}}}}},
      {"relayed parts",
       20 * MiB,
       "acct-2",
       {{"match", {{"method", "GET"}, {"path", relay_key + "$"}, {"headers", {{"Range", "^bytes=8388608-"}}}}},
        {"nth", 1},
        {"action", {{"mutate", {{"method", "PUT"}, {"path", "/" + src + "/" + relay_key}}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = c.dst_account == "acct-1" ? server_key : relay_key;
    f.put(a, src, key, pattern(c.size, 4));
    proxy->clear_rules();
    proxy->add_rule(c.rule);
    const std::string id = add(TransferDirection::Move, key, c.dst_account, dst, key);
    const Transfer t = run_transfer_to_end(id);
    ASSERT_EQ(t.state, TransferState::Failed) << why(t);
    ASSERT_TRUE(t.error && t.error->is<errors::Conflict>()) << why(t);
    EXPECT_EQ(t.error->get_if<errors::Conflict>()->target, src + "/" + key);
    EXPECT_EQ(t.error->get_if<errors::Conflict>()->message,
              "The object being copied changed on the server, so the copy was abandoned. Start it again to copy the "
              "current version.");
    EXPECT_EQ(t.failed_at, MoveStage::Copy);
    EXPECT_EQ(body(src, key), "changed by the fault proxy") << "the source stays, in its new version";
    EXPECT_FALSE(head(dst, key).has_value()) << "nothing was completed at the destination";
  }
}

// A byte flipped while a relay reads a source written by one request, with no full-object
// checksum: the source's ETag is the MD5 of its bytes, so the copy or move completes nothing
// (a multipart upload of its parts is aborted) and the source stays as it was.
TEST_P(CopyRunTest, ACorruptedRelayedReadOfASingleRequestSourceCompletesNothingAndKeepsTheSource) {
  through_proxy();
  struct Case {
    TransferDirection direction;
    std::string key;
    std::uint64_t size;
    nlohmann::json match;  // the read the proxy corrupts
  };
  const std::vector<Case> cases = {
      {TransferDirection::Move, "flip-move.bin", 3 * MiB, {{"method", "GET"}, {"path", "flip-move\\.bin$"}}},
      {TransferDirection::Copy, "flip-copy.bin", 3 * MiB, {{"method", "GET"}, {"path", "flip-copy\\.bin$"}}},
      {TransferDirection::Move,
       "flip-parts.bin",
       20 * MiB,
       {{"method", "GET"}, {"path", "flip-parts\\.bin$"}, {"headers", {{"Range", "^bytes=8388608-"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string bytes = pattern(c.size, 9);
    const std::string etag = f.put(a, src, c.key, bytes);
    proxy->clear_rules();
    proxy->clear_log();
    proxy->add_rule(nlohmann::json{{"match", c.match}, {"action", {{"corrupt", {{"offset", 4096}}}}}});
    const std::string id = add(c.direction, c.key, "acct-2", dst, c.key);
    const Transfer t = run_transfer_to_end(id);
    ASSERT_EQ(t.state, TransferState::Failed) << why(t);
    ASSERT_TRUE(t.error && t.error->is<errors::Conflict>()) << why(t);
    EXPECT_EQ(
        t.error->get_if<errors::Conflict>()->message,
        "The object did not match its own MD5 while it was being copied. Nothing was written to the destination.");
    if (c.size > kMaxSingleRelayBytes) {
      std::size_t aborts = 0;
      for (const auto& e : logged("DELETE", "/" + dst + "/" + c.key))
        aborts += e.value("query", "").find("uploadId=") != std::string::npos;
      EXPECT_EQ(aborts, 1u) << "the upload of the parts is aborted";
    }
    proxy->clear_rules();
    EXPECT_FALSE(head(dst, c.key).has_value()) << "nothing was completed at the destination";
    const auto kept = head(src, c.key);
    ASSERT_TRUE(kept.has_value()) << "the source is kept";
    EXPECT_EQ(kept->etag, etag);
    EXPECT_EQ(body(src, c.key), bytes);
  }
}

// A byte flipped while a relay reads a source with a CRC32 of its own: the destination's CRC32
// is only the one the relay sent, so the read is held against the source's before anything is
// completed, for a single request and for parts alike, and the source of a move stays.
TEST_P(CopyRunTest, ACorruptedRelayedReadOfASourceWithItsOwnCrc32CompletesNothingAndKeepsTheSource) {
  through_proxy();
  struct Case {
    std::string key;
    std::uint64_t size;
    nlohmann::json match;  // the read the proxy corrupts
  };
  const std::vector<Case> cases = {
      {"crc-move.bin", 3 * MiB, {{"method", "GET"}, {"path", "crc-move\\.bin$"}}},
      {"crc-parts.bin",
       20 * MiB,
       {{"method", "GET"}, {"path", "crc-parts\\.bin$"}, {"headers", {{"Range", "^bytes=8388608-"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string bytes = pattern(c.size, 11);
    s3::PutObjectInput in;
    in.bucket = src;
    in.key = c.key;
    in.body = s3::Body::from_memory(bytes);
    in.checksum = ChecksumAlgorithm::Crc32;
    auto put = f.run(a.client->put_object(std::move(in)));
    ASSERT_TRUE(put.has_value());
    s3::HeadObjectInput asked;
    asked.bucket = src;
    asked.key = c.key;
    asked.checksum_mode = true;
    auto stored = f.run(a.client->head_object(std::move(asked)));
    ASSERT_TRUE(stored.has_value());
    if (!full_object_checksum(response_checksums(stored->checksums), ChecksumAlgorithm::Crc32))
      GTEST_SKIP() << GetParam() << " keeps no CRC32 of a single request";
    proxy->clear_rules();
    proxy->clear_log();
    proxy->add_rule(nlohmann::json{{"match", c.match}, {"action", {{"corrupt", {{"offset", 4096}}}}}});
    const std::string id = add(TransferDirection::Move, c.key, "acct-2", dst, c.key);
    const Transfer t = run_transfer_to_end(id);
    ASSERT_EQ(t.state, TransferState::Failed) << why(t);
    ASSERT_TRUE(t.error && t.error->is<errors::Conflict>()) << why(t);
    EXPECT_EQ(
        t.error->get_if<errors::Conflict>()->message,
        "The object did not match its own CRC32 while it was being copied. Nothing was written to the destination.");
    proxy->clear_rules();
    EXPECT_FALSE(head(dst, c.key).has_value()) << "nothing was completed at the destination";
    EXPECT_EQ(body(src, c.key), bytes) << "the source is kept";
  }
}

// A byte flipped while a relay reads the source: whatever evidence of its own content the source
// carries (a full-object checksum of any algorithm, a plain MD5 ETag beside a checksum, a
// multipart ETag of part MD5s, a checksum under SSE-KMS), the read is held against it before
// anything is completed, so a move ends with the source in place and nothing at the destination.
TEST_P(CopyRunTest, ACorruptedRelayedReadIsHeldAgainstEveryEvidenceTheSourceCarries) {
  through_proxy();
  struct Case {
    std::string key;
    std::uint64_t size;
    SourceForm form;
    bool moto_only;
  };
  const std::vector<Case> cases = {
      {"sha256.bin", 3 * MiB, {ChecksumAlgorithm::Sha256, false, 0}, false},
      {"crc32c.bin", 3 * MiB, {ChecksumAlgorithm::Crc32c, false, 0}, false},
      {"crc64nvme.bin", 3 * MiB, {ChecksumAlgorithm::Crc64Nvme, false, 0}, false},
      {"sha256-parts.bin", 20 * MiB, {ChecksumAlgorithm::Sha256, false, 0}, false},
      {"crc32c-parts.bin", 20 * MiB, {ChecksumAlgorithm::Crc32c, false, 0}, false},
      {"kms-crc64nvme.bin", 3 * MiB, {ChecksumAlgorithm::Crc64Nvme, true, 0}, true},
      {"kms-sha256-parts.bin", 20 * MiB, {ChecksumAlgorithm::Sha256, true, 0}, true},
      {"parts-16.bin", 40 * MiB, {std::nullopt, false, 16 * MiB}, false},
      {"parts-5.bin", 12 * MiB, {std::nullopt, false, 5 * MiB}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    if (c.moto_only && GetParam() != "moto") continue;
    const std::string bytes = pattern(c.size, 13);
    put_source(c.key, bytes, c.form);
    s3::HeadObjectInput asked;
    asked.bucket = src;
    asked.key = c.key;
    asked.checksum_mode = true;
    const auto stored = f.run(a.client->head_object(std::move(asked)));
    ASSERT_TRUE(stored.has_value());
    // What the source can be held against on this server, first the checksum, then the ETag.
    std::string evidence;
    if (c.form.algorithm && full_object_checksum(response_checksums(stored->checksums), *c.form.algorithm)) {
      evidence = std::string(checksum_display_name(*c.form.algorithm));
    } else if (c.form.kms) {
      continue;  // nothing of its own to compare here: another test's case
    } else {
      evidence = c.form.part_size ? "ETag" : "MD5";
    }
    proxy->clear_rules();
    proxy->clear_log();
    nlohmann::json match{{"method", "GET"}, {"path", c.key + "$"}};
    if (c.size > kMaxSingleRelayBytes) match["headers"] = {{"Range", "^bytes=8388608-"}};
    proxy->add_rule(nlohmann::json{{"match", match}, {"action", {{"corrupt", {{"offset", 4096}}}}}});
    const std::string id = add(TransferDirection::Move, c.key, "acct-2", dst, c.key);
    const Transfer t = run_transfer_to_end(id);
    ASSERT_EQ(t.state, TransferState::Failed) << why(t);
    ASSERT_TRUE(t.error && t.error->is<errors::Conflict>()) << why(t);
    if (evidence == "ETag" && GetParam() == "rgw") {
      // RGW states no part layout: a read the tried sizes do not make cannot be compared, so
      // the move keeps its source.
      EXPECT_EQ(t.error->get_if<errors::Conflict>()->message,
                "The object at the destination could not be compared with the original, so the original was not "
                "deleted. What was written to the destination was left in place; check it before using it.");
      proxy->clear_rules();
      EXPECT_EQ(body(src, c.key), bytes) << "the source is kept";
      continue;
    }
    EXPECT_EQ(t.error->get_if<errors::Conflict>()->message,
              "The object did not match its own " + evidence +
                  " while it was being copied. Nothing was written to the destination.");
    proxy->clear_rules();
    EXPECT_FALSE(head(dst, c.key).has_value()) << "nothing was completed at the destination";
    EXPECT_EQ(body(src, c.key), bytes) << "the source is kept";
  }
}

// Sources cut as tools cut them, in layouts no uniform size of the sizes tried makes: each is
// relayed whole. A byte flipped on its way in is refused where the service states the layout
// (moto answers partNumber); where it does not (RGW), the read cannot be compared, so the move
// copies and keeps its source, saying so.
TEST_P(CopyRunTest, ASourceCutInAnyLayoutIsRelayedWholeAndARelayReadWrongIsNeverTakenForIt) {
  through_proxy();
  constexpr std::uint64_t KiB = 1024;
  struct Case {
    std::string key;
    std::vector<std::uint64_t> lengths;
  };
  const std::vector<Case> cases = {
      {"boto3-6000k.bin", {6000 * KiB, 6000 * KiB, 6000 * KiB, MiB}},
      {"five-five-seven.bin", {5 * MiB, 5 * MiB, 7 * MiB}},
      {"eight-five-eight-three.bin", {8 * MiB, 5 * MiB, 8 * MiB, 3 * MiB}},
      {"thirds.bin", {7 * MiB + 3, 7 * MiB + 3, 7 * MiB + 3}},
  };
  const bool stated = GetParam() == "moto";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::uint64_t size = 0;
    for (std::uint64_t n : c.lengths) size += n;
    const std::string bytes = pattern(size, 23);
    put_in_parts(c.key, bytes, c.lengths);
    const std::string copied = add(TransferDirection::Copy, c.key, "acct-2", dst, "copy-" + c.key);
    const Transfer t = run_transfer_to_end(copied);
    ASSERT_EQ(t.state, TransferState::Completed) << why(t);
    EXPECT_EQ(crc_of(body(dst, "copy-" + c.key).value_or("")), crc_of(bytes));

    proxy->clear_rules();
    proxy->add_rule(nlohmann::json{
        {"match", {{"method", "GET"}, {"path", c.key + "$"}, {"headers", {{"Range", "^bytes=8388608-"}}}}},
        {"action", {{"corrupt", {{"offset", 4096}}}}}});
    const std::string moved = add(TransferDirection::Move, c.key, "acct-2", dst, "moved-" + c.key);
    const Transfer m = run_transfer_to_end(moved);
    proxy->clear_rules();
    ASSERT_EQ(m.state, TransferState::Failed) << why(m);
    ASSERT_TRUE(m.error && m.error->is<errors::Conflict>()) << why(m);
    EXPECT_EQ(body(src, c.key), bytes) << "the source is kept";
    if (stated) {
      EXPECT_EQ(m.error->get_if<errors::Conflict>()->message,
                "The object did not match its own ETag while it was being copied. Nothing was written to the "
                "destination.");
      EXPECT_FALSE(head(dst, "moved-" + c.key).has_value()) << "nothing was completed at the destination";
    } else {
      EXPECT_EQ(m.error->get_if<errors::Conflict>()->message,
                "The object at the destination could not be compared with the original, so the original was not "
                "deleted. What was written to the destination was left in place; check it before using it.");
    }
  }
}

// A source written in parts whose checksum is of its parts' checksums, reported without "-N" or a
// type (moto does so): it is no checksum of the bytes, so the relay holds the read against the
// ETag its parts make, and the copy and the move complete with the bytes of the source.
TEST_P(CopyRunTest, ASourceWithACrcOfItsPartsReportedWithoutATypeIsCopiedAndMoved) {
  const std::string bytes = pattern(12 * MiB, 19);
  put_source("composite.bin", bytes, SourceForm{ChecksumAlgorithm::Crc32, false, 5 * MiB});
  s3::HeadObjectInput asked;
  asked.bucket = src;
  asked.key = "composite.bin";
  asked.checksum_mode = true;
  const auto stored = f.run(a.client->head_object(std::move(asked)));
  ASSERT_TRUE(stored.has_value());
  if (!full_object_checksum(response_checksums(stored->checksums), ChecksumAlgorithm::Crc32))
    GTEST_SKIP() << GetParam() << " reports no such checksum";
  const std::string copied = add(TransferDirection::Copy, "composite.bin", "acct-2", dst, "composite-copy.bin");
  const Transfer c = run_transfer_to_end(copied);
  EXPECT_EQ(c.state, TransferState::Completed) << why(c);
  EXPECT_EQ(crc_of(body(dst, "composite-copy.bin").value_or("")), crc_of(bytes));
  const std::string moved = add(TransferDirection::Move, "composite.bin", "acct-2", dst, "composite-moved.bin");
  const Transfer m = run_transfer_to_end(moved);
  EXPECT_EQ(m.state, TransferState::Completed) << why(m);
  EXPECT_EQ(crc_of(body(dst, "composite-moved.bin").value_or("")), crc_of(bytes));
  EXPECT_FALSE(head(src, "composite.bin").has_value());
}

// A relayed move whose source has nothing of its own to hold the read against (SSE-KMS without a
// checksum) copies, and keeps its source, saying why; the same source is copied as before.
TEST_P(CopyRunTest, ARelayedReadNothingCanProveKeepsTheSourceOfAMove) {
  if (GetParam() != "moto") GTEST_SKIP() << "SSE-KMS is moto's here";
  const std::string bytes = pattern(3 * MiB, 17);
  put_source("kms.bin", bytes, SourceForm{std::nullopt, true, 0});
  const std::string moved = add(TransferDirection::Move, "kms.bin", "acct-2", dst, "kms-moved.bin");
  const Transfer t = run_transfer_to_end(moved);
  ASSERT_EQ(t.state, TransferState::Failed) << why(t);
  ASSERT_TRUE(t.error && t.error->is<errors::Conflict>()) << why(t);
  EXPECT_EQ(t.error->get_if<errors::Conflict>()->message,
            "The object at the destination could not be compared with the original, so the original was not "
            "deleted. What was written to the destination was left in place; check it before using it.");
  EXPECT_EQ(body(src, "kms.bin"), bytes) << "the source is kept";
  EXPECT_EQ(body(dst, "kms-moved.bin"), bytes);
  const std::string copied = add(TransferDirection::Copy, "kms.bin", "acct-2", dst, "kms-copied.bin");
  EXPECT_EQ(run_transfer_to_end(copied).state, TransferState::Completed);
  EXPECT_EQ(body(dst, "kms-copied.bin"), bytes);
}

// A relay in parts resumed from its journal reads the parts an earlier run sent again: one that
// was read wrong the first time (the proxy flipped a byte of it) no longer matches what was sent,
// so nothing is completed and the move keeps its source; read right, the move completes.
TEST_P(CopyRunTest, AResumedRelayReadsTheSentPartsAgainAndRefusesOneReadWrong) {
  through_proxy();
  for (const bool corrupted : {true, false}) {
    SCOPED_TRACE(corrupted ? "part 1 read wrong" : "read right");
    const std::string key = corrupted ? "resume-bad.bin" : "resume-good.bin";
    const std::string data = pattern(40 * MiB + 9, 21);
    f.put(a, src, key, data);
    proxy->clear_rules();
    proxy->clear_log();
    if (corrupted) {
      proxy->add_rule({{"match", {{"method", "GET"}, {"path", key + "$"}, {"headers", {{"Range", "^bytes=0-"}}}}},
                       {"times", 1},
                       {"action", {{"corrupt", {{"offset", 4096}}}}}});
    }
    // Part 3 is throttled on all four of its attempts: the first run ends with the upload kept
    // open, the second resumes it.
    proxy->add_rule(
        {{"match", {{"method", "GET"}, {"path", key + "$"}, {"headers", {{"Range", "^bytes=16777216-"}}}}},
         {"times", 4},
         {"action", {{"respond", {{"status", 503}, {"code", "SlowDown"}, {"message", "Reduce your rate"}}}}}});
    const std::string id = add(TransferDirection::Move, key, "acct-2", dst, key);
    const Transfer t = run_transfer_to_end(id);
    std::size_t first_part_reads = 0;
    for (const auto& e : logged("GET", "/" + key))
      first_part_reads += e["headers"].value("range", "").starts_with("bytes=0-");
    EXPECT_EQ(first_part_reads, 2u) << "the part sent first is read again";
    std::size_t first_part_sends = 0;
    for (const auto& e : logged("PUT", "/" + dst + "/" + key))
      first_part_sends += e.value("query", "").find("partNumber=1&") != std::string::npos ||
                          e.value("query", "").ends_with("partNumber=1");
    EXPECT_EQ(first_part_sends, 1u) << "and not sent again";
    proxy->clear_rules();
    if (corrupted) {
      ASSERT_EQ(t.state, TransferState::Failed) << why(t);
      ASSERT_TRUE(t.error && t.error->is<errors::Conflict>()) << why(t);
      EXPECT_FALSE(head(dst, key).has_value()) << "nothing was completed at the destination";
      EXPECT_EQ(crc_of(*body(src, key)), crc_of(data)) << "the source is kept";
    } else {
      ASSERT_EQ(t.state, TransferState::Completed) << why(t);
      EXPECT_EQ(crc_of(*body(dst, key)), crc_of(data));
      EXPECT_FALSE(head(src, key).has_value());
    }
  }
}

// A relayed part is hashed for the source's MD5 beside its upload, from its first read. When its
// upload fails and the retry reads the range again, those bytes are sent only when they are the
// ones hashed: a retry read wrong (the proxy flips a byte of the second read) is refused before it
// is sent, the move keeps its source; a retry read right completes the move with the bytes.
TEST_P(CopyRunTest, APartReadAgainForARetriedUploadIsSentOnlyWhenItIsTheBytesHashed) {
  through_proxy();
  for (const bool corrupted : {true, false}) {
    SCOPED_TRACE(corrupted ? "read wrong again" : "read right again");
    const std::string key = corrupted ? "retry-bad.bin" : "retry-good.bin";
    const std::string data = pattern(20 * MiB + 1, 23);
    f.put(a, src, key, data);
    proxy->clear_rules();
    proxy->clear_log();
    proxy->add_rule(
        {{"match", {{"method", "PUT"}, {"path", "/" + dst + "/" + key + "$"}, {"query", "partNumber=2"}}},
         {"nth", 1},
         {"action", {{"respond", {{"status", 503}, {"code", "SlowDown"}, {"message", "Reduce your rate"}}}}}});
    if (corrupted) {
      proxy->add_rule({{"match", {{"method", "GET"}, {"path", key + "$"}, {"headers", {{"Range", "^bytes=8388608-"}}}}},
                       {"nth", 2},
                       {"action", {{"corrupt", {{"offset", 4096}}}}}});
    }
    const std::string id = add(TransferDirection::Move, key, "acct-2", dst, key);
    const Transfer t = run_transfer_to_end(id);
    std::size_t second_part_reads = 0;
    for (const auto& e : logged("GET", "/" + key))
      second_part_reads += e["headers"].value("range", "").starts_with("bytes=8388608-");
    EXPECT_EQ(second_part_reads, 2u) << "the retry read the range again";
    proxy->clear_rules();
    if (corrupted) {
      ASSERT_EQ(t.state, TransferState::Failed) << why(t);
      ASSERT_TRUE(t.error && t.error->is<errors::Conflict>()) << why(t);
      EXPECT_EQ(t.error->get_if<errors::Conflict>()->message,
                "The object did not match its own CRC32 while it was being copied. Nothing was written to the "
                "destination.");
      std::size_t second_part_sends = 0;
      for (const auto& e : logged("PUT", "/" + dst + "/" + key))
        second_part_sends += e.value("query", "").find("partNumber=2") != std::string::npos;
      EXPECT_EQ(second_part_sends, 1u) << "the bytes read wrong were not sent";
      EXPECT_FALSE(head(dst, key).has_value()) << "nothing was completed at the destination";
      EXPECT_EQ(crc_of(*body(src, key)), crc_of(data)) << "the source is kept";
    } else {
      ASSERT_EQ(t.state, TransferState::Completed) << why(t);
      EXPECT_EQ(crc_of(*body(dst, key)), crc_of(data));
      EXPECT_FALSE(head(src, key).has_value());
    }
  }
}

TEST_P(CopyRunTest, AMultipartCopyWithoutAnEtagIsPinnedToTheModificationTimeOrRefused) {
  through_proxy();
  const std::string data = pattern(20 * MiB, 5);
  f.put(a, src, "noetag.bin", data);
  const auto h = head(src, "noetag.bin");
  ASSERT_TRUE(h && h->last_modified);
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known ? "LastModified known" : "nothing known");
    const std::string to = known ? "pinned.bin" : "refused.bin";
    CopyJob job;
    job.source = ObjectLocation{a, src, "noetag.bin"};
    job.destination = ObjectLocation{b, dst, to};
    job.size = data.size();
    job.relay = true;
    job.timing = engine->timing;
    if (known) job.source_last_modified = h->last_modified;
    const JournalHeader header = plan_transfer(TransferRecord{TransferDirection::Copy, "acct-1", src, "noetag.bin"},
                                               CopyFacts{"acct-2", dst, to, data.size(), CopyRoute::ViaThisComputer},
                                               std::nullopt, CopySourceFacts{data.size(), std::nullopt, std::nullopt});
    auto journal = f.run(open_transfer_journal(header, journals));
    ASSERT_TRUE(journal);
    proxy->clear_log();
    auto out = f.run(copy_object_transfer(job, *journal, TransferControl::create(), std::make_shared<ProgressMeter>()));
    if (known) {
      ASSERT_TRUE(out) << debug_text(out.error());
      std::size_t pinned = 0;
      for (const auto& e : logged("GET", "/noetag.bin")) pinned += e["headers"].contains("if-unmodified-since");
      EXPECT_EQ(pinned, 3u);
    } else {
      ASSERT_FALSE(out);
      EXPECT_TRUE(out.error().is<errors::Conflict>());
      EXPECT_TRUE(logged("POST", "/" + to).empty()) << "no multipart upload was started";
    }
    f.run(discard_journal(std::move(*journal)));
  }
}

TEST_P(CopyRunTest, AMoveDeletesOnlyTheVersionItCopied) {
  through_proxy();
  // Two account entries that reach the same server name the same object.
  put_with_headers("self.txt", "only copy");
  const std::string self =
      add(TransferDirection::Move, "self.txt", "acct-2", src, "self.txt", ConflictPolicy::Overwrite, true);
  const Transfer s = run_transfer_to_end(self);
  ASSERT_EQ(s.state, TransferState::Failed) << why(s);
  ASSERT_TRUE(s.error && s.error->is<errors::InvalidInput>()) << why(s);
  EXPECT_EQ(s.error->get_if<errors::InvalidInput>()->field, "destination.keyPrefix");
  EXPECT_EQ(body(src, "self.txt"), "only copy");

  // The source changes after the copy was verified: our own guard (HeadObject) refuses the
  // delete, also on a service that ignores If-Match on DeleteObject.
  put_with_headers("guard.txt", "first version");
  proxy->add_rule({{"match", {{"method", "HEAD"}, {"path", "^/" + src + "/guard.txt$"}}},
                   {"nth", 2},
                   {"action", {{"mutate", {{"method", "PUT"}, {"path", "/" + src + "/guard.txt"}}}}}});
  const std::string guarded = add(TransferDirection::Move, "guard.txt", "acct-1", dst, "guard.txt");
  const Transfer g = run_transfer_to_end(guarded);
  ASSERT_EQ(g.state, TransferState::Failed) << why(g);
  EXPECT_EQ(g.failed_at, MoveStage::DeleteSource);
  EXPECT_EQ(g.move_refusal, MoveRefusal::SourceVersionChanged);
  EXPECT_TRUE(g.verification.has_value());
  EXPECT_EQ(body(src, "guard.txt"), "changed by the fault proxy");
  EXPECT_EQ(body(dst, "guard.txt"), "first version");
  EXPECT_TRUE(logged("DELETE", "/guard.txt").empty());

  if (GetParam() == "moto") {
    // Changed between the guard and the delete: the service refuses If-Match, the probe finds
    // the object, nothing is deleted.
    proxy->clear_rules();
    put_with_headers("late.txt", "first version");
    proxy->add_rule({{"match", {{"method", "DELETE"}, {"path", "^/" + src + "/late.txt$"}}},
                     {"nth", 1},
                     {"action", {{"mutate", {{"method", "PUT"}, {"path", "/" + src + "/late.txt"}}}}}});
    const std::string late = add(TransferDirection::Move, "late.txt", "acct-1", dst, "late.txt");
    const Transfer l = run_transfer_to_end(late);
    ASSERT_EQ(l.state, TransferState::Failed) << why(l);
    EXPECT_EQ(l.failed_at, MoveStage::DeleteSource);
    EXPECT_EQ(l.move_refusal, MoveRefusal::SourceVersionChanged);
    EXPECT_EQ(body(src, "late.txt"), "changed by the fault proxy");
  }
}

TEST_P(CopyRunTest, ASourceRewrittenWhileItsDeleteIsHeldIsNotDeleted) {
  // The first DeleteObject is held, then answered 503; the source is rewritten meanwhile, so
  // the retried delete would remove the newer object. RGW ignores If-Match on DeleteObject:
  // only a look at the source right before each attempt keeps it.
  through_proxy();
  put_with_headers("held.txt", "first version");
  proxy->add_rule({{"match", {{"method", "DELETE"}, {"path", "^/" + src + "/held.txt$"}}},
                   {"nth", 1},
                   {"action",
                    {{"delay_request", 3},
                     {"respond", {{"status", 503}, {"code", "SlowDown"}, {"message", "Reduce your rate"}}}}}});
  const std::string id = add(TransferDirection::Move, "held.txt", "acct-1", dst, "held.txt");
  spawn(id);
  ASSERT_TRUE(wait_until([&] { return !logged("DELETE", "/" + src + "/held.txt").empty(); }));
  put_with_headers("held.txt", "second version");
  const Transfer t = wait_final(id);
  ASSERT_EQ(t.state, TransferState::Failed) << why(t);
  EXPECT_EQ(t.failed_at, MoveStage::DeleteSource);
  EXPECT_EQ(t.move_refusal, MoveRefusal::SourceVersionChanged);
  ASSERT_TRUE(t.error && t.error->is<errors::Conflict>()) << why(t);
  EXPECT_EQ(t.error->get_if<errors::Conflict>()->message,
            "The original changed on the server after it was copied, so it was not deleted. The copy is the version "
            "that was there when the move started; check both before removing anything.");
  EXPECT_EQ(body(src, "held.txt"), "second version");
  EXPECT_EQ(body(dst, "held.txt"), "first version");
  EXPECT_EQ(logged("DELETE", "/" + src + "/held.txt").size(), 1u) << "the rewritten source was sent a delete";
}

TEST_P(CopyRunTest, AMoveOutOfAVersionedBucketLeavesADeleteMarkerAndLosesNoVersion) {
  // The move deletes the key, never a version: the key then answers 404 (an older version does
  // not become current again), and every version, the copied one included, stays listed.
  through_proxy();
  ASSERT_TRUE(f.run(browse::testing::enable_versioning(a.client, src, "Enabled")));
  put_with_headers("history.txt", "version one (older)");
  const std::string older = version_of(src, "history.txt");
  put_with_headers("history.txt", "version two");
  const std::string copied = version_of(src, "history.txt");
  const std::string id = add(TransferDirection::Move, "history.txt", "acct-1", dst, "history.txt");
  const Transfer t = run_transfer_to_end(id);
  ASSERT_EQ(t.state, TransferState::Completed) << why(t);
  EXPECT_EQ(body(dst, "history.txt"), "version two");
  EXPECT_FALSE(head(src, "history.txt").has_value())
      << "the source key serves " << body(src, "history.txt").value_or("");
  const std::vector<s3::ObjectVersion> listed = versions(src, "history.txt");
  EXPECT_TRUE(listed_version(listed, older)) << "the older version was lost";
  EXPECT_TRUE(listed_version(listed, copied)) << "the copied version was deleted, not hidden";
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                          [](const s3::ObjectVersion& v) { return v.is_latest && v.is_delete_marker; }));
  for (const auto& e : logged("DELETE", "/" + src + "/history.txt")) {
    EXPECT_EQ(e.value("query", "").find("versionId"), std::string::npos) << e.dump();
  }
}

TEST_P(CopyRunTest, AMovesFirstDeleteFollowsItsGuardWithoutAnotherRead) {
  // The guard has just read the source: the first delete is sent on its word, and only a retried
  // delete (after a wait) reads the source again.
  through_proxy();
  put_with_headers("once.txt", "read once");
  const std::string id = add(TransferDirection::Move, "once.txt", "acct-1", dst, "once.txt");
  const Transfer t = run_transfer_to_end(id);
  ASSERT_EQ(t.state, TransferState::Completed) << why(t);
  // The source's reads after the copy's last request (its verification) and before the delete.
  std::size_t heads_before_delete = 0;
  bool deleted = false;
  for (const auto& e : proxy->log()) {
    const std::string path = e.value("path", "");
    if (path == "/" + dst + "/once.txt") {
      heads_before_delete = 0;
    } else if (path == "/" + src + "/once.txt" && !deleted) {
      if (e.value("method", "") == "DELETE") deleted = true;
      if (e.value("method", "") == "HEAD") ++heads_before_delete;
    }
  }
  ASSERT_TRUE(deleted);
  EXPECT_EQ(heads_before_delete, 1u) << "the source was read more than once between the copy and its delete";
}

TEST_P(CopyRunTest, ANewerVersionWrittenBeforeAMovesDeleteStaysListed) {
  // The delete is held while the source is rewritten. A service that honours If-Match refuses
  // it (moto); one that ignores it (RGW) puts a delete marker over the newer version, which
  // stays listed and can be restored. Either way no version is lost.
  through_proxy();
  ASSERT_TRUE(f.run(browse::testing::enable_versioning(a.client, src, "Enabled")));
  put_with_headers("versioned.txt", "first version");
  const std::string copied = version_of(src, "versioned.txt");
  proxy->add_rule({{"match", {{"method", "DELETE"}, {"path", "^/" + src + "/versioned.txt$"}}},
                   {"nth", 1},
                   {"action", {{"delay_request", 3}}}});
  const std::string id = add(TransferDirection::Move, "versioned.txt", "acct-1", dst, "versioned.txt");
  spawn(id);
  ASSERT_TRUE(wait_until([&] { return !logged("DELETE", "/" + src + "/versioned.txt").empty(); }));
  put_with_headers("versioned.txt", "second version");
  const std::string newer = version_of(src, "versioned.txt");
  const Transfer t = wait_final(id);
  if (GetParam() == "moto") {
    ASSERT_EQ(t.state, TransferState::Failed) << why(t);
    EXPECT_EQ(t.move_refusal, MoveRefusal::SourceVersionChanged);
    EXPECT_EQ(body(src, "versioned.txt"), "second version");
  } else {
    ASSERT_EQ(t.state, TransferState::Completed) << why(t);
  }
  EXPECT_EQ(body(dst, "versioned.txt"), "first version");
  const std::vector<s3::ObjectVersion> listed = versions(src, "versioned.txt");
  EXPECT_TRUE(listed_version(listed, copied));
  EXPECT_TRUE(listed_version(listed, newer)) << "the version written during the move was deleted";
  EXPECT_EQ(body_of_version(src, "versioned.txt", newer), "second version");
  for (const auto& e : logged("DELETE", "/" + src + "/versioned.txt")) {
    EXPECT_EQ(e.value("query", "").find("versionId"), std::string::npos) << e.dump();
  }
}

TEST_P(CopyRunTest, AMoveByAUserWhoMayNotDeleteVersionsCompletes) {
  // The user's policy allows DeleteObject but denies DeleteObjectVersion: the move out of a
  // versioned bucket needs only the first.
  if (!info.raw.contains("limited_user")) GTEST_SKIP() << "the server enforces no user policies";
  test::ServerInfo limited = info;
  limited.access_key = info.raw["limited_user"]["access_key"].get<std::string>();
  limited.secret_key = info.raw["limited_user"]["secret_key"].get<std::string>();
  limited.raw["user"] = info.raw["limited_user"]["user"];
  ASSERT_TRUE(f.run(browse::testing::enable_versioning(direct.client, src, "Enabled")));
  a = f.client(limited, "acct-1");
  clients->add(a);
  put_with_headers("limited.txt", "moved by a limited user");
  const std::string id = add(TransferDirection::Move, "limited.txt", "acct-1", dst, "limited.txt");
  const Transfer t = run_transfer_to_end(id);
  ASSERT_EQ(t.state, TransferState::Completed) << why(t);
  EXPECT_EQ(body(dst, "limited.txt"), "moved by a limited user");
  EXPECT_FALSE(head(src, "limited.txt").has_value());
  EXPECT_EQ(versions(src, "limited.txt").size(), 2u) << "the copied version and the delete marker";
}

TEST_P(CopyRunTest, AMoveOntoItselfThroughAnotherSpellingOfTheServerKeepsTheOnlyCopy) {
  if (GetParam() == "rgw") {
    GTEST_SKIP() << "a relayed replace of a small object needs the bare If-Match form on this server";
  }
  // The second entry names the same server as "localhost": the endpoint texts differ, so only
  // the guard before the delete can see that the copy landed on the source.
  test::ServerInfo other = info;
  other.endpoint = "http://localhost:" + std::to_string(info.port);
  b = f.client(other, "acct-2");
  clients->add(b);
  put_with_headers("self.txt", "only copy");
  const auto before = head(src, "self.txt");
  ASSERT_TRUE(before && before->last_modified);
  // The copy must be written in a later second than the original (Last-Modified has whole
  // seconds): wait for the clock, not for a guessed time.
  while (std::chrono::system_clock::now() < *before->last_modified + 1s) std::this_thread::sleep_for(20ms);

  const std::string id =
      add(TransferDirection::Move, "self.txt", "acct-2", src, "self.txt", ConflictPolicy::Overwrite, true);
  const Transfer t = run_transfer_to_end(id);
  ASSERT_EQ(t.state, TransferState::Failed) << why(t);
  EXPECT_EQ(t.failed_at, MoveStage::DeleteSource);
  EXPECT_EQ(t.move_refusal, MoveRefusal::SourceVersionChanged);
  EXPECT_EQ(body(src, "self.txt"), "only copy");

  // The user retries the row: its pre-flight now sees the rewritten object, so only the time
  // the first run saw tells that the object is not the one copied.
  f.records->locked([&](TransferRecords::State& s) {
    Transfer& row = s.entries.at(id).transfer;
    row.state = TransferState::Queued;
    row.error.reset();
  });
  const Transfer again = run_transfer_to_end(id);
  ASSERT_EQ(again.state, TransferState::Failed) << why(again);
  EXPECT_EQ(again.failed_at, MoveStage::DeleteSource);
  EXPECT_EQ(body(src, "self.txt"), "only copy");
}

TEST_P(CopyRunTest, ARetriedMoveResumesAtItsDeleteStageWithoutCopyingAgain) {
  through_proxy();
  put_with_headers("staged.txt", "staged content");
  proxy->add_rule(
      {{"match", {{"method", "DELETE"}, {"path", "^/" + src + "/staged.txt$"}}},
       {"nth", 1},
       {"action", {{"respond", {{"status", 403}, {"code", "AccessDenied"}, {"message", "Access Denied"}}}}}});
  const std::string id = add(TransferDirection::Move, "staged.txt", "acct-1", dst, "staged.txt");
  const Transfer first = run_transfer_to_end(id);
  ASSERT_EQ(first.state, TransferState::Failed) << why(first);
  EXPECT_EQ(first.failed_at, MoveStage::DeleteSource);
  EXPECT_TRUE(first.verification.has_value());
  EXPECT_EQ(first.move_refusal, std::nullopt);
  EXPECT_EQ(body(src, "staged.txt"), "staged content");

  // The user's retry: the journal says the copy was verified, so the run verifies it again,
  // guards the source and deletes it; nothing is copied a second time.
  qv::testing::log_capture().clear();
  proxy->clear_log();
  f.records->locked([&](TransferRecords::State& s) {
    Transfer& t = s.entries.at(id).transfer;
    t.state = TransferState::Queued;
    t.error.reset();
  });
  const Transfer second = run_transfer_to_end(id);
  ASSERT_EQ(second.state, TransferState::Completed) << why(second);
  EXPECT_EQ(qv::testing::log_capture().count("resuming a move at its delete stage; the destination was re-verified"),
            1u);
  std::size_t copies = 0;
  for (const auto& e : logged("PUT", "/" + dst + "/staged.txt")) copies += e["headers"].contains("x-amz-copy-source");
  EXPECT_EQ(copies, 0u);
  EXPECT_FALSE(head(src, "staged.txt").has_value());
  EXPECT_EQ(body(dst, "staged.txt"), "staged content");
}

TEST_P(CopyRunTest, AMoveWhoseDeleteLandedUnrecordedFinishesAndLeavesNoJournal) {
  through_proxy();
  put_with_headers("landed.txt", "landed content");
  proxy->add_rule(
      {{"match", {{"method", "DELETE"}, {"path", "^/" + src + "/landed.txt$"}}},
       {"nth", 1},
       {"action", {{"respond", {{"status", 403}, {"code", "AccessDenied"}, {"message", "Access Denied"}}}}}});
  const std::string first = add(TransferDirection::Move, "landed.txt", "acct-1", dst, "landed.txt");
  ASSERT_EQ(run_transfer_to_end(first).failed_at, MoveStage::DeleteSource);
  const auto journals_left = [&] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(journals->dir)) n += e.path().extension() == ".jsonl";
    return n;
  };
  ASSERT_EQ(journals_left(), 1u);
  // The delete lands and the program ends before the journal goes; the move is asked for again.
  aws::s3::DeleteObjectInput del;
  del.bucket = src;
  del.key = "landed.txt";
  ASSERT_TRUE(f.run(a.client->delete_object(std::move(del))).has_value());
  const std::string again = add(TransferDirection::Move, "landed.txt", "acct-1", dst, "landed.txt");
  const Transfer t = run_transfer_to_end(again);
  ASSERT_EQ(t.state, TransferState::Completed) << why(t);
  // Completed is published before the spent journal's files are deleted: wait for them to go.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       journals_left() != 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(journals_left(), 0u);
  EXPECT_EQ(body(dst, "landed.txt"), "landed content");
}

TEST_P(CopyRunTest, AnUploadAReplacedJournalNeverRecordedIsAborted) {
  // The earlier run made its journal, created its upload and was stopped before recording the
  // id; the run that replaces the journal finds the upload by its key, its initiator and the
  // moment journalled before the request. moto lists every upload as initiated in 2010, so
  // only a server that keeps the time can show it.
  if (GetParam() == "moto") GTEST_SKIP() << "moto does not report when an upload was initiated";
  qv::testing::TempDir local;
  const std::filesystem::path source = local.path() / "unnamed.txt";
  std::ofstream(source) << "small now";
  JournalHeader h;
  h.direction = TransferDirection::Upload;
  h.account_context_id = "acct-1";
  h.bucket = dst;
  h.key = "unnamed.txt";
  h.local_path = source.string();
  h.part_size = 16 * MiB;
  h.total_bytes = 40 * MiB;
  h.created_at = qv::fs::now_unix_millis() - 60'000;
  // Another client's upload of the key, started a second before the request: not the run's.
  s3::CreateMultipartUploadInput in;
  in.bucket = dst;
  in.key = "unnamed.txt";
  auto theirs = f.run(a.client->create_multipart_upload(in));
  ASSERT_TRUE(theirs.has_value());
  std::this_thread::sleep_for(1100ms);
  h.upload_requested_at = qv::fs::now_unix_millis();
  std::filesystem::create_directories(journals->dir);
  std::ofstream(journals->dir / journal_digest(h), std::ios::binary) << *serialize_journal_header(h);
  auto made = f.run(a.client->create_multipart_upload(std::move(in)));
  ASSERT_TRUE(made.has_value());
  auto port = make_sync_transfers(engine);
  auto sent = f.run(port->upload(SyncUploadRequest{RecordedNothing{}, a, dst, "unnamed.txt", source, 9}));
  ASSERT_TRUE(sent.has_value()) << debug_text(sent.error());
  auto listed =
      f.run(a.client->list_parts(s3::ListPartsInput{dst, "unnamed.txt", made->upload_id, std::nullopt, std::nullopt}));
  EXPECT_FALSE(listed.has_value());
  auto kept = f.run(
      a.client->list_parts(s3::ListPartsInput{dst, "unnamed.txt", theirs->upload_id, std::nullopt, std::nullopt}));
  EXPECT_TRUE(kept.has_value()) << "another client's upload of the key was aborted";
}

TEST_P(CopyRunTest, AnotherUsersUploadStartedJustAfterAnUnrecordedRequestIsNotAborted) {
  // RGW lists every upload's initiator as the bucket owner, so the upload another user started
  // just after the journalled request cannot be told from the one that request made: neither is
  // aborted, and the bucket's lifecycle is left to reap the run's own.
  if (!info.raw.contains("limited_user")) GTEST_SKIP() << "the server has no second user";
  test::ServerInfo other = info;
  other.access_key = info.raw["limited_user"]["access_key"].get<std::string>();
  other.secret_key = info.raw["limited_user"]["secret_key"].get<std::string>();
  const ClientHandle someone = f.client(other, "acct-other");
  qv::testing::TempDir local;
  const std::filesystem::path source = local.path() / "shared.txt";
  std::ofstream(source) << "small now";
  JournalHeader h;
  h.direction = TransferDirection::Upload;
  h.account_context_id = "acct-1";
  h.bucket = dst;
  h.key = "shared.txt";
  h.local_path = source.string();
  h.part_size = 16 * MiB;
  h.total_bytes = 40 * MiB;
  h.created_at = qv::fs::now_unix_millis() - 60'000;
  h.upload_requested_at = qv::fs::now_unix_millis();
  std::filesystem::create_directories(journals->dir);
  std::ofstream(journals->dir / journal_digest(h), std::ios::binary) << *serialize_journal_header(h);
  s3::CreateMultipartUploadInput in;
  in.bucket = dst;
  in.key = "shared.txt";
  auto ours = f.run(a.client->create_multipart_upload(in));
  ASSERT_TRUE(ours.has_value());
  std::this_thread::sleep_for(300ms);
  auto theirs = f.run(someone.client->create_multipart_upload(std::move(in)));
  ASSERT_TRUE(theirs.has_value()) << theirs.error().message;
  auto port = make_sync_transfers(engine);
  auto sent = f.run(port->upload(SyncUploadRequest{RecordedNothing{}, a, dst, "shared.txt", source, 9}));
  ASSERT_TRUE(sent.has_value()) << debug_text(sent.error());
  // Only its own user may list an upload's parts on RGW.
  auto kept = f.run(
      someone.client->list_parts(s3::ListPartsInput{dst, "shared.txt", theirs->upload_id, std::nullopt, std::nullopt}));
  EXPECT_TRUE(kept.has_value()) << "another user's upload of the key was aborted";
}

TEST_P(CopyRunTest, RetriedPartsAreCountedOnce) {
  through_proxy();
  const std::string relayed = pattern(20 * MiB + 1, 6);
  f.put(a, src, "cut.bin", relayed);
  proxy->add_rule({{"match", {{"method", "GET"}, {"path", "cut.bin$"}, {"headers", {{"Range", "^bytes=8388608-"}}}}},
                   {"nth", 1},
                   {"action", {{"cut_body_after", 1000000}}}});
  const std::string server = "slow.bin";
  const std::string big = pattern(130 * MiB, 7);
  f.put(a, src, server, big);
  proxy->add_rule(
      {{"match", {{"method", "PUT"}, {"query", "partNumber=2"}}},
       {"nth", 1},
       {"action", {{"respond", {{"status", 503}, {"code", "SlowDown"}, {"message", "Reduce your rate"}}}}}});
  for (const auto& [key, dst_account, size] :
       {std::tuple{std::string("cut.bin"), std::string("acct-2"), relayed.size()},
        std::tuple{server, std::string("acct-1"), big.size()}}) {
    SCOPED_TRACE(key);
    const std::string id = add(TransferDirection::Copy, key, dst_account, dst, key);
    const Transfer t = run_transfer_to_end(id);
    ASSERT_EQ(t.state, TransferState::Completed) << why(t);
    EXPECT_EQ(t.bytes_done, size);
    for (const auto& e : f.recorder->of<ProgressEvent>()) {
      if (e.transfer_id == id) {
        EXPECT_LE(e.bytes_done, size);
      }
    }
    EXPECT_EQ(head(dst, key)->content_length, size);
  }
}

TEST_P(CopyRunTest, RelayedPartsTakeTurnsReadingTheSource) {
  through_proxy();
  const std::string bytes = pattern(3 * 8 * MiB + 1, 9);
  f.put(a, src, "turns.bin", bytes);
  // The first part's body is held back after its head: a second read that did not wait for its
  // turn would reach the server meanwhile.
  proxy->add_rule({{"match", {{"method", "GET"}, {"path", "turns.bin$"}, {"headers", {{"Range", "^bytes=0-"}}}}},
                   {"nth", 1},
                   {"action", {{"delay_body", 0.5}}}});
  const std::string id = add(TransferDirection::Copy, "turns.bin", "acct-2", dst, "turns.bin");
  const Transfer t = run_transfer_to_end(id);
  ASSERT_EQ(t.state, TransferState::Completed) << why(t);
  EXPECT_EQ(body(dst, "turns.bin"), bytes);
  std::vector<nlohmann::json> reads;
  for (const auto& e : logged("GET", "/" + src + "/turns.bin")) {
    if (e["headers"].contains("range")) reads.push_back(e);
  }
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[0]["headers"]["range"], "bytes=0-8388607");
  EXPECT_GE(reads[1]["time"].get<double>() - reads[0]["time"].get<double>(), 0.5)
      << "the second part was read while the first one's body was still arriving";
  // Every part went up once, as its own UploadPart.
  std::set<std::string> parts;
  const auto puts = logged("PUT", "/" + dst + "/turns.bin");
  for (const auto& e : puts) parts.insert(e.value("query", ""));
  EXPECT_EQ(puts.size(), 4u);
  EXPECT_EQ(parts.size(), 4u);
}

TEST_P(CopyRunTest, AWholeTransferRetryResumesTheOpenMultipartCopy) {
  through_proxy();
  qv::testing::log_capture().clear();
  const std::string data = pattern(40 * MiB + 9, 9);
  f.put(a, src, "resume.bin", data);
  // Part 3 is throttled on all four of its attempts: the first run ends Throttled with the
  // upload kept open, the second lists what the first finished and sends only the rest.
  proxy->add_rule(
      {{"match", {{"method", "GET"}, {"path", "resume.bin$"}, {"headers", {{"Range", "^bytes=16777216-"}}}}},
       {"times", 4},
       {"action", {{"respond", {{"status", 503}, {"code", "SlowDown"}, {"message", "Reduce your rate"}}}}}});
  const std::string id = add(TransferDirection::Move, "resume.bin", "acct-2", dst, "resume.bin");
  const Transfer t = run_transfer_to_end(id);
  ASSERT_EQ(t.state, TransferState::Completed) << why(t);
  EXPECT_EQ(t.bytes_done, data.size());
  for (const auto& e : f.recorder->of<ProgressEvent>()) {
    if (e.transfer_id == id) {
      EXPECT_LE(e.bytes_done, data.size());
    }
  }
  EXPECT_EQ(qv::testing::log_capture().count("keeping the multipart copy open for a retry"), 1u);
  EXPECT_EQ(qv::testing::log_capture().count("resuming a copy"), 1u);
  std::size_t creates = 0;
  for (const auto& e : logged("POST", "/" + dst + "/resume.bin")) creates += e.value("query", "").find("uploads") == 0;
  EXPECT_EQ(creates, 1u) << "one multipart upload for both runs";
  std::size_t first_part_reads = 0;
  for (const auto& e : logged("GET", "/resume.bin")) {
    first_part_reads += e["headers"].value("range", "").starts_with("bytes=0-");
  }
  EXPECT_EQ(first_part_reads, 2u) << "a journalled part is read again, for the source's own evidence";
  EXPECT_EQ(crc_of(*body(dst, "resume.bin")), crc_of(data));
  EXPECT_FALSE(head(src, "resume.bin").has_value());
}

TEST_P(CopyRunTest, ASavedUploadThatCannotBeResumedIsAbortedNotLeftOpen) {
  through_proxy();
  const std::uint64_t size = 20 * MiB;
  const PartPlan plan = *plan_parts(size, kRelayCopyPartSize);
  struct Case {
    const char* what;
    bool cancelled;
  };
  for (const Case c : {Case{"cancelled before the part listing", true}, Case{"the listing is refused", false}}) {
    SCOPED_TRACE(c.what);
    const std::string key = c.cancelled ? "saved-cancel.bin" : "saved-denied.bin";
    CopyJob job;
    job.source = ObjectLocation{a, src, key};
    job.destination = ObjectLocation{b, dst, key};
    job.source_etag = "\"e\"";
    job.size = size;
    job.relay = true;
    job.timing = engine->timing;
    auto made = f.run(b.client->create_multipart_upload(
        s3::CreateMultipartUploadInput{dst, key, std::nullopt, std::nullopt, std::nullopt, {}, {}}));
    ASSERT_TRUE(made);
    const JournalHeader header = plan_transfer(TransferRecord{TransferDirection::Copy, "acct-1", src, key},
                                               CopyFacts{"acct-2", dst, key, size, CopyRoute::ViaThisComputer},
                                               std::nullopt, CopySourceFacts{size, job.source_etag, std::nullopt});
    auto journal = f.run(open_transfer_journal(header, journals));
    ASSERT_TRUE(journal);
    ASSERT_TRUE(f.run(save_upload_id(*journal, made->upload_id)));
    proxy->clear_rules();
    proxy->clear_log();
    if (!c.cancelled) {
      proxy->add_rule({{"match", {{"method", "GET"}, {"query", "uploadId="}}},
                       {"action", {{"respond", {{"status", 403}, {"code", "AccessDenied"}, {"message", "denied"}}}}}});
    }
    auto control = TransferControl::create();
    if (c.cancelled) control->cancel();
    auto started = f.run(run_multipart_copy(job, *journal, plan, control));
    std::size_t aborts = 0;
    for (const auto& e : logged("DELETE", "/" + dst + "/" + key)) {
      aborts += e.value("query", "").find("uploadId=" + made->upload_id) != std::string::npos;
    }
    EXPECT_EQ(aborts, 1u) << "the saved upload is aborted once";
    if (c.cancelled) {
      ASSERT_FALSE(started);
      EXPECT_TRUE(started.error().is<errors::Cancelled>());
    } else {
      ASSERT_TRUE(started) << debug_text(started.error());
      EXPECT_NE(started->upload_id, made->upload_id);
      EXPECT_EQ(journal->header.upload_id, started->upload_id) << "the new upload replaces the old one in the journal";
      f.run(abort_multipart_upload(MultipartTarget{b, dst, key, started->upload_id}));
    }
    f.run(discard_journal(std::move(*journal)));
  }
}

TEST_P(CopyRunTest, PauseHoldsTheCopyAndCancelEndsItWithNothingAtTheDestination) {
  through_proxy();
  const std::string data = pattern(40 * MiB, 8);
  f.put(a, src, "slow.bin", data);
  proxy->add_rule({{"match", {{"method", "GET"}, {"path", "slow.bin$"}, {"headers", {{"Range", "^bytes="}}}}},
                   {"action", {{"delay_headers", 0.4}}}});

  const std::string paused = add(TransferDirection::Copy, "slow.bin", "acct-2", dst, "paused.bin");
  spawn(paused);
  ASSERT_TRUE(wait_for(paused, TransferState::Running));
  ASSERT_TRUE(wait_until([&] { return !ranged_reads().empty(); })) << "no part was started";
  std::shared_ptr<TransferControl> control = f.entry(paused).control;
  control->pause();
  // The parts in flight finish (their reads answered in full, their uploads answered) and are
  // counted; no new one starts while the pause holds.
  std::uint64_t held = 0;
  ASSERT_TRUE(wait_until([&] {
    const std::vector<nlohmann::json> reads = ranged_reads();
    std::uint64_t read_bytes = 0;
    for (const auto& e : reads) {
      if (!e.contains("body_bytes")) return false;
      read_bytes += e["body_bytes"].get<std::uint64_t>();
    }
    std::size_t uploaded = 0;
    for (const auto& e : logged("PUT", "/" + dst + "/paused.bin")) uploaded += e["status"] == 200;
    if (uploaded != reads.size() || f.entry(paused).transfer.bytes_done != read_bytes) return false;
    held = read_bytes;
    return true;
  })) << "the parts in flight did not finish";
  const std::size_t reads_when_held = ranged_reads().size();
  std::this_thread::sleep_for(1s);  // a window for a part that the pause failed to hold back
  EXPECT_EQ(ranged_reads().size(), reads_when_held);
  EXPECT_EQ(f.entry(paused).transfer.bytes_done, held);
  EXPECT_LT(held, data.size());
  control->resume();
  const Transfer p = wait_final(paused);
  ASSERT_EQ(p.state, TransferState::Completed) << why(p);
  EXPECT_EQ(p.bytes_done, data.size());

  proxy->clear_log();
  const std::string cancelled = add(TransferDirection::Move, "slow.bin", "acct-2", dst, "cancelled.bin");
  spawn(cancelled);
  ASSERT_TRUE(wait_for(cancelled, TransferState::Running));
  ASSERT_TRUE(wait_until([&] { return !ranged_reads().empty(); })) << "no part was started";
  f.entry(cancelled).control->cancel();
  const Transfer c = wait_final(cancelled);
  EXPECT_EQ(c.state, TransferState::Cancelled) << why(c);
  EXPECT_FALSE(head(dst, "cancelled.bin").has_value());
  EXPECT_EQ(body(src, "slow.bin")->size(), data.size()) << "a cancelled move leaves its source";
}

INSTANTIATE_TEST_SUITE_P(Servers, CopyRunTest, ::testing::Values(std::string("moto"), std::string("rgw")),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qv::core::transfer
