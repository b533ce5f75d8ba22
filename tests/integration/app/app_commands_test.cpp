// The backend as the program assembles it: accounts with every credential source, the
// accounts' S3 clients and the browsing and sign-in commands, driven through the dispatcher
// against moto_server.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <boost/asio.hpp>

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "core/app/app.hpp"
#include "platform/runtime/runtime.hpp"
#include "shell/commands/dispatcher.hpp"
#include "tests/support/fake_sso/fake_sso.hpp"
#include "tests/support/s3_fixture.hpp"
#include "tests/support/server.hpp"
#include "tests/unit/core/accounts/support.hpp"
#include "tests/unit/shell/commands/fake_ipc.hpp"

namespace qv::core::app {
namespace {

namespace net = boost::asio;

// Relays TCP connections from a loopback address of its own to moto, so an account can be
// pointed at an address moto does not listen on itself.
class LoopbackRelay {
 public:
  // Port 0 lets the system pick a free port, which `port()` then reports. The first accept is
  // queued before the thread starts, because `run()` returns at once when it has no work. After
  // that every handler runs on this one thread, so the sockets and buffers need no lock.
  LoopbackRelay(const std::string& listen_host, std::string upstream_host, std::uint16_t upstream_port)
      : acceptor_(io_, net::ip::tcp::endpoint(net::ip::make_address(listen_host), 0)),
        upstream_(net::ip::make_address(upstream_host), upstream_port) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping makes `run()` return even with connections open, and the join must follow before
  // `io_` and the acceptor are destroyed under the thread. Destroying a thread that was not joined
  // would end the program.
  ~LoopbackRelay() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  using Socket = std::shared_ptr<net::ip::tcp::socket>;
  // Takes one connection and then queues the next accept, without waiting for the upstream
  // connection, so several clients can be relayed side by side. An accept error ends the loop.
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, net::ip::tcp::socket client) {
      if (ec) return;
      // Both directions use both sockets, and neither knows which will finish last, so the
      // handlers share ownership and the sockets close when the last handler is gone.
      auto down = std::make_shared<net::ip::tcp::socket>(std::move(client));
      auto up = std::make_shared<net::ip::tcp::socket>(io_);
      up->async_connect(upstream_, [down, up](boost::system::error_code e) {
        // If upstream cannot be reached, nothing else holds the two sockets, so leaving here
        // closes the client's connection.
        if (e) return;
        pump(down, up);
        pump(up, down);
      });
      accept();
    });
  }
  // Copies one direction: read what is there, write all of it, then call itself for the next
  // piece. The handlers capture the buffer and the sockets, which keeps them alive between the
  // steps.
  static void pump(Socket from, Socket to) {
    auto buffer = std::make_shared<std::array<char, 16384>>();
    from->async_read_some(net::buffer(*buffer), [from, to, buffer](boost::system::error_code ec, std::size_t n) {
      if (ec) {
        boost::system::error_code ignored;
        // Closes only the sending half, so the end of one direction does not cut off the other.
        // When a client has finished sending, moto sees the end of the request but its answer
        // still flows back.
        to->shutdown(net::ip::tcp::socket::shutdown_send, ignored);
        return;
      }
      // Writes all `n` bytes before the next read starts, so the data stays in order and a slow
      // receiver holds the sender back.
      net::async_write(*to, net::buffer(*buffer, n), [from, to, buffer](boost::system::error_code e, std::size_t) {
        if (!e) pump(from, to);
      });
    });
  }
  // Declared first so that it is built before, and destroyed after, the acceptor that uses it.
  net::io_context io_;
  net::ip::tcp::acceptor acceptor_;
  net::ip::tcp::endpoint upstream_;
  std::thread thread_;
};

using namespace qv::core::accounts::testing;
using nlohmann::json;
using qv::testing::Answer;

