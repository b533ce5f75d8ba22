/*
 * Drives the STS client against real test servers: first moto, then an RGW endpoint whose
 * assumed-role session is turned into static credentials for an S3 client, and last a client built
 * from a config with its own environment lookup. Each test makes its own harness, which supplies
 * the transport and runs every awaitable to completion. A failed step stops its test at once,
 * because later lines dereference its result.
 */
#include <gtest/gtest.h>

#include "tests/integration/aws/harness.hpp"

namespace qv::aws::testing {
namespace {

TEST(Sts, CallerIdentityAndAssumeRoleOnMoto) {
  Harness h;
  const auto& moto = test::server("moto");
  auto sts = h.sts(moto);
  auto id = h.run(sts->get_caller_identity());
  ASSERT_TRUE(id.has_value()) << describe(id.error());
  EXPECT_EQ(id->account, "123456789012");
  auto role =
      h.run(sts->assume_role({moto.role_arn, "qv-test", 900, std::string("ext-1"), std::nullopt, std::nullopt}));
  ASSERT_TRUE(role.has_value()) << describe(role.error());
  EXPECT_TRUE(role->has_credentials);
  EXPECT_FALSE(role->session_token.empty());
  EXPECT_TRUE(role->expiration.has_value());
}

TEST(Sts, AssumedRoleSessionSignsS3RequestsOnRgw) {
  Harness h;
  const auto& rgw = test::server("rgw");
  auto sts = h.sts(rgw);
  auto role = h.run(sts->assume_role({rgw.role_arn, "qv-test", 900, std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_TRUE(role.has_value()) << describe(role.error());
  ASSERT_TRUE(role->has_credentials);
  // The session token has to travel with the two keys into the provider; the tokenless client
  // further down differs in nothing else that matters to signing.
  auto session = std::make_shared<StaticCredentialsProvider>(
      Credentials(role->access_key_id, role->secret_access_key, role->session_token, role->expiration, "test"));
  auto s3 = h.s3(rgw, session);
  const std::string bucket = test::unique_name("role");
  auto made = h.run(create_bucket(s3, bucket));
  ASSERT_TRUE(made.has_value()) << describe(made.error());
  auto list = h.run(s3->list_objects_v2({bucket, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false}));
  ASSERT_TRUE(list.has_value()) << describe(list.error());
  // The same session without its token is refused: the token is part of what is checked.
  auto tokenless =
      std::make_shared<StaticCredentialsProvider>(Credentials(role->access_key_id, role->secret_access_key));
  auto refused =
      h.run(h.s3(rgw, tokenless)
                ->list_objects_v2({bucket, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 403);
}

TEST(Sts, EndpointFromTheEnvironment) {
  Harness h;
  const auto& moto = test::server("moto");
  ServiceClientConfig c;
  c.region = "eu-west-1";
  c.transport = h.transport;
  const std::string endpoint = moto.sts_endpoint;
  // The lookup answers for a single variable, so the origin checked below can come only from the
  // service-specific endpoint setting and not from the process environment.
  c.env = [endpoint](std::string_view n) -> std::optional<std::string> {
    if (n == "AWS_ENDPOINT_URL_STS") return endpoint;
    return std::nullopt;
  };
  auto sts = StsClient::create(c, h.keys(moto));
  ASSERT_TRUE(sts.has_value());
  EXPECT_EQ((*sts)->endpoint().origin(), moto.sts_endpoint);
  auto id = h.run((*sts)->get_caller_identity());
  ASSERT_TRUE(id.has_value()) << describe(id.error());

  // Now only the general endpoint variable is set. It is consulted for STS as well, and this value
  // makes creation itself fail, before any request is sent.
  c.env = [](std::string_view n) -> std::optional<std::string> {
    if (n == "AWS_ENDPOINT_URL") return std::string("http://example.com");
    return std::nullopt;
  };
  auto refused = StsClient::create(c, h.keys(moto));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().failure_class, FailureClass::Construction);
}

}  // namespace
}  // namespace qv::aws::testing
