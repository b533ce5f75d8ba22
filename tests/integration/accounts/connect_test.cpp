// Accounts of every source kind added, listed, connected against moto_server, saved and
// removed. AWS-style accounts reach moto's STS through AWS_ENDPOINT_URL_STS; custom-endpoint
// accounts are proved by ListBuckets against moto's S3.

#include <gtest/gtest.h>

#include "core/accounts/credentials/providers.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/server.hpp"
#include "tests/unit/core/accounts/support.hpp"
#include "tests/unit/core/accounts/transport.hpp"

namespace qv::core::accounts {
namespace {

using namespace testing;

// Exercises the account manager directly, without the dispatcher, over real connections to moto.
// SetUp writes the AWS files, builds a manager with `make()` and loads its list; tests then pass
// its asynchronous calls to `run()` and check results, summaries, the saved file and the log. The
// temp directory and the secret store outlive any one manager, so calling `make()` again stands
// for a restart over the same data. Blocking work goes to `pool`, which the destructor joins
// before the members are destroyed.
class ConnectAgainstMoto : public ::testing::Test {
 protected:
  const qv::test::ServerInfo& moto = qv::test::server("moto");
  TestTransport transport;
  TempDir dir;
  asio::thread_pool pool{4};
  std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
  std::map<std::string, std::string> vars;
  // Declared last, so it is destroyed first, while the pool, the store and the directory it was
  // configured with still exist.
  std::shared_ptr<AccountManager> manager;

  void SetUp() override {
    write_text(dir.path / "aws" / "config", "[profile static]\nregion = eu-west-1\n");
    write_text(dir.path / "aws" / "credentials",
               "[static]\naws_access_key_id = AKIAPROFILEKEY00000\naws_secret_access_key = profile-secret-xyz\n");
    vars = {{"AWS_CONFIG_FILE", (dir.path / "aws" / "config").string()},
            {"AWS_SHARED_CREDENTIALS_FILE", (dir.path / "aws" / "credentials").string()},
            {"HOME", dir.path.string()},
            {"AWS_ENDPOINT_URL_STS", moto.sts_endpoint},
            {"AWS_ACCESS_KEY_ID", "AKIAENVIRONMENT0000"},
            {"AWS_SECRET_ACCESS_KEY", "environment-secret-xyz"}};
    manager = make();
    // The directory is new, so no saved file exists yet, and the load must treat that as success.
    // A fatal failure here keeps the test body from running.
    ASSERT_TRUE(manager->load_account_list_blocking());
  }
  // Waits for work still in the pool, which may use the store or the directory, before any member
  // goes away.
  ~ConnectAgainstMoto() override { pool.join(); }

  std::shared_ptr<AccountManager> make() {
    AccountManagerConfig c;
    c.data_dir = dir.path / "data";
    c.env = env_of(vars);
    c.secret_store = store;
    // The same pool carries the manager's blocking work and, below, that of the HTTP transport.
    c.blocking = pool_on(pool);
    credentials::CredentialServicesOptions o;
    o.env = env_of(vars);
    o.http = transport.options(std::chrono::seconds(5), std::chrono::seconds(20), pool_on(pool));
    c.services = credentials::credential_account_services(std::move(o));
    return std::make_shared<AccountManager>(std::move(c));
  }

