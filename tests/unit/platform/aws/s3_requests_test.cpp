#include "platform/aws/s3_requests.hpp"

#include <gtest/gtest.h>

namespace qv::aws::s3 {
namespace {

std::string query_of(const OperationRequest& r) { return canonical_query_string(r.query); }

TEST(S3Requests, QueriesAndHeaders) {
  EXPECT_EQ(query_of(list_objects_v2({"b", "", "/", 1000, "tok+/=", std::nullopt, false})),
            "continuation-token=tok%2B%2F%3D&delimiter=%2F&encoding-type=url&list-type=2&max-keys=1000&prefix=");
  EXPECT_EQ(query_of(list_object_versions({"b", "p/", std::nullopt, 2, std::string("k"), std::string("v")})),
            "encoding-type=url&key-marker=k&max-keys=2&prefix=p%2F&version-id-marker=v&versions=");
  EXPECT_EQ(query_of(get_bucket_location("b")), "location=");
  EXPECT_EQ(query_of(upload_part({"b", "k", "u/1", 7, Body::from_memory("x"), std::nullopt, std::nullopt})),
            "partNumber=7&uploadId=u%2F1");

  GetObjectInput g{"b", "k", std::nullopt, ByteRange{10, 19}, {std::string("\"e\""), std::nullopt, std::nullopt}, true};
  const auto get = get_object(g);
  EXPECT_EQ(header_value(get.headers, "range"), "bytes=10-19");
  EXPECT_EQ(header_value(get.headers, "if-match"), "\"e\"");
  EXPECT_EQ(header_value(get.headers, "x-amz-checksum-mode"), "ENABLED");
  EXPECT_EQ(ByteRange{5}.header(), "bytes=5-");

  PutObjectInput p;
  p.bucket = "b";
  p.key = "k";
  p.checksum = crypto::ChecksumAlgorithm::Crc64Nvme;
  p.conditions.if_none_match = "*";
  p.metadata["a"] = "1";
  const auto put = put_object(p);
  EXPECT_EQ(put.checksum, crypto::ChecksumAlgorithm::Crc64Nvme);
  EXPECT_EQ(header_value(put.headers, "If-None-Match"), "*");
  EXPECT_EQ(header_value(put.headers, "x-amz-meta-a"), "1");
  p.checksum_value = "AAAAAAAAAAA=";
  const auto given = put_object(p);
  EXPECT_FALSE(given.checksum.has_value());
  EXPECT_EQ(header_value(given.headers, "x-amz-checksum-crc64nvme"), "AAAAAAAAAAA=");

  CopyObjectInput c;
  c.bucket = "dst";
  c.key = "k2";
  c.copy_source = copy_source("src", "a b/+?\xC3\xA9.txt");
  c.copy_source_if_match = "\"s\"";
  c.metadata_directive = "COPY";
  c.tagging_directive = "REPLACE";
  c.tagging = "";
  c.checksum_algorithm = crypto::ChecksumAlgorithm::Crc32;
  const auto copy = copy_object(c);
  EXPECT_EQ(header_value(copy.headers, "x-amz-copy-source"), "src/a%20b/%2B%3F%C3%A9.txt");
  EXPECT_EQ(header_value(copy.headers, "x-amz-copy-source-if-match"), "\"s\"");
  EXPECT_EQ(header_value(copy.headers, "x-amz-tagging"), "");
  EXPECT_EQ(header_value(copy.headers, "x-amz-checksum-algorithm"), "CRC32");

  const auto upc =
      upload_part_copy({"b", "k", "u", 2, "src/k", ByteRange{0, 5242879}, std::string("\"s\""), std::nullopt});
  EXPECT_EQ(header_value(upc.headers, "x-amz-copy-source-range"), "bytes=0-5242879");

  // A source without an ETag is pinned by its modification time.
  const TimePoint modified = clamp_time(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  UploadPartCopyInput pinned{"b", "k", "u", 2, "src/k", ByteRange{0, 9}, std::nullopt, modified};
  const auto pin = upload_part_copy(pinned);
  EXPECT_EQ(header_value(pin.headers, "x-amz-copy-source-if-unmodified-since"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_FALSE(header_value(pin.headers, "x-amz-copy-source-if-match"));
  CopyObjectInput pinned_copy;
  pinned_copy.copy_source_if_unmodified_since = modified;
  EXPECT_EQ(header_value(copy_object(pinned_copy).headers, "x-amz-copy-source-if-unmodified-since"),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  GetObjectInput ranged{"b", "k", std::nullopt, ByteRange{0, 9}, {std::nullopt, std::nullopt, modified}, false};
  EXPECT_EQ(header_value(get_object(ranged).headers, "If-Unmodified-Since"), "Sun, 06 Nov 1994 08:49:37 GMT");

  const auto del = delete_objects({"b", {{"a\r", {}, {}}}, true, std::nullopt});
  ASSERT_TRUE(del.has_value());
  EXPECT_TRUE(del->content_md5);
  EXPECT_NE(del->body.memory().find("<Key>a&#13;</Key>"), std::string::npos);
  const auto with_checksum = delete_objects({"b", {{"a"}}, false, crypto::ChecksumAlgorithm::Crc32});
  EXPECT_TRUE(with_checksum->checksum.has_value());
  EXPECT_TRUE(with_checksum->content_md5);  // some services accept nothing but Content-MD5
  EXPECT_EQ(header_value(with_checksum->headers, "Content-Type"), "application/xml");
  EXPECT_EQ(delete_objects({"b", {{"ok"}, {std::string(1, '\0')}}, false, std::nullopt}).error(), 1u);
}

TEST(S3Requests, ResponseHeaders) {
  const HeaderList h = {{"content-length", "443"},
                        {"Last-Modified", "Wed, 12 Oct 2009 17:50:00 GMT"},
                        {"ETag", "\"abc\""},
                        {"x-amz-version-id", "v1"},
                        {"x-amz-checksum-crc32", "AAAAAA=="},
                        {"x-amz-checksum-type", "FULL_OBJECT"},
                        {"X-Amz-Meta-Owner", "me"},
                        {"x-amz-server-side-encryption-customer-algorithm", "AES256"},
                        {"Content-Range", "bytes 0-9/443"}};
  const ObjectHead o = read_object_head(206, h);
  EXPECT_EQ(o.content_length, 443u);
  EXPECT_EQ(o.etag, "\"abc\"");
  EXPECT_EQ(o.checksums.crc32, "AAAAAA==");
  EXPECT_EQ(o.checksums.type, "FULL_OBJECT");
  EXPECT_EQ(o.metadata.at("owner"), "me");
  EXPECT_EQ(o.sse_customer_algorithm, "AES256");
  EXPECT_TRUE(o.last_modified.has_value());

  auto cr = parse_content_range("bytes 0-9/443");
  ASSERT_TRUE(cr.has_value());
  EXPECT_EQ(cr->last, 9u);
  EXPECT_EQ(cr->total, 443u);
  EXPECT_FALSE(parse_content_range("bytes 9-0/443"));
  EXPECT_FALSE(parse_content_range("bytes 0-9/9"));
  EXPECT_FALSE(parse_content_range("bytes */443"));
  EXPECT_FALSE(parse_content_range("items 0-9/10"));
  EXPECT_FALSE(parse_content_range("bytes 0-9/44x3").has_value());
  EXPECT_FALSE(parse_content_range("bytes 0-9/*")->total.has_value());
}

}  // namespace
}  // namespace qv::aws::s3
