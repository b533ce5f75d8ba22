/*
 * Feeds small S3 and STS documents to the XML readers, checks the structs or failures that come
 * back, and checks the XML bodies written for requests. listing() and contents_with_key() build a
 * valid object page around the piece that a test varies. The readers of listings and upload
 * answers return a result or an XmlFailure, whose kind separates a broken document from a
 * well-formed service error. Some documents declare a default namespace, some use a prefix and
 * some have neither, and all these forms must be read alike.
 */
#include "platform/aws/xml.hpp"

#include <gtest/gtest.h>

namespace qv::aws {
namespace {

// Starts with a space so that it can be put directly after an element name.
const std::string kNs = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";

// extra goes before contents although it is the second argument, so a field such as EncodingType
// stands ahead of the objects. The frame already holds Name, Prefix and IsTruncated, so giving one
// of these in extra makes a repeated field.
std::string listing(const std::string& contents, const std::string& extra = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult" + kNs +
         "><Name>bkt</Name><Prefix></Prefix><KeyCount>1</KeyCount><MaxKeys>1000</MaxKeys>"
         "<IsTruncated>false</IsTruncated>" +
         extra + contents + "</ListBucketResult>";
}

// key_xml is inserted as it is, so the caller writes any escapes itself. Other tests rely on the
// fixed values here: size 5 and an ETag whose quotes are written as entities.
std::string contents_with_key(const std::string& key_xml) {
  return "<Contents><Key>" + key_xml +
         "</Key><LastModified>2024-05-01T10:00:00.000Z</LastModified><ETag>&quot;abc&quot;</ETag>"
         "<Size>5</Size><StorageClass>STANDARD</StorageClass></Contents>";
}

// An object key with one changed byte names another object, so the reader may not tidy up text.
// Ordinary XML line-end handling would turn a raw CR LF or a lone CR into LF, and many readers
// drop text made only of spaces; either would break cases below.
TEST(S3Xml, KeysSurviveByteForByte) {
  struct Case {
    const char* name;
    std::string key_xml;
    std::string want;
  };
  const Case cases[] = {
      {"character references for CR LF", "a&#13;&#10;b", "a\r\nb"},
      {"raw CR LF", "a\r\nb", "a\r\nb"},
      {"lone raw CR", "a\rb", "a\rb"},
      {"only spaces", "   ", "   "},
      {"leading and trailing spaces", " a b ", " a b "},
      {"tab", "a\tb", "a\tb"},
      {"entities", "&lt;&amp;&gt;&apos;&quot;", "<&>'\""},
      {"CDATA split", "a<![CDATA[<b>]]>c", "a<b>c"},
      {"non-ASCII", "caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC", "caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC"},
  };
  for (const auto& c : cases) {
    auto r = s3::parse_list_objects_v2(listing(contents_with_key(c.key_xml)));
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().detail;
    ASSERT_EQ(r->contents.size(), 1u) << c.name;
    EXPECT_EQ(r->contents[0].key, c.want) << c.name;
  }
}

// Two objects with different sets of optional fields share one page, so a value that leaks from
// one row into the next would show. Each CommonPrefixes element holds one prefix, and the result
// lists them in document order.
TEST(S3Xml, ListObjectsFields) {
  auto r = s3::parse_list_objects_v2(listing(
      contents_with_key("dir/file.txt") +
          "<Contents><Key>big</Key><LastModified>2024-05-01T10:00:00Z</LastModified><ETag>\"x-3\"</ETag>"
          "<Size>18446744073709551615</Size><ChecksumAlgorithm>CRC64NVME</ChecksumAlgorithm>"
          "<ChecksumType>FULL_OBJECT</ChecksumType><RestoreStatus><IsRestoreInProgress>true</IsRestoreInProgress>"
          "</RestoreStatus></Contents>"
          "<CommonPrefixes><Prefix>dir/</Prefix></CommonPrefixes><CommonPrefixes><Prefix>e/</Prefix></CommonPrefixes>",
      "<Delimiter>/</Delimiter><ContinuationToken>t1</ContinuationToken><NextContinuationToken>t2</"
      "NextContinuationToken>"));
  ASSERT_TRUE(r.has_value()) << r.error().detail;
  EXPECT_EQ(r->bucket, "bkt");
  EXPECT_EQ(r->delimiter, "/");
  EXPECT_EQ(r->next_continuation_token, "t2");
  ASSERT_EQ(r->contents.size(), 2u);
  // The quotes are part of the ETag value and stay in the result; only the entities that spelled
  // them are resolved.
  EXPECT_EQ(r->contents[0].etag, "\"abc\"");
  EXPECT_EQ(r->contents[0].size, 5u);
  EXPECT_EQ(format_iso8601(*r->contents[0].last_modified), "2024-05-01T10:00:00.000Z");
  // This is 2^64 - 1, the largest size an unsigned 64-bit field holds. Reading it through a signed
  // integer or a double would fail or change it.
  EXPECT_EQ(r->contents[1].size, 18446744073709551615ull);
  EXPECT_EQ(r->contents[1].checksum_algorithms, std::vector<std::string>{"CRC64NVME"});
  EXPECT_TRUE(r->contents[1].restore_status->in_progress);
  EXPECT_EQ(r->common_prefixes, (std::vector<std::string>{"dir/", "e/"}));
}

// With EncodingType url, the delimiter and the common prefixes are decoded as well as the keys.
TEST(S3Xml, UrlEncodedListingIsDecoded) {
  auto r = s3::parse_list_objects_v2(listing(contents_with_key("a+b%0D%0A%2B%C3%A9"),
                                             "<EncodingType>url</EncodingType><Delimiter>%2F</Delimiter>"
                                             "<CommonPrefixes><Prefix>x%20y%2F</Prefix></CommonPrefixes>"));
  ASSERT_TRUE(r.has_value()) << r.error().detail;
  // A plain + becomes a space while %2B becomes a plus sign, so both must be decoded in a single
  // pass. Resolving %2B first and replacing + afterwards would turn the last plus into a space
  // too.
  EXPECT_EQ(r->contents[0].key, "a b\r\n+\xC3\xA9");
  EXPECT_EQ(r->delimiter, "/");
  EXPECT_EQ(r->common_prefixes[0], "x y/");
  // Without EncodingType the same text is a literal key.
  auto raw = s3::parse_list_objects_v2(listing(contents_with_key("a+b%0D")));
  EXPECT_EQ(raw->contents[0].key, "a+b%0D");
}

// Because EncodingType may come last, keys can only be decoded once the whole root element has
// been read; decoding each object as it is met would leave "a%20b" in the first row.
TEST(S3Xml, ListingFieldsAreReadWhereverTheyStand) {
  // Root fields after the objects (EncodingType last still decodes every key), an object's
  // children in another order, the first of a repeated field, prefixed names and text split by
  // CDATA.
  const std::string body =
      "<?xml version=\"1.0\"?><s3:ListBucketResult xmlns:s3=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<s3:Contents><s3:Size>7</s3:Size><s3:Key>a%20b</s3:Key><s3:Key>second</s3:Key>"
      "<s3:ETag>e<![CDATA[-1]]></s3:ETag></s3:Contents>"
      "<s3:NextContinuationToken>t9</s3:NextContinuationToken>"
      "<s3:Contents><s3:ChecksumAlgorithm>CRC32</s3:ChecksumAlgorithm><s3:Key>c</s3:Key>"
      "<s3:ChecksumAlgorithm>SHA256</s3:ChecksumAlgorithm></s3:Contents>"
      "<s3:Name>bkt</s3:Name><s3:Name>other</s3:Name><s3:EncodingType>url</s3:EncodingType>"
      "</s3:ListBucketResult>";
  auto r = s3::parse_list_objects_v2(body);
  ASSERT_TRUE(r.has_value()) << r.error().detail;
  EXPECT_EQ(r->bucket, "bkt");
  EXPECT_EQ(r->next_continuation_token, "t9");
  ASSERT_EQ(r->contents.size(), 2u);
  EXPECT_EQ(r->contents[0].key, "a b");
  EXPECT_EQ(r->contents[0].size, 7u);
  // The text before the CDATA section and the text inside it are joined: "e" and "-1" give "e-1".
  EXPECT_EQ(r->contents[0].etag, "e-1");
  EXPECT_EQ(r->contents[1].key, "c");
  // ChecksumAlgorithm is a list, so here every occurrence is kept, unlike Key and Name, where the
  // first one wins.
  EXPECT_EQ(r->contents[1].checksum_algorithms, (std::vector<std::string>{"CRC32", "SHA256"}));
}

// A row that cannot be named is dropped and a negative size becomes 0, so one odd entry does not
// hide the rest of the page. The IsTruncated of "maybe" follows the "false" that listing() writes,
// and it must not fail the page either.
TEST(S3Xml, FaultyRowsAreLeftOutOrDefaultedWithoutFailingThePage) {
  auto r = s3::parse_list_objects_v2(
      listing("<Contents><Size>1</Size></Contents>"                   // no key: left out
              "<Contents><Key>neg</Key><Size>-5</Size></Contents>"    // negative size: 0
              "<Contents><Key>nosize</Key><ETag></ETag></Contents>"   // no size: 0; empty ETag kept
              "<Contents><Key>noetag</Key><Size>3</Size></Contents>"  // no ETag: absent
              "<CommonPrefixes></CommonPrefixes>"                     // no prefix: left out
              "<CommonPrefixes><Prefix></Prefix></CommonPrefixes>",   // empty prefix: kept
              "<IsTruncated>maybe</IsTruncated>"));
  ASSERT_TRUE(r.has_value()) << r.error().detail;
  // Four Contents rows go in and the one without a key is dropped, so the indexes below are neg,
  // nosize and noetag.
  ASSERT_EQ(r->contents.size(), 3u);
  EXPECT_EQ(r->contents[0].key, "neg");
  EXPECT_EQ(r->contents[0].size, 0u);
  EXPECT_EQ(r->contents[1].size, 0u);
  EXPECT_EQ(r->contents[1].etag, "");
  // An absent ETag stays distinct from an empty one: the row before this holds "", this one holds
  // no value.
  EXPECT_FALSE(r->contents[2].etag.has_value());
  EXPECT_EQ(r->common_prefixes, std::vector<std::string>{""});

  // A version row needs both a key and a non-empty version id, and a delete marker follows the
  // same rule. Of the five rows, only k with v1 has both.
  const std::string versions = "<?xml version=\"1.0\"?><ListVersionsResult" + kNs +
                               "><IsTruncated>false</IsTruncated>"
                               "<Version><VersionId>v0</VersionId><Size>1</Size></Version>"
                               "<Version><Key>k</Key><VersionId>v1</VersionId><Size>-2</Size></Version>"
                               "<Version><Key>nov</Key><Size>1</Size></Version>"  // no version id: left out
                               "<Version><Key>emptyv</Key><VersionId></VersionId></Version>"
                               "<DeleteMarker><Key>k</Key><IsLatest>true</IsLatest></DeleteMarker>"
                               "<CommonPrefixes/><CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes>"
                               "</ListVersionsResult>";
  auto v = s3::parse_list_object_versions(versions);
  ASSERT_TRUE(v.has_value()) << v.error().detail;
  ASSERT_EQ(v->versions.size(), 1u);
  EXPECT_EQ(v->versions[0].key, "k");
  EXPECT_EQ(v->versions[0].size, 0u);
  EXPECT_EQ(v->common_prefixes, std::vector<std::string>{"p/"});

  // The bucket that has only a creation date is dropped because it has no name.
  auto b = s3::parse_list_buckets("<ListAllMyBucketsResult" + kNs +
                                  "><Buckets><Bucket><CreationDate>2024-05-01T10:00:00Z</CreationDate></Bucket>"
                                  "<Bucket><Name>kept</Name></Bucket></Buckets></ListAllMyBucketsResult>");
  ASSERT_TRUE(b.has_value()) << b.error().detail;
  ASSERT_EQ(b->buckets.size(), 1u);
  EXPECT_EQ(b->buckets[0].name, "kept");
}

// Unlike the faulty rows above, text that cannot be read at all fails the whole page. The detail
// must name the field or the problem, so each case checks a part of that text.
TEST(S3Xml, InvalidTextFailsClearly) {
  struct Case {
    const char* name;
    std::string body;
    const char* detail_part;
  };
  // "%FF" is plain ASCII until it is decoded, so UTF-8 has to be checked after URL decoding as
  // well. "\xC0\xAF" is a two-byte spelling of "/", which UTF-8 forbids, and "\xE2\x82" is a
  // three-byte character cut short. A size of 1.5 is an error, whereas a negative whole number is
  // read as 0.
  const Case cases[] = {
      {"invalid UTF-8 key", listing(contents_with_key("ok\xFF\xFE")), "Contents/Key is not valid UTF-8"},
      {"overlong encoding", listing(contents_with_key("\xC0\xAF")), "not valid UTF-8"},
      {"invalid after URL decoding", listing(contents_with_key("%FF"), "<EncodingType>url</EncodingType>"),
       "Contents/Key is not valid UTF-8"},
      {"bad URL escape", listing(contents_with_key("%G1"), "<EncodingType>url</EncodingType>"), "URL encoding"},
      {"invalid ETag", listing("<Contents><Key>k</Key><ETag>\xFF</ETag><Size>1</Size></Contents>"), "ETag"},
      {"invalid prefix", listing("<CommonPrefixes><Prefix>\xE2\x82</Prefix></CommonPrefixes>"), "Prefix"},
      {"bad size", listing("<Contents><Key>k</Key><Size>1.5</Size></Contents>"), "Size is not a whole number"},
      {"truncated document", listing(contents_with_key("k")).substr(0, 120), "not well-formed"},
      {"wrong root", "<ListVersionsResult/>", "expected the element ListBucketResult"},
  };
  for (const auto& c : cases) {
    auto r = s3::parse_list_objects_v2(c.body);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, XmlFailure::Kind::Malformed) << c.name;
    EXPECT_NE(r.error().detail.find(c.detail_part), std::string::npos) << c.name << ": " << r.error().detail;
  }
}

// S3 can answer these three operations with status 200 and still send an Error document as the
// body. A caller that looked only at the status would take a failed copy or completion for a
// success, so the readers report ErrorDocument and hand over the parsed error.
TEST(S3Xml, ErrorInsideSuccessfulAnswer) {
  const std::string err =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<Error><Code>InternalError</Code><Message>We encountered an "
      "internal error. Please try again.</Message><RequestId>656c76696e6727732072657175657374</RequestId>"
      "<HostId>Uuag1LuByRx9e6j5Onimru9pO4ZVKnJ2Qz7/C1NPcfTWAtRPfTaOFg==</HostId></Error>";
  // The unary plus turns each lambda into a plain function pointer. The three closures have
  // different types, and without it the braced list would have no common element type to loop
  // over. Each lambda returns the failure by value, so it outlives the temporary result it came
  // from.
  for (auto parse : {+[](std::string_view b) { return s3::parse_complete_multipart_upload(b).error(); },
                     +[](std::string_view b) { return s3::parse_copy_object(b).error(); },
                     +[](std::string_view b) { return s3::parse_upload_part_copy(b).error(); }}) {
    const XmlFailure f = parse(err);
    EXPECT_EQ(f.kind, XmlFailure::Kind::ErrorDocument);
    ASSERT_TRUE(f.error.has_value());
    EXPECT_EQ(f.error->code, "InternalError");
    EXPECT_EQ(f.error->request_id, "656c76696e6727732072657175657374");
  }
  auto ok = s3::parse_complete_multipart_upload(
      "<CompleteMultipartUploadResult" + kNs +
      "><Location>http://x/b/k</Location><Bucket>b</Bucket><Key>k</Key><ETag>\"3858f62230ac3c915f300c664312c11f-9\"</"
      "ETag>"
      "<ChecksumCRC64NVME>AAAAAAAAAAA=</ChecksumCRC64NVME><ChecksumType>FULL_OBJECT</ChecksumType>"
      "</CompleteMultipartUploadResult>");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->etag, "\"3858f62230ac3c915f300c664312c11f-9\"");
  EXPECT_EQ(ok->checksums.crc64nvme, "AAAAAAAAAAA=");
  EXPECT_EQ(ok->checksums.type, "FULL_OBJECT");
  // RGW answers an empty ETag: not a failure here, the caller falls back to HeadObject.
  auto empty = s3::parse_complete_multipart_upload(
      "<CompleteMultipartUploadResult><ETag></ETag></CompleteMultipartUploadResult>");
  // Success with an empty ETag means that the caller has to test the value itself before using it.
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->etag, "");
  auto copy = s3::parse_copy_object(
      "<CopyObjectResult><LastModified>2024-01-01T00:00:00.000Z</LastModified><ETag>\"e\"</ETag>"
      "<ChecksumCRC32>AAAAAA==</ChecksumCRC32></CopyObjectResult>");
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->etag, "\"e\"");
  EXPECT_EQ(copy->checksums.crc32, "AAAAAA==");
  // An empty part copy answer is a failure: completing the upload means listing each part with its
  // ETag, and this answer gives none.
  EXPECT_FALSE(s3::parse_upload_part_copy("<CopyPartResult></CopyPartResult>").has_value());
}

