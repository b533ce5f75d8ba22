/*
 * Checks how ETags are read, compared and built, on strings and MD5 digests alone. One table sends
 * each text through all the readers, so that they are held to a consistent view of it. Multipart
 * ETags are then made in three ways, from digests, from the parts' own ETags and step by step with
 * a builder, and all must give the same text.
 */
#include "core/transfer/etag/etag.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/digest.hpp"

namespace qv::core::transfer::etag {
namespace {

constexpr std::string_view kAbc = "900150983cd24fb0d6963f7d28e17f72";  // MD5 of "abc"
constexpr std::string_view kDef = "4ed9407630eb1000c0f6b63842defa7d";  // MD5 of "def"
// The MD5 of the two 16-byte digests above joined in that order, then a dash and the number of
// parts. It is not the MD5 of "abcdef".
constexpr std::string_view kAbcDef = "4c8e93283780e078db9e0c6b9b3f8043-2";

TEST(Etag, ReadsEveryFormAServiceAnswers) {
  struct Case {
    std::string_view etag;
    // Quotes and a W/ prefix are gone, but the letter case stays as received.
    std::string_view bare;
    bool plain;
    bool multipart;
    // May be set although multipart is false: "abc-3" has a readable count, but no 32 hex digits
    // before the dash.
    std::optional<std::uint64_t> parts;
  };
  // A count is a positive decimal number without sign or leading zero that fits in 64 bits.
  // 18446744073709551615 is the largest one read; one more gives no count instead of wrapping to
  // 0. The last row has the right length, but "g" is no hex digit.
  const Case cases[] = {
      {"\"900150983cd24fb0d6963f7d28e17f72\"", kAbc, true, false, std::nullopt},
      {"900150983CD24FB0D6963F7D28E17F72", "900150983CD24FB0D6963F7D28E17F72", true, false, std::nullopt},
      {"W/\"900150983cd24fb0d6963f7d28e17f72\"", kAbc, true, false, std::nullopt},
      {"\"4c8e93283780e078db9e0c6b9b3f8043-2\"", kAbcDef, false, true, 2},
      {"4c8e93283780e078db9e0c6b9b3f8043-12", "4c8e93283780e078db9e0c6b9b3f8043-12", false, true, 12},
      {"4c8e93283780e078db9e0c6b9b3f8043-10000", "4c8e93283780e078db9e0c6b9b3f8043-10000", false, true, 10000},
      // A count that is not plain decimal digits is no count: the ETag is of no known form.
      {"4c8e93283780e078db9e0c6b9b3f8043-+12", "4c8e93283780e078db9e0c6b9b3f8043-+12", false, false, std::nullopt},
      {"\"4c8e93283780e078db9e0c6b9b3f8043-03\"", "4c8e93283780e078db9e0c6b9b3f8043-03", false, false, std::nullopt},
      {"\"4c8e93283780e078db9e0c6b9b3f8043-+3\"", "4c8e93283780e078db9e0c6b9b3f8043-+3", false, false, std::nullopt},
      {"\"4c8e93283780e078db9e0c6b9b3f8043-3-3\"", "4c8e93283780e078db9e0c6b9b3f8043-3-3", false, false, std::nullopt},
      {"\"4c8e93283780e078db9e0c6b9b3f8043--1\"", "4c8e93283780e078db9e0c6b9b3f8043--1", false, false, std::nullopt},
      {"\"4c8e93283780e078db9e0c6b9b3f8043-\"", "4c8e93283780e078db9e0c6b9b3f8043-", false, false, std::nullopt},
      {"4c8e93283780e078db9e0c6b9b3f8043-18446744073709551615", "4c8e93283780e078db9e0c6b9b3f8043-18446744073709551615",
       false, true, UINT64_MAX},
      {"4c8e93283780e078db9e0c6b9b3f8043-18446744073709551616", "4c8e93283780e078db9e0c6b9b3f8043-18446744073709551616",
       false, false, std::nullopt},
      {"\"4c8e93283780e078db9e0c6b9b3f8043-0\"", "4c8e93283780e078db9e0c6b9b3f8043-0", false, false, std::nullopt},
      {"\"abc-3\"", "abc-3", false, false, 3},
      {"\"4c8e93283780e078db9e0c6b9b3f8043-x\"", "4c8e93283780e078db9e0c6b9b3f8043-x", false, false, std::nullopt},
      {"\"\"", "", false, false, std::nullopt},
      {"900150983cd24fb0d6963f7d28e17f7g", "900150983cd24fb0d6963f7d28e17f7g", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.etag));
    EXPECT_EQ(unquoted(c.etag), c.bare);
    EXPECT_EQ(is_plain_md5(c.etag), c.plain);
    EXPECT_EQ(is_multipart_form(c.etag), c.multipart);
    EXPECT_EQ(part_count(c.etag), c.parts);
    // A digest comes back only for the plain form. A multipart ETag also starts with 32 hex
    // digits, but they are not the MD5 of the object's bytes.
    EXPECT_EQ(md5_of(c.etag).has_value(), c.plain);
  }
}

TEST(Etag, ComparesOnceUnquotedAndWithoutCase) {
  EXPECT_TRUE(same("\"900150983cd24fb0d6963f7d28e17f72\"", "900150983CD24FB0D6963F7D28E17F72"));
  EXPECT_TRUE(same("\"4c8e93283780e078db9e0c6b9b3f8043-2\"", kAbcDef));
  EXPECT_FALSE(same(kAbc, kDef));
  // The part count belongs to the comparison: equal digits with -2 and -3 are different ETags.
  EXPECT_FALSE(same(kAbcDef, "4c8e93283780e078db9e0c6b9b3f8043-3"));
  EXPECT_EQ(quoted(kAbc), "\"" + std::string(kAbc) + "\"");
  EXPECT_EQ(quoted("\"x\""), "\"x\"");
}

TEST(Etag, MakesTheMultipartEtagFromThePartsMd5s) {
  EXPECT_EQ(of_md5(qv::crypto::md5("abc")), kAbc);
  // Order matters, because the digests are joined before they are hashed.
  const std::vector<qv::crypto::Md5Digest> digests{qv::crypto::md5("abc"), qv::crypto::md5("def")};
  EXPECT_EQ(of_part_md5s(digests), kAbcDef);
  // Part ETags as a ListParts or an UploadPart answer gives them, quoted or not.
  const std::vector<std::string> etags{"\"" + std::string(kAbc) + "\"", "4ED9407630EB1000C0F6B63842DEFA7D"};
  // The second ETag is in upper case and unquoted, yet the result is the same, since the digest
  // bytes are hashed and not the text.
  EXPECT_EQ(of_part_etags(etags), kAbcDef);
  // An encrypted part's ETag is no MD5: the object's ETag cannot be made from them.
  const std::vector<std::string> encrypted{std::string(kAbc), "\"Xb1c\""};
  EXPECT_EQ(of_part_etags(encrypted), std::nullopt);
  // No parts give no ETag, and not one ending in -0.
  EXPECT_EQ(of_part_etags({}), std::nullopt);
  PartEtagBuilder builder;
  builder.add(qv::crypto::md5("abc"));
  builder.add(qv::crypto::md5("def"));
  EXPECT_EQ(builder.parts(), 2u);
  EXPECT_EQ(builder.finish(), kAbcDef);
  // A builder gives its ETag once; a second call answers nothing, so a caller has to keep the
  // first result.
  EXPECT_EQ(builder.finish(), std::nullopt);
}

}  // namespace
}  // namespace qv::core::transfer::etag