// Runs the whole backend: SetUp builds the core with `new_app_core`, sends its S3 and STS traffic
// to moto and its sign-in traffic to the fake SSO service, and puts the core in `slot`. Tests send
// JSON with `call()`; commands that stream their results get a channel number, and
// `wait_listing()` collects what arrives there.
class AppCommands : public ::testing::Test {
 protected:
  const qv::test::ServerInfo& moto = qv::test::server("moto");
  qv::test::FakeSso sso;  // the Identity Center portal and OIDC service
  TempDir dir;
  std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
  rt::Runtime runtime{{.workers = 2, .blocking_threads = 4}};
  std::shared_ptr<shell::CoreSlot> slot = std::make_shared<shell::CoreSlot>();
  shell::Dispatcher dispatcher{runtime, slot, nullptr};
  qv::testing::IpcCaller ipc;
  std::vector<std::string> opened_addresses;
  // The opener is called by backend code, which may be on a runtime thread, while the test reads
  // the list on its own thread; both sides take this lock.
  std::mutex opened_mutex;

  void SetUp() override {
    CapturedLog::instance();
    CoreOptions options;
    options.version = "1.0.0";
    options.account_options.data_dir = dir.path / "data";
    // Holds no access keys, so accounts get theirs from the request, a profile or a sign-in. The
    // config file named here does not exist yet; the test that needs it writes it after the core
    // has started.
    auto env = env_of({{"HOME", dir.path.string()},
                       {"AWS_CONFIG_FILE", (dir.path / "aws-config").string()},
                       {"AWS_ENDPOINT_URL_STS", moto.sts_endpoint},
                       {"AWS_ENDPOINT_URL_S3", moto.endpoint},
                       {"AWS_ENDPOINT_URL_SSO", sso.endpoint()},
                       {"AWS_ENDPOINT_URL_SSO_OIDC", sso.endpoint()}});
    auto s = store;
    AppOptions app;
    app.sign_in.open_browser = true;
    // Stands in for the system browser and only records the address. It captures `this`, so it
    // must not be called after the fixture is gone.
    app.sign_in.opener = [this](const std::string& address) {
      std::lock_guard lock(opened_mutex);
      opened_addresses.push_back(address);
    };
    // Makes the account manager use the environment and secret store of the test. It captures both
    // by value and takes the data directory and region from the options it is handed.
    app.account_config = [env, s](const accounts::AccountOptions& o) {
      accounts::AccountManagerConfig c;
      c.data_dir = o.data_dir;
      c.default_region = o.default_region;
      c.env = env;
      c.secret_store = s;
      c.blocking = accounts::runtime_blocking_pool();
      return c;
    };
    auto core = new_app_core(std::move(options), runtime, std::move(app));
    ASSERT_TRUE(core->browse);
    ASSERT_TRUE(runtime.block_on(build_core(core)));
    // Reached only after the build has succeeded, because the assertions above are fatal and leave
    // SetUp.
    slot->set(core);
  }

  // The fixture keeps no other reference to the core, so emptying the slot lets it go while the
  // runtime, the store and the fake SSO service still exist.
  void TearDown() override { slot->set(nullptr); }

  // Channel 0 means no channel. With channel 7 the arguments become
  // `{"request":…,"onEvent":{"$channel":7}}`.
  Answer call(std::string command, std::string request_json, std::uint64_t channel = 0) {
    std::string args = "{\"request\":" + request_json;
    if (channel != 0) args += ",\"onEvent\":{\"$channel\":" + std::to_string(channel) + "}";
    return ipc.invoke(dispatcher, std::move(command), args + "}", std::chrono::seconds(60));
  }

  // The last argument turns exceptions off: text that is not JSON gives a discarded value instead
  // of throwing.
  static json parsed(const Answer& a) { return json::parse(a.text, nullptr, false); }

