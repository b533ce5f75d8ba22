/*
 * Pins the stored form of the accounts file: the exact text the writer produces, and the rules by
 * which the reader accepts text, drops single members or refuses the whole. sample_file and
 * kSampleText are two views of the same five accounts, so a change to one needs the matching
 * change to the other. The writer test compares them directly, and the round-trip test feeds the
 * writer's output to the reader. The table tests mostly build one-account texts with wrap, and the
 * lenient ones also read the captured log.
 */
#include "core/accounts/records.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace qv::core::accounts {
namespace {

using testing::CapturedLog;

// Builds one account for each of the five sources. The first fills the optional members and the
// others leave most of them unset, so a single sample shows both how a value is written and how
// its absence is. The display name holds quotes, which need escaping, and a two-byte UTF-8
// character, which must pass through unchanged.
AccountsFile sample_file() {
  AccountsFile f;
  AccountDef key;
  key.id = "acct-1";
  key.displayName = "Local \"minio\" \xc3\xa9";
  key.region = "us-east-1";
  key.endpoint = EndpointConfig{"http://127.0.0.1:9000", true};
  // The second location has an empty prefix and no region. The two are written differently: the
  // prefix as "" and the region as null.
  key.locations = {ManualLocation{"0f8fad5b-d9cb-469f-a165-70867728950e", "photos", "2024/", "eu-west-1"},
                   ManualLocation{"7c9e6679-7425-40de-944b-e07fc1f90ae7", "logs", "", std::nullopt}};
  key.confirmedAccountId = "123456789012";
  key.lastConnectedAt = 1700000000123;
  key.source = AccessKeySource{};
  f.accounts.push_back(key);

  AccountDef role;
  role.id = "acct-2";
  role.displayName = "Admin";
  role.source = AssumeRoleSource{"acct-1", "arn:aws:iam::123456789012:role/admin", "quorvane", 3600,
                                 true,     "arn:aws:iam::123456789012:mfa/me"};
  f.accounts.push_back(role);

  AccountDef sso;
  sso.id = "acct-3";
  sso.displayName = "SSO";
  sso.region = "eu-central-1";
  sso.source = SsoSource{"https://example.awsapps.com/start", "eu-west-1", "210987654321", "ReadOnly"};
  f.accounts.push_back(sso);

  AccountDef profile;
  profile.id = "acct-4";
  profile.displayName = "Dev";
  profile.source = ProfileSource{"dev"};
  f.accounts.push_back(profile);

  AccountDef env;
  env.id = "acct-5";
  env.displayName = "Env";
  env.source = EnvironmentSource{};
  f.accounts.push_back(env);
  return f;
}

// The exact text expected for sample_file, with two-space indentation and no newline at the end.
// Absence takes two forms: region and endpoint are written as null, while locations,
// confirmedAccountId, lastConnectedAt and an unset mfaSerial would be out of place as null, so the
// accounts without the first three simply omit them. The members of a source follow its "source"
// tag at the same level, not in a nested object. The literal is split around the two UTF-8 bytes
// because a raw string doesn't process \x escapes.
constexpr std::string_view kSampleText = R"({
  "version": 1,
  "accounts": [
    {
      "id": "acct-1",
      "displayName": "Local \"minio\" )"
                                         "\xc3\xa9"
                                         R"(",
      "region": "us-east-1",
      "endpoint": {
        "url": "http://127.0.0.1:9000",
        "forcePathStyle": true
      },
      "locations": [
        {
          "locationId": "0f8fad5b-d9cb-469f-a165-70867728950e",
          "bucket": "photos",
          "prefix": "2024/",
          "region": "eu-west-1"
        },
        {
          "locationId": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
          "bucket": "logs",
          "prefix": "",
          "region": null
        }
      ],
      "confirmedAccountId": "123456789012",
      "lastConnectedAt": 1700000000123,
      "source": "AccessKey"
    },
    {
      "id": "acct-2",
      "displayName": "Admin",
      "region": null,
      "endpoint": null,
      "source": "AssumeRole",
      "sourceAccountContextId": "acct-1",
      "roleArn": "arn:aws:iam::123456789012:role/admin",
      "roleSessionName": "quorvane",
      "durationSeconds": 3600,
      "hasExternalId": true,
      "mfaSerial": "arn:aws:iam::123456789012:mfa/me"
    },
    {
      "id": "acct-3",
      "displayName": "SSO",
      "region": "eu-central-1",
      "endpoint": null,
      "source": "Sso",
      "startUrl": "https://example.awsapps.com/start",
      "ssoRegion": "eu-west-1",
      "accountId": "210987654321",
      "roleName": "ReadOnly"
    },
    {
      "id": "acct-4",
      "displayName": "Dev",
      "region": null,
      "endpoint": null,
      "source": "Profile",
      "profileName": "dev"
    },
    {
      "id": "acct-5",
      "displayName": "Env",
      "region": null,
      "endpoint": null,
      "source": "Environment"
    }
  ]
})";

