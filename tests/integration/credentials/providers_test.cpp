// Credential sources of every kind connected against moto_server (STS through
// AWS_ENDPOINT_URL_STS): each resolves and is pinned, one connection's credentials are shared
// by connect and every client, an MFA role spends its one code once, and an account that
// resolves to another AWS account is refused and stays refused.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include "core/accounts/credentials/providers.hpp"
#include "tests/support/server.hpp"
#include "tests/unit/core/accounts/support.hpp"
#include "tests/unit/core/accounts/transport.hpp"

namespace qv::core::accounts::credentials {
namespace {

using namespace qv::core::accounts::testing;

// The twelve digits every connected account is expected to resolve to. The role ARNs below spell
// out the same number, so both must change together.
constexpr std::string_view kMotoAccount = "123456789012";

// Each test gets its own directory, store and pool, with the manager built on top of them. Since
// these outlive any one manager, a test can call make() again and load what the earlier manager
// saved, as a restart would.
class CredentialsAgainstMoto : public ::testing::Test {
 protected:
  const qv::test::ServerInfo& moto = qv::test::server("moto");
  TestTransport transport;
  TempDir dir;
  asio::thread_pool pool{4};
  std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
  std::map<std::string, std::string> vars;
  std::shared_ptr<AccountManager> manager;

  // The profile files and `vars` have to be complete before make(), which passes `vars` to env_of
  // for the manager and again for the credential services.
  void SetUp() override {
    const auto script = dir.path / "process.sh";
    // The script prints the JSON form that credential_process expects. It is run as a program by
    // its path, so it needs the execute bit set below.
    write_text(script,
               "#!/bin/sh\necho '{\"Version\": 1, \"AccessKeyId\": \"AKIAPROCESS00000\", "
               "\"SecretAccessKey\": \"process-secret-xyz\"}'\n");
    ::chmod(script.c_str(), 0700);
    // The three profiles reach keys in different ways: `static` reads them from the credentials
    // file, `process` runs the script, and `role` assumes a role signed with the keys of `static`.
    // Removing `static` would therefore break `role` as well.
    write_text(
        dir.path / "aws" / "config",
        "[profile static]\nregion = eu-west-1\n"
        "[profile process]\ncredential_process = " +
            script.string() +
            "\n"
            "[profile role]\nrole_arn = arn:aws:iam::123456789012:role/qv-profile-role\nsource_profile = static\n");
    write_text(dir.path / "aws" / "credentials",
               "[static]\naws_access_key_id = AKIAPROFILEKEY00000\naws_secret_access_key = profile-secret-xyz\n");
    // Both file variables and HOME point into the temporary directory, which keeps the developer's
    // own AWS profiles out of the tests. The last two entries are the keys that the environment
    // account picks up.
    vars = {{"AWS_CONFIG_FILE", (dir.path / "aws" / "config").string()},
            {"AWS_SHARED_CREDENTIALS_FILE", (dir.path / "aws" / "credentials").string()},
            {"HOME", dir.path.string()},
            {"AWS_ENDPOINT_URL_STS", moto.sts_endpoint},
            {"AWS_ACCESS_KEY_ID", "AKIAENVIRONMENT0000"},
            {"AWS_SECRET_ACCESS_KEY", "environment-secret-xyz"}};
    manager = make();
    ASSERT_TRUE(manager->load_account_list_blocking());
  }
  // The join runs before any member is destroyed, so work still queued on the pool finishes while
  // the manager, store and directory exist.
  ~CredentialsAgainstMoto() override { pool.join(); }

  // Builds a manager over the fixture's directory and store but does not load it; callers follow
  // with load_account_list_blocking().
  std::shared_ptr<AccountManager> make() {
    AccountManagerConfig c;
    c.data_dir = dir.path / "data";
    c.env = env_of(vars);
    c.secret_store = store;
    c.blocking = pool_on(pool);
    CredentialServicesOptions o;
    o.env = env_of(vars);
    o.http = transport.options(std::chrono::seconds(5), std::chrono::seconds(20), pool_on(pool));
    c.services = credential_account_services(std::move(o));
    return std::make_shared<AccountManager>(std::move(c));
  }

