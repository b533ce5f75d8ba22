// The per-account S3 client cache: sharing, purposes, provider generations, learned regions
// and the endpoint rules.

#include <gtest/gtest.h>

#include "core/accounts/credentials/client_cache.hpp"
#include "tests/unit/core/accounts/support.hpp"

namespace qv::core::accounts::credentials {
namespace {

using namespace qv::core::accounts::testing;

struct Directory {
  std::map<std::string, AccountClientParams> accounts;
  PinnedProviderPtr provider = std::make_shared<PinnedCredentialsProvider>(
      std::make_shared<StaticCredentialsProvider>(aws::Credentials("AKID", "s")),
      std::make_shared<AccountPin>(std::nullopt), IdentitySettings{"us-east-1", std::nullopt}, nullptr, false);

  void put(const std::string& id, std::uint64_t generation, std::optional<std::string> endpoint_url = std::nullopt) {
    std::optional<aws::Endpoint> endpoint;
    if (endpoint_url) {
      auto parsed = aws::parse_endpoint_url(*endpoint_url);
      EXPECT_TRUE(parsed) << *endpoint_url;
      if (parsed) endpoint = *parsed;
    }
    accounts[id] = AccountClientParams{id, "eu-west-1", std::move(endpoint), true, provider, generation};
  }
  ClientParamsResolver resolver() {
    return [this](const std::string& id) -> std::expected<AccountClientParams, CoreError> {
      auto it = accounts.find(id);
      if (it == accounts.end())
        return std::unexpected(errors::UnknownAccountContext{.account_context_id = id, .message = "unknown"});
      return it->second;
    };
  }
};

TEST(S3ClientCache, SharesClientsPerPurposeAndDropsReplacedGenerations) {
  Directory d;
  d.put("acct-a", 1);
  S3ClientCache cache(d.resolver());
  auto b1 = cache.s3_client_for("acct-a", "us-west-2", ClientPurpose::Browse);
  auto b2 = cache.s3_client_for("acct-a", "us-west-2", ClientPurpose::Browse);
  auto t1 = cache.s3_client_for("acct-a", "us-west-2", ClientPurpose::Transfer);
  ASSERT_TRUE(b1 && b2 && t1);
  EXPECT_EQ(b1->get(), b2->get());
  EXPECT_NE(b1->get(), t1->get());
  EXPECT_EQ((*b1)->config().attempt_timeout, std::chrono::milliseconds(30000));
  EXPECT_FALSE((*b1)->config().read_timeout);
  EXPECT_EQ((*t1)->config().read_timeout, std::chrono::milliseconds(30000));
  EXPECT_FALSE((*t1)->config().attempt_timeout);
  EXPECT_EQ((*b1)->config().retry.max_attempts, 4u);
  ASSERT_TRUE(cache.s3_client_for("acct-a", "eu-west-1", ClientPurpose::Browse));
  EXPECT_EQ(cache.client_count(), 3u);

  cache.remember_bucket_region("acct-a", "bucket", "ap-south-1");
  EXPECT_EQ(cache.with_account_client("acct-a", "bucket"), "ap-south-1");
  auto looked = cache.account_client_lookup("acct-a", "bucket", ClientPurpose::Browse);
  ASSERT_TRUE(looked);
  EXPECT_EQ((*looked)->config().region, "ap-south-1");

  // A new connection: the next meeting drops every client and region of the old generation.
  d.put("acct-a", 2);
  auto b3 = cache.s3_client_for("acct-a", "us-west-2", ClientPurpose::Browse);
  ASSERT_TRUE(b3);
  EXPECT_NE(b1->get(), b3->get());
  EXPECT_EQ(cache.client_count(), 1u);
  EXPECT_FALSE(cache.with_account_client("acct-a", "bucket"));
  EXPECT_EQ(cache.learned_region_count(), 0u);
}

TEST(S3ClientCache, RefusesBadRegionsAndUnknownAccounts) {
  Directory d;
  S3ClientCache cache(d.resolver());
  auto bad_region = cache.s3_client_for("acct-nope", "US-EAST-1", ClientPurpose::Browse);
  ASSERT_FALSE(bad_region);
  EXPECT_EQ(bad_region.error().kind(), ErrorKind::InvalidInput);
  auto unknown = cache.s3_client_for("acct-nope", "us-east-1", ClientPurpose::Browse);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::UnknownAccountContext);
  EXPECT_EQ(cache.client_count(), 0u);
}

TEST(S3ClientCache, LearnedRegionsAreBoundedAndRewritesAreQuiet) {
  Directory d;
  d.put("acct-a", 1);
  S3ClientCache cache(d.resolver());
  const auto mark = CapturedLog::instance().mark();
  cache.remember_bucket_region("acct-a", "b0", "us-west-1");
  cache.remember_bucket_region("acct-a", "b0", "us-west-1");
  EXPECT_EQ(CapturedLog::instance().count("learned a bucket's region", mark), 1u);
  // Changes nothing: empty bucket, bad region, unknown account.
  cache.remember_bucket_region("acct-a", "", "us-west-1");
  cache.remember_bucket_region("acct-a", "b1", "Bad Region");
  cache.remember_bucket_region("acct-nope", "b1", "us-west-1");
  EXPECT_EQ(cache.learned_region_count(), 1u);
  for (std::size_t i = 1; i < kMaxLearnedRegions; ++i)
    cache.remember_bucket_region("acct-a", "b" + std::to_string(i), "us-west-2");
  EXPECT_EQ(cache.learned_region_count(), kMaxLearnedRegions);
  cache.remember_bucket_region("acct-a", "b5", "eu-north-1");  // an update removes nothing
  EXPECT_EQ(cache.learned_region_count(), kMaxLearnedRegions);
  EXPECT_EQ(cache.with_account_client("acct-a", "b0"), "us-west-1");
  cache.remember_bucket_region("acct-a", "new", "us-west-2");  // pushes out b0, written first
  EXPECT_EQ(cache.learned_region_count(), kMaxLearnedRegions);
  EXPECT_FALSE(cache.with_account_client("acct-a", "b0"));
  EXPECT_EQ(cache.with_account_client("acct-a", "b5"), "eu-north-1");
  cache.forget_account_clients("acct-a");
  EXPECT_EQ(cache.learned_region_count(), 0u);
}

TEST(S3ClientCache, ClientsUseTheParsedEndpoint) {
  // Every spelling the account checks accept reaches the client in its one parsed form.
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.1:9000", "http://127.0.0.1:9000"},           {"http://127.0.0.2:9000", "http://127.0.0.2:9000"},
      {"http://LOCALHOST:9000", "http://localhost:9000"},       {"http://[::1]:9000/base/", "http://[::1]:9000/base"},
      {"https://S3.Example.com:443", "https://s3.example.com"},
  };
  for (const auto& [written, used] : cases) {
    Directory d;
    d.put("acct-a", 1, written);
    S3ClientCache cache(d.resolver());
    auto client = cache.s3_client_for("acct-a", "us-east-1", ClientPurpose::Browse);
    ASSERT_TRUE(client) << written << ": " << client.error().message();
    ASSERT_TRUE((*client)->config().endpoint) << written;
    EXPECT_EQ((*client)->config().endpoint->url(), used) << written;
  }
}

}  // namespace
}  // namespace qv::core::accounts::credentials