// Compares whole texts, so a change in member order, spacing or null handling fails here even if
// the reader would still accept the result.
TEST(AccountsFileWriter, WritesTheFixedLayoutByteForByte) {
  auto text = write_accounts_file(sample_file());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kSampleText);
  // With no accounts the array closes on the same line, without an inner line break.
  EXPECT_EQ(*write_accounts_file(AccountsFile{}), "{\n  \"version\": 1,\n  \"accounts\": []\n}");
  AccountsFile control;
  AccountDef a;
  a.id = "acct-x";
  // The 9 is the byte count: "tab", tab, "nl", newline, 0x01 and 0x7f make 3+1+2+1+1+1. Change it
  // along with the text, or the string is cut short or read past its content.
  a.displayName = std::string("tab\tnl\n\x01\x7f", 9);
  a.source = AccessKeySource{};
  control.accounts.push_back(a);
  EXPECT_NE(write_accounts_file(control)->find(R"("displayName": "tab\tnl\n\u0001)"
                                               "\x7f\""),
            std::string::npos);
}

TEST(AccountsFileWriter, RefusesTextThatIsNotUtf8) {
  AccountsFile f;
  AccountDef a;
  a.id = "acct-x";
  // The byte 0xff can't occur in UTF-8. The writer must return an error instead of replacing or
  // dropping it.
  a.displayName = "\xff";
  f.accounts.push_back(a);
  EXPECT_FALSE(write_accounts_file(f).has_value());
}

// The comparison covers the omitted members too: they must come back as unset, equal to what
// sample_file left out.
TEST(AccountsFileReader, ReadsBackWhatTheWriterWrote) {
  const AccountsFile f = sample_file();
  auto back = parse_accounts_file(*write_accounts_file(f));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, f);
}

// Puts the given members into a single account that already has an id and a displayName. The
// caller must supply "source", and must not repeat those two unless a duplicate is what it wants
// to test. No comma is added after the members.
std::string wrap(std::string_view account_members) {
  return "{\"version\":1,\"accounts\":[{\"id\":\"acct-1\",\"displayName\":\"A\"," + std::string(account_members) +
         "}]}";
}

// One account text with the values expected after reading. An unset confirmed or last means that
// the member was absent, null or dropped; the warning tells a drop from the other two.
struct LenientCase {
  std::string name;
  std::string members;
  std::optional<std::string> confirmed;
  std::optional<std::int64_t> last;
  std::string warning;  // empty: no warning
};

