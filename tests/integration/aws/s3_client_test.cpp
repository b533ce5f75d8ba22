// The S3 operations against real servers: every test runs against moto and against Ceph RGW
// (which checks signatures); what one server lacks is skipped there, named.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>

#include "platform/crypto/checksum.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/encoding.hpp"
#include "tests/integration/aws/harness.hpp"

namespace qv::aws::testing {
namespace {

using boost::asio::awaitable;
namespace s3n = qv::aws::s3;

// Runs each test with a client and a newly created bucket of its own. Tests rely on that bucket
// starting empty: several compare a complete listing with the exact keys they wrote.
class S3Ops : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    server_ = &test::server(GetParam());
    client_ = h_.s3(*server_);
    bucket_ = test::unique_name("ops");
    auto made = h_.run(create_bucket(client_, bucket_));
    // A fatal failure in `SetUp` makes GoogleTest skip the test body, so no test runs without its
    // bucket.
    ASSERT_TRUE(made.has_value()) << describe(made.error());
  }
  bool is_rgw() const { return GetParam() == "rgw"; }

  Harness h_;
  const test::ServerInfo* server_ = nullptr;
  std::shared_ptr<S3Client> client_;
  std::string bucket_;
};

// The arguments are taken by value so that they live in the coroutine frame across the `co_await`;
// references to a caller's temporaries could dangle if the coroutine were started later. By
// default no checksum is requested and no condition is set.
awaitable<Outcome<s3n::PutResult>> put(std::shared_ptr<S3Client> c, std::string bucket, std::string key,
                                       std::string body, std::optional<crypto::ChecksumAlgorithm> algo = std::nullopt,
                                       s3n::Conditions cond = {}) {
  s3n::PutObjectInput in;
  in.bucket = bucket;
  in.key = key;
  in.body = s3n::Body::from_memory(body);
  in.checksum = algo;
  in.conditions = cond;
  std::optional<Outcome<s3n::PutResult>> r;
  r = co_await c->put_object(in);
  co_return std::move(*r);
}