  AccountSummary add(AddAccountRequest r) {
    auto s = run(manager->add_account(std::move(r)));
    // Not fatal, because ASSERT macros need a function returning void. After a failure the caller
    // gets a default summary and carries on.
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : AccountSummary{};
  }
  AddAccountRequest keys(std::string name, std::optional<std::string> endpoint) {
    AccessKeyAccountRequest r;
    r.displayName = std::move(name);
    r.credentials.accessKeyId = credstore::SecretString(moto.access_key);
    // A fixed, recognisable value, so the test can search the saved file and the log for it.
    r.credentials.secretAccessKey = credstore::SecretString("moto-secret-value-123");
    r.region = moto.region;
    // Without an endpoint the account is AWS-style and proved through STS; with one it is a custom
    // endpoint and proved by listing buckets.
    if (endpoint) r.endpoint = EndpointConfig{*endpoint, true};
    return r;
  }
  std::string file_text() { return read_text(dir.path / "data" / "accounts.json"); }
};

TEST_F(ConnectAgainstMoto, EverySourceKindFromAddToRemove) {
  const auto mark = CapturedLog::instance().mark();
  // Added with a trailing slash on purpose: the check on `params->endpoint->url()` below expects
  // the address without it.
  auto custom = add(keys("moto S3", moto.endpoint + "/"));
  auto aws_keys = add(keys("AWS keys", std::nullopt));
  EnvironmentAccountRequest env_req;
  env_req.displayName = "Environment";
  auto env = add(env_req);
  ProfileAccountRequest profile_req;
  profile_req.displayName = "Profile";
  profile_req.profileName = "static";
  auto profile = add(profile_req);
  // This account's keys sit in a plain credentials file, and the summary has to say so.
  EXPECT_TRUE(profile.plaintextOnDisk);
  AssumeRoleAccountRequest role_req;
  role_req.displayName = "Role";
  role_req.sourceAccountContextId = aws_keys.accountContextId;
  role_req.roleArn = "arn:aws:iam::123456789012:role/qv-test";
  role_req.externalId = credstore::SecretString("external-id-42");
  auto role = add(role_req);
  // Starts as a copy of the role request and keeps its source and role; only the name, the
  // external id and the MFA device differ.
  AssumeRoleAccountRequest mfa_req = role_req;
  mfa_req.displayName = "Role with MFA";
  mfa_req.externalId.reset();
  mfa_req.mfaSerial = "arn:aws:iam::123456789012:mfa/tester";
  auto mfa_role = add(mfa_req);
  SsoAccountRequest sso_req;
  sso_req.displayName = "SSO";
  sso_req.startUrl = "https://example.awsapps.com/start";
  sso_req.ssoRegion = "us-east-1";
  sso_req.accountId = "123456789012";
  sso_req.roleName = "ReadOnly";
  auto sso = add(sso_req);
  ASSERT_EQ(manager->list_account_summaries().size(), 7u);

  // A custom endpoint: ListBuckets proves it; no identity is confirmed.
  auto c = run(manager->connect_account(custom.accountContextId));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->status, AccountStatus::Connected);
  EXPECT_FALSE(c->accountId);
  auto params = manager->account_client_params(custom.accountContextId);
  ASSERT_TRUE(params);
  ASSERT_TRUE(params->endpoint);
  EXPECT_EQ(params->endpoint->url(), moto.endpoint);

  // AWS-style accounts: GetCallerIdentity through AWS_ENDPOINT_URL_STS pins them.
  for (const auto* s : {&aws_keys, &env, &profile, &role}) {
    auto r = run(manager->connect_account(s->accountContextId));
    ASSERT_TRUE(r) << s->displayName << ": " << r.error().message();
    EXPECT_EQ(r->status, AccountStatus::Connected) << s->displayName;
    EXPECT_EQ(r->accountId, "123456789012") << s->displayName;
    EXPECT_TRUE(r->principalArn && !r->principalArn->empty()) << s->displayName;
    EXPECT_EQ(manager->pinned_account_of(s->accountContextId), "123456789012");
  }
  // Assumed-role credentials are temporary, so an end time has to be reported.
  EXPECT_TRUE(manager->summary_of(role.accountContextId)->credentialsExpireAt);

  // The MFA role asks for a code, then connects with one.
  auto need = run(manager->connect_account(mfa_role.accountContextId));
  ASSERT_FALSE(need);
  EXPECT_EQ(need.error().kind(), ErrorKind::MfaRequired);
  // Asking for a code is not a failure of the account: its status is NeedsInteraction, not Error.
  EXPECT_EQ(manager->summary_of(mfa_role.accountContextId)->status, AccountStatus::NeedsInteraction);
  // The spaces around the code are deliberate; it must be accepted with them.
  auto with_code = run(manager->submit_mfa_code(mfa_role.accountContextId, credstore::SecretString(" 123456 ")));
  ASSERT_TRUE(with_code) << with_code.error().message();
  EXPECT_EQ(with_code->status, AccountStatus::Connected);

  // Identity Center accounts need a sign-in first.
  auto sso_connect = run(manager->connect_account(sso.accountContextId));
  ASSERT_FALSE(sso_connect);
  EXPECT_EQ(sso_connect.error().message(), "The IAM Identity Center session has expired. Sign in again.");

