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

// A linear congruential generator modulo 2^32: the same seed gives the same bytes on every run, so
// a failure can be repeated. Each byte is the top eight bits of the state, because the low bits of
// such a generator repeat after short periods.
std::string bytes_of(std::uint64_t n, unsigned seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Works on its own copy and toggles one bit, so the result has the same length and differs in
// exactly one byte. `at` must be below the length of the string.
std::string flipped(std::string s, std::size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x01);
  return s;
}

// The multipart ETag of `bytes` cut into parts of `part_size`.
std::string multipart_etag(std::string_view bytes, std::uint64_t part_size) {
  etag::PartEtagBuilder b;
  // substr() stops at the end of the bytes, so the last part may be shorter: 12 MiB cut at 5 MiB
  // adds digests of 5, 5 and 2 MiB. Empty bytes would add no part at all, so callers pass at least
  // one byte.
  for (std::uint64_t at = 0; at < bytes.size(); at += part_size)
    b.add(qv::crypto::md5(qv::crypto::ByteView(bytes.substr(at, part_size))));
  return "\"" + *b.finish() + "\"";
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper() is undefined for negative values other
  // than EOF. Quotes and digits come through unchanged, so an ETag only has its hex letters
  // raised.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string md5_etag(std::string_view bytes) {
  return "\"" + etag::of_md5(qv::crypto::md5(qv::crypto::ByteView(bytes))) + "\"";
}

// Each row builds the evidence once and judges three reads with it: the right bytes, the same
// length with one byte changed, and a read that lacks its first byte.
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
    // When false, the ETag must be left out even if it looks like an MD5. The CRC32C row carries
    // an ETag that is not the body's MD5 and is still proven, by its checksum alone.
    bool etag_is_md5;
    ReadVerdict good;  // the verdict on the object's own bytes
    ReadVerdict bad;   // on the bytes with one changed
  };
  // The default verdict stands for a read that was not compared: no evidence and no algorithm are
  // named in it.
  const ReadVerdict none{};
  // Only a checksum verdict names an algorithm; the MD5 verdicts below carry nullopt there.
  // Verdicts are compared whole, so a right kind with the wrong evidence still fails.
  const auto by_sum = [](Kind k, A a) { return ReadVerdict{k, ReadEvidence::Checksum, a}; };
  const ReadVerdict md5_ok{Kind::Proven, ReadEvidence::Md5, std::nullopt};
  const ReadVerdict md5_bad{Kind::Mismatch, ReadEvidence::Md5, std::nullopt};
  // Where a row has both a checksum and an MD5, both agree on the good bytes and both differ on
  // the bad ones, and the verdict names the checksum in either case.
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
    // any() has to foretell whether judge_read() will compare something: it is true exactly for
    // the rows whose good verdict is a comparison.
    EXPECT_EQ(e.any(), c.good.content_compared());
    EXPECT_EQ(judge_read(e, body), c.good);
    EXPECT_EQ(judge_read(e, bad), c.bad);
    // A wrong length is a mismatch only where there is evidence to hold the read against. With
    // none, even a short read stays NotCompared.
    EXPECT_EQ(judge_read(e, std::string_view(body).substr(1)).kind,
              c.good.content_compared() ? Kind::Mismatch : Kind::NotCompared)
        << "a short read";
  }
}

// The CRC32C is that of the body, but the ETag is the MD5 of a copy with byte 3 changed. The
// verdict must name the MD5, the piece that failed, and not the checksum that passed.
TEST(ReadEvidenceTest, AChecksumThatMatchesDoesNotExcuseAnMd5ThatDoesNot) {
  const std::string body = bytes_of(1000, 2);
  const std::string crc = qv::crypto::checksum_base64(A::Crc32c, qv::crypto::ByteView(body));
  const ObjectEvidence e =
      object_evidence(body.size(), md5_etag(flipped(body, 3)), FullObjectChecksum{crc, A::Crc32c}, true);
  EXPECT_EQ(judge_read(e, body), (ReadVerdict{Kind::Mismatch, ReadEvidence::Md5, std::nullopt}));
}

