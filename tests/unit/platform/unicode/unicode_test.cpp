#include "platform/unicode/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::unicode {
namespace {

TEST(Unicode, DecodesOnlyWellFormedSequences) {
  struct Case {
    std::string text;
    std::size_t length;
    char32_t cp;
  };
  const std::vector<Case> cases = {
      {"A", 1, U'A'},
      {"\xc3\xa9x", 2, U'\u00E9'},
      {"\xe2\x82\xac", 3, U'\u20AC'},
      {"\xf0\x9f\x98\x80", 4, U'\U0001F600'},
      {"\xef\xbf\xbe", 3, U'\uFFFE'},  // a noncharacter is still a scalar value
      {"", 0, 0},
      {"\x80", 0, 0},              // a stray continuation byte
      {"\xe2\x82", 0, 0},          // cut short
      {"\xc0\x80", 0, 0},          // over-long
      {"\xe0\x80\xaf", 0, 0},      // over-long
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xff", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    char32_t cp = 0;
    EXPECT_EQ(decode_utf8(c.text, cp), c.length);
    EXPECT_EQ(cp, c.cp);
  }
}

TEST(Unicode, EncodesScalarValuesAndReplacesTheRest) {
  std::string out;
  for (char32_t cp : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(cp, out);
  EXPECT_EQ(out, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  std::string bad;
  append_utf8(char32_t{0xD800}, bad);
  append_utf8(char32_t{0x110000}, bad);
  EXPECT_EQ(bad, "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Unicode, CaseMappingsCategoriesAndComposition) {
  EXPECT_EQ(simple_lower(U'A'), U'a');
  EXPECT_EQ(simple_lower(U'\u03A3'), U'\u03C3');
  EXPECT_EQ(simple_lower(U'\u0130'), U'i');
  EXPECT_EQ(simple_lower(U'\u1E9E'), U'\u00DF');
  EXPECT_EQ(simple_lower(U'\u01C5'), U'\u01C6');  // a title-case digraph
  EXPECT_EQ(simple_lower(U'1'), U'1');

  for (char32_t cp : {U'a', U'Z', U'\u01C5', U'\u02B0', U'\u4E2D', U'7', U'\u2167', U'\u00BD'})
    EXPECT_TRUE(is_letter_or_number(cp)) << static_cast<std::uint32_t>(cp);
  for (char32_t cp : {U'.', U' ', U'-', U'\u0301', U'\u00A0', U'\U0001F600'})
    EXPECT_FALSE(is_letter_or_number(cp)) << static_cast<std::uint32_t>(cp);

  EXPECT_EQ(full_lower("\xce\xa3\xce\x91\xce\xa3"), "\xcf\x83\xce\xb1\xcf\x82");  // ΣΑΣ -> σας
  EXPECT_EQ(full_lower("\xc4\xb0"), "i\xcc\x87");
  EXPECT_EQ(nfc("cafe\xcc\x81"), "caf\xc3\xa9");
  EXPECT_EQ(nfc("caf\xc3\xa9"), "caf\xc3\xa9");
}

}  // namespace
}  // namespace qv::unicode