  // Waits for the channel's last message to be a final one and returns every message.
  std::vector<json> wait_listing(std::uint64_t channel) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        auto ch = ipc.channel(channel);
        std::lock_guard lock(ch->mutex_);
        // Any event other than `Page` is final, errors included, so a failed listing returns at
        // once instead of running into the deadline. Callers therefore check for `Done`
        // themselves.
        if (!ch->messages.empty() && json::parse(ch->messages.back())["event"] != "Page") {
          std::vector<json> out;
          for (const auto& m : ch->messages) out.push_back(json::parse(m));
          return out;
        }
      }
      // The inner block has ended, so the channel's lock is free during the sleep and new messages
      // can be added.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the listing did not end";
    // Callers assert that the result is not empty before they look at its last message.
    return {};
  }

  std::string add_moto_account() { return add_account_at(moto.endpoint); }
  std::string add_account_at(const std::string& endpoint) {
    Answer added = call("accounts_add", R"({"source":"AccessKey","displayName":"moto","region":"us-east-1",)"
                                        R"("credentials":{"accessKeyId":")" +
                                            moto.access_key + R"(","secretAccessKey":")" + moto.secret_key +
                                            R"("},"endpoint":{"url":")" + endpoint + R"(","forcePathStyle":true}})");
    EXPECT_EQ(added.type, Answer::Type::Resolved) << added.text;
    // If the answer is an object without the id, as an error would be, this gives an empty string,
    // which the loopback test checks for.
    return parsed(added).value("accountContextId", "");
  }
};