// Base64 is case-sensitive, so the same letters in lower case are another value. This differs from
// an MD5 ETag, whose hex digits are accepted in either case.
TEST(ReadEvidenceTest, AChecksumMustMatchExactly) {
  const ObjectEvidence e = object_evidence(3, std::nullopt, FullObjectChecksum{"BeXKuz/B+us=", A::Crc64Nvme}, true);
  EXPECT_TRUE(judge_read(e, "abc").proven());
  const ObjectEvidence wrong_case =
      object_evidence(3, std::nullopt, FullObjectChecksum{"bexkuz/b+us=", A::Crc64Nvme}, true);
  const ReadVerdict v = judge_read(wrong_case, "abc");
  EXPECT_TRUE(v.mismatch());
  EXPECT_EQ(verdict_name(v), "CRC64NVME");
}

// The multipart ETag of `bytes` cut into parts of these lengths (the last one the rest).
std::string etag_of_lengths(std::string_view bytes, const std::vector<std::uint64_t>& lengths) {
  // The lengths must add up to the size of the bytes. With a smaller sum the tail goes unhashed,
  // and a part that starts beyond the end makes substr() throw.
  etag::PartEtagBuilder b;
  std::uint64_t at = 0;
  for (std::uint64_t n : lengths) {
    b.add(qv::crypto::md5(qv::crypto::ByteView(bytes.substr(at, n))));
    at += n;
  }
  return "\"" + *b.finish() + "\"";
}

