/*
 * Checks how an object found after a write, or the answer to a single put, is recognised as the
 * writer's own. The multipart tests describe the write by its journalled parts and compare it with
 * an object head by size, time, whole-object CRC32 and the ETag the parts make; the single-request
 * test compares the checksum sent and the body's MD5. Besides the verdict, they check what it
 * rested on, because a mismatch and a lack of anything to compare are different answers.
 */
#include "core/transfer/written/written.hpp"

#include <gtest/gtest.h>

#include "core/transfer/etag/etag.hpp"
#include "core/transfer/parts/parts.hpp"
#include "platform/crypto/crc.hpp"

namespace qv::core::transfer {
namespace {

namespace s3 = qv::aws::s3;
using namespace std::chrono_literals;

qv::crypto::Md5Digest md5_of(std::string_view text) {
  qv::crypto::Md5 md5;
  md5.update(qv::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return md5.finish();
}

// Gives the CRC32 in the base64 form in which heads, answers and journal parts carry it here.
std::string crc_of(std::string_view text) {
  return crc32_to_base64(
      qv::crypto::crc32(qv::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

// Three parts "aaaa", "bbbb", "cc" as a journal records them.
std::vector<JournalPart> journalled() {
  std::vector<JournalPart> out;
  std::uint32_t n = 1;
  for (std::string_view p : {"aaaa", "bbbb", "cc"}) {
    // Part numbers start at 1 and the sizes are 4, 4 and 2, which add up to the 10 bytes the tests
    // give as the object's size.
    out.push_back(JournalPart{n++, p.size(), etag::quoted(etag::of_md5(md5_of(p))), crc_of(p)});
  }
  return out;
}

TEST(MatchOurWrite, AMultipartObjectIsOursOnlyByItsCrcOrTheEtagItsPartsMake) {
  const auto parts = journalled();
  // Returned without quotes: 32 digest characters and the part count after a dash. The rows add
  // the quotes, or cut the digest out to put another count behind it.
  const std::string made = *listing_etag_of_parts(3, parts);
  // The write under test carries only the CRC32 of each part, so a match with this value needs the
  // parts' values combined over their sizes, and for that no part may be missing.
  const std::string whole_crc = crc_of("aaaabbbbcc");
  const auto written_at = std::chrono::system_clock::time_point(1'700'000'000'000ms);
  struct Case {
    const char* name;
    std::vector<JournalPart> parts;
    std::optional<std::string> etag;
    std::optional<std::string> crc32;
    std::uint64_t size;
    std::chrono::system_clock::time_point modified;
    std::optional<std::string> encryption;
    bool ours;
    // Whether the bytes themselves were compared. In the "kms" row the ETag still ties the object
    // to the write, but it does not count as a comparison of content.
    bool content;
    std::optional<std::string> type = std::nullopt;  // x-amz-checksum-type
  };
  // The write's earliest time is written_at itself. An object 16 minutes older is refused although
  // its ETag and CRC32 both fit; one 14 minutes older is still within the margin for differing
  // clocks.
  const auto older = written_at - 16min;
  // Size, age and a complete set of parts come first: a failure there refuses the object even when
  // the ETag and CRC32 fit. A CRC32 that fits then outweighs a foreign ETag. One that differs
  // refuses a fitting ETag only when its type is FULL_OBJECT.
  const std::vector<Case> cases = {
      {"crc", parts, "\"ffffffffffffffffffffffffffffffff-3\"", whole_crc, 10, written_at, {}, true, true},
      {"crc-differs", parts, etag::quoted(made), crc_of("other"), 10, written_at, {}, false, false, "FULL_OBJECT"},
      // A CRC32 without a type may be of the parts (moto reports other tools' composite CRC32 so):
      // it does not decide before the ETag the parts make.
      {"crc-of-parts-differs", parts, etag::quoted(made), crc_of("other"), 10, written_at, {}, true, true},
      {"crc-of-parts-differs-etag-too",
       parts,
       "\"ffffffffffffffffffffffffffffffff-3\"",
       crc_of("other"),
       10,
       written_at,
       {},
       false,
       false},
      {"etag", parts, etag::quoted(made), {}, 10, written_at, {}, true, true},
      {"etag-bare-upper", parts, "ABC", {}, 10, written_at, {}, false, false},
      {"same-size-same-count", parts, "\"ffffffffffffffffffffffffffffffff-3\"", {}, 10, written_at, {}, false, false},
      {"journal-lacks-a-part", {parts[0], parts[2]}, etag::quoted(made), whole_crc, 10, written_at, {}, false, false},
      {"size", parts, etag::quoted(made), whole_crc, 11, written_at, {}, false, false},
      {"older-than-the-journal", parts, etag::quoted(made), whole_crc, 10, older, {}, false, false},
      {"within-the-clock-margin", parts, etag::quoted(made), {}, 10, written_at - 14min, {}, true, true},
      {"kms", parts, etag::quoted(made), {}, 10, written_at, "aws:kms", true, false},
      // An ETag whose count is not plain digits is of no known form: no evidence either way, so
      // the CRC32 decides, and without one nothing is compared.
      {"count-04-crc", parts, "\"" + made.substr(0, 32) + "-04\"", whole_crc, 10, written_at, {}, true, true},
      {"count-3-4-crc", parts, "\"" + made.substr(0, 32) + "-3-4\"", whole_crc, 10, written_at, {}, true, true},
      {"count-03-alone", parts, "\"" + made.substr(0, 32) + "-03\"", {}, 10, written_at, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OurWrite w;
    w.size = 10;
    w.part_count = 3;
    w.parts = c.parts;
    // The same instant as written_at, in milliseconds.
    w.not_before_ms = 1'700'000'000'000;
    s3::ObjectHead head;
    head.content_length = c.size;
    head.etag = c.etag;
    head.checksums.crc32 = c.crc32;
    head.checksums.type = c.type;
    head.last_modified = c.modified;
    head.server_side_encryption = c.encryption;
    const WriteMatch m = match_our_write(w, head);
    EXPECT_EQ(m.ours, c.ours) << m.reason;
    EXPECT_EQ(m.content_compared, c.content) << m.reason;
  }
}

TEST(MatchOurWrite, AnEtagOfAnotherFormThanAStitchedObjectsIsNoEvidenceEitherWay) {
  // A service that shows a completed upload by the MD5 of its whole bytes: the ETag neither ties
  // the object to the parts nor to another writer; a CRC32 still decides.
  const auto parts = journalled();
  // Has no dash and part count, which sets it apart from an ETag made of parts.
  const std::string whole_md5 = etag::quoted(etag::of_md5(md5_of("aaaabbbbcc")));
  struct Case {
    const char* name;
    std::optional<std::string> etag;
    std::optional<std::string> crc32;
    std::optional<std::string> type;
    bool ours;
    // Names the comparison that decided, for a refusal as well as for a match: a differing
    // full-object CRC32 gives Checksum, and a foreign ETag of the three-part form gives Etag.
    WriteEvidence evidence;
  };
  const std::vector<Case> cases = {
      {"whole-md5", whole_md5, {}, {}, false, WriteEvidence::NothingToCompare},
      {"whole-md5-and-our-crc", whole_md5, crc_of("aaaabbbbcc"), "FULL_OBJECT", true, WriteEvidence::Checksum},
      {"whole-md5-and-another-crc", whole_md5, crc_of("other"), "FULL_OBJECT", false, WriteEvidence::Checksum},
      {"no-etag", {}, {}, {}, false, WriteEvidence::NothingToCompare},
      {"another-stitched-etag", "\"ffffffffffffffffffffffffffffffff-3\"", {}, {}, false, WriteEvidence::Etag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OurWrite w;
    w.size = 10;
    w.part_count = 3;
    w.parts = parts;
    s3::ObjectHead head;
    head.content_length = 10;
    head.etag = c.etag;
    head.checksums.crc32 = c.crc32;
    head.checksums.type = c.type;
    const WriteMatch m = match_our_write(w, head);
    EXPECT_EQ(m.ours, c.ours) << m.reason;
    EXPECT_EQ(m.evidence, c.evidence) << m.reason;
  }
}

TEST(MatchOurWrite, ASingleRequestIsOursByTheChecksumSentOrItsBodysMd5) {
  OurWrite w;
  w.size = 5;
  w.body_md5 = md5_of("hello");
  w.checksum = FullObjectChecksum{crc_of("hello"), ChecksumAlgorithm::Crc32};
  // One answer is changed step by step, so each check depends on the fields left by the steps
  // before it. At first it holds only the body's MD5 as its ETag.
  s3::PutResult answer;
  answer.etag = etag::quoted(etag::of_md5(md5_of("hello")));
  EXPECT_TRUE(match_put_answer(w, answer).ours);
  answer.checksums.crc32 = crc_of("other");
  EXPECT_FALSE(match_put_answer(w, answer).ours) << "a checksum that differs refutes the ETag";
  answer.checksums.crc32 = crc_of("hello");
  answer.etag = "\"0123456789abcdef0123456789abcdef\"";
  EXPECT_TRUE(match_put_answer(w, answer).ours) << "the echoed checksum speaks for the bytes";
  // Only the foreign ETag is left now, and it does not fit the body's MD5.
  answer.checksums.crc32.reset();
  EXPECT_FALSE(match_put_answer(w, answer).ours);
  answer.etag.reset();
  EXPECT_FALSE(match_put_answer(w, answer).ours) << "nothing to compare is no match";
  answer.etag = "\"0123456789abcdef0123456789abcdef\"";
  // Under this encryption the ETag is not the body's MD5, so the same foreign ETag no longer
  // counts as a mismatch; the reason below shows that it was left out of the comparison.
  answer.server_side_encryption = "aws:kms";
  const WriteMatch kms = match_put_answer(w, answer);
  EXPECT_FALSE(kms.ours);
  EXPECT_EQ(kms.reason, "nothing to compare");
}

}  // namespace
}  // namespace qv::core::transfer