TEST_F(AppCommands, AnAccessKeyAccountBrowsesAfterConnecting) {
  const std::string bucket = qv::test::unique_name("qv-app");
  const std::string versioned = qv::test::unique_name("qv-app-ver");
  {
    // Prepares the buckets through a client of its own, so the backend under test has no part in
    // making the data it later lists.
    browse::testing::BrowseHarness seed(moto);
    ASSERT_TRUE(seed.run(browse::testing::create_bucket(seed.client(), bucket)));
    ASSERT_TRUE(seed.run(browse::testing::put_objects(seed.client(), bucket, {"top.txt", "a/1.txt", "a/b/2.txt"}, 3)));
    ASSERT_TRUE(seed.run(browse::testing::create_bucket(seed.client(), versioned)));
    // Must come before the uploads and the delete: with versioning on, deleting `gone.txt` leaves
    // a delete marker and the old version behind, which is what the deleted listing needs to find.
    ASSERT_TRUE(seed.run(browse::testing::enable_versioning(seed.client(), versioned, "Enabled")));
    ASSERT_TRUE(seed.run(browse::testing::put_objects(seed.client(), versioned, {"doc.txt", "gone.txt"}, 1)));
    ASSERT_TRUE(seed.run(browse::testing::delete_one(seed.client(), versioned, "gone.txt")));
  }

  const std::string id = add_moto_account();
  const std::string account = R"({"accountContextId":")" + id + R"("})";

  // Before connecting, the account has no client: the page is told, nothing is sent.
  Answer early = call("buckets_list", account);
  ASSERT_EQ(early.type, Answer::Type::RejectedJson) << early.text;

  Answer connected = call("accounts_connect", account);
  ASSERT_EQ(connected.type, Answer::Type::Resolved) << connected.text;
  EXPECT_EQ(parsed(connected)["status"], "Connected");

  Answer buckets = call("buckets_list", account);
  ASSERT_EQ(buckets.type, Answer::Type::Resolved) << buckets.text;
  // Looks for the one bucket instead of comparing the list, since the server may hold buckets of
  // other tests.
  bool found = false;
  for (const auto& b : parsed(buckets))
    if (b["name"] == bucket) found = true;
  EXPECT_TRUE(found) << buckets.text;

  Answer started =
      call("objects_list",
           R"({"accountContextId":")" + id + R"(","bucket":")" + bucket + R"(","prefix":"","delimiter":"/"})", 7);
  ASSERT_EQ(started.type, Answer::Type::Resolved) << started.text;
  const std::string listing = parsed(started)["listingId"];
  auto messages = wait_listing(7);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["event"], "Done") << messages.back().dump();
  EXPECT_EQ(messages.back()["listingId"], listing);
  // With `/` as delimiter, `top.txt` is the only object at the top, while `a/1.txt` and
  // `a/b/2.txt` fold into the one prefix `a/`.
  EXPECT_EQ(messages.back()["totalObjects"], 1);
  EXPECT_EQ(messages.back()["totalPrefixes"], 1);

  const std::string object = R"({"accountContextId":")" + id + R"(","bucket":")" + versioned + R"(","key":"doc.txt"})";
  Answer head = call("objects_head", object);
  ASSERT_EQ(head.type, Answer::Type::Resolved) << head.text;
  EXPECT_EQ(parsed(head)["key"], "doc.txt");
  EXPECT_FALSE(parsed(head)["versionId"].is_null());

  Answer versioning =
      call("buckets_get_versioning", R"({"accountContextId":")" + id + R"(","bucket":")" + versioned + R"("})");
  EXPECT_EQ(versioning.text, "\"Enabled\"");

  // Uses channel 8, because channel 7 already ends in a final event and waiting on it would return
  // the first listing again.
  Answer deleted =
      call("objects_list_deleted",
           R"({"accountContextId":")" + id + R"(","bucket":")" + versioned + R"(","prefix":"","delimiter":"/"})", 8);
  ASSERT_EQ(deleted.type, Answer::Type::Resolved) << deleted.text;
  auto deleted_messages = wait_listing(8);
  ASSERT_FALSE(deleted_messages.empty());
  EXPECT_EQ(deleted_messages.back()["event"], "Done") << deleted_messages.back().dump();
  // Only `gone.txt` counts; `doc.txt` is in the same bucket but still has a current version.
  EXPECT_EQ(deleted_messages.back()["totalDeleted"], 1);
  bool gone_listed = false;
  for (const auto& m : deleted_messages)
    if (m["event"] == "Page")
      for (const auto& d : m["deleted"]) gone_listed = gone_listed || d["key"] == "gone.txt";
  EXPECT_TRUE(gone_listed);

  Answer link = call("objects_presign_get", object);
  ASSERT_EQ(link.type, Answer::Type::Resolved) << link.text;
  const std::string url = parsed(link)["url"];
  // `rfind` with position 0 can match only at the start, so this checks that the link begins with
  // the account's own endpoint.
  EXPECT_EQ(url.rfind(moto.endpoint, 0), 0u) << url;
  EXPECT_NE(url.find("X-Amz-Signature="), std::string::npos);
  // The request gave no lifetime, so the default of 900 seconds, 15 minutes, has to appear in the
  // link.
  EXPECT_NE(url.find("X-Amz-Expires=900"), std::string::npos);

  // Transfers get clients of their own purpose from the same cache: built once, apart from the
  // browsing ones, and working against the same service.
  const auto& clients = slot->get()->clients;
  auto for_browse = clients->source(ClientPurpose::Browse)->account_client(id);
  auto for_transfer = clients->source(ClientPurpose::Transfer)->account_client(id);
  ASSERT_TRUE(for_browse && for_transfer);
  // Compares pointers: the two purposes must not share a client, and asking again for the transfer
  // one, two lines down, must return the same object.
  EXPECT_NE(for_browse->client, for_transfer->client);
  EXPECT_EQ(for_transfer->region, for_browse->region);
  EXPECT_EQ(clients->source(ClientPurpose::Transfer)->account_client(id)->client, for_transfer->client);
  // Uploads for real, to show that the transfer client is usable and not merely present.
  EXPECT_TRUE(runtime.block_on(browse::testing::put_objects(for_transfer->client, bucket, {"by-transfer.txt"}, 1)));

  // Removing the account drops its clients: browsing it again is refused.
  ASSERT_EQ(call("accounts_remove", account).type, Answer::Type::Resolved);
  EXPECT_EQ(call("buckets_list", account).type, Answer::Type::RejectedJson);
}