// Every state of a multipart ETag's layout against the object's own bytes and against one
// changed byte: only a known layout makes a mismatch; a guessed one proves the read when it
// makes the ETag and otherwise leaves it not compared, so a whole object is never refused.
TEST(ReadEvidenceTest, OnlyAKnownLayoutProvesAReadWrongAndAGuessedOneThatMatchesProvesIt) {
  // Decides what object_evidence() is told: nothing for Guessed, one part size for KnownUniform,
  // and the list of lengths for KnownStated.
  enum class Layout { Guessed, KnownUniform, KnownStated };
  struct Case {
    std::string name;
    std::vector<std::uint64_t> written;  // how the object was cut
    Layout layout;
    Kind good;  // the object's own bytes
    Kind bad;   // one byte changed
  };
  const std::uint64_t KiB = 1024;
  // The same cuts appear guessed and known to show what the layout changes. Parts of 6000 KiB stay
  // NotCompared when guessed, even for the right bytes, but are Proven or Mismatch once the part
  // size is given. In 5+5+7 MiB the last part is the largest, so no single part size describes it
  // and the lengths themselves are needed.
  const std::vector<Case> cases = {
      {"the AWS CLI's 8 MiB parts, guessed",
       {8 * MiB, 8 * MiB, 4 * MiB + 5},
       Layout::Guessed,
       Kind::Proven,
       Kind::NotCompared},
      {"rclone's 5 MiB parts, guessed", {5 * MiB, 5 * MiB, 2 * MiB}, Layout::Guessed, Kind::Proven, Kind::NotCompared},
      {"boto3's 10,000,000-byte parts, guessed",
       {10'000'000, 10'000'000, 5'000'000},
       Layout::Guessed,
       Kind::Proven,
       Kind::NotCompared},
      {"7.5 MiB parts, guessed",
       {15 * MiB / 2, 15 * MiB / 2, 5 * MiB},
       Layout::Guessed,
       Kind::Proven,
       Kind::NotCompared},
      {"boto3's 6000 KiB parts, guessed: no tried size makes it",
       {6000 * KiB, 6000 * KiB, 3 * MiB},
       Layout::Guessed,
       Kind::NotCompared,
       Kind::NotCompared},
      {"5+5+7 MiB, guessed", {5 * MiB, 5 * MiB, 7 * MiB}, Layout::Guessed, Kind::NotCompared, Kind::NotCompared},
      {"8+5+8+3 MiB, guessed",
       {8 * MiB, 5 * MiB, 8 * MiB, 3 * MiB},
       Layout::Guessed,
       Kind::NotCompared,
       Kind::NotCompared},
      {"three equal parts of an odd size, guessed",
       {7 * MiB + 3, 7 * MiB + 3, 7 * MiB + 3},
       Layout::Guessed,
       Kind::NotCompared,
       Kind::NotCompared},
      {"6000 KiB parts, stated by the service",
       {6000 * KiB, 6000 * KiB, 3 * MiB},
       Layout::KnownUniform,
       Kind::Proven,
       Kind::Mismatch},
      {"three equal parts, stated",
       {7 * MiB + 3, 7 * MiB + 3, 7 * MiB + 3},
       Layout::KnownUniform,
       Kind::Proven,
       Kind::Mismatch},
      {"5+5+7 MiB, stated part by part",
       {5 * MiB, 5 * MiB, 7 * MiB},
       Layout::KnownStated,
       Kind::Proven,
       Kind::Mismatch},
      {"8+5+8+3 MiB, stated part by part",
       {8 * MiB, 5 * MiB, 8 * MiB, 3 * MiB},
       Layout::KnownStated,
       Kind::Proven,
       Kind::Mismatch},
      {"one part: its layout is the only one", {6 * MiB}, Layout::Guessed, Kind::Proven, Kind::Mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t size = 0;
    for (std::uint64_t n : c.written) size += n;
    const std::string body = bytes_of(size, 3);
    // Stays empty for a guessed row, which leaves object_evidence() to work out candidate sizes
    // from the object's size and the part count in the ETag.
    std::optional<PartLayouts> layout;
    if (c.layout == Layout::KnownUniform) layout = named_layout(size, c.written.size(), c.written.front());
    if (c.layout == Layout::KnownStated) layout = stated_layout(size, c.written);
    if (c.layout != Layout::Guessed) {
      // Checked before the dereference below; a layout that did not fit the size and count would
      // come back empty.
      ASSERT_TRUE(layout);
      EXPECT_TRUE(layout->known);
    }
    const ObjectEvidence e = object_evidence(body.size(), etag_of_lengths(body, c.written), std::nullopt, true, layout);
    ASSERT_TRUE(e.part_etag);
    // NotCompared maps to the default verdict, which names no evidence, while the other kinds must
    // name the part MD5s as what decided.
    const auto by_parts = [](Kind k) {
      return k == Kind::NotCompared ? ReadVerdict{} : ReadVerdict{k, ReadEvidence::PartMd5s, std::nullopt};
    };
    EXPECT_EQ(judge_read(e, body), by_parts(c.good));
    // The changed byte lies 100 from the end, inside the last part, so the final part's digest has
    // to count too.
    EXPECT_EQ(judge_read(e, flipped(body, body.size() - 100)), by_parts(c.bad));
    // The length settles this one: it is a mismatch even where the layout is guessed and a changed
    // byte would leave the read NotCompared.
    EXPECT_EQ(judge_read(e, std::string_view(body).substr(1)).kind, Kind::Mismatch) << "a short read";
    // Fed in pieces that cross the part boundaries, as a stream arrives.
    ReadDigest d(e);
    // With 5 MiB parts the second piece runs from 3 MiB + 1 to 6 MiB + 2 and so holds the end of
    // one part and the start of the next. The digest has to split it there to reach the same
    // verdict as the whole read.
    for (std::size_t at = 0; at < body.size(); at += 3 * MiB + 1)
      d.update(std::string_view(body).substr(at, 3 * MiB + 1));
    EXPECT_EQ(d.finish(), by_parts(c.good));
  }
  // Under KMS the part ETags are no MD5s: nothing to compare.
  const std::string body = bytes_of(12 * MiB, 4);
  EXPECT_FALSE(object_evidence(body.size(), multipart_etag(body, 5 * MiB), std::nullopt, false).any());
  // An ETag whose count is not plain digits is of no known form: no evidence, and a checksum the
  // read matches proves it.
  const std::string crc = qv::crypto::checksum_base64(A::Crc32, qv::crypto::ByteView(body));
  std::string three = multipart_etag(body, 5 * MiB);
  for (const char* count : {"-03", "-+3", "-3-3", "--1", "-"}) {
    SCOPED_TRACE(count);
    // The first 33 characters are the opening quote and the 32 hex digits, so the digest is the
    // real one and only the count is malformed. A lenient number parser would read "-03" or "-+3"
    // as 3 and find evidence.
    const std::string odd = three.substr(0, 33) + count + "\"";
    EXPECT_FALSE(object_evidence(body.size(), odd, std::nullopt, true).any());
    EXPECT_EQ(judge_read(object_evidence(body.size(), odd, FullObjectChecksum{crc, A::Crc32}, true), body),
              (ReadVerdict{Kind::Proven, ReadEvidence::Checksum, A::Crc32}));
  }
}

// A size p gives 3 parts of 40 MiB when 40 MiB / p, rounded up, is 3: from 13.34 MiB to just under
// 20 MiB. That is 14 to 19 whole MiB, since 20 MiB would give 2 parts, and 14 to 20 million bytes,
// since 20,000,000 is still below 20 MiB.
TEST(ReadEvidenceTest, TheLayoutsOfAPartCountAreTheToolSizesThatMakeIt) {
  const PartLayouts forty = uniform_layouts(40 * MiB, 3);
  EXPECT_FALSE(forty.known);
  EXPECT_EQ(forty.part_sizes.front(), 16 * MiB) << "the sizes tools use come first";
  auto has = [&](std::uint64_t p) {
    return std::find(forty.part_sizes.begin(), forty.part_sizes.end(), p) != forty.part_sizes.end();
  };
  for (std::uint64_t m = 14; m <= 19; ++m) EXPECT_TRUE(has(m * MiB)) << m << " MiB";
  for (std::uint64_t m = 14; m <= 20; ++m) EXPECT_TRUE(has(m * 1'000'000)) << m << " MB";
  EXPECT_LE(forty.part_sizes.size(), kMaxTriedLayouts);
  for (std::uint64_t p : forty.part_sizes) EXPECT_EQ((40 * MiB + p - 1) / p, 3u) << p;
  // One part can only be the whole object, so the layout counts as known, and the 5 MiB minimum
  // does not apply because the first part is also the last.
  EXPECT_EQ(uniform_layouts(5, 1), (PartLayouts{{5}, {}, true}));
  EXPECT_TRUE(uniform_layouts(3 * MiB, 2).part_sizes.empty()) << "no part below 5 MiB but the last";
  EXPECT_TRUE(uniform_layouts(10 * MiB, 0).part_sizes.empty());
  // Two parts of 1024 MiB allow any size from 512 MiB to just under 1024 MiB, far more than are
  // tried, so the list is cut at the limit.
  const PartLayouts wide = uniform_layouts(1024 * MiB, 2);
  EXPECT_FALSE(wide.known);
  EXPECT_EQ(wide.part_sizes.size(), kMaxTriedLayouts);
  // A named size is accepted only if it makes the count in the ETag: 12 MiB in 5 MiB parts is 3
  // parts, so a count of 2 gives no layout, and neither does a size of 0.
  EXPECT_EQ(named_layout(12 * MiB, 3, 5 * MiB), (PartLayouts{{5 * MiB}, {}, true}));
  EXPECT_FALSE(named_layout(12 * MiB, 2, 5 * MiB));
  EXPECT_FALSE(named_layout(12 * MiB, 3, 0));

  struct Stated {
    std::string name;
    std::uint64_t size;
    std::vector<std::uint64_t> lengths;
    std::optional<PartLayouts> layout;
  };
  // Equal lengths with a smaller last part reduce to one part size. A larger last part keeps the
  // whole list and leaves the part sizes empty. Lengths that cannot describe the object give
  // nothing: 5+5+7 is 17 MiB, not 18.
  const std::vector<Stated> stated = {
      {"uniform: its part size", 12 * MiB, {5 * MiB, 5 * MiB, 2 * MiB}, PartLayouts{{5 * MiB}, {}, true}},
      {"a larger last part", 17 * MiB, {5 * MiB, 5 * MiB, 7 * MiB}, PartLayouts{{}, {5 * MiB, 5 * MiB, 7 * MiB}, true}},
      {"lengths that do not add up", 18 * MiB, {5 * MiB, 5 * MiB, 7 * MiB}, std::nullopt},
      {"a part below 5 MiB but the last", 12 * MiB, {4 * MiB, 8 * MiB}, std::nullopt},
      {"an empty part", 5 * MiB, {5 * MiB, 0}, std::nullopt},
      {"no parts", 0, {}, std::nullopt},
  };
  for (const Stated& c : stated) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stated_layout(c.size, c.lengths), c.layout);
  }
}

