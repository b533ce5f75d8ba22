// The pure pieces of a copy: the copy source text, part ranges, the combined CRC32 of parts
// and the header form of ETags read from XML answers.

#include "core/transfer/copy/copy.hpp"

#include <gtest/gtest.h>

#include "core/transfer/etag/etag.hpp"
#include "core/transfer/parts/parts.hpp"
#include "platform/crypto/crc.hpp"
#include "platform/crypto/digest.hpp"

namespace qv::core::transfer {
namespace {

// CRC32 over a whole buffer in one go, the reference that the values combined from separate parts
// are compared with.
std::uint32_t crc_of(std::string_view bytes) {
  return qv::crypto::crc32(qv::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Escaping works on bytes, not characters: the two UTF-8 bytes C3 BC become %C3%BC. Dots are
// unreserved and slashes are kept, so "x/../y" passes through unresolved, as a key and not as a
// file path. An empty key still leaves the slash after "photos".
TEST(CopySource, EveryByteButTheUnreservedAndSlashIsEscaped) {
  const struct {
    std::string key;
    std::string text;
  } cases[] = {
      {"a b/\xC3\xBC.txt", "photos/a%20b/%C3%BC.txt"},
      {"x/../y", "photos/x/../y"},
      {"q?#%+=&", "photos/q%3F%23%25%2B%3D%26"},
      {"A-Z_a.z~0/9", "photos/A-Z_a.z~0/9"},
      {"", "photos/"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_copy_source("photos", c.key), c.text) << c.key;
}

TEST(CopyParts, RangesOfTheTwoRoutes) {
  // 8,388,608 bytes are 8 MiB, so one byte more needs a second part. Offsets count from 0 and
  // range ends are inclusive, which is why that single byte is written as 8388608-8388608.
  const auto relay = plan_parts(8'388'609, kRelayCopyPartSize);
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->part_count, 2u);
  EXPECT_EQ(copy_part_range(*relay, 1)->text, "bytes=0-8388607");
  EXPECT_EQ(copy_part_range(*relay, 2)->text, "bytes=8388608-8388608");
  EXPECT_EQ(copy_part_range(*relay, 2)->length, 1u);

  // This is 5 GiB plus one byte. Eighty full parts of 67,108,864 bytes cover the 5,368,709,120
  // bytes of 5 GiB, and the byte left over becomes part 81.
  const auto server = plan_parts(5'368'709'121, kServerCopyPartSize);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->part_count, 81u);
  EXPECT_EQ(copy_part_range(*server, 81)->length, 1u);
  EXPECT_EQ(copy_part_range(*server, 81)->text, "bytes=5368709120-5368709120");

  // Part numbers run from 1 to part_count, so 0 and 82 are the nearest values outside the plan on
  // either side.
  for (std::uint32_t bad : {0u, 82u}) {
    auto refused = copy_part_range(*server, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Invalid part number in the copy plan.");
  }
  // An empty object has one empty part; a server-side range still names one byte.
  const auto empty = plan_parts(0, kServerCopyPartSize);
  // An inclusive range cannot express zero bytes, so the length and not the text tells that a part
  // is empty.
  EXPECT_EQ(copy_part_range(*empty, 1)->length, 0u);
  EXPECT_EQ(copy_part_range(*empty, 1)->text, "bytes=0-0");
}

TEST(CopyParts, CombinedCrc32) {
  const std::string p1 = "the first part, ", p2 = "the second part, ", p3 = "and the last.";
  // The record carries the byte count beside the checksum because joining two CRC32 values without
  // their bytes needs the length of the second piece.
  const auto part = [](std::uint32_t n, const std::string& bytes, std::optional<std::string> checksum) {
    return JournalPart{n, bytes.size(), std::nullopt, std::move(checksum)};
  };
  const auto b64 = [](const std::string& bytes) { return crc32_to_base64(crc_of(bytes)); };
  // Out of order in the list; combined in part-number order.
  const std::vector<JournalPart> all = {part(3, p3, b64(p3)), part(1, p1, b64(p1)), part(2, p2, b64(p2))};
  EXPECT_EQ(combined_journal_crc32(3, all), crc_of(p1 + p2 + p3));
  // A count of zero gives a present value, the CRC32 of no bytes, and not a missing one.
  EXPECT_EQ(combined_journal_crc32(0, all), 0u);
  EXPECT_EQ(combined_journal_crc32(2, all), crc_of(p1 + p2)) << "parts above the count are not looked at";

  // A CRC32 is four bytes, so base64 text that decodes to three is as unusable as text that does
  // not decode. The duplicate row gives its second record a well-formed checksum of the wrong
  // value, so letting it replace the first would change the result.
  const struct {
    const char* what;
    std::vector<JournalPart> parts;
    bool present;
  } cases[] = {
      {"a part missing", {part(1, p1, b64(p1)), part(3, p3, b64(p3))}, false},
      {"no checksum", {part(1, p1, b64(p1)), part(2, p2, std::nullopt), part(3, p3, b64(p3))}, false},
      {"not base64", {part(1, p1, b64(p1)), part(2, p2, "!!!!"), part(3, p3, b64(p3))}, false},
      {"three bytes", {part(1, p1, b64(p1)), part(2, p2, "AAAA"), part(3, p3, b64(p3))}, false},
      {"spaces and a newline around it",
       {part(1, p1, " " + b64(p1) + "\n"), part(2, p2, b64(p2)), part(3, p3, b64(p3))},
       true},
      {"as the journal of a download writes it",
       {part(1, p1, "crc32:" + b64(p1)), part(2, p2, b64(p2)), part(3, p3, b64(p3))},
       true},
      {"a second record of one number is ignored",
       {part(1, p1, b64(p1)), part(2, p2, b64(p2)), part(2, p2, "AAAAAA=="), part(3, p3, b64(p3))},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One part without a usable checksum makes the whole answer absent, so a value covering only
    // some parts cannot pass for that of the object.
    const auto got = combined_journal_crc32(3, c.parts);
    EXPECT_EQ(got.has_value(), c.present);
    if (c.present) {
      EXPECT_EQ(*got, crc_of(p1 + p2 + p3));
    }
  }
}

// A usable CRC32 in the record decides. Without one, an ETag in MD5 form is compared with the MD5
// of the bytes read again. If the record has neither, or the MD5 is needed but was not taken, the
// answer is nullopt, which means undecided and not mismatched.
TEST(CopyParts, APartSentBeforeIsHeldAgainstItsBytesReadAgainByTheEvidenceItsRecordHas) {
  const std::string bytes = "the bytes an earlier run sent of this part";
  // The same length as the first text with one letter in another case, so a size comparison could
  // not tell them apart.
  const std::string other = "the bytes an earlier run sent of this pArt";
  const auto md5_of = [](const std::string& b) {
    return qv::crypto::md5(qv::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
  };
  const std::string crc = crc32_to_base64(crc_of(bytes));
  // Kept in quotes, so the match has to look past them to reach the digest.
  const std::string md5_etag = "\"" + etag::of_md5(md5_of(bytes)) + "\"";
  const auto sent = [&](std::optional<std::string> checksum, std::optional<std::string> etag) {
    return JournalPart{1, bytes.size(), std::move(etag), std::move(checksum)};
  };
  const struct {
    const char* what;
    JournalPart record;
    std::string read;  // the bytes read again
    bool md5_taken;    // the caller took their MD5
    bool needs_md5;    // what sent_part_needs_md5 says of the record
    std::optional<SentPartMatch> match;
  } cases[] = {
      {"CRC32, read the same", sent(crc, md5_etag), bytes, false, false, SentPartMatch{true, "CRC32"}},
      {"CRC32, read otherwise", sent(crc, md5_etag), other, false, false, SentPartMatch{false, "CRC32"}},
      {"CRC32 decides over a matching MD5", sent(crc, md5_etag), other, true, false, SentPartMatch{false, "CRC32"}},
      {"no CRC32, MD5 ETag, read the same", sent(std::nullopt, md5_etag), bytes, true, true,
       SentPartMatch{true, "MD5"}},
      {"no CRC32, MD5 ETag, read otherwise", sent(std::nullopt, md5_etag), other, true, true,
       SentPartMatch{false, "MD5"}},
      {"a CRC32 of three bytes, MD5 ETag, read otherwise", sent("AAAA", md5_etag), other, true, true,
       SentPartMatch{false, "MD5"}},
      {"no CRC32, MD5 ETag, MD5 not taken yet", sent(std::nullopt, md5_etag), other, false, true, std::nullopt},
      {"no CRC32, an ETag of another form", sent(std::nullopt, "\"abc-2\""), other, true, false, std::nullopt},
      {"neither", sent(std::nullopt, std::nullopt), other, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sent_part_needs_md5(c.record), c.needs_md5);
    // Whether the caller took the MD5 is independent of whether the record needs it: one row needs
    // it and gets none, and must stay undecided.
    const std::optional<qv::crypto::Md5Digest> md5 =
        c.md5_taken ? std::optional<qv::crypto::Md5Digest>(md5_of(c.read)) : std::nullopt;
    EXPECT_EQ(match_sent_part(c.record, crc_of(c.read), md5), c.match);
    // Only a decided mismatch becomes an error. The name of the check that failed goes into the
    // message, and the target joins "src" and the key with a slash.
    if (c.match && !c.match->same) {
      const CoreError e = relayed_read_mismatch_error("src", "a/key.bin", c.match->by);
      ASSERT_TRUE(e.is<errors::Conflict>());
      EXPECT_EQ(e.get_if<errors::Conflict>()->target, "src/a/key.bin");
      EXPECT_EQ(e.get_if<errors::Conflict>()->message,
                "The object did not match its own " + std::string(c.match->by) +
                    " while it was being copied. Nothing was written to the destination.");
    }
  }
}

// Quotes are added only where they are missing, so applying this to a header value changes
// nothing. A weak tag keeps its W/ prefix, and an empty text stays empty instead of turning into a
// quoted empty ETag.
TEST(CopyOutcomes, EtagsOfXmlAnswersTakeTheHeaderForm) {
  EXPECT_EQ(header_form_etag("abc"), "\"abc\"");
  EXPECT_EQ(header_form_etag("\"abc\""), "\"abc\"");
  EXPECT_EQ(header_form_etag("W/\"abc\""), "W/\"abc\"");
  EXPECT_EQ(header_form_etag(""), "");
}

}  // namespace
}  // namespace qv::core::transfer
