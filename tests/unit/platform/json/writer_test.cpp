/*
 * Checks the JSON writer's exact output: string escaping, separators in nested containers, and
 * parsed values written out again.
 */
#include "platform/json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/json/reader.hpp"

namespace qv::json {
namespace {

struct EscapeCase {
  std::string input;
  std::string expected;
};

TEST(Writer, EscapesByTheFixedRule) {
  const std::vector<EscapeCase> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\bb\tc\nd\fe\rf", R"("a\bb\tc\nd\fe\rf")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"slash / and del \x7f", "\"slash / and del \x7f\""},
      {"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80\""},
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_quoted(c.input), c.expected) << c.input;
}

TEST(Writer, PlacesCommasAndColons) {
  std::string out;
  // The writer appends to the caller's string, which is read below with no flush.
  Writer w(out);
  w.begin_object()
      .member("a", std::uint64_t{1})
      .key("b")
      .begin_array()
      .null()
      .boolean(false)
      .i64(-5)
      .begin_object()
      .end_object()
      .end_array()
      .member("c", "x")
      .member("d", std::numeric_limits<std::uint64_t>::max())
      .member("e", 1.5)
      .end_object();
  EXPECT_EQ(out, R"({"a":1,"b":[null,false,-5,{}],"c":"x","d":18446744073709551615,"e":1.5})");
}

TEST(Writer, RewritesParsedValuesAsWritten) {
  // Numbers keep their spelling, as 1.50 and -0 show, and repeated names survive, but the escaped
  // character comes back as plain UTF-8.
  const std::string text = R"({"b":1.50,"a":[1e3,-0,"\u00e9"],"b":{}})";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_text(*v), "{\"b\":1.50,\"a\":[1e3,-0,\"\xC3\xA9\"],\"b\":{}}");
}

}  // namespace
}  // namespace qv::json