// The guessed layouts after the first are split off for a later pass; a known layout is not.
TEST(ReadEvidenceTest, LaterLayoutsAreSplitOffAndTogetherDecideAsOne) {
  const std::string body = bytes_of(40 * MiB, 8);
  // Parts of 14, 14 and 12 MiB: a possible size for this count, but not the first one guessed.
  const std::string etag = multipart_etag(body, 14 * MiB);
  ObjectEvidence first = object_evidence(body.size(), etag, std::nullopt, true);
  // The steps below mean something only if there is more than one guess and the true size is not
  // the first.
  ASSERT_GT(first.layouts.part_sizes.size(), 1u);
  ASSERT_NE(first.layouts.part_sizes.front(), 14 * MiB);
  // Changes `first` in place, leaving it one layout, and returns the others with the same ETag.
  // The first pass then misses the 14 MiB layout and compares nothing, while the later one proves
  // the read.
  ObjectEvidence later = take_later_layouts(first, 1);
  EXPECT_EQ(first.layouts.part_sizes.size(), 1u);
  EXPECT_TRUE(later.part_etag);
  EXPECT_EQ(judge_read(first, body).kind, Kind::NotCompared);
  EXPECT_TRUE(judge_read(later, body).proven());
  // With a known layout there is nothing to put off: the returned evidence is empty and the
  // original keeps its part size.
  ObjectEvidence known = object_evidence(body.size(), etag, std::nullopt, true, named_layout(40 * MiB, 3, 14 * MiB));
  EXPECT_FALSE(take_later_layouts(known, 1).any());
  EXPECT_EQ(known.layouts.part_sizes, std::vector<std::uint64_t>{14 * MiB});
}

