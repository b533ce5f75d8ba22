// The seven account commands through the dispatcher, with the core service built as the
// program builds it (start-up load included), against moto_server.

#include <gtest/gtest.h>

#include "core/accounts/credentials/providers.hpp"
#include "core/accounts/service_manager.hpp"
#include "core/app/core.hpp"
#include "platform/json/reader.hpp"
#include "platform/runtime/runtime.hpp"
#include "shell/commands/dispatcher.hpp"
#include "tests/support/server.hpp"
#include "tests/unit/core/accounts/support.hpp"
#include "tests/unit/core/accounts/transport.hpp"
#include "tests/unit/shell/commands/fake_ipc.hpp"

namespace qv::core::accounts {
namespace {

using namespace testing;
using qv::testing::Answer;

// Sends account commands as JSON text through the dispatcher and checks the answers, the saved
// file, the secret store and the log. SetUp only writes the AWS files and the variables; a test
// then runs `start()`, which builds a core over them and puts it in `slot`, where the dispatcher
// finds it. `call()` sends one command and blocks until `board` holds the answer for that call's
// id. The directory and the secret store belong to the fixture, not to the core, so a second
// `start()` sees what the first one saved.
class AccountCommands : public ::testing::Test {
 protected:
  const qv::test::ServerInfo& moto = qv::test::server("moto");
  TestTransport transport;
  TempDir dir;
  std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
  std::map<std::string, std::string> vars;
  rt::Runtime runtime{{.workers = 2, .blocking_threads = 4}};
  std::shared_ptr<shell::CoreSlot> slot = std::make_shared<shell::CoreSlot>();
  std::shared_ptr<qv::testing::AnswerBoard> board = std::make_shared<qv::testing::AnswerBoard>();
  // Built from `runtime` and `slot`, so it must stay declared after both. It shares the slot
  // itself, so a core set there later is seen without building a new dispatcher.
  shell::Dispatcher dispatcher{runtime, slot, nullptr};
  // Grows by one for each call, so waiting on an id cannot pick up the answer of an earlier call.
  int next_id = 0;

  void SetUp() override {
    CapturedLog::instance();
    // `static` has its region here and its keys in the credentials file; `sso` only names a
    // session. The profile listing at the end of the long test expects exactly these two.
    write_text(dir.path / "aws" / "config", "[profile static]\nregion = eu-west-1\n[profile sso]\nsso_session = s\n");
    write_text(dir.path / "aws" / "credentials",
               "[static]\naws_access_key_id = AKIAPROFILEKEY00000\naws_secret_access_key = profile-secret-xyz\n");
    // HOME and both file variables point into the temp directory, so profile lookups read the
    // files written above. The STS address sends identity calls to moto, and the key pair is what
    // the Environment account picks up.
    vars = {{"AWS_CONFIG_FILE", (dir.path / "aws" / "config").string()},
            {"AWS_SHARED_CREDENTIALS_FILE", (dir.path / "aws" / "credentials").string()},
            {"HOME", dir.path.string()},
            {"AWS_ENDPOINT_URL_STS", moto.sts_endpoint},
            {"AWS_ACCESS_KEY_ID", "AKIAENVIRONMENT0000"},
            {"AWS_SECRET_ACCESS_KEY", "environment-secret-xyz"}};
  }