// Versions and delete markers are different elements but end up in one list, in document order.
// Collecting them by element name would separate a marker from the versions of the same key; here
// the marker d1 must stay ahead of v1.
TEST(S3Xml, VersionsKeepServiceOrder) {
  auto r = s3::parse_list_object_versions(
      "<ListVersionsResult" + kNs +
      "><Name>b</Name><Prefix></Prefix><KeyMarker></KeyMarker><VersionIdMarker></VersionIdMarker>"
      "<NextKeyMarker>k2</NextKeyMarker><NextVersionIdMarker>v9</NextVersionIdMarker><MaxKeys>3</MaxKeys>"
      "<IsTruncated>true</IsTruncated>"
      "<DeleteMarker><Key>k1</Key><VersionId>d1</VersionId><IsLatest>true</IsLatest>"
      "<LastModified>2024-01-02T00:00:00.000Z</LastModified></DeleteMarker>"
      "<Version><Key>k1</Key><VersionId>v1</VersionId><IsLatest>false</IsLatest>"
      "<LastModified>2024-01-01T00:00:00.000Z</LastModified><ETag>\"e1\"</ETag><Size>3</Size>"
      "<StorageClass>STANDARD</StorageClass></Version>"
      "<Version><Key>k2</Key><VersionId>null</VersionId><IsLatest>true</IsLatest><ETag>\"e2\"</ETag><Size>0</Size></"
      "Version>"
      "</ListVersionsResult>");
  ASSERT_TRUE(r.has_value()) << r.error().detail;
  ASSERT_EQ(r->versions.size(), 3u);
  EXPECT_TRUE(r->versions[0].is_delete_marker);
  EXPECT_TRUE(r->versions[0].is_latest);
  EXPECT_EQ(r->versions[1].version_id, "v1");
  EXPECT_EQ(r->versions[1].size, 3u);
  // "null" is a real version id that S3 gives to objects stored without versioning, so it is kept
  // as text and not taken for a missing value.
  EXPECT_EQ(r->versions[2].version_id, "null");
  EXPECT_EQ(r->next_key_marker, "k2");
  EXPECT_EQ(r->next_version_id_marker, "v9");
  EXPECT_TRUE(r->is_truncated);
}

