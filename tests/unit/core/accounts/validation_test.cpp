/*
 * Checks the account field validators against literal inputs, comparing both the field blamed and
 * the exact message shown to the user. The outcome function reduces a validator's result to an
 * optional pair, which lets one table hold checks with different value types. Later tests look at
 * the values that successful checks return, such as trimmed names and normalised URLs. The
 * endpoint tests then pass stored text through the parser again, to tie what was accepted to the
 * host and port that come out.
 */
#include "core/accounts/validation.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qv::core::accounts {
namespace {

// A check's outcome: nullopt when it passed, else (field, message).
using Outcome = std::optional<std::pair<std::string, std::string>>;
// Drops the checked value and keeps only pass or failure, so validators returning different types
// fit the same Case. Tests that care about the value call the validator directly.
template <class T>
Outcome outcome(const Checked<T>& r) {
  if (r) return std::nullopt;
  const auto* in = r.error().template get_if<errors::InvalidInput>();
  // An error of another kind gets the field "?", which no table row expects, so it shows up as a
  // mismatch with its own message instead of a null dereference.
  if (in == nullptr) return std::make_pair(std::string("?"), r.error().message());
  return std::make_pair(in->field, in->message);
}

// The check is a function and not a stored result, so a validator runs when the loop reaches its
// row. The name is used only to label a failure.
struct Case {
  std::string name;
  std::function<Outcome()> check;
  Outcome expected;
};

Outcome ok() { return std::nullopt; }
Outcome bad(std::string field, std::string message) { return std::make_pair(std::move(field), std::move(message)); }

// Goes through parse_endpoint_input, the entry point for typed text, and not
// validate_endpoint_url, so the rows cover what an account form would be told. The flag stays
// false here; KeptValues covers true.
Outcome endpoint(std::string url) { return outcome(parse_endpoint_input(EndpointConfig{std::move(url), false})); }

// The messages are compared word for word, so a changed wording in a validator must be changed
// here too. Those used by several rows are named once below, the others stand in their row.
TEST(AccountFieldValidation, RuleTable) {
  const std::string name_empty = "Enter a name for this account.";
  const std::string name_long = "The name is too long (128 characters maximum).";
  const std::string region_bad = "That is not a valid AWS region name.";
  const std::string plain_http = "A plain http endpoint is only allowed for localhost. Use https.";
  const std::string scheme = "An endpoint URL must start with https:// (or http:// for localhost).";
  const std::string profile_bad = "That is not a valid profile name.";
  const std::string key_bad = "An access key ID is 16 to 128 letters and digits.";
  // Custom endpoints have a looser key rule than AWS: "minioadmin" has 10 characters, so it fails
  // the 16 character minimum but passes here. Both rules report the same field, so the message
  // alone tells which one ran.
  const std::string custom_key_bad = "An access key ID is 1 to 128 characters without spaces.";
  std::string letters128;
  // Each round adds one letter that takes two bytes in UTF-8, giving 128 characters in 256 bytes.
  // The row that accepts it proves that the name limit counts characters, while the region rows
  // work with byte lengths.
  for (int i = 0; i < 128; ++i) letters128 += "\xc3\xa9";
  // Most limits are tested on both sides of the edge, such as 899 and 900 seconds. Some rows fix
  // the order of checks: 128 letters plus a control character break two rules, and the length
  // message must win. Others keep the length valid so that the character rule decides: the key ID
  // with a hyphen has 18 characters, and the account ID ending in a space has 12. The long role
  // ARN is a 20 character prefix plus 2029 letters, which makes 2049.
  const std::vector<Case> cases = {
      {"spaces only", [] { return outcome(validate_display_name("   ")); }, bad("displayName", name_empty)},
      {"128 two-byte letters", [&] { return outcome(validate_display_name(letters128)); }, ok()},
      {"129 letters with a control character", [&] { return outcome(validate_display_name(letters128 + "\x01")); },
       bad("displayName", name_long)},
      {"control character",
       [] {
         // The literal is split because a hex escape takes in as many hex digits as follow:
         // written together, "\x7fb" would be read as one escape and the letter b would be lost.
         return outcome(
             validate_display_name("a\x7f"
                                   "b"));
       },
       bad("displayName", "The name contains characters that are not allowed.")},
      {"C1 control character",
       [] {
         // The bytes c2 85 are the UTF-8 form of U+0085, so the check has to decode characters to
         // find it; neither byte is an ASCII control character. The literal is split for the same
         // reason as above.
         return outcome(
             validate_display_name("a\xc2\x85"
                                   "b"));
       },
       bad("displayName", "The name contains characters that are not allowed.")},
      {"region 32 bytes", [] { return outcome(parse_account_region(std::string(32, 'a'))); }, ok()},
      {"region 33 bytes", [] { return outcome(parse_account_region(std::string(33, 'a'))); },
       bad("region", region_bad)},
      {"region upper case", [] { return outcome(parse_account_region("US-east-1")); }, bad("region", region_bad)},
      {"region leading hyphen", [] { return outcome(parse_account_region("-us")); }, bad("region", region_bad)},
      {"region trailing hyphen", [] { return outcome(parse_account_region("us-")); }, bad("region", region_bad)},
      {"region empty", [] { return outcome(parse_account_region("")); }, bad("region", region_bad)},
      {"optional region null", [] { return outcome(parse_optional_region(std::nullopt)); }, ok()},
      {"https endpoint", [] { return endpoint("https://s3.example.com"); }, ok()},
      {"http localhost with port", [] { return endpoint("http://localhost:9000"); }, ok()},
      {"http 127.0.0.1", [] { return endpoint("http://127.0.0.1:9000"); }, ok()},
      {"http [::1]", [] { return endpoint("http://[::1]:9000"); }, ok()},
      {"http to another host", [] { return endpoint("http://example.com"); }, bad("endpoint.url", plain_http)},
      {"http to a name whose first label is 127", [] { return endpoint("http://127.example.com"); },
       bad("endpoint.url", plain_http)},
      {"userinfo before a backslash", [] { return endpoint("http://localhost\\@other.host"); },
       bad("endpoint.url", "That is not a valid URL.")},
      {"ftp", [] { return endpoint("ftp://example.com"); }, bad("endpoint.url", scheme)},
      {"s3", [] { return endpoint("s3://bucket"); }, bad("endpoint.url", scheme)},
      {"user name", [] { return endpoint("https://user@example.com"); },
       bad("endpoint.url", "The endpoint URL must not contain a user name or password.")},
      {"bare query", [] { return endpoint("https://example.com?"); },
       bad("endpoint.url", "The endpoint URL must not contain a query string or fragment.")},
      {"bare fragment", [] { return endpoint("https://example.com#"); },
       bad("endpoint.url", "The endpoint URL must not contain a query string or fragment.")},
      {"no host", [] { return endpoint("https://"); }, bad("endpoint.url", "The endpoint URL has no host name.")},
      {"profile 128 bytes", [] { return outcome(validate_profile_name(std::string(128, 'p'))); }, ok()},
      {"profile 129 bytes", [] { return outcome(validate_profile_name(std::string(129, 'p'))); },
       bad("profileName", profile_bad)},
      {"profile tab", [] { return outcome(validate_profile_name("a\tb")); }, bad("profileName", profile_bad)},
      {"profile brackets", [] { return outcome(validate_profile_name("[a]")); }, bad("profileName", profile_bad)},
      {"key id 16", [] { return outcome(validate_access_key_id(std::string(16, 'A'))); }, ok()},
      {"key id 15", [] { return outcome(validate_access_key_id(std::string(15, 'A'))); },
       bad("credentials.accessKeyId", key_bad)},
      {"key id 129", [] { return outcome(validate_access_key_id(std::string(129, 'A'))); },
       bad("credentials.accessKeyId", key_bad)},
      {"key id with '-'", [] { return outcome(validate_access_key_id("AKIAAAAA-AAAAAAAAA")); },
       bad("credentials.accessKeyId", key_bad)},
      {"key id minioadmin", [] { return outcome(validate_access_key_id("minioadmin")); },
       bad("credentials.accessKeyId", key_bad)},
      {"custom key id minioadmin", [] { return outcome(validate_custom_endpoint_access_key_id("minioadmin")); }, ok()},
      {"custom key id one character", [] { return outcome(validate_custom_endpoint_access_key_id("k")); }, ok()},
      {"custom key id punctuation",
       [] { return outcome(validate_custom_endpoint_access_key_id("ops-team_1.key+x@y")); }, ok()},
      {"custom key id 128", [] { return outcome(validate_custom_endpoint_access_key_id(std::string(128, 'k'))); },
       ok()},
      {"custom key id 129", [] { return outcome(validate_custom_endpoint_access_key_id(std::string(129, 'k'))); },
       bad("credentials.accessKeyId", custom_key_bad)},
      {"custom key id empty", [] { return outcome(validate_custom_endpoint_access_key_id("")); },
       bad("credentials.accessKeyId", custom_key_bad)},
      {"custom key id inner space", [] { return outcome(validate_custom_endpoint_access_key_id("minio admin")); },
       bad("credentials.accessKeyId", custom_key_bad)},
      {"custom key id tab", [] { return outcome(validate_custom_endpoint_access_key_id("minio\tadmin")); },
       bad("credentials.accessKeyId", custom_key_bad)},
      {"custom key id not ASCII", [] { return outcome(validate_custom_endpoint_access_key_id("cl\xc3\xa9")); },
       bad("credentials.accessKeyId", custom_key_bad)},
      {"secret empty", [] { return outcome(validate_secret_access_key("")); },
       bad("credentials.secretAccessKey", "That is not a valid secret access key.")},
      {"token 4097", [] { return outcome(validate_session_token(std::string(4097, 't'))); },
       bad("credentials.sessionToken", "That is not a valid session token.")},
      {"external id 2", [] { return outcome(validate_external_id("ab")); }, ok()},
      {"external id underscore", [] { return outcome(validate_external_id("a_b")); },
       bad("externalId", "An external ID is 2\u20131224 characters of letters, digits and +=,.@:/-.")},
      {"external id 1225", [] { return outcome(validate_external_id(std::string(1225, 'e'))); },
       bad("externalId", "An external ID is 2\u20131224 characters of letters, digits and +=,.@:/-.")},
      {"role arn", [] { return outcome(validate_role_arn("arn:aws:iam::123456789012:role/x")); }, ok()},
      {"role arn upper prefix", [] { return outcome(validate_role_arn("ARN:aws:iam::123456789012:role/x")); },
       bad("roleArn", "That is not an IAM role ARN (arn:aws:iam::<account>:role/<name>).")},
      {"role arn 2049", [] { return outcome(validate_role_arn("arn:aws:iam::1:role/" + std::string(2029, 'x'))); },
       bad("roleArn", "That is not an IAM role ARN (arn:aws:iam::<account>:role/<name>).")},
      {"session name one byte", [] { return outcome(validate_role_session_name("a")); },
       bad("roleSessionName", "A role session name is 2\u201364 characters of letters, digits and +=,.@-_.")},
      {"duration 899", [] { return outcome(validate_duration_seconds(899)); },
       bad("durationSeconds", "A role session lasts between 15 minutes and 12 hours.")},
      {"duration 900", [] { return outcome(validate_duration_seconds(900)); }, ok()},
      {"duration 43200", [] { return outcome(validate_duration_seconds(43200)); }, ok()},
      {"duration 43201", [] { return outcome(validate_duration_seconds(43201)); },
       bad("durationSeconds", "A role session lasts between 15 minutes and 12 hours.")},
      {"mfa serial", [] { return outcome(validate_mfa_serial(std::string("arn:aws:iam::1:mfa/me_1"))); }, ok()},
      {"mfa serial space", [] { return outcome(validate_mfa_serial(std::string("a b"))); },
       bad("mfaSerial", "That is not a valid MFA device serial number or ARN.")},
      {"account id 11", [] { return outcome(validate_account_id("12345678901")); },
       bad("accountId", "An AWS account ID is exactly 12 digits.")},
      {"account id with a space", [] { return outcome(validate_account_id("12345678901 ")); },
       bad("accountId", "An AWS account ID is exactly 12 digits.")},
      {"role name", [] { return outcome(validate_role_name("Admin+=,.@_-")); }, ok()},
      {"start url http", [] { return outcome(validate_start_url("http://example.com/start")); },
       bad("startUrl", "An IAM Identity Center start URL must use https.")},
      {"start url not a url", [] { return outcome(validate_start_url("nonsense")); },
       bad("startUrl", "That is not a valid URL.")},
  };
  // Compares the whole optional pair, so a wrong field fails as surely as a wrong message. EXPECT
  // lets the remaining rows run after a failure. The checks that capture letters128 by reference
  // must run inside this function, as they do here.
  for (const auto& c : cases) EXPECT_EQ(c.check(), c.expected) << c.name;
}

TEST(AccountFieldValidation, KeptValues) {
  // The leading text is a space and a UTF-8 em space, the trailing one a tab. The space inside the
  // name stays.
  EXPECT_EQ(*validate_display_name(" \xe2\x80\x83Team A\t"), "Team A");
  // All slashes at the end of the path go, but the host keeps its capitals, the port stays and the
  // flag is carried over. The arrow reaches through the checked result to the optional inside it.
  EXPECT_EQ(parse_endpoint_input(EndpointConfig{"https://S3.Example.com:8443/base//", true})->value(),
            (EndpointConfig{"https://S3.Example.com:8443/base", true}));
  // Unlike an endpoint, a start URL is kept in normalised form: the host becomes lower case and an
  // empty path becomes "/". The next line shows that an existing path gets no slash added.
  EXPECT_EQ(*validate_start_url("https://My-Portal.AwsApps.com"), "https://my-portal.awsapps.com/");
  EXPECT_EQ(*validate_start_url("https://my.awsapps.com/start"), "https://my.awsapps.com/start");
  // An empty token is not an error: the check passes and yields no value, which callers must tell
  // apart from a refusal.
  EXPECT_FALSE(validate_session_token("")->has_value());
  // The trimmed characters are a no-break space and an ideographic space, so trimming must go
  // beyond ASCII.
  EXPECT_EQ(trim_white_space("\xc2\xa0 x \xe3\x80\x80"), "x");
  const std::string id = new_account_context_id();
  // Five characters of prefix and 36 of a UUID in text form make 41.
  EXPECT_EQ(id.size(), 41u);
  EXPECT_TRUE(id.starts_with("acct-"));
  // The version digit of a UUID is at index 14 of its text, and the prefix moves it to 5 + 14 =
  // 19; '4' marks a random UUID.
  EXPECT_EQ(id[19], '4');
}

// What was checked is what is used: the stored text parses, by the same parser, to the host
// and port that requests go to.
TEST(AccountFieldValidation, EndpointIsCheckedAndUsedByOneParser) {
  auto kept = parse_endpoint_input(EndpointConfig{"http://localhost:9000/", true});
  // Two layers are checked: the input was accepted, and an endpoint was actually kept. Both must
  // hold before the double dereference below.
  ASSERT_TRUE(kept && *kept);
  // Parses the stored text and not the typed one, so a change made while storing that altered the
  // host or port would be caught.
  auto used = validate_endpoint_url((*kept)->url);
  ASSERT_TRUE(used);
  EXPECT_EQ(used->host, "localhost");
  EXPECT_EQ(used->port, 9000);
  // Readers of URLs can disagree on whether the host here is localhost or other.host, so the
  // parser must refuse the text outright and not pick one.
  EXPECT_FALSE(validate_endpoint_url("http://localhost\\@other.host"));
}

}  // namespace
}  // namespace qv::core::accounts

namespace qv::core::accounts {
namespace {

// Every IPv4 loopback address, in the short forms a URL parser widens (127.1 is 127.0.0.1),
// passes the plain-http rule, and requests go to the widened address. Waits for the shared
// endpoint parser to widen IPv4 hosts and accept all of 127.0.0.0/8; enable it then.
TEST(AccountFieldValidation, ShortLoopbackFormsAreWidenedByTheEndpointParser) {
  for (const std::string url : {"http://127.1:9000", "http://127.0.0.2:9000", "http://LOCALHOST:9000"}) {
    auto kept = parse_endpoint_input(EndpointConfig{url, false});
    ASSERT_TRUE(kept) << url;
    // The text is expected to be stored as typed, capitals included; the widened address is looked
    // for only in the parsed result below.
    EXPECT_EQ((*kept)->url, url);
  }
  EXPECT_EQ(validate_endpoint_url("http://127.1:9000")->host, "127.0.0.1");
}

}  // namespace
}  // namespace qv::core::accounts
