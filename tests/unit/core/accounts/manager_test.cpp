#include "core/accounts/manager.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/accounts/secrets.hpp"
#include "support.hpp"

namespace qv::core::accounts {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using credstore::SecretStoreFailure;

class AccountManagerTest : public ::testing::Test {
 protected:
  TempDir dir;
  asio::thread_pool pool{4};
  std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::map<std::string, std::string> vars;

  AccountManagerTest() {
    write_text(dir.path / "aws" / "config", "[profile dev]\nregion = eu-west-1\n[profile plain]\n");
    write_text(dir.path / "aws" / "credentials", "[plain]\naws_access_key_id = AKIAPLAINTEXT0000\n");
    vars = {{"AWS_CONFIG_FILE", (dir.path / "aws" / "config").string()},
            {"AWS_SHARED_CREDENTIALS_FILE", (dir.path / "aws" / "credentials").string()},
            {"HOME", dir.path.string()}};
  }
  ~AccountManagerTest() override { pool.join(); }

  fs::path data() const { return dir.path / "data"; }
  fs::path file() const { return data() / "accounts.json"; }

  std::shared_ptr<AccountManager> make() {
    AccountManagerConfig c;
    c.data_dir = data();
    c.env = env_of(vars);
    c.secret_store = store;
    c.blocking = pool_on(pool);
    c.services = services;
    return std::make_shared<AccountManager>(std::move(c));
  }

  static AddAccountRequest access_key(std::string name = "Keys", std::optional<std::string> endpoint = {}) {
    AccessKeyAccountRequest r;
    r.displayName = std::move(name);
    r.credentials.accessKeyId = credstore::SecretString("  AKIAIOSFODNN7EXAMPLE ");
    r.credentials.secretAccessKey = credstore::SecretString("wJalrXUtnFEMI/K7MDENG/bPxRfiCYSECRETKEY");
    r.credentials.sessionToken = credstore::SecretString("   ");
    r.region = "us-east-1";
    if (endpoint) r.endpoint = EndpointConfig{*endpoint, true};
    return r;
  }
  static AddAccountRequest environment(std::string name = "Env") {
    EnvironmentAccountRequest r;
    r.displayName = std::move(name);
    return r;
  }

  AccountSummary add(AccountManager& m, AddAccountRequest r) {
    auto s = run(m.add_account(std::move(r)));
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : AccountSummary{};
  }
};

TEST_F(AccountManagerTest, MissingFileLoadsEmptyAndTheFirstSaveCreatesTheFolder) {
  auto m = make();
  const auto mark = CapturedLog::instance().mark();
  auto count = m->load_account_list_blocking();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  EXPECT_EQ(CapturedLog::instance().count("loaded the account list count=0", mark), 1u);
  ASSERT_TRUE(m->save_account_list_blocking());
  EXPECT_EQ(read_text(file()), "{\n  \"version\": 1,\n  \"accounts\": []\n}");
}

TEST_F(AccountManagerTest, LoadRefusesDamagedAndNewerFilesAndLeavesThemAlone) {
  const std::string valid =
      R"({"version":VERSION,"accounts":[{"id":"acct-1","displayName":"A","source":"Environment"}]})";
  struct Case {
    std::string text;
    std::string message;  // empty: loads
  };
  auto with_version = [&](std::string v) {
    std::string t = valid;
    t.replace(t.find("VERSION"), 7, v);
    return t;
  };
  const std::vector<Case> cases = {
      {"", "The saved account list is not readable by this version."},
      {with_version("2"), "The saved account list was written by a newer version of Quorvane."},
      {with_version("0"), ""},
      {"{\"version\":1}", "The saved account list is not readable by this version."},
  };
  for (const auto& c : cases) {
    write_text(file(), c.text);
    auto m = make();
    auto r = m->load_account_list_blocking();
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.text;
      EXPECT_EQ(m->list_account_summaries().size(), 1u);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_TRUE(m->list_account_summaries().empty());
    }
    EXPECT_EQ(read_text(file()), c.text);
  }
}

