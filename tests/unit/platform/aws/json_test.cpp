/*
 * Exercises the JSON layer for the SSO portal and OIDC services: request bodies are built from
 * structs, and answers are parsed into structs. Bodies are parsed back with nlohmann::json before
 * they are compared, so the order of members does not matter. Missing members in an answer become
 * empty optionals, while a wrong type or malformed JSON fails the whole parse. Error answers take
 * another path, which always returns a code and message, possibly empty.
 */
#include "platform/aws/json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::aws {
namespace {

TEST(SsoJson, PortalAnswers) {
  auto c = sso::parse_get_role_credentials(
      R"({"roleCredentials":{"accessKeyId":"ASIA","secretAccessKey":"s","sessionToken":"t","expiration":1700000000000}})");
  ASSERT_TRUE(c.has_value()) << c.error().detail;
  EXPECT_EQ(c->role_credentials->access_key_id, "ASIA");
  // The expiration is a count of milliseconds, far beyond 32 bits, so the field has to stay a
  // 64-bit integer.
  EXPECT_EQ(c->role_credentials->expiration_ms, 1700000000000);
  auto no_token = sso::parse_get_role_credentials(
      R"({"roleCredentials":{"accessKeyId":"A","secretAccessKey":"s","expiration":-1}})");
  EXPECT_FALSE(no_token->role_credentials->session_token.has_value());
  // Negative times pass through unchanged; judging whether credentials have expired is not the
  // parser's task.
  EXPECT_EQ(no_token->role_credentials->expiration_ms, -1);
  // An empty object parses and simply has no credentials, so callers must check role_credentials
  // before using it. Text where a number belongs, an array at the top level and a byte that is not
  // valid UTF-8 are failures instead.
  EXPECT_FALSE(sso::parse_get_role_credentials("{}")->role_credentials.has_value());
  EXPECT_FALSE(sso::parse_get_role_credentials(R"({"roleCredentials":{"expiration":"soon"}})").has_value());
  EXPECT_FALSE(sso::parse_get_role_credentials("[]").has_value());
  EXPECT_FALSE(sso::parse_get_role_credentials("{\"roleCredentials\":{\"accessKeyId\":\"\xFF\"}}").has_value());

  auto a = sso::parse_list_accounts(
      R"({"accountList":[{"accountId":"111122223333","accountName":"prod","emailAddress":"a@b"}],"nextToken":"n"})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->accounts.at(0).account_name, "prod");
  EXPECT_EQ(a->next_token, "n");
  auto r = sso::parse_list_account_roles(R"({"roleList":[{"roleName":"Admin","accountId":"1"},{"roleName":"Read"}]})");
  ASSERT_TRUE(r.has_value());
  // The second role lacks an accountId and is still kept. No nextToken in the answer leaves
  // next_token empty, which is how paging ends.
  EXPECT_EQ(r->roles.size(), 2u);
  EXPECT_FALSE(r->next_token.has_value());
  EXPECT_FALSE(sso::parse_list_account_roles(R"({"roleList":{}})").has_value());
}

TEST(OidcJson, BodiesAndAnswers) {
  // The initializer fills the request by position: name, type, scopes, grant types, redirect
  // addresses, issuer. Reordering the struct's fields would silently swap the lists, which share
  // one shape.
  const auto reg = nlohmann::json::parse(oidc::register_client_body({"Quorvane",
                                                                     "public",
                                                                     {"sso:account:access"},
                                                                     {"authorization_code", "refresh_token"},
                                                                     {"http://127.0.0.1:5432/oauth/callback"},
                                                                     std::string("https://d-123.awsapps.com/start")}));
  EXPECT_EQ(reg["clientName"], "Quorvane");
  EXPECT_EQ(reg["grantTypes"][1], "refresh_token");
  EXPECT_EQ(reg["issuerUrl"], "https://d-123.awsapps.com/start");
  const auto reg2 =
      nlohmann::json::parse(oidc::register_client_body({"Quorvane", "public", {"sso:account:access"}, {}, {}, {}}));
  // Empty lists and an unset issuer are left out of the body entirely, not sent as [] or null.
  EXPECT_FALSE(reg2.contains("grantTypes"));
  EXPECT_FALSE(reg2.contains("issuerUrl"));

  oidc::CreateTokenRequest t;
  t.client_id = "id";
  t.client_secret = "secret";
  t.grant_type = "refresh_token";
  t.refresh_token = "rt";
  const auto tok = nlohmann::json::parse(oidc::create_token_body(t));
  EXPECT_EQ(tok["grantType"], "refresh_token");
  EXPECT_EQ(tok["refreshToken"], "rt");
  // The same holds for token requests: fields that belong to another grant type and were not set
  // must not appear.
  EXPECT_FALSE(tok.contains("deviceCode"));

  auto d = oidc::parse_start_device_authorization(
      R"({"deviceCode":"dc","userCode":"ABCD-EFGH","verificationUri":"https://device.sso/","verificationUriComplete":"https://device.sso/?user_code=ABCD-EFGH","expiresIn":600,"interval":1})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->user_code, "ABCD-EFGH");
  EXPECT_EQ(d->interval, 1);
  auto c =
      oidc::parse_create_token(R"({"accessToken":"at","tokenType":"Bearer","expiresIn":28800,"refreshToken":"rt"})");
  EXPECT_EQ(c->expires_in, 28800);
  auto rc = oidc::parse_register_client(
      R"({"clientId":"c","clientSecret":"s","clientIdIssuedAt":1,"clientSecretExpiresAt":2})");
  EXPECT_EQ(rc->client_secret, "s");
  EXPECT_FALSE(oidc::parse_create_token("not json").has_value());
}

TEST(JsonErrors, CodeFromHeaderOrBody) {
  // The header wins over the body's "error" member, and what follows its colon is cut off.
  EXPECT_EQ(parse_json_error(R"({"error":"authorization_pending","error_description":"wait"})",
                             "AuthorizationPendingException:http://internal.amazon.com/coral/")
                .code,
            "AuthorizationPendingException");
  // Without a header the code comes from __type, with the namespace up to "#" removed.
  auto e = parse_json_error(R"({"__type":"com.amazon#SlowDownException","message":"slow"})", std::nullopt);
  EXPECT_EQ(e.code, "SlowDownException");
  EXPECT_EQ(e.message, "slow");
  // error_description serves as the message when the body has no "message" member.
  EXPECT_EQ(parse_json_error(R"({"error":"invalid_grant","error_description":"d"})", std::nullopt).message, "d");
  // A body that is not JSON, such as a proxy's HTML page, gives an empty code instead of a
  // failure.
  EXPECT_EQ(parse_json_error("<html/>", std::nullopt).code, "");
}

}  // namespace
}  // namespace qv::aws
