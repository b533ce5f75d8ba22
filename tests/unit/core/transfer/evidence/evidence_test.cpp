// Whether a read is the object: every state of the evidence an object can carry, against a good
// read and a read with one byte changed.

#include "core/transfer/evidence/evidence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core/transfer/etag/etag.hpp"
#include "platform/crypto/checksum.hpp"
#include "platform/crypto/digest.hpp"

namespace qv::core::transfer {
namespace {

using A = ChecksumAlgorithm;
using Kind = ReadVerdict::Kind;
constexpr std::uint64_t MiB = 1024 * 1024;

std::string bytes_of(std::uint64_t n, unsigned seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

std::string flipped(std::string s, std::size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x01);
  return s;
}

// The multipart ETag of `bytes` cut into parts of `part_size`.
std::string multipart_etag(std::string_view bytes, std::uint64_t part_size) {
  etag::PartEtagBuilder b;
  for (std::uint64_t at = 0; at < bytes.size(); at += part_size)
    b.add(qv::crypto::md5(qv::crypto::ByteView(bytes.substr(at, part_size))));
  return "\"" + *b.finish() + "\"";
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string md5_etag(std::string_view bytes) {
  return "\"" + etag::of_md5(qv::crypto::md5(qv::crypto::ByteView(bytes))) + "\"";
}

TEST(ReadEvidenceTest, EveryKindOfEvidenceIsHeldAgainstTheReadAndAnyMismatchDecides) {
  const std::string body = bytes_of(3 * MiB + 17, 1);
  const std::string bad = flipped(body, 4096);
  const std::string sha = qv::crypto::checksum_base64(A::Sha256, qv::crypto::ByteView(body));
  const std::string crc32c = qv::crypto::checksum_base64(A::Crc32c, qv::crypto::ByteView(body));
  const std::string crc64 = qv::crypto::checksum_base64(A::Crc64Nvme, qv::crypto::ByteView(body));
  const std::string crc32 = qv::crypto::checksum_base64(A::Crc32, qv::crypto::ByteView(body));
  const std::string md5 = md5_etag(body);
  struct Case {
    std::string name;
    std::optional<std::string> etag;
    std::optional<FullObjectChecksum> checksum;
    bool etag_is_md5;
    ReadVerdict good;  // the verdict on the object's own bytes
    ReadVerdict bad;   // on the bytes with one changed
  };
  const ReadVerdict none{};
  const auto by_sum = [](Kind k, A a) { return ReadVerdict{k, ReadEvidence::Checksum, a}; };
  const ReadVerdict md5_ok{Kind::Proven, ReadEvidence::Md5, std::nullopt};
  const ReadVerdict md5_bad{Kind::Mismatch, ReadEvidence::Md5, std::nullopt};
  const std::vector<Case> cases = {
      {"SHA-256 and no ETag", std::nullopt, FullObjectChecksum{sha, A::Sha256}, true, by_sum(Kind::Proven, A::Sha256),
       by_sum(Kind::Mismatch, A::Sha256)},
      {"CRC32C under KMS", "\"0123456789abcdef0123456789abcdef\"", FullObjectChecksum{crc32c, A::Crc32c}, false,
       by_sum(Kind::Proven, A::Crc32c), by_sum(Kind::Mismatch, A::Crc32c)},
      {"CRC64NVME", std::nullopt, FullObjectChecksum{crc64, A::Crc64Nvme}, true, by_sum(Kind::Proven, A::Crc64Nvme),
       by_sum(Kind::Mismatch, A::Crc64Nvme)},
      {"CRC32 and a plain MD5", md5, FullObjectChecksum{crc32, A::Crc32}, true, by_sum(Kind::Proven, A::Crc32),
       by_sum(Kind::Mismatch, A::Crc32)},
      {"a plain MD5 alone", md5, std::nullopt, true, md5_ok, md5_bad},
      {"a plain MD5 in upper case", upper(md5), std::nullopt, true, md5_ok, md5_bad},
      {"a plain ETag under KMS", md5, std::nullopt, false, none, none},
      {"an ETag of another form", "\"not-an-md5\"", std::nullopt, true, none, none},
      {"nothing", std::nullopt, std::nullopt, true, none, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ObjectEvidence e = object_evidence(body.size(), c.etag, c.checksum, c.etag_is_md5);
    EXPECT_EQ(e.any(), c.good.content_compared());
    EXPECT_EQ(judge_read(e, body), c.good);
    EXPECT_EQ(judge_read(e, bad), c.bad);
    EXPECT_EQ(judge_read(e, std::string_view(body).substr(1)).kind,
              c.good.content_compared() ? Kind::Mismatch : Kind::NotCompared)
        << "a short read";
  }
}

TEST(ReadEvidenceTest, AChecksumThatMatchesDoesNotExcuseAnMd5ThatDoesNot) {
  const std::string body = bytes_of(1000, 2);
  const std::string crc = qv::crypto::checksum_base64(A::Crc32c, qv::crypto::ByteView(body));
  const ObjectEvidence e =
      object_evidence(body.size(), md5_etag(flipped(body, 3)), FullObjectChecksum{crc, A::Crc32c}, true);
  EXPECT_EQ(judge_read(e, body), (ReadVerdict{Kind::Mismatch, ReadEvidence::Md5, std::nullopt}));
}

TEST(ReadEvidenceTest, AChecksumMustMatchExactly) {
  const ObjectEvidence e = object_evidence(3, std::nullopt, FullObjectChecksum{"BeXKuz/B+us=", A::Crc64Nvme}, true);
  EXPECT_TRUE(judge_read(e, "abc").proven());
  const ObjectEvidence wrong_case =
      object_evidence(3, std::nullopt, FullObjectChecksum{"bexkuz/b+us=", A::Crc64Nvme}, true);
  const ReadVerdict v = judge_read(wrong_case, "abc");
  EXPECT_TRUE(v.mismatch());
  EXPECT_EQ(verdict_name(v), "CRC64NVME");
}

TEST(ReadEvidenceTest, AMultipartEtagIsTakenOnTheUniformLayoutsThatMakeItsPartCount) {
  struct Case {
    std::string name;
    std::uint64_t size;
    std::uint64_t part_size;  // how the object was written
    bool compared;            // whether a changed byte is found
  };
  const std::vector<Case> cases = {
      {"40 MiB in 16 MiB parts", 40 * MiB, 16 * MiB, true},
      {"the AWS CLI's 8 MiB parts", 20 * MiB + 5, 8 * MiB, true},
      {"rclone's 5 MiB parts", 12 * MiB, 5 * MiB, true},
      {"17 MiB parts", 40 * MiB, 17 * MiB, true},
      {"one part", 6 * MiB, 6 * MiB, true},
      // Two parts of 32 MiB fit 49 sizes of the three families: too many to hash, so only the
      // tool sizes are tried and a changed byte cannot be told from a size not tried.
      {"an exact multiple in two parts", 32 * MiB, 16 * MiB, false},
      // boto3 with a chunk size given in bytes: whole objects, never refused.
      {"boto3's 10,000,000-byte parts", 25'000'000, 10'000'000, true},
      {"7.5 MiB parts", 20 * MiB, 7 * MiB + MiB / 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = bytes_of(c.size, 3);
    const ObjectEvidence e = object_evidence(body.size(), multipart_etag(body, c.part_size), std::nullopt, true);
    ASSERT_TRUE(e.part_etag);
    EXPECT_EQ(judge_read(e, body), (ReadVerdict{Kind::Proven, ReadEvidence::PartMd5s, std::nullopt}));
    EXPECT_EQ(judge_read(e, flipped(body, body.size() - 100)).kind, c.compared ? Kind::Mismatch : Kind::NotCompared);
    // Fed in pieces that cross the part boundaries, as a stream arrives.
    ReadDigest d(e);
    for (std::size_t at = 0; at < body.size(); at += 3 * MiB + 1)
      d.update(std::string_view(body).substr(at, 3 * MiB + 1));
    EXPECT_TRUE(d.finish().proven());
  }
  // Under KMS the part ETags are no MD5s: nothing to compare.
  const std::string body = bytes_of(12 * MiB, 4);
  EXPECT_FALSE(object_evidence(body.size(), multipart_etag(body, 5 * MiB), std::nullopt, false).any());
}

TEST(ReadEvidenceTest, TheLayoutsOfAPartCountAreEverySizeOfTheToolsFamiliesThatMakesIt) {
  const PartLayouts forty = uniform_layouts(40 * MiB, 3);
  EXPECT_TRUE(forty.every_layout);
  EXPECT_EQ(forty.part_sizes.front(), 16 * MiB) << "the sizes tools use come first";
  auto has = [&](std::uint64_t p) {
    return std::find(forty.part_sizes.begin(), forty.part_sizes.end(), p) != forty.part_sizes.end();
  };
  for (std::uint64_t m = 14; m <= 19; ++m) EXPECT_TRUE(has(m * MiB)) << m << " MiB";
  for (std::uint64_t m = 13; m <= 19; ++m) EXPECT_TRUE(has(m * MiB + MiB / 2)) << m << ".5 MiB";
  for (std::uint64_t m = 14; m <= 20; ++m) EXPECT_TRUE(has(m * 1'000'000)) << m << " MB";
  EXPECT_EQ(forty.part_sizes.size(), 20u);
  EXPECT_EQ(uniform_layouts(5, 1).part_sizes, std::vector<std::uint64_t>{5});
  EXPECT_TRUE(uniform_layouts(3 * MiB, 2).part_sizes.empty()) << "no part below 5 MiB but the last";
  EXPECT_TRUE(uniform_layouts(10 * MiB, 0).part_sizes.empty());
  // Two parts of a large object fit too many sizes to try: only the usual ones, and a mismatch
  // then says nothing.
  const PartLayouts wide = uniform_layouts(1024 * MiB, 2);
  EXPECT_FALSE(wide.every_layout);
  EXPECT_LE(wide.part_sizes.size(), kMaxTriedLayouts);
  const std::string body = bytes_of(12 * MiB, 5);
  ObjectEvidence odd = object_evidence(body.size(), multipart_etag(body, 5 * MiB), std::nullopt, true,
                                       PartLayouts{{5 * MiB, 6 * MiB}, false});
  EXPECT_TRUE(judge_read(odd, body).proven());
  EXPECT_EQ(judge_read(odd, flipped(body, 7)).kind, Kind::NotCompared);
  EXPECT_EQ(named_layout(12 * MiB, 3, 5 * MiB)->part_sizes, std::vector<std::uint64_t>{5 * MiB});
  EXPECT_FALSE(named_layout(12 * MiB, 2, 5 * MiB));
}

TEST(ReadEvidenceTest, AnEtagLearnedToBeNoMd5LeavesTheChecksum) {
  const std::string body = bytes_of(2000, 6);
  const std::string crc = qv::crypto::checksum_base64(A::Crc64Nvme, qv::crypto::ByteView(body));
  ReadDigest d(object_evidence(body.size(), md5_etag("other bytes"), FullObjectChecksum{crc, A::Crc64Nvme}, true));
  d.forget_etag();
  d.update(body);
  EXPECT_EQ(d.finish(), (ReadVerdict{Kind::Proven, ReadEvidence::Checksum, A::Crc64Nvme}));
  ReadDigest only_etag(object_evidence(body.size(), md5_etag(body), std::nullopt, true));
  only_etag.forget_etag();
  only_etag.update(body);
  EXPECT_FALSE(only_etag.finish().content_compared());
}

TEST(ReadEvidenceTest, AnMd5TakenOnTheWayInIsJudgedByThePlainEtag) {
  const std::string body = bytes_of(100, 7);
  const ObjectEvidence e = object_evidence(body.size(), md5_etag(body), std::nullopt, true);
  EXPECT_TRUE(judge_md5(e, body.size(), qv::crypto::md5(qv::crypto::ByteView(body))).proven());
  EXPECT_TRUE(judge_md5(e, body.size(), qv::crypto::md5(qv::crypto::ByteView(flipped(body, 1)))).mismatch());
  EXPECT_FALSE(judge_md5(ObjectEvidence{}, 1, {}).content_compared());
}

}  // namespace
}  // namespace qv::core::transfer