TEST_F(AccountManagerTest, ARepeatedIdKeepsItsFirstPlaceAndLastContent) {
  write_text(
      file(),
      R"({"version":1,"accounts":[)"
      R"({"id":"b","displayName":"first","source":"Environment"},)"
      R"({"id":"a","displayName":"A","source":"Profile","profileName":"plain"},)"
      R"({"id":"b","displayName":"last","source":"Environment"},)"
      R"({"id":"c","displayName":"C","region":null,"endpoint":{"url":"https://s3.example.com","forcePathStyle":false},"confirmedAccountId":"123456789012","source":"AccessKey"}]})");
  auto m = make();
  const auto mark = CapturedLog::instance().mark();
  ASSERT_EQ(m->load_account_list_blocking().value(), 3u);
  auto list = m->list_account_summaries();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].accountContextId, "b");
  EXPECT_EQ(list[0].displayName, "last");
  EXPECT_TRUE(list[1].plaintextOnDisk);
  EXPECT_FALSE(list[2].accountId);  // a custom endpoint cannot be confirmed
  EXPECT_EQ(CapturedLog::instance().count("ignoring the stored account ID", mark), 1u);
  // Never connected in this run: refused on the client path.
  auto params = m->account_client_params("b");
  ASSERT_FALSE(params);
  EXPECT_EQ(params.error().message(), "This account is not connected. Connect it and try again.");
  EXPECT_EQ(m->account_client_params("zzz").error().kind(), ErrorKind::UnknownAccountContext);
  ASSERT_TRUE(m->save_account_list_blocking());
  auto back = parse_accounts_file(read_text(file()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->accounts.size(), 3u);
}

// A custom endpoint's service makes its own keys ("minioadmin"); AWS's keys keep their form.
TEST_F(AccountManagerTest, ACustomEndpointTakesAKeyOfItsServicesMaking) {
  auto m = make();
  ASSERT_TRUE(m->load_account_list_blocking());
  auto keyed = [](std::string id, std::optional<std::string> endpoint) {
    auto r = access_key("Keys", std::move(endpoint));
    std::get<AccessKeyAccountRequest>(r).credentials.accessKeyId = credstore::SecretString(std::move(id));
    return r;
  };
  auto minio = add(*m, keyed(" minioadmin ", "http://localhost:9000"));
  EXPECT_EQ(store->memory.raw(minio.accountContextId),
            R"({"accessKeyId":"minioadmin","secretAccessKey":"wJalrXUtnFEMI/K7MDENG/bPxRfiCYSECRETKEY"})");

  auto aws = run(m->add_account(keyed("minioadmin", std::nullopt)));
  ASSERT_FALSE(aws);
  EXPECT_EQ(aws.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(aws.error().message(), "An access key ID is 16 to 128 letters and digits.");

  auto spaced = run(m->add_account(keyed("minio admin", "http://localhost:9000")));
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().message(), "An access key ID is 1 to 128 characters without spaces.");
}