TEST_P(S3Ops, BucketsLocationAndVersioningState) {
  auto list = h_.run(client_->list_buckets({}));
  ASSERT_TRUE(list.has_value()) << describe(list.error());
  EXPECT_TRUE(
      std::any_of(list->buckets.begin(), list->buckets.end(), [&](const auto& b) { return b.name == bucket_; }));
  auto loc = h_.run(client_->get_bucket_location(bucket_));
  ASSERT_TRUE(loc.has_value()) << describe(loc.error());
  // In S3 an empty LocationConstraint stands for us-east-1, so the client has to return the
  // region's name where a server answers that way.
  EXPECT_EQ(*loc, "us-east-1");
  auto v = h_.run(client_->get_bucket_versioning(bucket_));
  ASSERT_TRUE(v.has_value()) << describe(v.error());
  // A bucket whose versioning was never configured has no status at all, which differs from one
  // where it was suspended.
  EXPECT_FALSE(v->status.has_value());
  auto missing = h_.run(client_->get_bucket_versioning(test::unique_name("absent")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().code, "NoSuchBucket");
  // `Service` marks an error that the server itself answered with. A request that fails before it
  // is sent has another class, as the last test in this suite shows.
  EXPECT_EQ(missing.error().failure_class, FailureClass::Service);
}

TEST_P(S3Ops, PutHeadGetWithChecksumsAndConditions) {
  const std::string body = "hello world";
  // The second condition is If-None-Match, and `*` there lets the write through only while the key
  // does not exist. The first condition, used by the reads below, is If-Match.
  auto p = h_.run(put(client_, bucket_, "dir/hello.txt", body, crypto::ChecksumAlgorithm::Crc64Nvme,
                      {std::nullopt, std::string("*"), std::nullopt}));
  ASSERT_TRUE(p.has_value()) << describe(p.error());
  ASSERT_TRUE(p->etag.has_value());
  // Only if absent: the second write is refused.
  auto again =
      h_.run(put(client_, bucket_, "dir/hello.txt", "x", std::nullopt, {std::nullopt, std::string("*"), std::nullopt}));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().status, 412);

  s3n::HeadObjectInput hi{bucket_, "dir/hello.txt", std::nullopt, {}, true, std::nullopt};
  auto head = h_.run(client_->head_object(hi));
  ASSERT_TRUE(head.has_value()) << describe(head.error());
  EXPECT_EQ(head->content_length, body.size());
  EXPECT_EQ(head->etag, p->etag);
  EXPECT_TRUE(head->last_modified.has_value());
  // The stored CRC64 is compared on moto only; for RGW the test requires just that the upload with
  // this checksum succeeds.
  if (!is_rgw()) {
    EXPECT_EQ(head->checksums.crc64nvme, crypto::checksum_base64(crypto::ChecksumAlgorithm::Crc64Nvme, body));
  }

  auto whole = h_.run(client_->get_object({bucket_, "dir/hello.txt", std::nullopt, std::nullopt, {}, false}, {}));
  ASSERT_TRUE(whole.has_value()) << describe(whole.error());
  EXPECT_EQ(whole->body, body);
  EXPECT_EQ(whole->head.status, 200);

  std::string streamed;
  // A body may arrive in several chunks, so the sink appends. Capturing `streamed` by reference
  // works because `run` does not return before the transfer has ended.
  http::BodySink sink = [&streamed](qv::http::BodyChunk c) -> awaitable<std::expected<void, std::string>> {
    streamed.append(reinterpret_cast<const char*>(c.data()), c.size());
    co_return std::expected<void, std::string>{};
  };
  // Both ends of the range are inclusive: bytes 6 to 10 of `hello world` are the five bytes
  // `world`. The ETag from the upload still matches, so the condition passes and the answer is
  // 206, not 200.
  s3n::GetObjectInput ranged{
      bucket_, "dir/hello.txt", std::nullopt, s3n::ByteRange{6, 10}, {p->etag, std::nullopt, std::nullopt}, false};
  auto part = h_.run(client_->get_object_stream(ranged, sink));
  ASSERT_TRUE(part.has_value()) << describe(part.error());
  EXPECT_EQ(streamed, "world");
  EXPECT_EQ(part->head.status, 206);

  // The ETag is well formed, quotes included, but belongs to no object here, so If-Match fails
  // with 412 and not as a malformed request.
  auto stale =
      h_.run(client_->get_object({bucket_,
                                  "dir/hello.txt",
                                  std::nullopt,
                                  std::nullopt,
                                  {std::string("\"0123456789abcdef0123456789abcdef\""), std::nullopt, std::nullopt},
                                  false},
                                 {}));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().status, 412);

  // A response to HEAD has no body and therefore no XML error code, which is why the status alone
  // is checked.
  auto none = h_.run(client_->head_object({bucket_, "nope", std::nullopt, {}, false, std::nullopt}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().status, 404);
}

TEST_P(S3Ops, FileBodiesWithComputedChecksums) {
  const auto path = std::filesystem::temp_directory_path() / (test::unique_name("body") + ".bin");
  {
    // The inner scope closes the stream, so all 300000 bytes are written out before the upload
    // reads the file.
    std::ofstream out(path, std::ios::binary);
    // The pattern makes a wrong offset visible: byte 0 is 0, but byte 1000 is 7000 mod 256 = 88.
    // It repeats every 256 bytes, so a shift by a multiple of 256 would go unnoticed except by
    // length.
    for (int i = 0; i < 300000; ++i) out.put(static_cast<char>(i * 7));
  }
  s3n::PutObjectInput in;
  in.bucket = bucket_;
  in.key = "file.bin";
  // Offset and length, not start and end: this sends bytes 1000 to 200999, leaving file content on
  // both sides that must not be uploaded.
  in.body = s3n::Body::from_file(path, 1000, 200000);
  in.checksum = crypto::ChecksumAlgorithm::Sha256;
  auto p = h_.run(client_->put_object(in));
  ASSERT_TRUE(p.has_value()) << describe(p.error());
  // The same input is sent again with another key and algorithm, so a file body has to be readable
  // from its offset more than once.
  in.key = "file-crc.bin";
  in.checksum = crypto::ChecksumAlgorithm::Crc32;
  ASSERT_TRUE(h_.run(client_->put_object(in)).has_value());
  auto got = h_.run(client_->get_object({bucket_, "file.bin", std::nullopt, std::nullopt, {}, false}, {}));
  ASSERT_TRUE(got.has_value());
  std::ifstream f(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got->body, all.substr(1000, 200000));
  std::filesystem::remove(path);
}