// An empty LocationConstraint stands for us-east-1 and the old name EU for eu-west-1; other values
// pass through unchanged.
TEST(S3Xml, SmallAnswers) {
  EXPECT_EQ(s3::parse_bucket_location("<LocationConstraint" + kNs + "/>").value(), "us-east-1");
  EXPECT_EQ(s3::parse_bucket_location("<LocationConstraint" + kNs + ">EU</LocationConstraint>").value(), "eu-west-1");
  EXPECT_EQ(s3::parse_bucket_location("<LocationConstraint>ap-south-1</LocationConstraint>").value(), "ap-south-1");
  auto v = s3::parse_bucket_versioning("<VersioningConfiguration" + kNs + "/>").value();
  // A bucket on which versioning was never turned on sends no Status, which has to stay distinct
  // from Suspended.
  EXPECT_FALSE(v.status.has_value());
  EXPECT_EQ(s3::parse_bucket_versioning("<VersioningConfiguration><Status>Suspended</Status></VersioningConfiguration>")
                ->status,
            "Suspended");
  // Owner, creation date and region are not present on every bucket or answer: the first bucket
  // has a date and no region, the second a region and no date, and both are kept.
  auto b = s3::parse_list_buckets(
      "<ListAllMyBucketsResult" + kNs +
      "><Owner><ID>o</ID><DisplayName>me</DisplayName></Owner><Buckets><Bucket><Name>a</Name>"
      "<CreationDate>2019-12-11T23:32:47+00:00</CreationDate></Bucket><Bucket><Name>b</Name>"
      "<BucketRegion>eu-west-1</BucketRegion></Bucket></Buckets><ContinuationToken>c</ContinuationToken>"
      "</ListAllMyBucketsResult>");
  ASSERT_TRUE(b.has_value()) << b.error().detail;
  ASSERT_EQ(b->buckets.size(), 2u);
  EXPECT_EQ(b->buckets[1].region, "eu-west-1");
  EXPECT_EQ(b->owner.display_name, "me");
  EXPECT_EQ(b->continuation_token, "c");
  EXPECT_TRUE(b->buckets[0].creation_date.has_value());
  auto c = s3::parse_create_multipart_upload(
      "<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key><UploadId>u-1</UploadId></"
      "InitiateMultipartUploadResult>");
  EXPECT_EQ(c->upload_id, "u-1");
  // Without an upload id no part can be sent and the upload cannot be completed, so an empty one
  // fails the read.
  EXPECT_FALSE(
      s3::parse_create_multipart_upload("<InitiateMultipartUploadResult><UploadId/></InitiateMultipartUploadResult>")
          .has_value());
  // Only the first part carries a checksum, so the second also shows that a part without one is
  // accepted.
  auto p = s3::parse_list_parts(
      "<ListPartsResult><Bucket>b</Bucket><Key>k</Key><UploadId>u</UploadId><PartNumberMarker>0</PartNumberMarker>"
      "<NextPartNumberMarker>2</NextPartNumberMarker><MaxParts>2</MaxParts><IsTruncated>true</IsTruncated>"
      "<Part><PartNumber>1</PartNumber><ETag>\"p1\"</ETag><Size>5242880</Size><ChecksumCRC32>AQIDBA==</ChecksumCRC32></"
      "Part>"
      "<Part><PartNumber>2</PartNumber><ETag>\"p2\"</ETag><Size>1</Size></Part></ListPartsResult>");
  ASSERT_TRUE(p.has_value()) << p.error().detail;
  EXPECT_EQ(p->parts.size(), 2u);
  EXPECT_EQ(p->parts[0].checksums.crc32, "AQIDBA==");
  EXPECT_EQ(p->next_part_number_marker, 2);
  // One answer can mix deleted keys with failed ones, so the read succeeds and the caller must go
  // through errors to learn what was not deleted.
  auto d = s3::parse_delete_objects(
      "<DeleteResult><Deleted><Key>a&#13;</Key></Deleted><Deleted><Key>b</Key><VersionId>v</VersionId>"
      "<DeleteMarker>true</DeleteMarker><DeleteMarkerVersionId>m</DeleteMarkerVersionId></Deleted>"
      "<Error><Key>c</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"
      "<Error><Code>InternalError</Code></Error></DeleteResult>");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->errors.size(), 2u);
  EXPECT_EQ(d->errors[1].key, "");  // an error entry without a key still counts
  EXPECT_EQ(d->deleted[0].key, "a\r");
  EXPECT_TRUE(d->deleted[1].delete_marker);
  EXPECT_EQ(d->errors[0].code, "AccessDenied");

  auto e = s3::parse_error(
      "<Error><Code>PermanentRedirect</Code><Message>m</Message><Endpoint>b.s3.eu-west-1.amazonaws.com</Endpoint>"
      "<Bucket>b</Bucket></Error>");
  // On a redirect the endpoint tells where the bucket is to be reached, so it is kept along with
  // the code.
  EXPECT_EQ(e->endpoint, "b.s3.eu-west-1.amazonaws.com");
  EXPECT_FALSE(s3::parse_error("").has_value());
  // Well-formed markup with another root, such as a page from a proxy, does not count as a service
  // error.
  EXPECT_FALSE(s3::parse_error("<html>oops</html>").has_value());
}