TEST_F(AccountManagerTest, AddsEveryKindWithSecretsOnlyInTheStore) {
  auto m = make();
  ASSERT_TRUE(m->load_account_list_blocking());
  const auto mark = CapturedLog::instance().mark();

  auto keys = add(*m, access_key("Keys", "http://localhost:9000//"));
  EXPECT_EQ(keys.status, AccountStatus::Disconnected);
  EXPECT_EQ(keys.endpoint->url, "http://localhost:9000");
  EXPECT_FALSE(keys.sessionOnly);
  EXPECT_EQ(store->memory.raw(keys.accountContextId),
            R"({"accessKeyId":"AKIAIOSFODNN7EXAMPLE","secretAccessKey":"wJalrXUtnFEMI/K7MDENG/bPxRfiCYSECRETKEY"})");

  ProfileAccountRequest profile;
  profile.displayName = "Plain profile";
  profile.profileName = "plain";
  auto p = add(*m, profile);
  EXPECT_TRUE(p.plaintextOnDisk);
  EXPECT_EQ(p.source, "Profile");

  AssumeRoleAccountRequest role;
  role.displayName = "Role";
  role.sourceAccountContextId = keys.accountContextId;
  role.roleArn = "arn:aws:iam::123456789012:role/admin";
  role.externalId = credstore::SecretString("external-42");
  auto r = add(*m, role);
  EXPECT_EQ(store->memory.raw(r.accountContextId), R"({"externalId":"external-42"})");

  SsoAccountRequest sso;
  sso.displayName = "SSO";
  sso.startUrl = "https://Portal.AwsApps.com";
  sso.ssoRegion = "eu-west-1";
  sso.accountId = "123456789012";
  sso.roleName = "ReadOnly";
  auto s = add(*m, sso);
  auto e = add(*m, environment());
  EXPECT_EQ(store->stores, 2);  // only the key pair and the external ID

  auto list = m->list_account_summaries();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[4].accountContextId, e.accountContextId);
  const std::string text = read_text(file());
  auto saved = parse_accounts_file(text);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->accounts.size(), 5u);
  const auto& role_def = std::get<AssumeRoleSource>(saved->accounts[2].source);
  EXPECT_EQ(role_def.roleSessionName, "quorvane");
  EXPECT_EQ(role_def.durationSeconds, 3600u);
  EXPECT_TRUE(role_def.hasExternalId);
  EXPECT_EQ(std::get<SsoSource>(saved->accounts[3].source).startUrl, "https://portal.awsapps.com/");
  for (const std::string secret : {"wJalrXUtnFEMI", "AKIAIOSFODNN7EXAMPLE", "external-42"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(CapturedLog::instance().since(mark).find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(CapturedLog::instance().count("added an account context", mark), 5u);
  EXPECT_NE(CapturedLog::instance().since(mark).find("source=AssumeRole session_only=false"), std::string::npos);

  const std::string json = account_summary_to_json(e);
  EXPECT_EQ(json, "{\"accountContextId\":\"" + e.accountContextId +
                      R"(","displayName":"Env","source":"Environment","status":"Disconnected","accountId":null,)"
                      R"("principalArn":null,"region":null,"endpoint":null,"credentialsExpireAt":null,)"
                      R"("lastConnectedAt":null,"plaintextOnDisk":false,"sessionOnly":false,"locations":[]})");
}

TEST_F(AccountManagerTest, WithoutAUsableStoreAKeyAccountIsSessionOnly) {
  for (auto failure : {SecretStoreFailure::NoStore, SecretStoreFailure::Refused}) {
    store->fail_store = failure;
    auto m = make();
    ASSERT_TRUE(m->load_account_list_blocking());
    auto before = add(*m, environment("before"));
    const auto mark = CapturedLog::instance().mark();
    auto keys = add(*m, access_key());
    auto after = add(*m, environment("after"));
    EXPECT_TRUE(keys.sessionOnly);
    const std::string warn = credential_store_error(SecretOperation::Store, failure).message();
    EXPECT_EQ(CapturedLog::instance().count(warn, mark), 1u);
    auto saved = parse_accounts_file(read_text(file()));
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->accounts.size(), 2u);
    EXPECT_EQ(saved->accounts[0].id, before.accountContextId);
    EXPECT_EQ(saved->accounts[1].id, after.accountContextId);
    // The session copy serves the credential read without the store.
    const int reads = store->reads;
    auto secret = run(m->read_stored_secret(keys.accountContextId));
    ASSERT_TRUE(secret && *secret);
    EXPECT_EQ((*secret)->accessKeyId->view(), "AKIAIOSFODNN7EXAMPLE");
    EXPECT_EQ(store->reads, reads);
    // Removing it leaves nothing to warn about.
    store->fail_delete = failure;
    auto removed = run(m->remove_account(keys.accountContextId));
    ASSERT_TRUE(removed);
    EXPECT_FALSE(removed->cleanupWarning);
    std::filesystem::remove(file());
  }
}