  // gtest's ASSERT macros need a void function, so a failed add is recorded with EXPECT and a
  // default summary is returned. The test then goes on, and later failures may only be a result of
  // this one.
  AccountSummary add(AddAccountRequest r) {
    auto s = run(manager->add_account(std::move(r)));
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : AccountSummary{};
  }
  // The key id is the server's own, while the secret is a made-up literal that the log check in
  // the first test searches for. Change it in both places.
  AccountSummary keys(std::string name) {
    AccessKeyAccountRequest r;
    r.displayName = std::move(name);
    r.credentials.accessKeyId = credstore::SecretString(moto.access_key);
    r.credentials.secretAccessKey = credstore::SecretString("moto-secret-value-123");
    r.region = moto.region;
    return add(r);
  }
  // `name` is used both for display and for lookup, so it must be one of the profile sections
  // written in SetUp.
  AccountSummary profile(std::string name) {
    ProfileAccountRequest r;
    r.displayName = name;
    r.profileName = name;
    return add(r);
  }
  // `mfa` is moved from on the last assignment, so the display name that depends on it has to be
  // chosen first.
  AccountSummary role(const AccountSummary& source, std::optional<std::string> mfa, bool external) {
    AssumeRoleAccountRequest r;
    r.displayName = mfa ? "Role with MFA" : "Role";
    r.sourceAccountContextId = source.accountContextId;
    r.roleArn = "arn:aws:iam::123456789012:role/qv-test";
    if (external) r.externalId = credstore::SecretString("external-id-42");
    r.mfaSerial = std::move(mfa);
    return add(r);
  }
  // One credentials request of a client of the account, through the published provider.
  std::expected<aws::Credentials, ProviderFailure> client_request(const std::string& id) {
    // The provider is fetched again for every call, as a new client would do. When the manager
    // refuses, its error is wrapped in a ProviderFailure so that callers handle one error type.
    auto params = manager->account_client_params(id);
    if (!params) return std::unexpected(ProviderFailure{ProviderFailureKind::ProviderError, "", params.error()});
    return run(params->provider->resolve());
  }
  std::string file_text() { return read_text(dir.path / "data" / "accounts.json"); }
};

TEST_F(CredentialsAgainstMoto, EverySourceKindResolvesAndIsPinned) {
  // The captured log is one instance shared by the whole process, so the mark limits the checks to
  // this test. It is taken before the accounts are added, so that a secret logged while adding is
  // caught too.
  const auto mark = CapturedLog::instance().mark();
  auto access = keys("AWS keys");
  EnvironmentAccountRequest env_req;
  env_req.displayName = "Environment";
  auto env = add(env_req);
  auto stat = profile("static");
  auto process = profile("process");
  auto profile_role = profile("role");
  auto assumed = role(access, std::nullopt, true);
  struct Expect {
    const AccountSummary* account;
    std::string provider_name;
  };
  // The three profile accounts report different names because the name follows how the profile
  // gets its keys. The profile's role gives `assume-role`, while the role account gives
  // `quorvane-assume-role`.
  const std::vector<Expect> cases = {
      {&access, "quorvane-keychain"},   {&env, "environment"},          {&stat, "profile"},
      {&process, "credential-process"}, {&profile_role, "assume-role"}, {&assumed, "quorvane-assume-role"}};
  for (const auto& c : cases) {
    auto r = run(manager->connect_account(c.account->accountContextId));
    ASSERT_TRUE(r) << c.account->displayName << ": " << r.error().message();
    EXPECT_EQ(r->status, AccountStatus::Connected) << c.account->displayName;
    EXPECT_EQ(r->accountId, kMotoAccount) << c.account->displayName;
    EXPECT_EQ(manager->pinned_account_of(c.account->accountContextId), kMotoAccount);
    // Three requests served from one set leave a single entry here; a role assumed again for each
    // request would leave up to three.
    std::set<std::string> keys_seen;
    for (int i = 0; i < 3; ++i) {
      auto creds = client_request(c.account->accountContextId);
      ASSERT_TRUE(creds) << c.account->displayName;
      EXPECT_EQ(creds->provider_name, c.provider_name) << c.account->displayName;
      keys_seen.insert(creds->access_key_id);
    }
    // One set per connection: the roles' sessions (a new key each) were made once, at connect.
    EXPECT_EQ(keys_seen.size(), 1u) << c.account->displayName;
  }
  // The account's role is assumed by its own provider, which logs it; the profile's role by
  // the profile rules of the AWS layer.
  EXPECT_EQ(CapturedLog::instance().count("assuming role", mark), 1u);
  const std::string logged = CapturedLog::instance().since(mark);
  for (const std::string secret : {"moto-secret-value-123", "external-id-42", "environment-secret-xyz",
                                   "profile-secret-xyz", "process-secret-xyz"})
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

TEST_F(CredentialsAgainstMoto, MfaRoleConnectsWithOneCodeThenServesManyRequests) {
  const auto mark = CapturedLog::instance().mark();
  auto access = keys("AWS keys");
  auto mfa = role(access, std::string("arn:aws:iam::123456789012:mfa/tester"), false);
  // Connecting without a code must stop before the role is assumed, hence the count of zero below.
  auto need = run(manager->connect_account(mfa.accountContextId));
  ASSERT_FALSE(need);
  EXPECT_EQ(need.error().kind(), ErrorKind::MfaRequired);
  EXPECT_EQ(CapturedLog::instance().count("assuming role", mark), 0u);

  // The code is passed with a space on each side. The later log search uses the bare digits, which
  // match the padded and the trimmed form alike.
  auto connected = run(manager->submit_mfa_code(mfa.accountContextId, credstore::SecretString(" 654321 ")));
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ(connected->status, AccountStatus::Connected);

  // Many requests, some of them at the same time: all served by the one assumed session.
  std::vector<std::optional<std::expected<aws::Credentials, ProviderFailure>>> results(8);
  {
    auto params = manager->account_client_params(mfa.accountContextId);
    ASSERT_TRUE(params);
    asio::io_context io;
    // The coroutines start only inside io.run() and interleave wherever they suspend. The vector
    // already has its eight slots and never grows, so each captured reference stays valid until
    // run() returns.
    for (auto& slot : results)
      asio::co_spawn(
          io, [&slot, p = params->provider]() -> asio::awaitable<void> { slot.emplace(co_await p->resolve()); },
          asio::detached);
    io.run();
  }
  for (auto& r : results) {
    // Two layers are checked: an empty optional means the coroutine never stored a result, and an
    // empty expected means the provider failed.
    ASSERT_TRUE(r && *r) << ((r && !*r && (*r).error().cause) ? (*r).error().cause->message() : "");
    EXPECT_EQ((*r)->provider_name, "quorvane-assume-role");
  }
  // The single assumption belongs to submit_mfa_code, so none of the eight requests added another.
  EXPECT_EQ(CapturedLog::instance().count("assuming role", mark), 1u);
  EXPECT_EQ(CapturedLog::instance().since(mark).find("654321"), std::string::npos);

  // A new connection has a fresh cache and needs a fresh code.
  auto again = run(manager->connect_account(mfa.accountContextId));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::MfaRequired);
}

TEST_F(CredentialsAgainstMoto, AnotherAwsAccountIsRefusedAndStaysRefused) {
  auto access = keys("AWS keys");
  auto assumed = role(access, std::nullopt, false);
  // This connect has to succeed first, because it stores the identity that the edit below
  // replaces.
  ASSERT_TRUE(run(manager->connect_account(access.accountContextId)));
  // The stored identity says the keys belonged to another AWS account.
  std::string text = file_text();
  // Only the first match is replaced, and it must be the access key account's identity: the role's
  // ARN contains the same digits, and changing that instead would leave nothing to mismatch.
  const auto at = text.find(kMotoAccount);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, kMotoAccount.size(), "999999999999");
  write_text(dir.path / "data" / "accounts.json", text);
  manager = make();
  ASSERT_TRUE(manager->load_account_list_blocking());

  // The second attempt shows that a refusal does not overwrite the stored identity. If the first
  // had saved the account it really found, the second would connect.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = run(manager->connect_account(access.accountContextId));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::AccountMismatch) << attempt;
    auto params = manager->account_client_params(access.accountContextId);
    ASSERT_FALSE(params);
    EXPECT_EQ(params.error().kind(), ErrorKind::AccountMismatch);
  }
  // A role signed by the refused account is refused too, with the source's mismatch.
  auto r = run(manager->connect_account(assumed.accountContextId));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::AccountMismatch);
}

}  // namespace
}  // namespace qv::core::accounts::credentials
