#include "core/accounts/locations.hpp"

#include <gtest/gtest.h>

namespace qv::core::accounts {
namespace {

ManualLocationInput in(std::string bucket, std::string prefix = "", std::optional<std::string> region = {},
                       std::optional<std::string> id = {}) {
  return ManualLocationInput{std::move(id), std::move(bucket), std::move(prefix), std::move(region)};
}

struct Case {
  std::string name;
  std::vector<ManualLocationInput> inputs;
  bool custom_endpoint;
  std::string field;    // empty: accepted
  std::string message;  // a prefix of the refusal's message
};

TEST(SavedLocations, RefusalsNameTheFirstFailingLocationAndRule) {
  std::vector<ManualLocationInput> hundred, hundred_one;
  for (int i = 0; i < 101; ++i) {
    auto l = in("bucket-" + std::to_string(i));
    if (i < 100) hundred.push_back(l);
    hundred_one.push_back(l);
  }
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::vector<Case> cases = {
      {"empty list", {}, false, "", ""},
      {"100 locations", hundred, false, "", ""},
      {"101 locations", hundred_one, false, "locations", "An account can hold at most 100 locations."},
      {"blank bucket", {in("ok-bucket"), in("  ")}, false, "locations[1].bucket", "Enter the name of a bucket."},
      {"only s3://", {in("s3://")}, false, "locations[0].bucket", "A bucket name is required."},
      {"only an ARN head", {in("arn:aws:s3:::")}, false, "locations[0].bucket", "A bucket name is required."},
      {"upper-case scheme", {in("S3://b/x")}, true, "locations[0].bucket", "A bucket name may only contain"},
      {"path and prefix",
       {in("my-bucket/photos", " ")},
       false,
       "locations[0].bucket",
       "That path already names a prefix"},
      {"upper case on AWS",
       {in("MyBucket")},
       false,
       "locations[0].bucket",
       "An S3 bucket name may only contain lowercase"},
      {"upper case on a custom endpoint", {in("MyBucket")}, true, "", ""},
      {"underscore on a custom endpoint", {in("my_bucket")}, true, "", ""},
      {"two characters", {in("ab")}, false, "locations[0].bucket", "An S3 bucket name is 3 to 63 characters long."},
      {"two dots", {in("a..b")}, false, "locations[0].bucket", "That is not a valid bucket name."},
      {"dot hyphen",
       {in("a.-b")},
       false,
       "locations[0].bucket",
       "An S3 bucket name must not contain '..', '.-' or '-.'."},
      {"ip shaped",
       {in("192.168.1.1")},
       false,
       "locations[0].bucket",
       "An S3 bucket name must not look like an IP address."},
      {"tab in prefix",
       {in("bucket", "a\tb")},
       false,
       "locations[0].prefix",
       "A prefix must not contain control characters."},
      {"U+0085 in prefix",
       {in("bucket",
           "a\xc2\x85"
           "b")},
       false,
       "locations[0].prefix",
       "A prefix must not contain"},
      {"1024 bytes with slash", {in("bucket", std::string(1023, 'p') + "/")}, false, "", ""},
      {"1024 bytes without slash",
       {in("bucket", std::string(1024, 'p'))},
       false,
       "locations[0].prefix",
       "A prefix must be at most 1024 bytes when UTF-8 encoded."},
      {"region upper case",
       {in("bucket", "", "EU")},
       false,
       "locations[0].region",
       "That is not a valid AWS region name."},
      {"region 33", {in("bucket", "", std::string(33, 'a'))}, false, "locations[0].region", "That is not a valid"},
      {"duplicate up to a final slash",
       {in("bucket", "a"), in("bucket", "a/", "eu-west-1")},
       false,
       "locations[1].bucket",
       "That bucket and prefix are already in this account's locations."},
      {"id not a uuid",
       {in("bucket", "", {}, std::string("x"))},
       false,
       "locations[0].locationId",
       "That is not a location id this app issued."},
      {"empty id",
       {in("bucket", "", {}, std::string(""))},
       false,
       "locations[0].locationId",
       "That is not a location id"},
      {"same id twice",
       {in("b-one", "", {}, uuid), in("b-two", "", {}, uuid)},
       false,
       "locations[1].locationId",
       "Two locations cannot share an id."},
  };
  for (const auto& c : cases) {
    auto r = build_location_list(c.inputs, c.custom_endpoint);
    if (c.field.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().message());
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    const auto* e = r.error().get_if<errors::InvalidInput>();
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->field, c.field) << c.name;
    EXPECT_TRUE(e->message.starts_with(c.message)) << c.name << ": " << e->message;
  }
}

TEST(SavedLocations, NormalisedResults) {
  auto r = build_location_list(
      {in("s3://my-bucket/photos/2024"), in(" arn:aws:s3:::my-bucket/logs "), in("arn:aws:s3:::my-bucket", "x"),
       in("other/", "/lead"), in("third", "///"), in("fourth", "a//b"),
       in("fifth", "", std::string(""), std::string("{0F8FAD5B-D9CB-469F-A165-70867728950E}"))},
      false);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 7u);
  EXPECT_EQ((*r)[0].bucket, "my-bucket");
  EXPECT_EQ((*r)[0].prefix, "photos/2024/");
  EXPECT_EQ((*r)[1].prefix, "logs/");
  EXPECT_EQ((*r)[2].prefix, "x/");
  EXPECT_EQ((*r)[3].prefix, "lead/");
  EXPECT_EQ((*r)[4].prefix, "");
  EXPECT_EQ((*r)[5].prefix, "a//b/");
  EXPECT_EQ((*r)[6].locationId, "{0F8FAD5B-D9CB-469F-A165-70867728950E}");
  EXPECT_FALSE((*r)[6].region);
  EXPECT_EQ((*r)[0].locationId.size(), 36u);
  EXPECT_EQ(locations_to_json({(*r)[4]}),
            "[{\"locationId\":\"" + (*r)[4].locationId + "\",\"bucket\":\"third\",\"prefix\":\"\",\"region\":null}]");
}

TEST(SavedLocations, IpShapeAndUuidForms) {
  EXPECT_TRUE(looks_like_ipv4_address("001.002.003.004"));
  EXPECT_TRUE(looks_like_ipv4_address("+1.2.3.4"));
  EXPECT_FALSE(looks_like_ipv4_address("192.168.1.256"));
  EXPECT_FALSE(looks_like_ipv4_address("1.2.3"));
  EXPECT_FALSE(looks_like_ipv4_address("1.2.3.4.5"));
  EXPECT_TRUE(is_uuid_text("0f8fad5bd9cb469fa16570867728950e"));
  EXPECT_TRUE(is_uuid_text("urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(is_uuid_text("0f8fad5b-d9cb-469f-a165-70867728950"));
}

}  // namespace
}  // namespace qv::core::accounts