  // What was saved: the confirmed identities, no secret.
  auto saved = parse_accounts_file(file_text());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->accounts.size(), 7u);
  // Saved in the order of adding: 0 is the custom endpoint, which has no confirmed identity, and 1
  // is `aws_keys`.
  EXPECT_FALSE(saved->accounts[0].confirmedAccountId);
  EXPECT_EQ(saved->accounts[1].confirmedAccountId, "123456789012");
  const std::string logged = CapturedLog::instance().since(mark);
  // The code is searched for with its trailing space, because the bare digits 123456 also begin
  // the account number 123456789012, which is rightly in the file.
  for (const std::string secret :
       {"moto-secret-value-123", "external-id-42", "environment-secret-xyz", "profile-secret-xyz", "123456 "}) {
    EXPECT_EQ(file_text().find(secret), std::string::npos) << secret;
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }
  // One custom account, four AWS-style ones and the MFA role with its code make six. The refused
  // MFA attempt and the SSO attempt must not log a connection.
  EXPECT_EQ(CapturedLog::instance().count("connected an account context", mark), 6u);

  // A restart reads the pins back.
  auto again = make();
  // A second manager reads the same file while the first stays in use for the removals below.
  ASSERT_EQ(again->load_account_list_blocking().value(), 7u);
  EXPECT_EQ(again->pinned_account_of(aws_keys.accountContextId), "123456789012");

  for (const auto& s : manager->list_account_summaries()) {
    auto removed = run(manager->remove_account(s.accountContextId));
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_FALSE(removed->cleanupWarning);
  }
  EXPECT_EQ(store->memory.size(), 0u);
  // Compares the exact text: removing the last account leaves a versioned empty list, not an empty
  // or missing file.
  EXPECT_EQ(file_text(), "{\n  \"version\": 1,\n  \"accounts\": []\n}");
}

TEST_F(ConnectAgainstMoto, TheEndpointProbeClassifiesAnswersWithoutACodeByTheirStatusText) {
  // A bare 403 is no proof that the endpoint accepted the signature: only a named AccessDenied
  // is. Without a code the status text stands in for it, and "403" is no code of the table.
  qv::test::FaultProxy proxy{moto};
  // Added once and used for every case; only the proxy's rule changes between them.
  const auto account = add(keys("proxied", proxy.endpoint()));
  struct Case {
    nlohmann::json respond;
    bool connected;
    ErrorKind kind;
  };
  // `kind` is read only when the connection fails, so its value in the AccessDenied row, which
  // connects, has no effect.
  const Case cases[] = {
      {{{"status", 403}}, false, ErrorKind::Internal},
      {{{"status", 403}, {"code", "AccessDenied"}, {"message", "no"}}, true, ErrorKind::Internal},
      {{{"status", 503}}, false, ErrorKind::Throttled},
      {{{"status", 400}, {"code", "SignatureDoesNotMatch"}, {"message", "no"}},
       false,
       ErrorKind::SignatureDoesNotMatch},
  };
  for (const Case& c : cases) {
    // Drops the previous case's rule, so that only the new one can answer.
    proxy.clear_rules();
    proxy.add_rule(
        nlohmann::json{{"match", {{"method", "GET"}, {"path", "^/$"}}}, {"action", {{"respond", c.respond}}}});
    // Reconnects the same account each time. The 503 case follows the one that connected, so it
    // also shows that a failed attempt turns a Connected account to Error.
    auto r = run(manager->connect_account(account.accountContextId));
    EXPECT_EQ(r.has_value(), c.connected) << c.respond.dump();
    if (!r) {
      EXPECT_EQ(r.error().kind(), c.kind) << c.respond.dump();
      EXPECT_EQ(manager->summary_of(account.accountContextId)->status, AccountStatus::Error);
    }
  }
}

TEST_F(ConnectAgainstMoto, UnreachableEndpointsAndMissingKeys) {
  // Expects nothing to listen on this loopback port, so the connection itself fails and the error
  // is Network rather than an S3 answer.
  auto closed = add(keys("closed port", std::string("http://127.0.0.1:9")));
  auto r = run(manager->connect_account(closed.accountContextId));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Network);
  EXPECT_EQ(manager->summary_of(closed.accountContextId)->status, AccountStatus::Error);

  auto lost = add(keys("lost key", moto.endpoint));
  // Deletes the secret behind the manager's back, under the account's id, so the account is still
  // listed but its key is gone when it connects.
  ASSERT_TRUE(store->memory.delete_secret(lost.accountContextId));
  r = run(manager->connect_account(lost.accountContextId));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The stored access key for this account is missing. Re-enter it.");
}

}  // namespace
}  // namespace qv::core::accounts
