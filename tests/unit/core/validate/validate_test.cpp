/*
 * Checks the input rules for bucket names, text fields, folder prefixes and region names. Each
 * test builds a table of labelled, deferred checks and hands it to expect_cases, which runs them
 * in turn. A refusal must be an InvalidInput error with the exact field and message, so rewording
 * a message means changing the table as well. Several inputs break two rules at once and thereby
 * fix which rule is reported.
 */
#include "core/validate/validate.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qv::core {
namespace {

struct Case {
  std::string label;
  // Holds the call rather than its result, so validation runs inside the loop, under the trace
  // that names the case.
  std::function<Validation()> check;
  std::optional<std::string> field;  // nullopt: accepted
  std::string message;
};

// The ASSERT macros return from this function, so a wrongly accepted input or another kind of
// error skips the remaining cases of the table. A wrong field or message is recorded and the loop
// goes on.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Validation r = c.check();
    if (!c.field) {
      EXPECT_TRUE(r.has_value()) << (r ? "" : display_text(r.error()));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const auto* e = r.error().get_if<errors::InvalidInput>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->field, *c.field);
    EXPECT_EQ(e->message, c.message);
  }
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Validate, BucketNames) {
  // The inner lambda keeps its own copy of the name, because it runs after the argument of b is
  // gone.
  auto b = [](std::string name) { return [name] { return validate_bucket_name(name); }; };
  const std::string chars = "A bucket name may only contain letters, digits, '.', '-' and '_'.";
  // Length is counted in bytes and checked before the alphabet: 128 two-byte characters make 256
  // bytes and get the length message, not the character one. Dots and hyphens may stand at either
  // end, but "." and ".." within a name are refused.
  expect_cases({
      {"empty", b(""), "bucket", "A bucket name is required."},
      {"255", b(std::string(255, 'a')), std::nullopt, ""},
      {"256", b(std::string(256, 'a')), "bucket", "A bucket name must be at most 255 characters."},
      {"256 non-ascii bytes", b(repeat("\xC3\xA9", 128)), "bucket", "A bucket name must be at most 255 characters."},
      {"space", b("my bucket"), "bucket", chars},
      {"non-ascii", b("caf\xC3\xA9"), "bucket", chars},
      {"double dot", b("a..b"), "bucket", "That is not a valid bucket name."},
      {"single dot", b("."), "bucket", "That is not a valid bucket name."},
      {"edge dots and hyphens", b(".a-"), std::nullopt, ""},
      {"upper and underscore", b("My_Bucket"), std::nullopt, ""},
      {"ipv4 shape", b("192.168.1.1"), std::nullopt, ""},
  });
}

TEST(Validate, TextFieldsAndFolderPrefixes) {
  auto t = [](std::string field, std::string v) { return [=] { return validate_text_field(field, v); }; };
  auto p = [](std::string field, std::string v) { return [=] { return validate_folder_prefix(field, v); }; };
  const std::string too_long = "Must be at most 1024 bytes when UTF-8 encoded.";
  const std::string bad_chars = "Must not contain NUL, carriage return or line feed characters.";
  const std::string folder = "A folder must end with '/', or be empty for the bucket root.";
  // 400 euro signs take three bytes each, 1200 in all, and exceed the limit of 1024. The NUL case
  // passes its length of 3, since a plain literal would end at the NUL. Prefixes obey the text
  // rules too: 1024 letters plus the slash make 1025 bytes, and the error carries the field name
  // the caller passed in.
  expect_cases({
      {"1024", t("key", std::string(1024, 'k')), std::nullopt, ""},
      {"1025", t("key", std::string(1025, 'k')), "key", too_long},
      {"1200 bytes of 400 chars", t("key", repeat("\xE2\x82\xAC", 400)), "key", too_long},
      {"tab", t("versionId", "a\tb"), std::nullopt, ""},
      {"cr", t("prefix", "a\rb"), "prefix", bad_chars},
      {"lf", t("prefix", "a\n"), "prefix", bad_chars},
      {"nul", t("key", std::string("a\0b", 3)), "key", bad_chars},
      {"empty text", t("key", ""), std::nullopt, ""},
      {"other control", t("key", "\x01\x7f"), std::nullopt, ""},
      {"empty prefix", p("destination.keyPrefix", ""), std::nullopt, ""},
      {"slash", p("destination.keyPrefix", "/"), std::nullopt, ""},
      {"folder", p("source.basePrefix", "a/b/"), std::nullopt, ""},
      {"no slash", p("source.basePrefix", "a/b"), "source.basePrefix", folder},
      {"long prefix names the caller's field", p("destination.keyPrefix", std::string(1024, 'a') + "/"),
       "destination.keyPrefix", too_long},
      {"line feed in prefix", p("destination.keyPrefix", "a\n/"), "destination.keyPrefix", bad_chars},
  });
}

TEST(Validate, RegionNames) {
  auto r = [](std::string v) { return [=] { return validate_region_name(v); }; };
  const std::string len = "A region name must be 1 to 64 characters.";
  const std::string chars = "A region name may only contain lowercase letters, digits and '-'.";
  // An empty name gets the length message. Beyond length and alphabet nothing is checked, so a
  // lone hyphen passes.
  expect_cases({
      {"us-east-1", r("us-east-1"), std::nullopt, ""},
      {"empty", r(""), "region", len},
      {"64", r(std::string(64, 'a')), std::nullopt, ""},
      {"65", r(std::string(65, 'a')), "region", len},
      {"upper", r("US-EAST-1"), "region", chars},
      {"underscore", r("us_east_1"), "region", chars},
      {"trailing space", r("us-east-1 "), "region", chars},
      {"single hyphen", r("-"), std::nullopt, ""},
  });
}

}  // namespace
}  // namespace qv::core