  // Returns the build's error instead of asserting, because one test expects the start to fail.
  // The accounts and clients are attached by hand between `new_core` and `build_core`, so that the
  // build's load of the saved list goes through this manager.
  std::expected<void, CoreError> start() {
    CoreOptions options;
    options.version = "1.0.0";
    options.account_options.data_dir = dir.path / "data";
    auto env = env_of(vars);
    auto s = store;
    AccountManagerConfig c;
    // Copied out of `options` here because `options` is moved into `new_core` further down.
    c.data_dir = options.account_options.data_dir;
    c.default_region = options.account_options.default_region;
    c.env = env;
    c.secret_store = s;
    c.blocking = runtime_blocking_pool();
    credentials::CredentialServicesOptions services;
    services.env = env;
    services.http = transport.options(std::chrono::seconds(5), std::chrono::seconds(20), c.blocking);
    c.services = credentials::credential_account_services(std::move(services));
    auto core = new_core(std::move(options));
    core->accounts = std::make_shared<AccountManager>(std::move(c));
    // Takes `core->accounts`, so the manager has to be assigned first.
    core->clients = std::make_shared<app::AppClients>(core->accounts, transport.transport());
    auto built = runtime.block_on(build_core(core));
    // Only a core that was built reaches the slot; after a failed start the slot keeps what it
    // had.
    if (built) slot->set(core);
    return built;
  }

  Answer call(std::string command, std::string request_json = "") {
    desktop::InvokeCall c;
    c.command = std::move(command);
    // With no request the arguments are `{}`, without a `request` member; otherwise the text is
    // wrapped, so `{"a":1}` is sent as `{"request":{"a":1}}`. The text is pasted in as it is and
    // must already be valid JSON.
    c.args_json = request_json.empty() ? std::string("{}") : "{\"request\":" + request_json + "}";
    const int id = next_id++;
    c.responder = std::make_unique<qv::testing::FakeResponder>(board, id);
    c.open_channel = [](std::uint64_t) -> desktop::ChannelPtr { return nullptr; };
    EXPECT_TRUE(dispatcher(c));
    auto a = board->wait(id, std::chrono::seconds(30));
    EXPECT_TRUE(a.has_value());
    return a.value_or(Answer{Answer::Type::RejectedText, "<none>"});
  }

  // The member of a resolved JSON object.
  static std::string member(const Answer& a, std::string_view name) {
    auto v = json::parse(a.text);
    // Problems come back as marker text, so a failed comparison prints what was wrong with the
    // answer.
    if (!v || !v->is_object()) return "<not an object: " + a.text + ">";
    const json::Value* m = v->find(name);
    if (m == nullptr) return "<missing>";
    if (m->is_string()) return m->as_string();
    // A JSON null reads as the word null, which is what the check on the custom account's
    // `accountId` compares with.
    if (m->is_null()) return "null";
    return json::to_text(*m);
  }
  std::string file_text() { return read_text(dir.path / "data" / "accounts.json"); }
};

TEST_F(AccountCommands, EveryKindAddedListedConnectedSavedAndRemoved) {
  ASSERT_TRUE(start());
  // Taken after the start, so the search for secrets covers what is logged from the first command
  // on.
  const auto mark = CapturedLog::instance().mark();
  EXPECT_EQ(call("accounts_list").text, "[]");

  const std::string key_credentials =
      R"("credentials":{"accessKeyId":")" + moto.access_key + R"(","secretAccessKey":"command-secret-123"})";
  struct Added {
    std::string name, request, id = {};
  };
  // The order matters: later steps address these by index, 0 custom, 1 aws keys, 2 environment, 3
  // profile, 4 sso, and the role joins them as 5.
  std::vector<Added> added = {
      {"custom", R"({"source":"AccessKey","displayName":"moto S3","region":"us-east-1",)" + key_credentials +
                     R"(,"endpoint":{"url":")" + moto.endpoint + R"(/","forcePathStyle":true}})"},
      {"aws keys", R"({"source":"AccessKey","displayName":"AWS keys","region":"us-east-1",)" + key_credentials + "}"},
      {"environment", R"({"source":"Environment","displayName":"Env","region":null})"},
      {"profile",
       R"({"source":"Profile","displayName":"Profile","profileName":"static","region":null,"endpoint":null})"},
      {"sso", R"({"source":"Sso","displayName":"SSO","startUrl":"https://example.awsapps.com/start",)"
              R"("ssoRegion":"us-east-1","accountId":"123456789012","roleName":"ReadOnly","region":null})"},
  };
  // Iterates by reference because the id from each answer is stored back for the later requests.
  for (auto& a : added) {
    Answer r = call("accounts_add", a.request);
    ASSERT_EQ(r.type, Answer::Type::Resolved) << a.name << ": " << r.text;
    EXPECT_EQ(member(r, "status"), "Disconnected");
    a.id = member(r, "accountContextId");
  }
  // Names the `aws keys` account as its source by id, so it can only be added once the loop has
  // filled that id in.
  Answer role =
      call("accounts_add", R"({"source":"AssumeRole","displayName":"Role","sourceAccountContextId":")" + added[1].id +
                               R"(","roleArn":"arn:aws:iam::123456789012:role/qv","externalId":"ext-id-77",)"
                               R"("roleSessionName":null,"durationSeconds":null,"mfaSerial":null,"region":null})");
  ASSERT_EQ(role.type, Answer::Type::Resolved) << role.text;
  added.push_back({"role", "", member(role, "accountContextId")});
  auto all = json::parse(call("accounts_list").text);
  ASSERT_TRUE(all && all->is_array());
  EXPECT_EQ(all->as_array().size(), 6u);