TEST_F(AccountManagerTest, RefusedAddsChangeNothing) {
  auto m = make();
  ASSERT_TRUE(m->load_account_list_blocking());
  AssumeRoleAccountRequest role;
  role.displayName = "";  // the unknown source is reported first
  role.sourceAccountContextId = "acct-missing";
  role.roleArn = "bad";
  auto r = run(m->add_account(role));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::UnknownAccountContext);

  ProfileAccountRequest profile;
  profile.displayName = "P";
  profile.profileName = "nope";
  r = run(m->add_account(profile));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No profile named \"nope\" is configured in ~/.aws.");

  store->fail_store = SecretStoreFailure::Unreadable;
  r = run(m->add_account(access_key()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidToken);
  EXPECT_TRUE(m->list_account_summaries().empty());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(AccountManagerTest, AnAwsAccountIsPinnedAndAnotherAccountDisablesIt) {
  auto m = make();
  ASSERT_TRUE(m->load_account_list_blocking());
  auto env = add(*m, environment());
  auto c = run(m->connect_account(env.accountContextId));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->status, AccountStatus::Connected);
  EXPECT_EQ(c->accountId, "123456789012");
  EXPECT_EQ(c->principalArn, "arn:aws:iam::123456789012:user/u");
  EXPECT_TRUE(c->lastConnectedAt);
  EXPECT_EQ(services->last_region, "us-east-1");
  EXPECT_EQ(parse_accounts_file(read_text(file()))->accounts[0].confirmedAccountId, "123456789012");
  auto params = m->account_client_params(env.accountContextId);
  ASSERT_TRUE(params);
  EXPECT_EQ(params->region, "us-east-1");
  EXPECT_FALSE(params->endpoint);

  // The credentials now belong to another AWS account.
  services->identity.account = "999999999999";
  auto mismatch = run(m->connect_account(env.accountContextId));
  ASSERT_FALSE(mismatch);
  const auto* e = mismatch.error().get_if<errors::AccountMismatch>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->expected_account_id, "123456789012");
  EXPECT_EQ(e->actual_account_id, "999999999999");
  EXPECT_EQ(m->summary_of(env.accountContextId)->status, AccountStatus::Error);
  const int calls = services->identity_calls;
  auto again = run(m->connect_account(env.accountContextId));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "This account resolved to a different AWS account and was disabled. Remove it and add it again if that "
            "change was intended.");
  EXPECT_EQ(again.error().get_if<errors::AccountMismatch>()->actual_account_id, "");
  EXPECT_EQ(services->identity_calls, calls);  // no network call
  auto refused = m->account_client_params(env.accountContextId);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().get_if<errors::AccountMismatch>()->expected_account_id, "123456789012");
}

TEST_F(AccountManagerTest, ARegionComesFromTheAccountThenItsProfileThenTheDefault) {
  auto m = make();
  ASSERT_TRUE(m->load_account_list_blocking());
  ProfileAccountRequest dev;
  dev.displayName = "dev";
  dev.profileName = "dev";
  auto d = add(*m, dev);
  ASSERT_TRUE(run(m->connect_account(d.accountContextId)));
  EXPECT_EQ(services->last_region, "eu-west-1");
  EXPECT_FALSE(m->summary_of(d.accountContextId)->region);  // the account's own region stays null
  EXPECT_EQ(m->account_client_params(d.accountContextId)->region, "eu-west-1");
  ProfileAccountRequest plain = dev;
  plain.profileName = "plain";
  auto p = add(*m, plain);
  ASSERT_TRUE(run(m->connect_account(p.accountContextId)));
  EXPECT_EQ(services->last_region, "us-east-1");
  ProfileAccountRequest own = dev;
  own.region = "ap-south-1";
  auto o = add(*m, own);
  ASSERT_TRUE(run(m->connect_account(o.accountContextId)));
  EXPECT_EQ(services->last_region, "ap-south-1");
}