TEST_F(AppCommands, EveryLoopbackSpellingOfAnEndpointBrowses) {
  const std::string bucket = qv::test::unique_name("qv-app-loop");
  {
    browse::testing::BrowseHarness seed(moto);
    ASSERT_TRUE(seed.run(browse::testing::create_bucket(seed.client(), bucket)));
    ASSERT_TRUE(seed.run(browse::testing::put_objects(seed.client(), bucket, {"one.txt"}, 1)));
  }
  const auto port = std::to_string(moto.port);
  // Only the third address needs the relay; the first two are other ways to write an address that
  // moto answers on itself.
  LoopbackRelay relay("127.0.0.2", moto.host, static_cast<std::uint16_t>(moto.port));
  const std::string endpoints[] = {"http://127.1:" + port, "http://LOCALHOST:" + port,
                                   "http://127.0.0.2:" + std::to_string(relay.port())};
  std::uint64_t channel = 40;
  for (const std::string& endpoint : endpoints) {
    const std::string id = add_account_at(endpoint);
    ASSERT_FALSE(id.empty()) << endpoint;
    const std::string account = R"({"accountContextId":")" + id + R"("})";
    Answer connected = call("accounts_connect", account);
    ASSERT_EQ(connected.type, Answer::Type::Resolved) << endpoint << ": " << connected.text;
    EXPECT_EQ(parsed(connected)["status"], "Connected") << endpoint;

    Answer buckets = call("buckets_list", account);
    ASSERT_EQ(buckets.type, Answer::Type::Resolved) << endpoint << ": " << buckets.text;
    EXPECT_NE(buckets.text.find("\"" + bucket + "\""), std::string::npos) << endpoint;

    // Raised before use, so the three rounds listen on 41, 42 and 43. Sharing one channel would
    // let `wait_listing` return on the previous round's final event.
    ++channel;
    Answer started = call(
        "objects_list",
        R"({"accountContextId":")" + id + R"(","bucket":")" + bucket + R"(","prefix":"","delimiter":"/"})", channel);
    ASSERT_EQ(started.type, Answer::Type::Resolved) << endpoint << ": " << started.text;
    auto messages = wait_listing(channel);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back()["event"], "Done") << endpoint << ": " << messages.back().dump();
    EXPECT_EQ(messages.back()["totalObjects"], 1) << endpoint;
  }
}

TEST_F(AppCommands, APresignedLinkEndsWhenTheCredentialsThatSignedItExpire) {
  // A profile whose credential process hands out credentials for twenty more minutes.
  const auto expires =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::minutes(20);
  // `expires` was cut to whole seconds because the stamp below has no finer part; that is why the
  // comparisons can demand the exact millisecond value.
  const std::int64_t expires_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(expires.time_since_epoch()).count();
  const std::time_t secs = std::chrono::system_clock::to_time_t(expires);
  std::tm tm{};
  // Converts to UTC, as the `Z` at the end of the stamp promises; local time would move the expiry
  // by the zone's offset.
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  const auto script = dir.path / "credentials.sh";
  // The script prints the JSON that AWS tools expect from a credential process. The session token
  // and the expiration make these temporary credentials.
  write_text(script, "#!/bin/sh\necho '{\"Version\": 1, \"AccessKeyId\": \"" + moto.access_key +
                         "\", \"SecretAccessKey\": \"" + moto.secret_key +
                         "\", \"SessionToken\": \"t\", "
                         "\"Expiration\": \"" +
                         stamp + "\"}'\n");
  ::chmod(script.c_str(), 0700);
  // Written after SetUp has built the core, so the profile is found only because the config file
  // is read when the account is used.
  write_text(dir.path / "aws-config", "[profile temporary]\ncredential_process = " + script.string() + "\n");

  const std::string bucket = qv::test::unique_name("qv-app-presign");
  {
    browse::testing::BrowseHarness seed(moto);
    ASSERT_TRUE(seed.run(browse::testing::create_bucket(seed.client(), bucket)));
    ASSERT_TRUE(seed.run(browse::testing::put_objects(seed.client(), bucket, {"doc.txt"}, 1)));
  }
  Answer added = call("accounts_add", R"({"source":"Profile","displayName":"temporary","profileName":"temporary",)"
                                      R"("region":"us-east-1"})");
  ASSERT_EQ(added.type, Answer::Type::Resolved) << added.text;
  const std::string id = parsed(added)["accountContextId"];
  Answer connected = call("accounts_connect", R"({"accountContextId":")" + id + R"("})");
  ASSERT_EQ(connected.type, Answer::Type::Resolved) << connected.text;
  EXPECT_EQ(parsed(connected)["credentialsExpireAt"], expires_ms) << connected.text;

  // The closing brace is left off on purpose; each request below adds its own `expiresInSecs` and
  // closes the object.
  const std::string object = R"({"accountContextId":")" + id + R"(","bucket":")" + bucket + R"(","key":"doc.txt")";
  // Asks for 604800 seconds, seven days, but the credentials last about 1200 seconds more, so the
  // reported end must be theirs.
  Answer week = call("objects_presign_get", object + R"(,"expiresInSecs":604800})");
  ASSERT_EQ(week.type, Answer::Type::Resolved) << week.text;
  EXPECT_EQ(parsed(week)["expiresAt"], expires_ms) << week.text;
  // A link shorter than the credentials keeps its own end.
  Answer minute = call("objects_presign_get", object + R"(,"expiresInSecs":60})");
  ASSERT_EQ(minute.type, Answer::Type::Resolved) << minute.text;
  // Sixty seconds from signing is well before the twenty-minute expiry. The exact moment of
  // signing is unknown here, so the check is only that it is earlier.
  EXPECT_LT(parsed(minute)["expiresAt"].get<std::int64_t>(), expires_ms);
}