// The confirmed ID and the last-connected time are the two members whose bad values don't cost the
// user the file: the account is still read, with that member unset. A bad region, by contrast,
// refuses the whole text.
TEST(AccountsFileReader, LenientMembersAreDroppedWithOneWarning) {
  const std::string bad_id = "a stored account's confirmed account ID is not valid; ignoring it";
  const std::string range = "a stored account's last-connected time is out of range; ignoring";
  const std::string nan = "a stored account's last-connected time is not a number; ignoring it";
  // An ID must be a string of twelve digits, so the bare number 123456789012 is dropped too. A
  // time must be a non-negative whole number that fits in 64 signed bits: 0 is kept, -1 is not,
  // and 9223372036854775808 is one too large. 1e3 is dropped although it equals 1000, because of
  // how it is written. Other types get the "not a number" warning, and null is silently taken as
  // absent.
  const std::vector<LenientCase> cases = {
      {"valid id", R"("confirmedAccountId":"123456789012")", "123456789012", {}, ""},
      {"five digits", R"("confirmedAccountId":"12345")", {}, {}, bad_id},
      {"id as a number", R"("confirmedAccountId":123456789012)", {}, {}, bad_id},
      {"id with a letter", R"("confirmedAccountId":"12345678901a")", {}, {}, bad_id},
      {"null id", R"("confirmedAccountId":null)", {}, {}, ""},
      {"valid time", R"("lastConnectedAt":1700000000000)", {}, 1700000000000, ""},
      {"zero", R"("lastConnectedAt":0)", {}, 0, ""},
      {"minus one", R"("lastConnectedAt":-1)", {}, {}, range},
      {"fraction", R"("lastConnectedAt":1.5)", {}, {}, range},
      {"exponent", R"("lastConnectedAt":1e3)", {}, {}, range},
      {"beyond 64 bits", R"("lastConnectedAt":9223372036854775808)", {}, {}, range},
      {"text", R"("lastConnectedAt":"1700000000000")", {}, {}, nan},
      {"boolean", R"("lastConnectedAt":true)", {}, {}, nan},
      {"null time", R"("lastConnectedAt":null)", {}, {}, ""},
  };
  for (const auto& c : cases) {
    // A new mark for each case keeps the warnings of earlier cases out of the count.
    const auto mark = CapturedLog::instance().mark();
    auto f = parse_accounts_file(wrap(c.members + R"(,"source":"AccessKey")"));
    ASSERT_TRUE(f) << c.name << ": " << f.error();
    ASSERT_EQ(f->accounts.size(), 1u);
    EXPECT_EQ(f->accounts[0].confirmedAccountId, c.confirmed) << c.name;
    EXPECT_EQ(f->accounts[0].lastConnectedAt, c.last) << c.name;
    const std::string logged = CapturedLog::instance().since(mark);
    if (c.warning.empty()) {
      // Demands an empty log, so an unrelated message from the reader would fail the case as well.
      EXPECT_EQ(logged, "") << c.name;
    } else {
      EXPECT_EQ(CapturedLog::instance().count(c.warning, mark), 1u) << c.name;
      EXPECT_NE(logged.find(" WARN quorvane_core::accounts::config: "), std::string::npos) << c.name;
    }
  }
}

// One text with its expected outcome. An empty error_part on a refused case means that the wording
// isn't checked.
struct ReadCase {
  std::string name;
  std::string text;
  bool readable;
  std::string error_part;  // part of the reader error when refused
};