TEST_F(AccountManagerTest, ACustomEndpointIsProvedByListBuckets) {
  write_text(file(), R"({"version":1,"accounts":[{"id":"acct-c","displayName":"C","region":"us-east-1",)"
                     R"("endpoint":{"url":"http://localhost:9000","forcePathStyle":true},)"
                     R"("confirmedAccountId":"123456789012","source":"AccessKey"}]})");
  auto m = make();
  ASSERT_TRUE(m->load_account_list_blocking());
  services->probe_error = errors::AccessDenied{.message = "Access denied."};
  const auto mark = CapturedLog::instance().mark();
  auto c = run(m->connect_account("acct-c"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->status, AccountStatus::Connected);
  EXPECT_FALSE(c->accountId);
  EXPECT_FALSE(c->principalArn);
  EXPECT_EQ(services->identity_calls, 0);
  EXPECT_EQ(CapturedLog::instance().count("the endpoint accepted the signature but refused to list buckets", mark), 1u);
  EXPECT_FALSE(parse_accounts_file(read_text(file()))->accounts[0].confirmedAccountId);  // cleared and saved
  auto params = m->account_client_params("acct-c");
  ASSERT_TRUE(params);
  ASSERT_TRUE(params->endpoint);
  EXPECT_EQ(params->endpoint->url(), "http://localhost:9000");
  EXPECT_TRUE(params->force_path_style);

  services->probe_error = errors::SignatureDoesNotMatch{.message = "The signature was rejected."};
  auto bad = run(m->connect_account("acct-c"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::SignatureDoesNotMatch);
  EXPECT_EQ(m->summary_of("acct-c")->status, AccountStatus::Error);
  EXPECT_EQ(CapturedLog::instance().count("the endpoint rejected the credentials kind=SignatureDoesNotMatch", mark),
            1u);
  EXPECT_EQ(m->account_client_params("acct-c").error().kind(), ErrorKind::ExpiredToken);
}

TEST_F(AccountManagerTest, FailedConnectionsSetTheStatusByKind) {
  auto m = make();
  ASSERT_TRUE(m->load_account_list_blocking());
  auto env = add(*m, environment());
  struct Case {
    CoreError error;
    AccountStatus status;
  };
  const std::vector<Case> cases = {
      {errors::MfaRequired{.account_context_id = env.accountContextId, .mfa_serial = "m", .message = "Enter the code."},
       AccountStatus::NeedsInteraction},
      {errors::ExpiredToken{.message = "expired"}, AccountStatus::Expired},
      {errors::Network{.message = "down"}, AccountStatus::Error},
  };
  for (const auto& c : cases) {
    services->build_error = c.error;
    auto r = run(m->connect_account(env.accountContextId));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    auto s = m->summary_of(env.accountContextId);
    EXPECT_EQ(s->status, c.status);
    EXPECT_FALSE(s->credentialsExpireAt);
  }
  services->build_error.reset();
  services->identity = CallerIdentity{std::nullopt, std::nullopt};
  auto r = run(m->connect_account(env.accountContextId));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The security token service did not return an account ID.");
  EXPECT_EQ(run(m->connect_account("acct-nope")).error().kind(), ErrorKind::UnknownAccountContext);
}

TEST_F(AccountManagerTest, SubmittingAnMfaCode) {
  auto m = make();
  ASSERT_TRUE(m->load_account_list_blocking());
  auto env = add(*m, environment());
  AssumeRoleAccountRequest role;
  role.displayName = "Role";
  role.sourceAccountContextId = env.accountContextId;
  role.roleArn = "arn:aws:iam::123456789012:role/admin";
  role.mfaSerial = "arn:aws:iam::123456789012:mfa/me";
  auto r = add(*m, role);
  auto submit = [&](std::string id, std::string code) {
    return run(m->submit_mfa_code(std::move(id), credstore::SecretString(code)));
  };
  for (std::string code :
       {"12345", "123456789", "123 456", "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96"}) {
    auto e = submit(r.accountContextId, code);
    ASSERT_FALSE(e) << code;
    EXPECT_EQ(e.error().get_if<errors::InvalidInput>()->field, "tokenCode") << code;
  }
  EXPECT_EQ(submit("acct-unknown", "12").error().get_if<errors::InvalidInput>()->field, "tokenCode");
  EXPECT_EQ(submit("acct-unknown", "123456").error().kind(), ErrorKind::UnknownAccountContext);
  EXPECT_EQ(submit(env.accountContextId, "123456").error().message(), "This account does not use an MFA device.");

  // A failed connection leaves no code behind.
  services->build_error = errors::AccessDenied{.message = "wrong code"};
  EXPECT_FALSE(submit(r.accountContextId, " 123456\n"));
  EXPECT_FALSE(m->mfa_slot_for(r.accountContextId)->has_code());
  services->build_error.reset();
  auto ok = submit(r.accountContextId, "654321");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, AccountStatus::Connected);
  EXPECT_EQ(m->mfa_slot_for(r.accountContextId), m->mfa_slot_for(r.accountContextId));
}

TEST_F(AccountManagerTest, RemovingAccountsAndWhatTheyLeaveBehind) {
  auto m = make();
  ASSERT_TRUE(m->load_account_list_blocking());
  auto keys = add(*m, access_key());
  auto env = add(*m, environment());
  // A removal whose delete the store refuses still removes the account, with a warning.
  store->fail_delete = SecretStoreFailure::Refused;
  const auto mark = CapturedLog::instance().mark();
  auto r = run(m->remove_account(keys.accountContextId));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->cleanupWarning);
  EXPECT_EQ(*r->cleanupWarning, cleanup_warning_text(SecretStoreFailure::Refused));
  EXPECT_TRUE(r->cleanupWarning->starts_with("The account was removed from Quorvane. The OS credential store refused"));
  EXPECT_EQ(CapturedLog::instance().count("session_only=false", mark), 1u);
  EXPECT_EQ(CapturedLog::instance().count("credential_left_behind=true", mark), 1u);
  EXPECT_EQ(m->list_account_summaries().size(), 1u);
  EXPECT_EQ(m->account_client_params(keys.accountContextId).error().kind(), ErrorKind::UnknownAccountContext);
  EXPECT_EQ(remove_result_to_json(*r).find("{\"cleanupWarning\":\"The account was removed"), 0u);

  const int deletes = store->deletes;
  auto e = run(m->remove_account(env.accountContextId));
  ASSERT_TRUE(e);
  EXPECT_EQ(remove_result_to_json(*e), R"({"cleanupWarning":null})");
  EXPECT_EQ(store->deletes, deletes);  // an environment account stores nothing
  EXPECT_EQ(read_text(file()), "{\n  \"version\": 1,\n  \"accounts\": []\n}");
  EXPECT_EQ(run(m->remove_account("acct-gone")).error().kind(), ErrorKind::UnknownAccountContext);
}

