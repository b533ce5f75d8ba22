/*
 * Checks how JSON requests from a caller become typed account requests, and which message a
 * malformed one gets. The text is first parsed into a JSON value, then a deserialize function
 * turns that value into a request or an error string. Reading a request with secrets also changes
 * the JSON value, because the secret texts are wiped from it. Messages are mostly compared whole,
 * so their wording is part of what these tests hold fixed.
 */
#include "core/accounts/requests.hpp"

#include <gtest/gtest.h>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace qv::core::accounts {
namespace {

// Parses and deserializes in one go. The parse check can't be an ASSERT in a function that returns
// a value, so invalid JSON would be dereferenced anyway: pass only well-formed text. The JSON
// value ends with this call, so the returned request must not refer to it.
std::expected<AddAccountRequest, std::string> read(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return deserialize_add_account_request(*v);
}

// A request paired with the complete error text it must give.
struct RefusalCase {
  std::string request;
  std::string message;
};

// The source is judged first, since it decides which members are expected. After that, a wrong
// type in a member that is present comes before a missing one: {"source":"Profile","region":7}
// complains about the 7 and not about the absent displayName. With two wrong types, the
// displayName fault is the one reported.
TEST(AddAccountRequest, RefusalsNameTheFirstFaultByTheReadingOrder) {
  const std::string kinds = "expected one of `Profile`, `AccessKey`, `AssumeRole`, `Sso`, `Environment`";
  // For AccessKey the region is required, so null is a type error and absence a missing field. The
  // duration cases separate two faults: 3600.0, 1.5 and true have the wrong type, while -5 and
  // 4294967296 are integers outside the u32 range. Member names are case-sensitive, so
  // "DisplayName" leaves displayName missing.
  const std::vector<RefusalCase> cases = {
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum AddAccountRequest"},
      {R"({"displayName":"a"})", "missing field `source`"},
      {R"({"source":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"source":"sso"})", "unknown variant `sso`, " + kinds},
      {R"({"source":"AccessKey","displayName":"a","credentials":{"accessKeyId":"x","secretAccessKey":"y"},"region":null})",
       "invalid type: null, expected a string"},
      {R"({"source":"AccessKey","displayName":"a","credentials":{"accessKeyId":"x","secretAccessKey":"y"}})",
       "missing field `region`"},
      {R"({"source":"AccessKey","displayName":"a","credentials":null,"region":"r"})",
       "invalid type: null, expected struct AccessKeySecret"},
      {R"({"source":"AccessKey","displayName":"a","credentials":{"secretAccessKey":"y"},"region":"r"})",
       "missing field `accessKeyId`"},
      {R"({"source":"Profile","displayName":"a","profileName":"p","endpoint":{"url":"https://x"}})",
       "missing field `forcePathStyle`"},
      {R"({"source":"Profile","displayName":"a","profileName":"p","endpoint":{"url":"https://x","forcePathStyle":"true"}})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"source":"Profile","displayName":"a","profileName":"p","endpoint":[]})",
       "invalid type: sequence, expected struct EndpointConfig"},
      {R"({"source":"AssumeRole","displayName":"a","sourceAccountContextId":"s","roleArn":"r","durationSeconds":3600.0})",
       "invalid type: floating point `3600.0`, expected u32"},
      {R"({"source":"AssumeRole","displayName":"a","sourceAccountContextId":"s","roleArn":"r","durationSeconds":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"source":"AssumeRole","displayName":"a","sourceAccountContextId":"s","roleArn":"r","durationSeconds":-5})",
       "invalid value: integer `-5`, expected u32"},
      {R"({"source":"AssumeRole","displayName":"a","sourceAccountContextId":"s","roleArn":"r","durationSeconds":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"source":"AssumeRole","displayName":"a","sourceAccountContextId":"s","roleArn":"r","durationSeconds":true})",
       "invalid type: boolean `true`, expected u32"},
      {R"({"source":"Environment","DisplayName":"a"})", "missing field `displayName`"},
      {R"({"source":"Profile","region":7})", "invalid type: integer `7`, expected a string"},
      {R"({"source":"Profile","displayName":1,"region":7})", "invalid type: integer `1`, expected a string"},
      {R"({"source":"Sso","displayName":"a","ssoRegion":"r","accountId":"1"})", "missing field `startUrl`"},
      {R"({"source":"Environment","displayName":{}})", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = read(c.request);
    ASSERT_FALSE(r.has_value()) << c.request;
    EXPECT_EQ(r.error(), c.message) << c.request;
  }
}

TEST(AddAccountRequest, ReadsEveryKindWithOptionalMembersAbsentOrNull) {
  auto env = read(R"({"source":"Environment","displayName":"E"})");
  ASSERT_TRUE(env);
  EXPECT_FALSE(std::get<EnvironmentAccountRequest>(*env).region);
  // An Environment request has no use for an endpoint, so even a malformed one is skipped like an
  // unknown member. The same object in a Profile request would be refused.
  auto env_null = read(R"({"source":"Environment","displayName":"E","region":null,"endpoint":{"bad":1}})");
  ASSERT_TRUE(env_null) << env_null.error();

  // Null and absent mean the same for the optional region and endpoint of this kind.
  auto profile = read(R"({"source":"Profile","displayName":"P","profileName":"dev","region":null,"endpoint":null})");
  ASSERT_TRUE(profile);
  EXPECT_EQ(std::get<ProfileAccountRequest>(*profile).profileName, "dev");

  auto key = read(R"({"source":"AccessKey","displayName":"K","region":"us-east-1",)"
                  R"("credentials":{"accessKeyId":"AKIA","secretAccessKey":"s3cr3t","sessionToken":""},)"
                  R"("endpoint":{"url":"http://localhost:9000","forcePathStyle":true}})");
  ASSERT_TRUE(key) << key.error();
  const auto& k = std::get<AccessKeyAccountRequest>(*key);
  EXPECT_EQ(k.credentials.secretAccessKey.view(), "s3cr3t");
  // Must hold before the next line dereferences the token.
  ASSERT_TRUE(k.credentials.sessionToken);
  EXPECT_EQ(k.credentials.sessionToken->view(), "");  // an empty text is a value
  EXPECT_TRUE(k.endpoint->forcePathStyle);

  auto role = read(R"({"source":"AssumeRole","displayName":"R","sourceAccountContextId":"acct-1",)"
                   R"("roleArn":"arn:aws:iam::1:role/x","externalId":"ext","durationSeconds":null,"mfaSerial":"m"})");
  ASSERT_TRUE(role) << role.error();
  const auto& r = std::get<AssumeRoleAccountRequest>(*role);
  // A null duration is read as not given, so it stays unset instead of becoming 0.
  EXPECT_FALSE(r.durationSeconds);
  EXPECT_EQ(r.externalId->view(), "ext");

  auto sso = read(R"({"source":"Sso","displayName":"S","startUrl":"https://x","ssoRegion":"eu-west-1",)"
                  R"("accountId":"123456789012","roleName":"Admin"})");
  ASSERT_TRUE(sso) << sso.error();
}

// Keeps the JSON value in a variable to look at it after reading. Both the secret key and the
// access key ID must be gone from it, so the same value can't be read a second time for its
// credentials.
TEST(AddAccountRequest, SecretTextsAreWipedFromTheRequestValue) {
  auto v = json::parse(R"({"source":"AccessKey","displayName":"K","region":"us-east-1",)"
                       R"("credentials":{"accessKeyId":"AKIAEXAMPLEEXAMPLE","secretAccessKey":"topsecret"}})");
  ASSERT_TRUE(v);
  auto r = deserialize_add_account_request(*v);
  ASSERT_TRUE(r);
  // Writing the value back to text searches all its members at once, wherever a secret might
  // remain.
  const std::string rest = json::to_text(*v);
  EXPECT_EQ(rest.find("topsecret"), std::string::npos) << rest;
  EXPECT_EQ(rest.find("AKIAEXAMPLEEXAMPLE"), std::string::npos) << rest;
}

TEST(OtherRequests, AccountRefMfaAndLocations) {
  // The unknown member "extra" is ignored, not refused.
  auto ref = deserialize_account_ref(*json::parse(R"({"accountContextId":"acct-1","extra":5})"));
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->accountContextId, "acct-1");
  EXPECT_EQ(deserialize_account_ref(*json::parse("{}")).error(), "missing field `accountContextId`");
  EXPECT_EQ(deserialize_account_ref(*json::parse(R"({"accountContextId":1})")).error(),
            "invalid type: integer `1`, expected a string");

  // A named value is needed here, because the check below examines what the reader left in it.
  auto mfa_value = *json::parse(R"({"accountContextId":"a","tokenCode":" 123456"})");
  auto mfa = deserialize_submit_mfa_request(mfa_value);
  ASSERT_TRUE(mfa);
  // The leading space survives: reading doesn't trim the code or check its format.
  EXPECT_EQ(mfa->tokenCode.view(), " 123456");
  EXPECT_EQ(json::to_text(mfa_value).find("123456"), std::string::npos);

  // The first location gives only a bucket, the second also a null locationId. Both are accepted,
  // so the sender need not supply an ID.
  auto locs = deserialize_set_locations_request(*json::parse(
      R"({"accountContextId":"a","locations":[{"bucket":"b"},{"bucket":"c","prefix":"p/","locationId":null,"region":"r"}]})"));
  ASSERT_TRUE(locs) << locs.error();
  ASSERT_EQ(locs->locations.size(), 2u);
  // An absent prefix becomes an empty text, meaning that it may be left out. An explicit null is
  // refused below, unlike the null locationId.
  EXPECT_EQ(locs->locations[0].prefix, "");
  EXPECT_EQ(locs->locations[1].region, "r");
  EXPECT_EQ(deserialize_set_locations_request(
                *json::parse(R"({"accountContextId":"a","locations":[{"bucket":"b","prefix":null}]})"))
                .error(),
            "invalid type: null, expected a string");
  // The list itself is required: leaving it out is an error and isn't taken as an empty list.
  EXPECT_EQ(deserialize_set_locations_request(*json::parse(R"({"accountContextId":"a"})")).error(),
            "missing field `locations`");
}

}  // namespace
}  // namespace qv::core::accounts
