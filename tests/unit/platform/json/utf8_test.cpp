/*
 * Checks UTF-8 repair, validation and code point counting on well-formed, truncated, overlong and
 * out-of-range input.
 */
#include "platform/json/utf8.hpp"

#include <gtest/gtest.h>

namespace qv::json {
namespace {

TEST(Utf8, ReplacesEachInvalidSequenceOnce) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"", ""},
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // truncated sequence: one replacement
      {"\xE2\x82"
       "x",
       r + "x"},
      {"\xED\xA0\x80", r + r + r},          // surrogate: the lead byte alone is invalid
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xC0\xAF", r + r},                  // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out);
    // Input is valid exactly when repair leaves it unchanged, so the table needs no third column.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
  // Characters of one, two, three and four bytes: ten bytes, four code points.
  EXPECT_EQ(count_code_points("a\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80"), 4u);
}

}  // namespace
}  // namespace qv::json