TEST_F(AccountManagerTest, SsoSessionsAreDeletedWithTheLastAccountOfTheirStartUrl) {
  std::vector<std::string> forgotten;
  auto m = [&] {
    AccountManagerConfig c;
    c.data_dir = data();
    c.env = env_of(vars);
    c.secret_store = store;
    c.blocking = pool_on(pool);
    c.services = services;
    c.forget_sso_session = [&](const std::string& url) { forgotten.push_back(url); };
    return std::make_shared<AccountManager>(std::move(c));
  }();
  ASSERT_TRUE(m->load_account_list_blocking());
  SsoAccountRequest sso;
  sso.displayName = "SSO";
  sso.startUrl = "https://portal.awsapps.com/start";
  sso.ssoRegion = "eu-west-1";
  sso.accountId = "123456789012";
  sso.roleName = "ReadOnly";
  auto a = add(*m, sso);
  sso.roleName = "Admin";
  auto b = add(*m, sso);
  const std::string key = sso_entry_key("https://portal.awsapps.com/start");
  EXPECT_EQ(key.size(), 36u);
  credstore::SecretBlob session;
  session.ssoRefreshToken = credstore::SecretString("refresh");
  ASSERT_TRUE(store->memory.store_secret(key, session));

  ASSERT_TRUE(run(m->remove_account(a.accountContextId)));
  EXPECT_TRUE(store->memory.raw(key));
  EXPECT_TRUE(forgotten.empty());
  store->fail_delete = SecretStoreFailure::Refused;
  auto last = run(m->remove_account(b.accountContextId));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->cleanupWarning, cleanup_warning_text(SecretStoreFailure::Refused));
  EXPECT_EQ(forgotten, std::vector<std::string>{"https://portal.awsapps.com/start"});
}

TEST_F(AccountManagerTest, LocationsReplaceTheListAndReachTheFile) {
  struct Regions : RegionCache {
    std::vector<std::string> seen;
    void forget_account_clients(const std::string&) override {}
    void remember_bucket_region(const std::string& id, const std::string& b, const std::string& r) override {
      seen.push_back(id + " " + b + " " + r);
    }
  };
  auto cache = std::make_shared<Regions>();
  auto m = make();
  ASSERT_TRUE(m->load_account_list_blocking());
  auto env = add(*m, environment());
  SetLocationsRequest req{env.accountContextId,
                          {ManualLocationInput{std::nullopt, "s3://photos/2024", "", "eu-west-1"},
                           ManualLocationInput{std::nullopt, "photos", "", std::nullopt}}};
  auto list = run(m->set_account_locations(req, cache));
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(cache->seen, std::vector<std::string>{env.accountContextId + " photos eu-west-1"});
  EXPECT_EQ(m->summary_of(env.accountContextId)->locations, *list);
  EXPECT_EQ(parse_accounts_file(read_text(file()))->accounts[0].locations, *list);

  // A refusal leaves the earlier list.
  req.locations.push_back(ManualLocationInput{std::nullopt, "Bad_Bucket", "", std::nullopt});
  auto refused = run(m->set_account_locations(req, cache));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().get_if<errors::InvalidInput>()->field, "locations[2].bucket");
  EXPECT_EQ(m->summary_of(env.accountContextId)->locations, *list);
  EXPECT_EQ(run(m->set_account_locations(SetLocationsRequest{"acct-none", {}}, cache)).error().kind(),
            ErrorKind::UnknownAccountContext);

  cache->seen.clear();
  m->remember_location_regions(*cache);
  EXPECT_EQ(cache->seen.size(), 1u);
}

