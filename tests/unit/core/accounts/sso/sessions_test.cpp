// Identity Center sessions: the store entry, renewal through a scripted OIDC service, the AWS
// CLI cache and role credentials from a scripted portal. No token reaches the log.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/accounts/sso/sessions.hpp"
#include "tests/support/fake_sso/fake_sso.hpp"
#include "tests/unit/core/accounts/support.hpp"
#include "tests/unit/core/accounts/transport.hpp"

namespace qv::core::accounts::sso {
namespace {

using namespace qv::core::accounts::testing;
using namespace std::chrono_literals;

// Serves as the key for sessions and cache entries; the requests themselves go to the fake's
// endpoint, not to this address.
constexpr std::string_view kStartUrl = "https://example.awsapps.com/start";

// Fixture around one scripted store, one fake service and a temporary folder. Sessions are built
// by make() and not held as a member, because several tests need a second instance over the same
// store, or a different cache setting. `vars` is the environment those sessions see, filled before
// make() is called.
class SsoSessionsTest : public ::testing::Test {
 protected:
  TestTransport http;
  qv::test::FakeSso fake;
  TempDir dir;
  std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
  std::map<std::string, std::string> vars;

  // Each call returns sessions with nothing in memory but the same store behind them, which is how
  // the tests imitate a restart of the program.
  SsoSessionsPtr make(CliCacheLocation cache = CliCacheDisabled{}) {
    SsoSessions::Config c;
    c.store = store;
    c.cache = std::move(cache);
    c.endpoints = SsoEndpoints{fake.endpoint(), fake.endpoint()};
    c.env = env_of(vars);
    c.http = http.options(2s, 5s);
    return std::make_shared<SsoSessions>(std::move(c));
  }
  // Builds a token that expires `left` from now. Without `refreshable` it has neither refresh
  // token nor client, the form that can be used but not renewed.
  static SsoToken token(std::string access, std::chrono::seconds left, bool refreshable = true) {
    SsoToken t;
    t.access_token = std::move(access);
    if (refreshable) {
      t.refresh_token = "refresh-token-secret";
      t.client = SsoClient{"client-id-1", "client-secret-xyz"};
    }
    t.expiry = Clock::now() + left;
    return t;
  }
};

TEST_F(SsoSessionsTest, KeysTokensAndDebugForms) {
  // The key is "sso:" and the first 32 hex digits of the SHA-256 of the start URL, half of the
  // full digest. A change here would orphan the entries users already have.
  EXPECT_EQ(sso_entry_key("abc"), "sso:ba7816bf8f01cfea414140de5dae2223");
  // The URL is hashed as given: a trailing slash makes a different session.
  EXPECT_NE(sso_entry_key("https://a/start"), sso_entry_key("https://a/start/"));
  const auto now = Clock::now();
  SsoToken t = token("access-token-secret", 0s, false);
  // A token must have more than 120 seconds left to count as usable: 121 passes and exactly 120
  // does not.
  t.expiry = now + 121s;
  EXPECT_TRUE(t.usable(now));
  t.expiry = now + 120s;
  EXPECT_FALSE(t.usable(now));
  t.expiry = now - 5s;
  // Five seconds past expiry is shown as 0, not as a negative number.
  EXPECT_EQ(t.debug_form(now), "SsoToken { expires_in_secs: 0, refreshable: false }");
  auto sessions = make();
  sessions->put_token(std::string(kStartUrl), token("access-token-secret", 3600s));
  const std::string debug = sessions->debug_form();
  // The access token, the refresh token and the client secret used here all contain the word
  // "secret", so one search covers the three.
  EXPECT_EQ(debug.find("secret"), std::string::npos) << debug;
  EXPECT_NE(debug.find("refreshable: true"), std::string::npos) << debug;
}

TEST_F(SsoSessionsTest, RememberStoresRefreshDataOnlyWithAClientAndSurvivesAStoreRefusal) {
  auto sessions = make();
  const std::string url(kStartUrl);
  // Without a refresh token and client there is nothing to renew with later, so the store is left
  // alone and the token lives in memory only.
  run_void(sessions->remember_sso_session(url, token("a1", 3600s, false)));
  EXPECT_EQ(store->stores, 0);
  EXPECT_TRUE(sessions->usable_sso_token(url));
  run_void(sessions->remember_sso_session(url, token("a2", 3600s)));
  auto stored = run(sessions->read_sso_refresh(url));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->refresh_token, "refresh-token-secret");
  EXPECT_EQ(stored->client.client_secret, "client-secret-xyz");
  auto blob = store->memory.read_secret(sso_entry_key(url));
  ASSERT_TRUE(blob && *blob);
  // The store is shared with ordinary access keys; a session entry must leave that field empty.
  EXPECT_FALSE((*blob)->accessKeyId);