TEST_P(S3Ops, ListingKeepsKeysAndPages) {
  // The keys target different encodings: space and plus for URLs, multi-byte UTF-8, outer spaces
  // that a trimming XML reader would lose, and characters that XML must escape.
  std::vector<std::string> keys = {"a b+c.txt", "caf\xC3\xA9/\xE6\x97\xA5.txt", "dir/one", "dir/two", " spaced ",
                                   "amp&<lt>"};
  // moto cannot store a key with a line break (its router refuses the path); RGW can.
  if (is_rgw()) keys.push_back("line\r\nbreak");
  for (const auto& k : keys) {
    auto p = h_.run(put(client_, bucket_, k, "v"));
    ASSERT_TRUE(p.has_value()) << k << ": " << describe(p.error());
  }
  // With the delimiter `/`, a key containing a slash is folded into its prefix. `dir/one` and
  // `dir/two` become the single entry `dir/`, and the contents hold just the keys without a slash.
  auto top = h_.run(
      client_->list_objects_v2({bucket_, "", std::string("/"), std::nullopt, std::nullopt, std::nullopt, false}));
  ASSERT_TRUE(top.has_value()) << describe(top.error());
  std::set<std::string> got;
  for (const auto& o : top->contents) got.insert(o.key);
  std::set<std::string> want{"a b+c.txt", " spaced ", "amp&<lt>"};
  if (is_rgw()) want.insert("line\r\nbreak");
  EXPECT_EQ(got, want);
  EXPECT_EQ(top->common_prefixes, (std::vector<std::string>{"caf\xC3\xA9/", "dir/"}));

  // One key per page, following continuation tokens.
  std::vector<std::string> paged;
  std::optional<std::string> token;
  // Six or seven keys at one per page need no more than seven rounds. The bound of 20 ends the
  // loop even if a server keeps reporting truncated pages.
  for (int i = 0; i < 20; ++i) {
    auto page = h_.run(client_->list_objects_v2({bucket_, "", std::nullopt, 1, token, std::nullopt, false}));
    ASSERT_TRUE(page.has_value()) << describe(page.error());
    for (const auto& o : page->contents) paged.push_back(o.key);
    if (!page->is_truncated) break;
    token = page->next_continuation_token;
    // A truncated page must bring a token. Without one the next request would start again at the
    // first key.
    ASSERT_TRUE(token.has_value());
  }
  std::vector<std::string> sorted = keys;
  // `std::string` compares bytes as unsigned values, which matches the UTF-8 byte order of S3
  // listings: ` spaced ` comes first, then `a b+c.txt`, `amp&<lt>` and the accented key. Equality
  // therefore proves the order and also that no page lost or repeated a key.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(paged, sorted);

  // Every listed key can be read back by its exact bytes.
  for (const auto& k : keys) {
    auto h = h_.run(client_->head_object({bucket_, k, std::nullopt, {}, false, std::nullopt}));
    EXPECT_TRUE(h.has_value()) << k;
  }
}

