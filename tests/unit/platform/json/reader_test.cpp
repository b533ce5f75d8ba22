/*
 * Pins down what the JSON reader accepts, how it words refusals and where it places them. A table
 * of bad documents goes through one parameterised test that compares message, line and column. The
 * other tests look at parsed values: member order, number forms, escapes, nesting depth and
 * positions. The last two put ObjectReader on top of a parsed document and check its typed access,
 * whose messages are compared in full because callers see that wording.
 */
#include "platform/json/reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::json {
namespace {

// One refused document. The name becomes part of the test's name, so it must be unique and hold
// just letters, digits and underscores.
struct BadDoc {
  std::string name;
  std::string text;
  std::string message;  // expected start of the refusal
  std::uint32_t line;
  // Counts from 1. It is mostly the offending character, as in "{} x", where x is the fourth. At
  // the end of input it is one past the last character: "nul" gives 4. For a bad escape it is the
  // character after it.
  std::uint32_t column;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of a dump of the
// struct's bytes.
void PrintTo(const BadDoc& c, std::ostream* os) { *os << c.name; }

class RefusedDocuments : public ::testing::TestWithParam<BadDoc> {};

TEST_P(RefusedDocuments, AreRefusedWithPosition) {
  const BadDoc& c = GetParam();
  auto r = parse(c.text);
  ASSERT_FALSE(r.has_value()) << c.text;
  // rfind with start 0 can match at index 0 alone, so this is a prefix test; the rest of the
  // message may vary.
  EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << r.error().describe();
  EXPECT_EQ(r.error().line, c.line) << r.error().describe();
  EXPECT_EQ(r.error().column, c.column) << r.error().describe();
}

// Cut-off input and wrong input are told apart: "nul" ends too early and is an EOF refusal, while
// "trux" has a wrong character and is "expected value". In second_line the newline stands where
// the e should be, after two spaces, "a", a colon, a space and tru, hence column 11.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedDocuments,
                         ::testing::Values(BadDoc{"empty", "", "EOF while parsing a value", 1, 1},
                                           BadDoc{"trailing", "{} x", "trailing characters", 1, 4},
                                           BadDoc{"two_values", "1 2", "trailing characters", 1, 3},
                                           BadDoc{"bom", "\xEF\xBB\xBF{}", "byte-order mark", 1, 1},
                                           BadDoc{"trailing_comma", "[1,]", "trailing comma", 1, 4},
                                           BadDoc{"object_trailing_comma", "{\"a\":1,}", "trailing comma", 1, 8},
                                           BadDoc{"unquoted_key", "{a:1}", "key must be a string", 1, 2},
                                           BadDoc{"leading_zero", "01", "invalid number", 1, 2},
                                           BadDoc{"bare_minus", "-", "EOF while parsing a value", 1, 2},
                                           BadDoc{"dot_without_digits", "1.", "EOF while parsing a value", 1, 3},
                                           BadDoc{"exponent_without_digits", "1e+x", "invalid number", 1, 4},
                                           BadDoc{"nan", "NaN", "expected value", 1, 1},
                                           BadDoc{"bad_literal", "nul", "EOF while parsing a value", 1, 4},
                                           BadDoc{"truel", "trux", "expected value", 1, 4},
                                           BadDoc{"control_in_string", "\"a\nb\"", "control character", 1, 3},
                                           BadDoc{"bad_escape", "\"\\x\"", "invalid escape", 1, 4},
                                           BadDoc{"lone_high_surrogate", "\"\\ud800\"", "lone leading surrogate", 1, 8},
                                           BadDoc{"lone_low_surrogate", "\"\\udc00\"", "lone trailing surrogate", 1, 8},
                                           BadDoc{"invalid_utf8", "\"ab\xC3(\"", "invalid UTF-8", 1, 4},
                                           BadDoc{"overlong_utf8", "\"\xC0\xAF\"", "invalid UTF-8", 1, 2},
                                           BadDoc{"unterminated_string", "\"abc", "EOF while parsing a string", 1, 5},
                                           BadDoc{"unterminated_object", "{\"a\":1", "EOF while parsing an object", 1,
                                                  7},
                                           BadDoc{"second_line", "{\n  \"a\": tru\n}", "expected value", 2, 11}),
                         [](const auto& info) { return info.param.name; });

TEST(Parse, KeepsMemberOrderDuplicatesAndNumberForms) {
  // The last number is 2 to the 64th, one more than an unsigned 64-bit integer can hold. Being an
  // integer depends on how the number is written, so 1e3 does not count as one although its value
  // is whole.
  auto v = parse(R"({"b":1,"a":-2,"b":1.5,"c":1e3,"d":18446744073709551616})");
  ASSERT_TRUE(v.has_value()) << v.error().describe();
  const auto& ms = v->as_object();
  ASSERT_EQ(ms.size(), 5u);
  EXPECT_EQ(ms[0].name, "b");
  EXPECT_EQ(ms[1].name, "a");
  EXPECT_EQ(ms[2].name, "b");
  EXPECT_TRUE(ms[0].value.as_number().is_integer());
  EXPECT_EQ(ms[1].value.as_number().to_i64(), -2);
  EXPECT_FALSE(ms[1].value.as_number().to_u64().has_value());
  EXPECT_FALSE(ms[2].value.as_number().is_integer());
  EXPECT_FALSE(ms[3].value.as_number().is_integer());
  EXPECT_TRUE(ms[4].value.as_number().is_integer());
  EXPECT_FALSE(ms[4].value.as_number().to_u64().has_value());  // out of range, still integer
  // Compares addresses, so find must return a pointer into the document and not to a copy.
  EXPECT_EQ(v->find("b"), &ms[0].value);                       // the first of a repeated name
}

TEST(Parse, ResolvesEscapesAndSurrogatePairs) {
  // The raw string hands the escapes to the parser untouched. The pair d83d and de00 combines to
  // 0x10000 + 0xF400 + 0x200 = U+1F600, which is the four bytes F0 9F 98 80 in UTF-8.
  auto v = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(v.has_value()) << v.error().describe();
  EXPECT_EQ(v->as_string(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(Parse, DepthLimitCountsTheTopValueAsLevelOne) {
  // 127 nested arrays are the deepest that pass and 128 are refused, so both sides of the boundary
  // are covered.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).has_value());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  // A hostile document far deeper than the limit is refused, not a stack overflow.
  EXPECT_FALSE(parse(std::string(100000, '[')).has_value());
}

TEST(Parse, AllowsByteOrderMarkOnlyWhenAsked) {
  auto v = parse("\xEF\xBB\xBF {\"a\":true}", ParseOptions{.allow_bom = true});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->find("a")->as_bool());
}

TEST(Parse, PrefixLeavesTheRestToTheCaller) {
  std::size_t used = 0;
  // The count takes in the two leading spaces and the 11 characters of the object, 13 in all, and
  // stops before the space that follows.
  auto v = parse_prefix("  {\"a\":[1,2]} tail", used);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(used, 13u);
}

TEST(Parse, RecordsPositionsOfValuesAndMembers) {
  auto v = parse("{\n \"a\": [true,\n  null]}");
  ASSERT_TRUE(v.has_value());
  const Member& a = v->as_object()[0];
  EXPECT_EQ(a.position, (Position{2, 2}));
  EXPECT_EQ(a.value.position(), (Position{2, 7}));
  EXPECT_EQ(a.value.as_array()[1].position(), (Position{3, 3}));
}

TEST(ObjectReader, ReadsTypedFieldsWithPreciseRefusals) {
  auto doc = parse(R"({"version": 1, "name": "x", "ratio": 0.5, "on": true, "gone": null,
                      "big": 4294967296, "neg": -3, "list": [1], "inner": {"k": "v"}})");
  ASSERT_TRUE(doc.has_value());
  // The second argument is the phrase that a refusal puts after "expected" when the value is no
  // object.
  auto obj = ObjectReader::open(*doc, "a test record");
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(obj->u32("version").value(), 1u);
  EXPECT_EQ(obj->string("name").value(), "x");
  EXPECT_DOUBLE_EQ(obj->f64("ratio").value(), 0.5);
  EXPECT_DOUBLE_EQ(obj->f64("version").value(), 1.0);  // an integer is a number too
  EXPECT_TRUE(obj->boolean("on").value());
  // An explicit null and an absent field both read as no value here, whereas the plain string
  // reader refuses both, with different messages.
  EXPECT_EQ(obj->optional_string("gone").value(), std::nullopt);
  EXPECT_EQ(obj->optional_string("absent").value(), std::nullopt);
  EXPECT_EQ(obj->i64("neg").value(), -3);
  EXPECT_EQ(obj->array("list").value().size(), 1u);
  EXPECT_EQ(obj->object("inner").value().string("k").value(), "v");

  // An absent field has no position of its own, so the refusal points to the start of the object.
  EXPECT_EQ(obj->string("absent").error().describe(), "missing field `absent` at line 1 column 1");
  // 4294967296 is 2 to the 32nd, one too many for 32 bits. An integer out of range is an "invalid
  // value" and shows the number; anything that is not an integer, such as 0.5, is an "invalid
  // type".
  EXPECT_EQ(obj->u32("big").error().message, "invalid value: 4294967296, expected an unsigned 32-bit integer");
  EXPECT_EQ(obj->u64("neg").error().message, "invalid value: -3, expected an unsigned 64-bit integer");
  EXPECT_EQ(obj->u64("ratio").error().message, "invalid type: a number, expected an unsigned 64-bit integer");
  EXPECT_EQ(obj->string("version").error().message, "invalid type: an integer, expected a string");
  EXPECT_EQ(obj->string("gone").error().message, "invalid type: null, expected a string");
  // Optional readers still refuse a value of the wrong type.
  EXPECT_EQ(obj->optional_boolean("name").error().message, "invalid type: a string, expected a boolean");

  // Several fields are missing from this list; the refusal names ratio, the first of them in
  // document order.
  auto strict = obj->deny_unknown({"version", "name"});
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message, "unknown field `ratio`, expected one of `version`, `name`");
}

TEST(ObjectReader, RefusesNonObjectsAndDuplicates) {
  auto arr = parse("[1]");
  EXPECT_EQ(ObjectReader::open(*arr, "a settings file").error().message,
            "invalid type: an array, expected a settings file");
  auto dup = parse(R"({"a":1,
 "a":2})");
  auto r = ObjectReader::open(*dup);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().describe(), "duplicate field `a` at line 2 column 2");
  EXPECT_TRUE(ObjectReader::open(*dup, "an object", /*allow_duplicates=*/true).has_value());
}

}  // namespace
}  // namespace qv::json