TEST_F(AppCommands, MalformedBrowseAndSignInRequestsAreRefusedBeforeAnyWork) {
  struct Case {
    std::string command, request, expected;
  };
  // `expected` is a part of the message, not all of it. The `sso_` rows also cover requests given
  // as arrays, where members go by position: one element of three is too few, four are too many,
  // and a bare string is neither array nor object.
  const std::vector<Case> cases = {
      {"objects_list_cancel", R"({})", "missing field `listingId`"},
      {"buckets_list", R"({"accountContextId":5})", "invalid type"},
      {"objects_presign_get", R"({"accountContextId":"a","bucket":"b","key":"k","expiresInSecs":-1})",
       "expected an unsigned 32-bit integer"},
      {"sso_start", R"(["https://x.awsapps.com/start"])", "expected struct SsoStartRequest with 3 elements"},
      {"sso_start", R"(["u","r","auto","extra"])", "expected fewer elements in array"},
      {"sso_start", R"({"startUrl":"https://x.awsapps.com/start","ssoRegion":"us-east-1","mode":"browser"})",
       "unknown variant `browser`, expected `auto` or `deviceCode`"},
      {"sso_start", R"({"startUrl":"https://x.awsapps.com/start","ssoRegion":"us-east-1","mode":{}})",
       "expected map with a single key"},
      {"sso_start", R"("https://x.awsapps.com/start")", "expected struct SsoStartRequest"},
      {"sso_poll", R"({"flow":"x"})", "missing field `ssoFlowId`"},
      {"sso_poll", R"([])", "invalid length 0, expected struct SsoFlowRef with 1 element"},
      {"sso_cancel", R"(["sso-a","sso-b"])", "invalid length 2, expected fewer elements in array"},
      {"sso_cancel", R"([7])", "invalid type"},
      {"sso_poll", R"("sso-a")", "expected struct SsoFlowRef"},
  };
  for (const auto& c : cases) {
    Answer a = call(c.command, c.request);
    // Plain text means that reading the arguments failed. A refusal by the command itself would
    // come back as RejectedJson, as in the next test.
    EXPECT_EQ(a.type, Answer::Type::RejectedText) << c.command << " " << c.request << ": " << a.text;
    EXPECT_NE(a.text.find(c.expected), std::string::npos) << c.command << " " << c.request << ": " << a.text;
  }
}

TEST_F(AppCommands, ASignInStartsPollsPendingAndIsCancelled) {
  // No Identity Center service runs here: a start against an unreachable OIDC endpoint must
  // fail cleanly, and polling or cancelling unknown flows answers as the page expects.
  Answer bad_url = call("sso_start", R"({"startUrl":"http://example.com/start","ssoRegion":"us-east-1"})");
  // The arguments can be read here, so the refusal comes from the command's own checks, as a JSON
  // error with a kind.
  ASSERT_EQ(bad_url.type, Answer::Type::RejectedJson) << bad_url.text;
  EXPECT_EQ(parsed(bad_url)["kind"], "InvalidInput");

  Answer bad_region = call("sso_start", R"({"startUrl":"https://x.awsapps.com/start","ssoRegion":"US_EAST"})");
  ASSERT_EQ(bad_region.type, Answer::Type::RejectedJson) << bad_region.text;
  EXPECT_EQ(parsed(bad_region)["kind"], "InvalidInput");

  Answer poll = call("sso_poll", R"({"ssoFlowId":"sso-unknown"})");
  ASSERT_EQ(poll.type, Answer::Type::RejectedJson) << poll.text;
  EXPECT_EQ(parsed(poll)["kind"], "InvalidInput");

  // Cancelling a flow that does not exist succeeds with null, whereas polling one is an error, so
  // a page may cancel without knowing whether the flow is still there.
  EXPECT_EQ(call("sso_cancel", R"({"ssoFlowId":"sso-unknown"})").text, "null");
}

// Plays a full device-code sign-in against scripted answers, then adds an account that uses it,
// lists buckets with the role's credentials, and finally cancels a second flow.
TEST_F(AppCommands, ADeviceCodeSignInListsRolesAndItsAccountBrowses) {
  sso.on("POST", "/client/register", [](const qv::test::FakeRequest&) {
    return qv::test::FakeResponse{200, R"({"clientId":"cid-1","clientSecret":"client-secret-xyz"})", {}};
  });
  sso.on("POST", "/device_authorization", [](const qv::test::FakeRequest&) {
    return qv::test::FakeResponse{
        200,
        R"({"deviceCode":"device-code-secret","userCode":"ABCD-EFGH","verificationUri":"https://device.example/",)"
        R"("verificationUriComplete":"https://device.example/?user_code=ABCD-EFGH","expiresIn":600,"interval":1})",
        {}};
  });
  std::atomic<int> pending{1};
  sso.on("POST", "/token", [&pending](const qv::test::FakeRequest&) {
    // Counts down on each token request: the first sees 1 and answers pending, the second sees 0
    // and hands out the token, leaving -1.
    if (pending-- > 0) return qv::test::FakeResponse{400, R"({"__type":"AuthorizationPendingException"})", {}};
    return qv::test::FakeResponse{
        200, R"({"accessToken":"portal-access-secret","expiresIn":3600,"refreshToken":"refresh-secret"})", {}};
  });
  sso.on("GET", "/assignment/accounts", [](const qv::test::FakeRequest&) {
    return qv::test::FakeResponse{200, R"({"accountList":[{"accountId":"123456789012","accountName":"Dev"}]})", {}};
  });
  sso.on("GET", "/assignment/roles", [](const qv::test::FakeRequest&) {
    return qv::test::FakeResponse{200, R"({"roleList":[{"roleName":"ReadOnly"}]})", {}};
  });
  const std::string key = moto.access_key;
  sso.on("GET", "/federation/credentials", [key](const qv::test::FakeRequest&) {
    // The expiry is in milliseconds since the epoch and an hour ahead, so the credentials do not
    // run out during the test and the single fetch checked below is enough.
    const auto expiry = std::chrono::duration_cast<std::chrono::milliseconds>(
                            (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
                            .count();
    return qv::test::FakeResponse{200,
                                  R"({"roleCredentials":{"accessKeyId":")" + key +
                                      R"(","secretAccessKey":"sso-role-secret","sessionToken":"sso-role-token",)"
                                      R"("expiration":)" +
                                      std::to_string(expiry) + "}}",
                                  {}};
  });
  const auto mark = CapturedLog::instance().mark();
  const std::string start_url = "https://example.awsapps.com/start";

  Answer started =
      call("sso_start", R"({"startUrl":")" + start_url + R"(","ssoRegion":"us-east-1","mode":"deviceCode"})");
  ASSERT_EQ(started.type, Answer::Type::Resolved) << started.text;
  EXPECT_EQ(parsed(started)["flow"], "DeviceCode");
  EXPECT_EQ(parsed(started)["userCode"], "ABCD-EFGH");
  {
    std::lock_guard lock(opened_mutex);
    // The opener gets the complete address, which already carries the user code, and must have
    // been called by the time `sso_start` answers.
    EXPECT_EQ(opened_addresses, std::vector<std::string>{"https://device.example/?user_code=ABCD-EFGH"});
  }
  const std::string flow = R"({"ssoFlowId":")" + parsed(started)["ssoFlowId"].get<std::string>() + R"("})";
  EXPECT_EQ(call("sso_poll", flow).text, R"({"state":"Pending"})");
  // The second poll finds the counter used up, so it gets the token and answers with the accounts
  // and roles the portal lists.
  Answer done = call("sso_poll", flow);
  ASSERT_EQ(done.type, Answer::Type::Resolved) << done.text;
  EXPECT_EQ(parsed(done)["state"], "Complete") << done.text;
  EXPECT_NE(done.text.find("ReadOnly"), std::string::npos) << done.text;

  // Repeats the start URL and region of the sign-in, and takes the account and role from what the
  // portal offered.
  Answer added = call("accounts_add", R"({"source":"Sso","displayName":"Dev","startUrl":")" + start_url +
                                          R"(","ssoRegion":"us-east-1","accountId":"123456789012",)"
                                          R"("roleName":"ReadOnly","region":"us-east-1"})");
  ASSERT_EQ(added.type, Answer::Type::Resolved) << added.text;
  const std::string account =
      R"({"accountContextId":")" + parsed(added)["accountContextId"].get<std::string>() + R"("})";
  Answer connected = call("accounts_connect", account);
  ASSERT_EQ(connected.type, Answer::Type::Resolved) << connected.text;
  EXPECT_EQ(parsed(connected)["accountId"], "123456789012");
  // Together with the connect, these are four uses of the role's credentials, and the count below
  // allows a single fetch for all of them.
  for (int i = 0; i < 3; ++i) {
    Answer buckets = call("buckets_list", account);
    ASSERT_EQ(buckets.type, Answer::Type::Resolved) << buckets.text;
  }
  // One role credential set serves the connection and every request after it.
  EXPECT_EQ(sso.count("/federation/credentials"), 1u);

  const std::string logged = CapturedLog::instance().since(mark);
  // Covers the device code, the client secret, both portal tokens and the role's key and session
  // token; each was given a distinctive value so a search can find it.
  for (const char* secret : {"device-code-secret", "portal-access-secret", "refresh-secret", "client-secret-xyz",
                             "sso-role-secret", "sso-role-token"})
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;

  // A cancelled flow is gone; both commands also take the flow reference as a one-element array.
  Answer again =
      call("sso_start", R"({"startUrl":")" + start_url + R"(","ssoRegion":"us-east-1","mode":"deviceCode"})");
  ASSERT_EQ(again.type, Answer::Type::Resolved) << again.text;
  const std::string second = R"([")" + parsed(again)["ssoFlowId"].get<std::string>() + R"("])";
  // The counter stands at -1 after the first sign-in, so without this the next poll would complete
  // the flow instead of leaving it pending.
  pending = 1;
  EXPECT_EQ(call("sso_poll", second).text, R"({"state":"Pending"})");
  EXPECT_EQ(call("sso_cancel", second).text, "null");
  // After the cancel the flow gets the same answer as an id that never existed.
  EXPECT_EQ(parsed(call("sso_poll", second))["kind"], "InvalidInput");
}

}  // namespace
}  // namespace qv::core::app
