#include "platform/aws/sigv4.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "platform/crypto/digest.hpp"
#include "platform/crypto/encoding.hpp"

namespace qv::aws {
namespace {

using namespace std::chrono;

system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(year_month_day(year(y), month(mo), day(d))) + hours(h) + minutes(mi) + seconds(s);
}

std::string header(const HeaderList& hs, std::string_view name) {
  for (const auto& [n, v] : hs)
    if (n == name) return v;
  return "<absent>";
}

const Credentials kS3Example{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};

// The worked examples of the S3 documentation ("Signature Calculations for the Authorization
// Header: Transferring Payload in a Single Chunk" and "Authenticating Requests: Using Query
// Parameters"), all for examplebucket in us-east-1 at 2013-05-24T00:00:00Z.
struct HeaderCase {
  const char* name;
  SignableRequest request;
  const char* signed_headers;
  const char* signature;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class S3HeaderExamples : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(S3HeaderExamples, SignatureMatchesDocumentation) {
  HeaderCase c = GetParam();
  const SigningScope scope{"us-east-1", "s3", at(2013, 5, 24, 0, 0, 0)};
  const std::string sig = sign_request(c.request, kS3Example, scope, true);
  EXPECT_EQ(sig, c.signature);
  EXPECT_EQ(header(c.request.headers, "Authorization"),
            std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                        "SignedHeaders=") +
                c.signed_headers + ", Signature=" + c.signature);
  EXPECT_EQ(header(c.request.headers, "x-amz-date"), "20130524T000000Z");
  EXPECT_EQ(header(c.request.headers, "x-amz-content-sha256"), c.request.payload_hash);
  EXPECT_EQ(header(c.request.headers, "x-amz-security-token"), "<absent>");
}

INSTANTIATE_TEST_SUITE_P(
    Documented, S3HeaderExamples,
    ::testing::Values(
        HeaderCase{"GetObject",
                   {"GET",
                    "examplebucket.s3.amazonaws.com",
                    "/test.txt",
                    {},
                    {{"Range", "bytes=0-9"}},
                    std::string(kEmptyPayloadHash)},
                   "host;range;x-amz-content-sha256;x-amz-date",
                   "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        HeaderCase{"PutObject",
                   {"PUT",
                    "examplebucket.s3.amazonaws.com",
                    "/test%24file.text",
                    {},
                    {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
                    "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
                   "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
                   "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        HeaderCase{
            "GetBucketLifecycle",
            {"GET", "examplebucket.s3.amazonaws.com", "/", {{"lifecycle", ""}}, {}, std::string(kEmptyPayloadHash)},
            "host;x-amz-content-sha256;x-amz-date",
            "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        HeaderCase{"ListObjects",
                   {"GET",
                    "examplebucket.s3.amazonaws.com",
                    "/",
                    {{"prefix", "J"}, {"max-keys", "2"}},
                    {},
                    std::string(kEmptyPayloadHash)},
                   "host;x-amz-content-sha256;x-amz-date",
                   "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SigV4, PutExamplePayloadHash) {
  EXPECT_EQ(crypto::hex_encode(crypto::sha256("Welcome to Amazon S3.")),
            "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
}

TEST(SigV4, PresignedGetMatchesDocumentation) {
  SignableRequest r{"GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {}, std::string(kUnsignedPayload)};
  const SigningScope scope{"us-east-1", "s3", at(2013, 5, 24, 0, 0, 0)};
  const std::string sig = presign_request(r, kS3Example, scope, seconds(86400));
  EXPECT_EQ(sig, "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
  EXPECT_EQ(canonical_query_string(r.query),
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
            "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-Signature="
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404&X-Amz-SignedHeaders=host");
  EXPECT_TRUE(r.headers.empty());
}

// The general SigV4 example of the IAM documentation (ListUsers), which also fixes the
// derived signing key.
TEST(SigV4, IamListUsersExample) {
  EXPECT_EQ(crypto::hex_encode(signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830", "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
  SignableRequest r{"GET",
                    "iam.amazonaws.com",
                    "/",
                    {{"Version", "2010-05-08"}, {"Action", "ListUsers"}},
                    {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                    std::string(kEmptyPayloadHash)};
  const Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
  const SigningScope scope{"us-east-1", "iam", at(2015, 8, 30, 12, 36, 0)};
  const CanonicalRequest before = canonical_request(r);
  EXPECT_EQ(before.signed_headers, "content-type;host");
  EXPECT_EQ(sign_request(r, creds, scope, false), "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
  EXPECT_EQ(header(r.headers, "x-amz-content-sha256"), "<absent>");
}

TEST(SigV4, SessionTokenIsSignedInHeadersAndQuery) {
  const Credentials creds{"AKID", "secret", std::string("token/with+chars=")};
  const SigningScope scope{"eu-west-1", "s3", at(2024, 1, 2, 3, 4, 5)};
  SignableRequest r{"GET", "b.s3.eu-west-1.amazonaws.com", "/k", {}, {}, std::string(kUnsignedPayload)};
  sign_request(r, creds, scope, true);
  EXPECT_EQ(header(r.headers, "x-amz-security-token"), "token/with+chars=");
  EXPECT_NE(header(r.headers, "Authorization").find("x-amz-security-token"), std::string::npos);
  EXPECT_EQ(header(r.headers, "x-amz-content-sha256"), "UNSIGNED-PAYLOAD");

  SignableRequest p{"GET", "b.s3.eu-west-1.amazonaws.com", "/k", {}, {}, std::string(kUnsignedPayload)};
  presign_request(p, creds, scope, seconds(60));
  bool found = false;
  for (const auto& [k, v] : p.query)
    if (k == "X-Amz-Security-Token") found = v == "token/with+chars=";
  EXPECT_TRUE(found);
  EXPECT_EQ(p.query.back().first, "X-Amz-Signature");
  // The token takes part in the signature: another token gives another signature.
  const Credentials other{"AKID", "secret", std::string("other")};
  SignableRequest q{"GET", "b.s3.eu-west-1.amazonaws.com", "/k", {}, {}, std::string(kUnsignedPayload)};
  EXPECT_NE(presign_request(q, other, scope, seconds(60)), p.query.back().second);
}

TEST(SigV4, CanonicalFormRules) {
  EXPECT_EQ(uri_encode("a b/c~d_e.f-g*h+i=%", true), "a%20b/c~d_e.f-g%2Ah%2Bi%3D%25");
  EXPECT_EQ(uri_encode("a/b", false), "a%2Fb");
  EXPECT_EQ(uri_encode("\xC3\xA9", false), "%C3%A9");
  // Sorted by encoded name, then value; empty values keep their '='.
  EXPECT_EQ(canonical_query_string({{"b", "2"}, {"a", "x y"}, {"a", "1"}, {"uploads", ""}}),
            "a=1&a=x%20y&b=2&uploads=");
  SignableRequest r{
      "PUT",
      "h",
      "/k",
      {},
      {{"X-Amz-Meta-A", "  two   spaces "}, {"x-amz-meta-a", "b"}, {"User-Agent", "x"}, {"Content-Length", "5"}},
      "abc"};
  const CanonicalRequest c = canonical_request(r);
  EXPECT_EQ(c.text, "PUT\n/k\n\nhost:h\nx-amz-meta-a:two spaces,b\n\nhost;x-amz-meta-a\nabc");
}

TEST(SigV4, ManyDistinctHeadersAreSortedAndJoined) {
  // 100,000 names in reverse order plus repeats of some: sorted once, repeats joined in the
  // order given. (Finding each name by a linear search takes hours here, past the test's time.)
  auto name = [](const char* prefix, int i) {
    char out[32];
    std::snprintf(out, sizeof out, "%s%06d", prefix, i);
    return std::string(out);
  };
  SignableRequest r{"GET", "h", "/", {}, {}, "abc"};
  constexpr int kNames = 100000;
  for (int i = kNames - 1; i >= 0; --i) r.headers.emplace_back(name("X-Amz-Meta-", i), "v");
  r.headers.emplace_back("x-amz-meta-000007", "second");
  r.headers.emplace_back("X-AMZ-META-000007", "third");
  const CanonicalRequest c = canonical_request(r);
  EXPECT_TRUE(c.signed_headers.starts_with("host;x-amz-meta-000000;x-amz-meta-000001;"));
  EXPECT_TRUE(c.signed_headers.ends_with(name(";x-amz-meta-", kNames - 1)));
  EXPECT_EQ(std::count(c.signed_headers.begin(), c.signed_headers.end(), ';'), kNames);
  EXPECT_NE(c.text.find("\nx-amz-meta-000007:v,second,third\nx-amz-meta-000008:v\n"), std::string::npos);
}

TEST(SigV4, ReSigningReplacesEarlierValues) {
  SignableRequest r{"GET", "h", "/", {}, {}, std::string(kEmptyPayloadHash)};
  const Credentials with{"A", "s", std::string("t")};
  const Credentials without{"A", "s"};
  const SigningScope scope{"us-east-1", "s3", at(2024, 1, 1, 0, 0, 0)};
  sign_request(r, with, scope, true);
  const std::string first = sign_request(r, without, scope, true);
  int auth = 0;
  for (const auto& [n, v] : r.headers) {
    auth += n == "Authorization";
    EXPECT_NE(n, "x-amz-security-token");
  }
  EXPECT_EQ(auth, 1);
  SignableRequest fresh{"GET", "h", "/", {}, {}, std::string(kEmptyPayloadHash)};
  EXPECT_EQ(sign_request(fresh, without, scope, true), first);
}

}  // namespace
}  // namespace qv::aws