// Keys come from users and may hold any markup character, so they are escaped on the way out. CR,
// LF and tab are written as references because an XML reader may normalize the raw characters, and
// the request would then name another key. In the control character check the literal is split
// after \x01, since the following b would otherwise be read as a further hex digit.
TEST(S3Xml, RequestBodiesEscapeKeys) {
  auto body = s3::delete_objects_body(
      {{"a&b<c>\"'", std::nullopt, std::nullopt}, {"line\r\nbreak\t", std::string("v1"), std::string("\"etag\"")}},
      true);
  ASSERT_TRUE(body.has_value());
  EXPECT_NE(body->find("<Quiet>true</Quiet>"), std::string::npos);
  EXPECT_NE(body->find("<Key>a&amp;b&lt;c&gt;&quot;&apos;</Key>"), std::string::npos);
  EXPECT_NE(body->find("<Key>line&#13;&#10;break&#9;</Key><VersionId>v1</VersionId><ETag>&quot;etag&quot;</ETag>"),
            std::string::npos);
  // What we write, our reader reads back unchanged.
  auto round = s3::parse_delete_objects("<DeleteResult><Deleted><Key>" + *s3::xml_escape("line\r\nbreak\t ") +
                                        "</Key></Deleted></DeleteResult>");
  // The trailing space is part of the key and has to survive next to the escaped tab.
  EXPECT_EQ(round->deleted[0].key, "line\r\nbreak\t ");

  // Other C0 controls travel as references; NUL cannot travel at all.
  EXPECT_EQ(s3::xml_escape("a\x01"
                           "b\x1f"),
            "a&#1;b&#31;");
  // The error value is the index of the entry that cannot be written: 1 for the second key here, 0
  // for the single key below. The explicit length of 4 keeps the NUL in the string; without it the
  // key would be just "bad".
  EXPECT_EQ(s3::delete_objects_body({{"ok", {}, {}}, {std::string("bad\0", 4), {}, {}}}, false).error(), 1u);
  EXPECT_EQ(s3::delete_objects_body({{"bad\xFF", {}, {}}}, false).error(), 0u);
  // These bytes are valid UTF-8 for U+FFFF, but XML does not allow that character, so a UTF-8
  // check alone would let it through.
  EXPECT_FALSE(s3::xml_escape("\xEF\xBF\xBF").has_value());

  s3::CompletedPart part{1, "\"e1\"", {}};
  part.checksums.crc32 = "AQIDBA==";
  // The second part has no checksum, so its element must hold only the number and the ETag,
  // without an empty checksum element. The search text spans both parts, which also fixes their
  // order.
  const std::string c = s3::complete_multipart_upload_body({part, {2, "\"e2\"", {}}});
  EXPECT_NE(
      c.find("<Part><PartNumber>1</PartNumber><ETag>&quot;e1&quot;</ETag><ChecksumCRC32>AQIDBA==</ChecksumCRC32></Part>"
             "<Part><PartNumber>2</PartNumber><ETag>&quot;e2&quot;</ETag></Part>"),
      std::string::npos);
}