TEST(ReadEvidenceTest, AnEtagLearnedToBeNoMd5LeavesTheChecksum) {
  const std::string body = bytes_of(2000, 6);
  const std::string crc = qv::crypto::checksum_base64(A::Crc64Nvme, qv::crypto::ByteView(body));
  // The ETag belongs to other bytes and would make this read a mismatch. Forgetting it before the
  // first update leaves the matching checksum to decide.
  ReadDigest d(object_evidence(body.size(), md5_etag("other bytes"), FullObjectChecksum{crc, A::Crc64Nvme}, true));
  d.forget_etag();
  d.update(body);
  EXPECT_EQ(d.finish(), (ReadVerdict{Kind::Proven, ReadEvidence::Checksum, A::Crc64Nvme}));
  // Here the ETag does match, but once forgotten it proves nothing either, and without a checksum
  // the read ends as not compared.
  ReadDigest only_etag(object_evidence(body.size(), md5_etag(body), std::nullopt, true));
  only_etag.forget_etag();
  only_etag.update(body);
  EXPECT_FALSE(only_etag.finish().content_compared());
}

// judge_md5() gets a length and a finished digest instead of the bytes, for a caller that hashed
// them as they arrived. Without evidence the digest is not compared.
TEST(ReadEvidenceTest, AnMd5TakenOnTheWayInIsJudgedByThePlainEtag) {
  const std::string body = bytes_of(100, 7);
  const ObjectEvidence e = object_evidence(body.size(), md5_etag(body), std::nullopt, true);
  EXPECT_TRUE(judge_md5(e, body.size(), qv::crypto::md5(qv::crypto::ByteView(body))).proven());
  EXPECT_TRUE(judge_md5(e, body.size(), qv::crypto::md5(qv::crypto::ByteView(flipped(body, 1)))).mismatch());
  EXPECT_FALSE(judge_md5(ObjectEvidence{}, 1, {}).content_compared());
}

}  // namespace
}  // namespace qv::core::transfer