TEST_P(S3Ops, CopyAndDelete) {
  auto src = h_.run(put(client_, bucket_, "src key+1", "copy me"));
  ASSERT_TRUE(src.has_value());
  s3n::CopyObjectInput c;
  c.bucket = bucket_;
  c.key = "dst";
  // The copy source travels in a header and must be URL-encoded. The space and the plus in this
  // key test that, since a bare plus can be decoded as a space and name another object.
  c.copy_source = s3n::copy_source(bucket_, "src key+1");
  // Ties the copy to the content just uploaded: if the source had changed, its ETag would differ
  // and the server would refuse.
  c.copy_source_if_match = src->etag;
  c.metadata_directive = "COPY";
  auto copied = h_.run(client_->copy_object(c));
  ASSERT_TRUE(copied.has_value()) << describe(copied.error());
  // S3 returns the new ETag in the XML body of a copy response, so a non-empty value shows that
  // the body was parsed.
  EXPECT_FALSE(copied->etag.empty());
  auto got = h_.run(client_->get_object({bucket_, "dst", std::nullopt, std::nullopt, {}, false}, {}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, "copy me");

  auto d = h_.run(client_->delete_object({bucket_, "dst", std::nullopt, std::nullopt}));
  ASSERT_TRUE(d.has_value()) << describe(d.error());
  const std::string odd = is_rgw() ? "lf\nkey" : "tab\tkey";  // moto refuses line breaks in keys
  for (const std::string& k : {std::string("x&y"), odd, std::string("z<1>")})
    ASSERT_TRUE(h_.run(put(client_, bucket_, k, "v")).has_value()) << k;
  // These four keys are everything left in the bucket, as `dst` is already gone, so the listing
  // afterwards must be empty. The `false` turns quiet mode off; a quiet delete reports errors
  // only, and the comparison of deleted keys would fail.
  s3n::DeleteObjectsInput many{bucket_, {{"x&y"}, {odd}, {"z<1>"}, {"src key+1"}}, false, std::nullopt};
  auto res = h_.run(client_->delete_objects(many));
  ASSERT_TRUE(res.has_value()) << describe(res.error());
  std::set<std::string> deleted;
  for (const auto& o : res->deleted) deleted.insert(o.key);
  EXPECT_EQ(deleted, (std::set<std::string>{"x&y", odd, "z<1>", "src key+1"}));
  EXPECT_TRUE(res->errors.empty());
  auto left =
      h_.run(client_->list_objects_v2({bucket_, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false}));
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->contents.empty());
}