// Covers the strict side of reading. Shape, types and integer width are enforced here, but meaning
// is not: versions 0 and 2 and a duration of 5 seconds are all read. Unknown members are skipped,
// even a roleArn of the wrong type on a Profile account, while a repeated known member refuses the
// file.
TEST(AccountsFileReader, AcceptsAndRefusesByTheReadingRules) {
  // The root object, the accounts array and the account object take levels 1 to 3. So 124 arrays
  // reach level 127, the deepest accepted, and 125 reach level 128, which is refused although the
  // member itself is ignored.
  std::string deep_ok = std::string(124, '[') + std::string(124, ']');  // levels 4 to 127
  std::string deep_bad = std::string(125, '[') + std::string(125, ']');
  // The 32-bit cases use 4294967296, which is 2^32 and so the first value that doesn't fit.
  // Version 1.0 is refused because it is written as a float. An absent region or endpoint is
  // accepted, but null for locations is not.
  const std::vector<ReadCase> cases = {
      {"minimal", R"({"version":1,"accounts":[]})", true, ""},
      {"white space around tokens", " \r\n\t{ \"version\" : 0 , \"accounts\" : [ ] }\n ", true, ""},
      {"version 2 is read (judged later)", R"({"version":2,"accounts":[]})", true, ""},
      {"unknown members anywhere", wrap(R"("x":{"y":[1,{"z":null}]},"source":"Profile","profileName":"p","roleArn":5)"),
       true, ""},
      {"endpoint and region absent are null", wrap(R"("source":"Environment")"), true, ""},
      {"nesting up to 127 levels in an ignored member", wrap("\"x\":" + deep_ok + R"(,"source":"AccessKey")"), true,
       ""},
      {"nesting of 128 levels", wrap("\"x\":" + deep_bad + R"(,"source":"AccessKey")"), false, ""},
      {"empty file", "", false, ""},
      {"byte-order mark", "\xef\xbb\xbf{\"version\":1,\"accounts\":[]}", false, ""},
      {"text after the root", R"({"version":1,"accounts":[]} x)", false, ""},
      {"root is an array", R"([])", false, ""},
      {"missing version", R"({"accounts":[]})", false, "missing field `version`"},
      {"missing accounts", R"({"version":1})", false, "missing field `accounts`"},
      {"negative version", R"({"version":-1,"accounts":[]})", false, ""},
      {"version beyond 32 bits", R"({"version":4294967296,"accounts":[]})", false, ""},
      {"version as a float", R"({"version":1.0,"accounts":[]})", false, ""},
      {"account not an object", R"({"version":1,"accounts":[5]})", false, "struct AccountDef"},
      {"missing source", wrap(R"("region":null)"), false, "missing field `source`"},
      {"lower-case source", wrap(R"("source":"accessKey")"), false,
       "unknown variant `accessKey`, expected one of `Profile`, `AccessKey`, `AssumeRole`, `Sso`, `Environment`"},
      {"duplicate displayName", wrap(R"("displayName":"B","source":"AccessKey")"), false,
       "duplicate field `displayName`"},
      {"duplicate root member", R"({"version":1,"version":1,"accounts":[]})", false, "duplicate field `version`"},
      {"null locations", wrap(R"("locations":null,"source":"AccessKey")"), false, ""},
      {"location without prefix", wrap(R"("locations":[{"locationId":"a","bucket":"b"}],"source":"AccessKey")"), false,
       "missing field `prefix`"},
      {"endpoint without forcePathStyle", wrap(R"("endpoint":{"url":"https://x"},"source":"AccessKey")"), false,
       "missing field `forcePathStyle`"},
      {"region as a number", wrap(R"("region":5,"source":"AccessKey")"), false, ""},
      {"profile without profileName", wrap(R"("source":"Profile")"), false, "missing field `profileName`"},
      {"duration beyond 32 bits",
       wrap(
           R"("source":"AssumeRole","sourceAccountContextId":"a","roleArn":"r","roleSessionName":"s","durationSeconds":4294967296,"hasExternalId":false)"),
       false, ""},
      {"duration out of the entry range is read",
       wrap(
           R"("source":"AssumeRole","sourceAccountContextId":"a","roleArn":"r","roleSessionName":"s","durationSeconds":5,"hasExternalId":false)"),
       true, ""},
      {"sso without roleName", wrap(R"("source":"Sso","startUrl":"u","ssoRegion":"r","accountId":"1")"), false,
       "missing field `roleName`"},
      {"version 2 with a broken account", R"({"version":2,"accounts":[{"id":"a"}]})", false, "missing field"},
  };
  for (const auto& c : cases) {
    auto f = parse_accounts_file(c.text);
    EXPECT_EQ(f.has_value(), c.readable) << c.name << (f ? "" : ": " + f.error());
    if (!f && !c.error_part.empty()) {
      EXPECT_NE(f.error().find(c.error_part), std::string::npos) << c.name << ": " << f.error();
      // Besides naming the fault, the error must mention a line, so that a user can find the place
      // in the file.
      EXPECT_NE(f.error().find("line"), std::string::npos) << c.name << ": " << f.error();
    }
  }
}

// The reader neither sorts nor merges: "b", "a", "b" stays three accounts in that order, so code
// that looks accounts up by id must expect repeats.
TEST(AccountsFileReader, KeepsFileOrderAndRepeatedIds) {
  auto f = parse_accounts_file(
      R"({"version":1,"accounts":[{"id":"b","displayName":"1","source":"Environment"},)"
      R"({"id":"a","displayName":"2","source":"Environment"},{"id":"b","displayName":"3","source":"Environment"}]})");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->accounts.size(), 3u);
  EXPECT_EQ(f->accounts[0].displayName, "1");
  EXPECT_EQ(f->accounts[2].id, "b");
}

}  // namespace
}  // namespace qv::core::accounts
