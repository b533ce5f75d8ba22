// An Identity Center account connected through the account manager: role credentials from the
// scripted portal, identity confirmed by moto's STS, and one GetRoleCredentials call shared by
// connect and every client of the connection.

#include <gtest/gtest.h>

#include "core/accounts/credentials/providers.hpp"
#include "core/accounts/sso/sessions.hpp"
#include "tests/support/fake_sso/fake_sso.hpp"
#include "tests/support/server.hpp"
#include "tests/unit/core/accounts/support.hpp"
#include "tests/unit/core/accounts/transport.hpp"

namespace qv::core::accounts::sso {
namespace {

using namespace qv::core::accounts::testing;
using namespace std::chrono_literals;

TEST(SsoAccountAgainstMoto, ConnectsAndSharesOneRoleCredentialSet) {
  const qv::test::ServerInfo& moto = qv::test::server("moto");
  TestTransport transport;
  qv::test::FakeSso fake;
  // The portal hands out moto's access key id with a made-up secret and token, so the identity
  // call that follows can be answered by moto.
  fake.on("GET", "/federation/credentials", [&moto](const qv::test::FakeRequest&) {
    // Computed per request, in milliseconds since the epoch as the portal's `expiration` field
    // requires, and placed one hour ahead so the set does not expire during the test.
    const auto expiry = std::chrono::duration_cast<std::chrono::milliseconds>(
                            (std::chrono::system_clock::now() + 1h).time_since_epoch())
                            .count();
    return qv::test::FakeResponse{
        200,
        R"({"roleCredentials":{"accessKeyId":")" + moto.access_key +
            R"(","secretAccessKey":"sso-role-secret","sessionToken":"sso-role-token","expiration":)" +
            std::to_string(expiry) + "}}",
        {}};
  });
  TempDir dir;
  asio::thread_pool pool{4};
  auto store = std::make_shared<ScriptedStore>();
  auto env = env_of({{"AWS_ENDPOINT_URL_STS", moto.sts_endpoint}, {"HOME", dir.path.string()}});
  credentials::AwsCallOptions http = transport.options(2s, 10s, pool_on(pool));

  SsoSessions::Config sc;
  sc.store = store;
  sc.cache = CliCacheDisabled{};
  // One fake server stands behind both endpoints.
  sc.endpoints = SsoEndpoints{fake.endpoint(), fake.endpoint()};
  sc.env = env;
  sc.http = http;
  // The provider factory and the test share this object, which is how a token put in later reaches
  // a manager that is already built.
  auto sessions = std::make_shared<SsoSessions>(std::move(sc));
  // The token is stored under this URL, so it must equal the account's startUrl.
  const std::string url = "https://example.awsapps.com/start";

  AccountManagerConfig c;
  c.data_dir = dir.path / "data";
  c.env = env;
  c.secret_store = store;
  c.blocking = pool_on(pool);
  c.services = credentials::credential_account_services({env, http, sso_provider_factory(sessions)});
  auto manager = std::make_shared<AccountManager>(std::move(c));
  ASSERT_TRUE(manager->load_account_list_blocking());
  SsoAccountRequest req;
  req.displayName = "SSO";
  req.startUrl = url;
  req.ssoRegion = "us-east-1";
  // Has to be the account that moto's STS reports, since connecting compares the two.
  req.accountId = "123456789012";
  req.roleName = "ReadOnly";
  auto added = run(manager->add_account(req));
  ASSERT_TRUE(added);

  // Not signed in: the session has expired.
  auto before = run(manager->connect_account(added->accountContextId));
  // Adding the account needed no token; only connecting does.
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind(), ErrorKind::ExpiredToken);

  // Taken before the token is handed over, so the log search below covers the sign-in as well as
  // the connect and the requests.
  const auto mark = CapturedLog::instance().mark();
  SsoToken t;
  t.access_token = "signed-in-access-token";
  t.expiry = std::chrono::system_clock::now() + 1h;
  sessions->put_token(url, t);
  auto connected = run(manager->connect_account(added->accountContextId));
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ(connected->accountId, "123456789012");
  // The provider is fetched once and resolved five times, so the loop exercises repeated requests
  // from a single client.
  auto params = manager->account_client_params(added->accountContextId);
  ASSERT_TRUE(params);
  for (int i = 0; i < 5; ++i) {
    auto creds = run(params->provider->resolve());
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->provider_name, "quorvane-sso");
  }
  // This count has no mark and spans the whole test. One call means that the refused connect never
  // reached the portal, the successful connect made the call, and the five resolves added none.
  EXPECT_EQ(fake.count("/federation/credentials"), 1u);
  const std::string logged = CapturedLog::instance().since(mark);
  for (const std::string secret : {"signed-in-access-token", "sso-role-secret", "sso-role-token"})
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  // Lets queued work finish while the manager, sessions and directory are still alive.
  pool.join();
}

}  // namespace
}  // namespace qv::core::accounts::sso
