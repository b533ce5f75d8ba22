// The pure pieces of a copy: the copy source text, part ranges, the combined CRC32 of parts
// and the header form of ETags read from XML answers.

#include "core/transfer/copy/copy.hpp"

#include <gtest/gtest.h>

#include "core/transfer/parts/parts.hpp"
#include "platform/crypto/crc.hpp"

namespace qv::core::transfer {
namespace {

std::uint32_t crc_of(std::string_view bytes) {
  return qv::crypto::crc32(qv::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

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
  const auto relay = plan_parts(8'388'609, kRelayCopyPartSize);
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->part_count, 2u);
  EXPECT_EQ(copy_part_range(*relay, 1)->text, "bytes=0-8388607");
  EXPECT_EQ(copy_part_range(*relay, 2)->text, "bytes=8388608-8388608");
  EXPECT_EQ(copy_part_range(*relay, 2)->length, 1u);

  const auto server = plan_parts(5'368'709'121, kServerCopyPartSize);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->part_count, 81u);
  EXPECT_EQ(copy_part_range(*server, 81)->length, 1u);
  EXPECT_EQ(copy_part_range(*server, 81)->text, "bytes=5368709120-5368709120");

  for (std::uint32_t bad : {0u, 82u}) {
    auto refused = copy_part_range(*server, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Invalid part number in the copy plan.");
  }
  // An empty object has one empty part; a server-side range still names one byte.
  const auto empty = plan_parts(0, kServerCopyPartSize);
  EXPECT_EQ(copy_part_range(*empty, 1)->length, 0u);
  EXPECT_EQ(copy_part_range(*empty, 1)->text, "bytes=0-0");
}

TEST(CopyParts, CombinedCrc32) {
  const std::string p1 = "the first part, ", p2 = "the second part, ", p3 = "and the last.";
  const auto part = [](std::uint32_t n, const std::string& bytes, std::optional<std::string> checksum) {
    return JournalPart{n, bytes.size(), std::nullopt, std::move(checksum)};
  };
  const auto b64 = [](const std::string& bytes) { return crc32_to_base64(crc_of(bytes)); };
  // Out of order in the list; combined in part-number order.
  const std::vector<JournalPart> all = {part(3, p3, b64(p3)), part(1, p1, b64(p1)), part(2, p2, b64(p2))};
  EXPECT_EQ(combined_journal_crc32(3, all), crc_of(p1 + p2 + p3));
  EXPECT_EQ(combined_journal_crc32(0, all), 0u);
  EXPECT_EQ(combined_journal_crc32(2, all), crc_of(p1 + p2)) << "parts above the count are not looked at";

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
    const auto got = combined_journal_crc32(3, c.parts);
    EXPECT_EQ(got.has_value(), c.present);
    if (c.present) {
      EXPECT_EQ(*got, crc_of(p1 + p2 + p3));
    }
  }
}

TEST(CopyOutcomes, EtagsOfXmlAnswersTakeTheHeaderForm) {
  EXPECT_EQ(header_form_etag("abc"), "\"abc\"");
  EXPECT_EQ(header_form_etag("\"abc\""), "\"abc\"");
  EXPECT_EQ(header_form_etag("W/\"abc\""), "W/\"abc\"");
  EXPECT_EQ(header_form_etag(""), "");
}

}  // namespace
}  // namespace qv::core::transfer
