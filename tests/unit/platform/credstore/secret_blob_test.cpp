/*
 * Checks the JSON form in which secrets are stored: what serialize_secret_blob() writes, what
 * parse_secret_blob() accepts, and that the two undo each other. It also checks that SecretString
 * empties the source of a move and keeps copies apart.
 */
#include "platform/credstore/secret_blob.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::credstore {
namespace {

// The fields are set in a different order from the expected text, so the output has to follow the
// declared order and not the order of assignment.
TEST(SecretBlob, StoredFormIsCompactInDeclaredOrderWithPresentFieldsOnly) {
  SecretBlob blob;
  blob.sessionToken = SecretString("tok");
  blob.accessKeyId = SecretString("AKIA");
  blob.secretAccessKey = SecretString("s\"e\\c\n\x01");
  EXPECT_EQ(serialize_secret_blob(blob).view(),
            R"({"accessKeyId":"AKIA","secretAccessKey":"s\"e\\c\n\u0001","sessionToken":"tok"})");

  SecretBlob only_external;
  only_external.externalId = SecretString("ext-1");
  EXPECT_EQ(serialize_secret_blob(only_external).view(), R"({"externalId":"ext-1"})");
  EXPECT_EQ(serialize_secret_blob(SecretBlob{}).view(), "{}");

  SecretBlob unicode;
  unicode.ssoClientSecret = SecretString("gr\xc3\xbc\xc3\x9f");
  EXPECT_EQ(serialize_secret_blob(unicode).view(), "{\"ssoClientSecret\":\"gr\xc3\xbc\xc3\x9f\"}");
}

TEST(SecretBlob, RoundTripsEveryField) {
  SecretBlob blob;
  blob.accessKeyId = SecretString("a");
  blob.secretAccessKey = SecretString("b/+=");
  blob.sessionToken = SecretString("c\td");
  blob.externalId = SecretString("e");
  blob.ssoRefreshToken = SecretString("f");
  blob.ssoClientId = SecretString("g");
  blob.ssoClientSecret = SecretString("\xe2\x82\xac");
  auto back = parse_secret_blob(serialize_secret_blob(blob).view());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, blob);
}

// bytes is the input as stored and readable tells whether it must parse; name only labels a
// failure.
struct ReadCase {
  std::string name;
  std::string bytes;
  bool readable;
};

TEST(SecretBlob, ReadRules) {
  const std::vector<ReadCase> cases = {
      {"surrounding white space", " \n{\"accessKeyId\":\"x\"}\t ", true},
      {"unknown key of any value is ignored", R"({"other":{"a":[1,2.5e3,true,null]},"externalId":"x"})", true},
      {"null is absent", R"({"accessKeyId":null})", true},
      {"escapes and surrogate pair", R"({"accessKeyId":"\u00e9\ud83d\ude00\/"})", true},
      {"empty object", "{}", true},
      {"empty input", "", false},
      {"not json", "secret", false},
      {"number where a text belongs", R"({"accessKeyId":5})", false},
      {"boolean where a text belongs", R"({"sessionToken":true})", false},
      {"repeated key", R"({"externalId":"a","externalId":"b"})", false},
      {"repeated null key", R"({"externalId":null,"externalId":"b"})", false},
      {"text after the object", R"({"externalId":"a"} x)", false},
      {"second object", R"({}{})", false},
      {"array root", R"(["a"])", false},
      {"invalid utf-8", "{\"externalId\":\"\xff\"}", false},
      {"invalid utf-8 in an ignored key", "{\"\xc3\":1}", false},
      {"overlong utf-8", "{\"externalId\":\"\xc0\xaf\"}", false},
      {"lone low surrogate", R"({"externalId":"\udc00"})", false},
      {"raw control character", "{\"externalId\":\"a\nb\"}", false},
      {"key differs in case", R"({"AccessKeyId":5})", true},
      {"trailing comma", R"({"externalId":"a",})", false},
      {"bad number in ignored key", R"({"x":01})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_secret_blob(c.bytes).has_value(), c.readable) << c.name;
  }
  auto decoded = parse_secret_blob(R"({"accessKeyId":"\u00e9\ud83d\ude00\/","AccessKeyId":"no"})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->accessKeyId->view(), "\xc3\xa9\xf0\x9f\x98\x80/");
  EXPECT_FALSE(decoded->secretAccessKey.has_value());
}

TEST(SecretString, MoveLeavesSourceEmptyAndCopiesAreIndependent) {
  SecretString a("short");
  SecretString b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the contract under test
  EXPECT_EQ(b.view(), "short");
  SecretString c = b;
  c.append(std::string(100, 'x'));
  EXPECT_EQ(b.view(), "short");
  // Five characters plus the 100 appended ones; the string it was copied from stays at "short".
  EXPECT_EQ(c.size(), 105u);
  std::string raw = "adopted";
  SecretString d = SecretString::adopt(std::move(raw));
  EXPECT_EQ(d.view(), "adopted");
  // The standard does not promise that a moved-from std::string is empty, so adopt() has to see to
  // it that no copy stays with the caller.
  EXPECT_TRUE(raw.empty());
}

}  // namespace
}  // namespace qv::credstore