TEST_P(S3Ops, MultipartUploadAndCopy) {
  s3n::CreateMultipartUploadInput ci;
  ci.bucket = bucket_;
  ci.key = "big";
  auto up = h_.run(client_->create_multipart_upload(ci));
  ASSERT_TRUE(up.has_value()) << describe(up.error());
  // S3 demands at least 5 MiB for every part except the last. The first part is exactly that,
  // 5242880 bytes, and the four-byte tail is allowed because it comes last.
  const std::string part1(5 * 1024 * 1024, 'a');
  const std::string part2 = "tail";
  std::vector<s3n::CompletedPart> parts;
  int n = 1;
  for (const auto* body : {&part1, &part2}) {
    auto r = h_.run(client_->upload_part(
        {bucket_, "big", up->upload_id, n, s3n::Body::from_memory(*body), std::nullopt, std::nullopt}));
    ASSERT_TRUE(r.has_value()) << describe(r.error());
    // Completion has to name each part by number and ETag in ascending order, so the list is
    // filled in upload order, with numbers starting at 1.
    parts.push_back({n, *r->etag, {}});
    ++n;
  }
  // A page size of one forces the two parts onto two pages. The marker returned with the first
  // page makes the second call continue after part 1, so it must yield part 2 with its four bytes.
  auto lp = h_.run(client_->list_parts({bucket_, "big", up->upload_id, std::nullopt, 1}));
  ASSERT_TRUE(lp.has_value()) << describe(lp.error());
  ASSERT_EQ(lp->parts.size(), 1u);
  EXPECT_TRUE(lp->is_truncated);
  auto lp2 = h_.run(client_->list_parts({bucket_, "big", up->upload_id, lp->next_part_number_marker, 1}));
  ASSERT_TRUE(lp2.has_value());
  ASSERT_EQ(lp2->parts.size(), 1u);
  EXPECT_EQ(lp2->parts[0].part_number, 2);
  EXPECT_EQ(lp2->parts[0].size, 4u);

  auto done = h_.run(client_->complete_multipart_upload(
      {bucket_, "big", up->upload_id, parts, {}, std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_TRUE(done.has_value()) << describe(done.error());
  auto head = h_.run(client_->head_object({bucket_, "big", std::nullopt, {}, false, std::nullopt}));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->content_length, part1.size() + part2.size());

  // A copy in parts from the object just made.
  auto cu =
      h_.run(client_->create_multipart_upload({bucket_, "big-copy", std::nullopt, std::nullopt, std::nullopt, {}, {}}));
  ASSERT_TRUE(cu.has_value());
  // The range end is inclusive, hence the minus one: the object has 5242884 bytes and the last
  // index is 5242883. Passing the source's ETag makes the part copy conditional on the object
  // assembled above.
  auto pc =
      h_.run(client_->upload_part_copy({bucket_, "big-copy", cu->upload_id, 1, s3n::copy_source(bucket_, "big"),
                                        s3n::ByteRange{0, part1.size() + part2.size() - 1}, head->etag, std::nullopt}));
  ASSERT_TRUE(pc.has_value()) << describe(pc.error());
  auto cd = h_.run(client_->complete_multipart_upload(
      {bucket_, "big-copy", cu->upload_id, {{1, pc->etag, {}}}, {}, std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_TRUE(cd.has_value()) << describe(cd.error());

  // An abandoned upload is aborted; its parts can no longer be listed.
  auto ab =
      h_.run(client_->create_multipart_upload({bucket_, "gone", std::nullopt, std::nullopt, std::nullopt, {}, {}}));
  ASSERT_TRUE(ab.has_value());
  ASSERT_TRUE(h_.run(client_->abort_multipart_upload({bucket_, "gone", ab->upload_id})).has_value());
  auto after = h_.run(client_->list_parts({bucket_, "gone", ab->upload_id, std::nullopt, std::nullopt}));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().status, 404);  // NoSuchUpload (RGW says NoSuchKey)
}

// Passes every request on, noting the payload hash the last one was signed with.
class PayloadHashes : public Transport {
 public:
  explicit PayloadHashes(std::shared_ptr<Transport> next) : next_(std::move(next)) {}
  awaitable<http::Result> send(http::Request request) override {
    {
      // The lock is released before the `co_await`. A coroutine may resume on another thread, and
      // a `std::mutex` has to be unlocked by the thread that locked it.
      std::lock_guard lock(mutex_);
      // Must be read before the request is moved to the next transport. A missing header is
      // recorded as an empty string, which replaces the value of an earlier request.
      last_ = s3n::header_value(request.headers, "x-amz-content-sha256").value_or("");
    }
    std::optional<http::Result> r;
    r = co_await next_->send(std::move(request));
    co_return std::move(*r);
  }
  // Returns a copy made under the lock, because the test thread reads the value while requests may
  // run on the runtime's threads.
  std::string last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  std::shared_ptr<Transport> next_;
  std::mutex mutex_;
  std::string last_;
};

// A memory body with a checksum header is sent UNSIGNED-PAYLOAD, as a file body is, and RGW
// accepts its signature of everything else; a memory body without a checksum is still signed
// with its SHA-256.
TEST_P(S3Ops, MemoryBodiesWithChecksumsAreSentUnsigned) {
  auto recorder = std::make_shared<PayloadHashes>(h_.transport);
  const std::shared_ptr<Transport> plain = h_.transport;
  // `s3` takes whatever transport the harness holds at the time of the call. Swapping the recorder
  // in for that one call gives this client alone the recorder, and the plain transport is put back
  // straight after.
  h_.transport = recorder;
  const auto client = h_.s3(*server_);
  h_.transport = plain;
  const auto crc32 = [](const std::string& bytes) {
    return crypto::checksum_base64(crypto::ChecksumAlgorithm::Crc32, crypto::ByteView(bytes));
  };

  auto up =
      h_.run(client->create_multipart_upload({bucket_, "relayed", std::nullopt, std::nullopt, std::nullopt, {}, {}}));
  ASSERT_TRUE(up.has_value()) << describe(up.error());
  // Still exactly 5 MiB, the minimum for a part that is not the last. The differing final byte
  // makes the seam between the parts recognizable in the joined object.
  const std::string part1 = std::string(5 * 1024 * 1024 - 1, 'a') + "b";
  const std::string part2 = "the last part";
  std::vector<s3n::CompletedPart> parts;
  int n = 1;
  for (const auto* body : {&part1, &part2}) {
    // Here the caller supplies both the algorithm and the finished checksum, unlike the `put`
    // calls further down, which name an algorithm and leave the value to the client.
    auto r = h_.run(client->upload_part({bucket_, "relayed", up->upload_id, n, s3n::Body::from_memory(*body),
                                         crypto::ChecksumAlgorithm::Crc32, crc32(*body)}));
    ASSERT_TRUE(r.has_value()) << describe(r.error());
    EXPECT_EQ(recorder->last(), "UNSIGNED-PAYLOAD");
    parts.push_back({n, *r->etag, {}});
    ++n;
  }
  auto done = h_.run(client->complete_multipart_upload(
      {bucket_, "relayed", up->upload_id, parts, {}, std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_TRUE(done.has_value()) << describe(done.error());
  auto got = h_.run(client->get_object({bucket_, "relayed", std::nullopt, std::nullopt, {}, false}));
  ASSERT_TRUE(got.has_value()) << describe(got.error());
  // Compared inside `EXPECT_TRUE` so that a mismatch does not print two strings of more than 5
  // MiB.
  EXPECT_TRUE(got->body == part1 + part2);

  // A checksum the client computes: unsigned too, except SHA-256, which is the payload hash.
  const std::string small = "small body";
  ASSERT_TRUE(h_.run(put(client, bucket_, "crc", small, crypto::ChecksumAlgorithm::Crc32c)).has_value());
  EXPECT_EQ(recorder->last(), "UNSIGNED-PAYLOAD");
  // The payload hash header carries the SHA-256 in hex, while S3 checksum headers use base64, so
  // the expected value is hex-encoded here.
  const std::string sha = crypto::hex_encode(crypto::sha256(crypto::ByteView(small)));
  ASSERT_TRUE(h_.run(put(client, bucket_, "sha", small, crypto::ChecksumAlgorithm::Sha256)).has_value());
  EXPECT_EQ(recorder->last(), sha);
  // The body is unchanged, so signing it without a checksum must give the same hash. The recorder
  // overwrites its value on every send, so this is not left over from the previous upload.
  ASSERT_TRUE(h_.run(put(client, bucket_, "plain", small)).has_value());
  EXPECT_EQ(recorder->last(), sha);
}

TEST_P(S3Ops, VersionsAndDeleteMarkers) {
  // Has to come before the uploads: objects written while versioning is off get no version ID of
  // their own, and the second write would replace the first.
  ASSERT_TRUE(h_.run(enable_versioning(client_, bucket_)).has_value());
  auto v = h_.run(client_->get_bucket_versioning(bucket_));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->status, "Enabled");
  auto first = h_.run(put(client_, bucket_, "k", "one"));
  auto second = h_.run(put(client_, bucket_, "k", "two"));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->version_id.has_value());
  // Without a version ID the delete removes nothing. It puts a marker on top of the two stored
  // versions, so three entries are expected below, one of them a marker.
  auto del = h_.run(client_->delete_object({bucket_, "k", std::nullopt, std::nullopt}));
  ASSERT_TRUE(del.has_value());
  EXPECT_TRUE(del->delete_marker);

  auto versions =
      h_.run(client_->list_object_versions({bucket_, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_TRUE(versions.has_value()) << describe(versions.error());
  ASSERT_EQ(versions->versions.size(), 3u);
  int markers = 0;
  for (const auto& e : versions->versions) markers += e.is_delete_marker;
  EXPECT_EQ(markers, 1);

  // The marker is now the current state of `k`, so a read without a version would find no object.
  // Naming the first version reaches the older content beneath it.
  auto old = h_.run(client_->get_object({bucket_, "k", first->version_id, std::nullopt, {}, false}, {}));
  ASSERT_TRUE(old.has_value()) << describe(old.error());
  EXPECT_EQ(old->body, "one");
  // Paging by key and version markers.
  auto p1 = h_.run(client_->list_object_versions({bucket_, "", std::nullopt, 1, std::nullopt, std::nullopt}));
  ASSERT_TRUE(p1.has_value());
  EXPECT_TRUE(p1->is_truncated);
  // All three entries share one key, so the version marker is needed too: a key marker alone would
  // continue after `k` and skip the rest. One entry was on the first page, which leaves 3 - 1 = 2,
  // well within the limit of 5.
  auto p2 = h_.run(
      client_->list_object_versions({bucket_, "", std::nullopt, 5, p1->next_key_marker, p1->next_version_id_marker}));
  ASSERT_TRUE(p2.has_value());
  EXPECT_EQ(p2->versions.size(), 2u);
}

TEST_P(S3Ops, PresignedLinks) {
  ASSERT_TRUE(h_.run(put(client_, bucket_, "shared file.txt", "presigned")).has_value());
  auto url = h_.run(client_->presign_get_object(bucket_, "shared file.txt", std::nullopt, std::chrono::seconds(300)));
  ASSERT_TRUE(url.has_value());
  EXPECT_NE(url->find("X-Amz-Signature="), std::string::npos);
  // The link goes through the bare HTTP client with no AWS headers, so the signature in its query
  // string is all that authorizes the read. The space in the key also has to be encoded the same
  // way in the URL and in the signature.
  http::Request get;
  get.url = *url;
  // Lets the 403 further down arrive as a response whose status can be checked, not as a failed
  // send.
  get.accept_any_status = true;
  auto r = h_.run(h_.http->send(get));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "presigned");
  if (server_->verifies_signatures) {
    std::string tampered = *url;
    // `X-Amz-Expires=300` is 17 characters long, and the replacement changes just its last digit.
    // The expiry is part of what was signed, so one extra second invalidates the signature.
    tampered.replace(tampered.find("X-Amz-Expires=300"), 17, "X-Amz-Expires=301");
    get.url = tampered;
    auto bad = h_.run(h_.http->send(get));
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->status, 403);
  }
}

TEST_P(S3Ops, WrongSecretIsRefusedWhereSignaturesAreChecked) {
  if (!server_->verifies_signatures) GTEST_SKIP() << "moto accepts any signature";
  // The access key stays correct and just the secret differs, so the server knows the caller and
  // must report a signature mismatch, not an unknown key. The client's retry policy would allow
  // more attempts, yet one is expected.
  auto bad = h_.s3(*server_, h_.keys(*server_, "not-the-secret"));
  auto r = h_.run(bad->list_objects_v2({bucket_, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 403);
  EXPECT_EQ(r.error().code, "SignatureDoesNotMatch");
  EXPECT_EQ(r.error().attempts, 1u);  // not transient
}

TEST_P(S3Ops, CredentialRefusalCarriesTheProvidersError) {
  // The number 42 is an arbitrary marker placed in the provider's error, to be recognized again in
  // the failure that the S3 call returns.
  auto refusing = std::make_shared<FailingCredentialsProvider>(CredentialsError{"no code", std::any(42)});
  auto c = h_.s3(*server_, refusing);
  auto r = h_.run(c->list_buckets({}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().failure_class, FailureClass::Construction);
  ASSERT_TRUE(r.error().source.has_value());
  // `any_cast` throws unless the stored type is exactly `int`, so the provider's value has to
  // arrive unwrapped, not nested inside another error object.
  EXPECT_EQ(std::any_cast<int>(r.error().source), 42);
}

// The parameter selects the server in `SetUp` and also serves as the test name suffix, so a name
// added here must be known to `test::server` and contain only characters that GoogleTest permits
// in test names.
INSTANTIATE_TEST_SUITE_P(Servers, S3Ops, ::testing::Values("moto", "rgw"), [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qv::aws::testing