// STS wraps its data in a Response and a Result element, so the fields lie deeper than in the S3
// answers.
TEST(StsXml, Answers) {
  auto a = sts::parse_assume_role(
      "<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><AssumeRoleResult>"
      "<AssumedRoleUser><Arn>arn:aws:sts::123456789012:assumed-role/demo/s</Arn><AssumedRoleId>ARO:s</AssumedRoleId>"
      "</AssumedRoleUser><Credentials><AccessKeyId>ASIA</AccessKeyId><SecretAccessKey>sec</SecretAccessKey>"
      "<SessionToken>tok</SessionToken><Expiration>2019-11-09T13:34:41Z</Expiration></Credentials>"
      "</AssumeRoleResult><ResponseMetadata><RequestId>r</RequestId></ResponseMetadata></AssumeRoleResponse>");
  ASSERT_TRUE(a.has_value()) << a.error().detail;
  EXPECT_TRUE(a->has_credentials);
  EXPECT_EQ(a->session_token, "tok");
  EXPECT_EQ(format_iso8601(*a->expiration), "2019-11-09T13:34:41.000Z");
  auto none = sts::parse_assume_role("<AssumeRoleResponse><AssumeRoleResult/></AssumeRoleResponse>");
  ASSERT_TRUE(none.has_value());
  // An answer without Credentials still reads as a success, so callers must look at
  // has_credentials before they use the session token or the expiration.
  EXPECT_FALSE(none->has_credentials);

  auto id = sts::parse_get_caller_identity(
      "<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><GetCallerIdentityResult>"
      "<Arn>arn:aws:iam::123456789012:user/x</Arn><UserId>AIDA</UserId><Account>123456789012</Account>"
      "</GetCallerIdentityResult></GetCallerIdentityResponse>");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->account, "123456789012");

  auto e = sts::parse_error(
      "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error><Type>Sender</Type>"
      "<Code>ExpiredToken</Code><Message>The security token included in the request is expired</Message></Error>"
      "<RequestId>r1</RequestId></ErrorResponse>");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, "ExpiredToken");
  // RequestId stands beside Error here, not inside it as in the S3 error document, so reading only
  // the children of Error would miss it.
  EXPECT_EQ(e->request_id, "r1");
}

}  // namespace
}  // namespace qv::aws