TEST_F(AccountManagerTest, AFailedSaveRemovesTheTemporaryFileAndKeepsTheOldList) {
  AccountManagerConfig c;
  c.data_dir = data();
  c.env = env_of(vars);
  c.secret_store = store;
  c.blocking = pool_on(pool);
  c.services = services;
  c.temp_name = "accounts.json.test.tmp";
  auto m = std::make_shared<AccountManager>(std::move(c));
  ASSERT_TRUE(m->load_account_list_blocking());
  add(*m, environment("kept"));
  const std::string before = read_text(file());
  // A folder in the temporary file's place makes writing it fail.
  fs::create_directories(data() / "accounts.json.test.tmp");
  const auto mark = CapturedLog::instance().mark();
  auto r = run(m->add_account(environment("lost")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The account list could not be saved.");
  EXPECT_EQ(read_text(file()), before);
  EXPECT_EQ(CapturedLog::instance().count("could not write the account list", mark), 1u);
  EXPECT_EQ(m->list_account_summaries().size(), 2u);  // kept in memory
  fs::remove(data() / "accounts.json.test.tmp");
  ASSERT_TRUE(m->save_account_list_blocking());
  EXPECT_EQ(parse_accounts_file(read_text(file()))->accounts.size(), 2u);
  EXPECT_FALSE(fs::exists(data() / "accounts.json.test.tmp"));
}

// Saves that overlap never publish a torn file, and the last save holds the last state.
TEST_F(AccountManagerTest, OverlappingSavesAreSerialised) {
  auto m = make();
  ASSERT_TRUE(m->load_account_list_blocking());
  auto env = add(*m, environment());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      std::error_code ec;
      if (!fs::exists(file(), ec)) continue;
      if (!parse_accounts_file(read_text(file()))) ++torn;
    }
  });
  std::vector<std::thread> savers;
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        SetLocationsRequest req{
            env.accountContextId,
            {ManualLocationInput{std::nullopt, "bucket-" + std::to_string(t * 100 + i), "", std::nullopt}}};
        (void)run(m->set_account_locations(req, nullptr));
      }
    });
  }
  for (auto& s : savers) s.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(parse_accounts_file(read_text(file()))->accounts[0].locations,
            m->summary_of(env.accountContextId)->locations);
}

TEST(AccountPin, PinningAndFingerprints) {
  AccountPin pin(std::nullopt);
  EXPECT_TRUE(pin.pin_account("111111111111"));
  EXPECT_TRUE(pin.pin_account("111111111111"));
  EXPECT_FALSE(pin.pin_poisoned());
  EXPECT_FALSE(pin.pin_account("222222222222"));
  EXPECT_TRUE(pin.pin_poisoned());
  Sha256 a, b;
  hash_length_prefixed(a, "ab");
  hash_length_prefixed(a, "c");
  hash_length_prefixed(b, "a");
  hash_length_prefixed(b, "bc");
  EXPECT_NE(a.hex_digest(), b.hex_digest());
  ProviderFailure wrapped{ProviderFailureKind::ProviderError, "x",
                          errors::MfaRequired{.account_context_id = "a", .mfa_serial = "m", .message = "code"}};
  EXPECT_EQ(credential_resolution_error(wrapped).kind(), ErrorKind::MfaRequired);
  EXPECT_EQ(credential_resolution_error(ProviderFailure{ProviderFailureKind::TimedOut, "t", {}}).message(),
            "Resolving credentials for this account timed out.");
}

}  // namespace
}  // namespace qv::core::accounts