  // A request that cannot be read never reaches the command.
  Answer bad = call("accounts_add", R"({"displayName":"x"})");
  EXPECT_EQ(bad.type, Answer::Type::RejectedText);
  EXPECT_EQ(bad.text, "invalid args `request` for command `accounts_add`: missing field `source`");
  Answer refused = call("accounts_add", R"({"source":"AccessKey","displayName":"k","region":"us-east-1",)"
                                        R"("credentials":{"accessKeyId":"short","secretAccessKey":"s"}})");
  // This request could be read but was refused by the command itself, so the error is JSON with
  // the path of the field, where unreadable arguments gave plain text.
  EXPECT_EQ(refused.type, Answer::Type::RejectedJson);
  EXPECT_EQ(member(refused, "field"), "credentials.accessKeyId");

  // Connections.
  Answer custom = call("accounts_connect", R"({"accountContextId":")" + added[0].id + "\"}");
  ASSERT_EQ(custom.type, Answer::Type::Resolved) << custom.text;
  EXPECT_EQ(member(custom, "status"), "Connected");
  EXPECT_EQ(member(custom, "accountId"), "null");
  // Leaves out 0, connected just above, and 4, the sso account, which cannot connect without a
  // sign-in.
  for (std::size_t i : {1u, 2u, 3u, 5u}) {
    Answer c = call("accounts_connect", R"({"accountContextId":")" + added[i].id + "\"}");
    ASSERT_EQ(c.type, Answer::Type::Resolved) << added[i].name << ": " << c.text;
    EXPECT_EQ(member(c, "accountId"), "123456789012") << added[i].name;
  }
  Answer sso = call("accounts_connect", R"({"accountContextId":")" + added[4].id + "\"}");
  EXPECT_EQ(sso.type, Answer::Type::RejectedJson);
  EXPECT_EQ(member(sso, "kind"), "InvalidToken");
  Answer mfa = call("accounts_submit_mfa", R"({"accountContextId":")" + added[5].id + R"(","tokenCode":"12"})");
  // The short code is refused for its form, before the account's lack of an MFA device comes up;
  // the next call sends six digits and gets as far as that message.
  EXPECT_EQ(member(mfa, "field"), "tokenCode");
  Answer no_mfa = call("accounts_submit_mfa", R"({"accountContextId":")" + added[5].id + R"(","tokenCode":"123456"})");
  EXPECT_EQ(member(no_mfa, "message"), "This account does not use an MFA device.");

  // Locations and profiles.
  Answer locs =
      call("accounts_set_locations",
           R"({"accountContextId":")" + added[1].id +
               R"(","locations":[{"locationId":null,"bucket":"s3://photos/2024","prefix":"","region":"eu-west-1"}]})");
  ASSERT_EQ(locs.type, Answer::Type::Resolved) << locs.text;
  EXPECT_NE(locs.text.find(R"("bucket":"photos","prefix":"2024/","region":"eu-west-1"})"), std::string::npos);
  EXPECT_EQ(slot->get()->clients->learned_region(added[1].id, "photos"), "eu-west-1");
  Answer profiles = call("accounts_list_profiles");
  ASSERT_EQ(profiles.type, Answer::Type::Resolved);
  // Compares the whole text, so member order counts too. `sso` comes before `static` although the
  // config file has them the other way round.
  EXPECT_EQ(
      profiles.text,
      R"([{"name":"sso","kind":"Sso","region":null,"ssoSession":"s","roleArn":null,"requiresMfa":false},)"
      R"({"name":"static","kind":"Static","region":"eu-west-1","ssoSession":null,"roleArn":null,"requiresMfa":false}])");

  // Nothing secret on disk or in the log.
  const std::string logged = CapturedLog::instance().since(mark);
  for (const std::string secret : {"command-secret-123", "ext-id-77", "environment-secret-xyz", "profile-secret-xyz"}) {
    EXPECT_EQ(file_text().find(secret), std::string::npos) << secret;
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }

  // A restart loads the list and the pins, and the saved locations' regions.
  slot->set(nullptr);
  ASSERT_TRUE(start());
  Answer listed = call("accounts_list");
  auto list = json::parse(listed.text);
  ASSERT_TRUE(list && list->is_array());
  // Still six: the two refused adds left nothing in the saved list. The lookups by index below
  // depend on this being fatal.
  ASSERT_EQ(list->as_array().size(), 6u);
  EXPECT_EQ(list->as_array()[1].find("accountId")->as_string(), "123456789012");
  EXPECT_TRUE(list->as_array()[0].find("accountId")->is_null());
  // The confirmed account id survives a restart, but the connection does not.
  EXPECT_EQ(list->as_array()[1].find("status")->as_string(), "Disconnected");
  // The client cache keeps regions for the account's current credentials: they are back once
  // it connects again.
  Answer reconnected = call("accounts_connect", R"({"accountContextId":")" + added[1].id + "\"}");
  ASSERT_EQ(reconnected.type, Answer::Type::Resolved) << reconnected.text;
  EXPECT_EQ(slot->get()->clients->learned_region(added[1].id, "photos"), "eu-west-1");

  // Goes in order of adding, so the `aws keys` account is removed while the role that names it as
  // source still exists, and that must succeed without a warning.
  for (const auto& a : added) {
    Answer r = call("accounts_remove", R"({"accountContextId":")" + a.id + "\"}");
    ASSERT_EQ(r.type, Answer::Type::Resolved) << r.text;
    EXPECT_EQ(r.text, R"({"cleanupWarning":null})");
  }
  EXPECT_EQ(call("accounts_list").text, "[]");
  // Each secret put in the store by an add must have been taken out by the matching remove.
  EXPECT_EQ(store->memory.size(), 0u);
  Answer gone = call("accounts_remove", R"({"accountContextId":"acct-gone"})");
  EXPECT_EQ(member(gone, "kind"), "UnknownAccountContext");
}

// Neither start succeeds, so no command is sent; the error is read straight from `start()`.
TEST_F(AccountCommands, ADamagedOrNewerAccountListStopsTheStartUp) {
  write_text(dir.path / "data" / "accounts.json", R"({"version":2,"accounts":[]})");
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The saved account list was written by a newer version of Quorvane.");
  // An empty file counts as damaged, not as an empty list. Only a file that does not exist, as at
  // the start of the other test, gives a list with no accounts.
  write_text(dir.path / "data" / "accounts.json", "");
  r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The saved account list is not readable by this version.");
  // The failed start must leave the file as it found it, not replace it with a new empty list.
  EXPECT_EQ(file_text(), "");
}

}  // namespace
}  // namespace qv::core::accounts