  const auto mark = CapturedLog::instance().mark();
  // From here the store refuses writes. Remembering must still succeed for the running program,
  // with one log line to say that the session will not outlast it.
  store->fail_store = credstore::SecretStoreFailure::NoStore;
  run_void(sessions->remember_sso_session("https://other/start", token("a3", 3600s)));
  EXPECT_EQ(CapturedLog::instance().count("no OS credential store", mark), 1u);
  EXPECT_EQ(sessions->usable_sso_token("https://other/start")->access_token, "a3");

  // Removal: the entry and the in-memory token go.
  ASSERT_TRUE(run(sessions->remove_sso_session(url)));
  EXPECT_FALSE(sessions->usable_sso_token(url));
  // Checked separately from memory, since a stored entry left behind would bring the session back
  // after a restart.
  EXPECT_FALSE(run(sessions->read_sso_refresh(url)));
}

TEST_F(SsoSessionsTest, RenewsFromTheStoredRefreshTokenThenAnswersFromMemory) {
  const std::string url(kStartUrl);
  {
    // Leaves only the stored entry behind: these sessions are destroyed at the end of the block,
    // together with the access token they held.
    auto earlier_run = make();
    run_void(earlier_run->remember_sso_session(url, token("old-access", 3600s)));
  }
  // The answer has no refreshToken, so the renewed session has to keep the one it sent; losing it
  // would make the next renewal impossible.
  fake.on("POST", "/token", [](const qv::test::FakeRequest&) {
    return qv::test::FakeResponse{200, R"({"accessToken":"new-access-token-secret","expiresIn":3600})", {}};
  });
  auto sessions = make();  // a restart: nothing in memory
  const auto mark = CapturedLog::instance().mark();
  auto t = run(refresh_sso_session(sessions, url, "us-east-1"));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->access_token, "new-access-token-secret");
  EXPECT_EQ(t->refresh_token, "refresh-token-secret");  // kept from the request
  // The renewed token has about 3600 seconds left, well over the 120 needed, so this call must not
  // reach the service; the request count stays at 1.
  auto again = run(refresh_sso_session(sessions, url, "us-east-1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(fake.count("/token"), 1u);
  const auto requests = fake.requests();
  // A single request in total also shows that the stored client was used and no new one
  // registered.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("\"grantType\":\"refresh_token\""), std::string::npos) << requests[0].body;
  EXPECT_EQ(CapturedLog::instance().count("refreshed the IAM Identity Center session", mark), 1u);
  const std::string logged = CapturedLog::instance().since(mark);
  for (const std::string secret : {"new-access-token-secret", "refresh-token-secret", "client-secret-xyz"})
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

TEST_F(SsoSessionsTest, AFailedRenewalWithoutACliSignInEndsInExpiredToken) {
  const std::string url(kStartUrl);
  auto sessions = make();
  // 60 seconds is under the 120 second margin, so the token in memory is passed over and a renewal
  // is tried.
  run_void(sessions->remember_sso_session(url, token("old", 60s)));  // stored, not usable
  fake.on("POST", "/token", [](const qv::test::FakeRequest&) {
    return qv::test::FakeResponse{400, R"({"error":"invalid_grant"})", {}};
  });
  const auto mark = CapturedLog::instance().mark();
  auto t = run(refresh_sso_session(sessions, url, "us-east-1"));
  ASSERT_FALSE(t);
  // The service's invalid_grant is not passed on: with the CLI cache disabled there is no other
  // source, so the user is told to sign in again, and the cause goes to the log.
  EXPECT_EQ(t.error().kind(), ErrorKind::ExpiredToken);
  EXPECT_EQ(t.error().message(), "The IAM Identity Center session has expired. Sign in again.");
  EXPECT_EQ(CapturedLog::instance().count("the stored SSO refresh token is no longer usable", mark), 1u);
}

// Fills the cache folder with entries that each break one rule, expects no session, then adds one
// good file and expects it to be found among them.
TEST_F(SsoSessionsTest, CliCacheReadsOnlySmallRegularMatchingFiles) {
  const auto folder = dir.path / "cache";
  auto file = [](std::string url, std::string expires, std::string access) {
    return "{\"startUrl\":\"" + url + "\",\"region\":\"eu-west-1\",\"accessToken\":\"" + access +
           "\",\"expiresAt\":\"" + expires + "\",\"clientId\":\"cid\"}";
  };
  const std::string url(kStartUrl);
  // In order, these fail on an upper-case extension, an expiry written as +00:00 where Z is
  // wanted, a start URL with an extra slash, and an expiry in the past.
  write_text(folder / "upper.JSON", file(url, "2099-01-01T00:00:00Z", "upper"));
  write_text(folder / "offset.json", file(url, "2099-01-01T00:00:00+00:00", "offset"));
  write_text(folder / "slash.json", file(url + "/", "2099-01-01T00:00:00Z", "slash"));
  write_text(folder / "old.json", file(url, "2001-01-01T00:00:00Z", "old"));
  // Two accessToken fields leave it open which one counts, so the file is rejected as a whole.
  write_text(folder / "twice.json",
             "{\"startUrl\":\"" + url +
                 "\",\"accessToken\":\"a\",\"accessToken\":\"b\",\"expiresAt\":\"2099-01-01T00:00:00Z\"}");
  std::string big = file(url, "2099-01-01T00:00:00Z", "big");
  // The padding goes in just before the closing brace, so the file stays valid JSON and would
  // match in all but its size. The padding alone is as long as the limit, which puts the whole
  // file over it.
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(kMaxCliCacheFileBytes, 'x') + "\"");
  write_text(folder / "big.json", big);
  std::filesystem::create_directories(folder / "dir.json");
  ASSERT_EQ(::mkfifo((folder / "fifo.json").c_str(), 0600), 0);  // would block a plain read
  vars["AWS_SSO_CACHE_DIR"] = folder.string();

  auto sessions = make(CliCachePlatformDefault{});
  EXPECT_FALSE(run(reuse_cli_sso_session(sessions, url)));
  // The bad entries are still in place, so this also shows that none of them stops the search.
  write_text(folder / "good.json", file(url, "2099-01-01T00:00:00Z", "good-access"));
  const auto mark = CapturedLog::instance().mark();
  auto t = run(reuse_cli_sso_session(sessions, url));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->access_token, "good-access");
  EXPECT_FALSE(t->client);  // a lone clientId is dropped
  EXPECT_EQ(CapturedLog::instance().count("reusing an existing AWS CLI SSO session", mark), 1u);
  EXPECT_EQ(CapturedLog::instance().since(mark).find("good-access"), std::string::npos);
  // Disabled touches nothing; an empty AWS_SSO_CACHE_DIR is used as it is.
  EXPECT_FALSE(run(reuse_cli_sso_session(make(CliCacheDisabled{}), url)));
  EXPECT_FALSE(cli_cache_folder(CliCacheDisabled{}, env_of(vars)));
  vars["AWS_SSO_CACHE_DIR"] = "";
  vars["HOME"] = dir.path.string();
  EXPECT_EQ(cli_cache_folder(CliCachePlatformDefault{}, env_of(vars)), dir.path / ".aws" / "sso" / "cache");
}

TEST_F(SsoSessionsTest, CliCacheNeverWaitsOnAnEntrySwappedUnderIt) {
  // The entry is swapped between a small file and a FIFO while lookups run: the file read is
  // the file checked, so no lookup ever opens the FIFO for a blocking read.
  const auto folder = dir.path / "swap";
  std::filesystem::create_directories(folder);
  vars["AWS_SSO_CACHE_DIR"] = folder.string();
  const auto entry = folder / "entry.json";
  std::atomic<bool> stop{false};
  // Keeps replacing the entry until told to stop. Each replacement is a rename over the old name,
  // so a lookup meets a complete file or a FIFO and not a half-written one.
  std::thread swapper([&] {
    const auto plain = folder / "plain.tmp";
    const auto fifo = folder / "fifo.tmp";
    while (!stop) {
      // The file names another start URL, so a lookup finds no session whichever of the two it
      // meets, and the expectation below holds at any moment.
      write_text(plain,
                 R"({"startUrl":"https://other.example/start","accessToken":"a","expiresAt":"2099-01-01T00:00:00Z"})");
      std::filesystem::rename(plain, entry);
      // The rename depends on mkfifo having made a new FIFO under the temporary name.
      if (::mkfifo(fifo.c_str(), 0600) == 0) std::filesystem::rename(fifo, entry);
    }
  });
  auto sessions = make(CliCachePlatformDefault{});
  // A blocking open of a FIFO without a writer would never return, so a mistake shows as a hang
  // here. EXPECT rather than ASSERT makes sure the lines below are reached and the thread is
  // joined.
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(run(reuse_cli_sso_session(sessions, std::string(kStartUrl))));
  stop = true;
  swapper.join();
}

TEST_F(SsoSessionsTest, RoleCredentialsFromThePortal) {
  const std::string url(kStartUrl);
  auto sessions = make();
  sessions->put_token(url, token("portal-access-token", 3600s));
  std::string answer;
  // The handler refers to `answer` and reads it when a request arrives, so one route serves all
  // cases; each case sets the body before it resolves.
  fake.on("GET", "/federation/credentials", [&answer](const qv::test::FakeRequest&) {
    return qv::test::FakeResponse{200, answer, {}};
  });
  SsoSource source{url, "us-east-1", "111122223333", "ReadOnly"};
  SsoCredentialsProvider provider(sessions, source);
  struct Case {
    std::string body;
    std::string error;  // empty: success
    std::optional<std::int64_t> expiry_ms;
    bool token;
  };
  // The expiration is in milliseconds since the epoch: 2500 becomes 2.5 seconds after it, while -1
  // means that no expiry is reported. A missing session token is accepted, a missing secret key is
  // not.
  const std::vector<Case> cases = {
      {R"({"roleCredentials":{"accessKeyId":"AKIASSO","secretAccessKey":"sso-secret","sessionToken":"sso-token","expiration":2500}})",
       "", 2500, true},
      {R"({"roleCredentials":{"accessKeyId":"AKIASSO","secretAccessKey":"sso-secret","expiration":-1}})", "",
       std::nullopt, false},
      {R"({"roleCredentials":{"accessKeyId":"AKIASSO","expiration":0}})",
       "IAM Identity Center returned an incomplete credential set.", std::nullopt, false},
      {R"({})", "IAM Identity Center returned no role credentials.", std::nullopt, false},
  };
  const auto mark = CapturedLog::instance().mark();
  for (const auto& c : cases) {
    answer = c.body;
    auto r = run(provider.resolve());
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.body;
      // The provider wraps its failure, so the message meant for the user is found in the cause.
      EXPECT_EQ(r.error().cause->message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->provider_name, "quorvane-sso");
    EXPECT_EQ(r->session_token.has_value(), c.token);
    if (c.expiry_ms)
      EXPECT_EQ(r->expiry, Clock::time_point(std::chrono::milliseconds(*c.expiry_ms)));
    else
      EXPECT_FALSE(r->expiry);
  }
  const auto requests = fake.requests();
  ASSERT_FALSE(requests.empty());
  // The token travels in a header and the account and role in the query; the first request stands
  // for all, as the source does not change between cases.
  EXPECT_EQ(requests[0].headers.at("x-amz-sso_bearer_token"), "portal-access-token");
  EXPECT_NE(requests[0].target.find("account_id=111122223333"), std::string::npos);
  EXPECT_NE(requests[0].target.find("role_name=ReadOnly"), std::string::npos);
  const std::string logged = CapturedLog::instance().since(mark);
  // Proves that this stretch of the log holds the fetches at all, so the searches for secrets
  // below are not passing on an empty text.
  EXPECT_NE(logged.find("fetched Identity Center role credentials"), std::string::npos);
  for (const std::string secret : {"portal-access-token", "sso-secret", "sso-token"})
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;

  // Without a usable session the portal is not asked.
  sessions->forget_sso_session(url);
  // Counted after the session is forgotten and before the call, so an equal count afterwards means
  // that the failure came without a request to the portal.
  const auto before = fake.count("/federation/credentials");
  auto r = run(provider.resolve());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause->kind(), ErrorKind::ExpiredToken);
  EXPECT_EQ(fake.count("/federation/credentials"), before);
}

}  // namespace
}  // namespace qv::core::accounts::sso
