// Full sign-ins against the scripted portal and OIDC service: authorisation code with PKCE
// (a stand-in browser follows the authorize address to the loopback redirect), device code,
// the role listing, cancelling, and no secret in the log.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <thread>

#include "core/accounts/sso/flows.hpp"
#include "tests/support/fake_sso/fake_sso.hpp"
#include "tests/unit/core/accounts/support.hpp"
#include "tests/unit/core/accounts/transport.hpp"

namespace qv::core::accounts::sso {
namespace {

using namespace qv::core::accounts::testing;
using namespace std::chrono_literals;

// Returns the decoded value of the first query parameter with the given name, or an empty string
// when the target has no query or no such parameter, so a caller cannot tell a missing parameter
// from an empty one. Decoding matters because the redirect address travels inside the authorize
// address in escaped form and has to become a usable URL again.
std::string query_value(const std::string& target, const std::string& name) {
  const auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::string_view rest(target);
  // `rest` is a view into `target`, so the walk over the pairs copies nothing until a name
  // matches.
  rest.remove_prefix(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (pair.substr(0, pair.find('=')) == name) {
      std::string raw(pair.substr(pair.find('=') + 1)), out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // Form decoding: a plus is a space and %XX is one byte. For "%2F" at the very end, i is 0
        // and the size 3, so 0 + 2 < 3 still accepts it; a percent sign with fewer than two
        // characters after it is copied literally. The extra step of 2 skips the hex digits just
        // consumed.
        if (raw[i] == '+')
          out += ' ';
        else if (raw[i] == '%' && i + 2 < raw.size()) {
          out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else
          out += raw[i];
      }
      return out;
    }
    // The last pair has no ampersand after it; leaving here keeps `amp + 1` from wrapping round on
    // npos.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "";
}

// GET of an http://127.0.0.1:PORT/... address; returns the whole answer.
std::string http_get(const std::string& url) {
  const auto host_start = url.find("://") + 3;
  const auto colon = url.find(':', host_start);
  const auto slash = url.find('/', colon);
  const int port = std::stoi(url.substr(colon + 1, slash - colon - 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // A refused connection gives an empty string, which CancelStopsTheListener relies on to show
  // that the listener is gone.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  const std::string req = "GET " + url.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // No Content-Length is read: the answer ends when the peer closes the connection, and a receive
  // error ends it in the same way.
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Fixture that plays everything outside the sign-in code: one FakeSso serves as both the OIDC
// service and the portal, `io` runs on its own thread for the loopback listener, and the opener in
// settings() acts as the browser. SetUp() scripts the answers of a successful sign-in; a test
// replaces single routes, or changes `pending_answers`, before the call that needs it.
class SignInTest : public ::testing::Test {
 protected:
  TestTransport http;
  qv::test::FakeSso fake;
  asio::io_context io;
  // Keeps io.run() from returning while no work is queued; without it the thread could end before
  // the first sign-in posts anything.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Declared after `io` and `work` because the thread starts inside this initialiser and uses both
  // at once.
  std::thread io_thread{[this] { io.run(); }};
  std::vector<std::thread> browsers;
  std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
  SsoSessionsPtr sessions;
  SsoFlowsPtr flows = std::make_shared<SsoFlows>();
  std::vector<std::string> opened;
  // The PKCE challenge taken from the authorize request, held until the token exchange so the two
  // can be compared.
  std::string challenge_seen;
  // How many device code exchanges are answered with "pending" before a token is issued. With 1,
  // the first poll waits and the second completes.
  int pending_answers = 1;

  // Builds sessions that talk to the fake service, with the CLI cache off and an empty
  // environment, so nothing on the developer's machine can affect a result. The attempt time-out
  // is a parameter because the abort test needs one long enough not to fire by itself.
  SsoSessionsPtr make_sessions(std::chrono::milliseconds attempt_timeout) {
    SsoSessions::Config c;
    c.store = store;
    c.cache = CliCacheDisabled{};
    c.endpoints = SsoEndpoints{fake.endpoint(), fake.endpoint()};
    c.env = env_of({});
    c.http = http.options(2s, attempt_timeout);
    return std::make_shared<SsoSessions>(std::move(c));
  }

  void SetUp() override {
    sessions = make_sessions(5s);
    fake.on("POST", "/client/register", [](const qv::test::FakeRequest&) {
      return qv::test::FakeResponse{200, R"({"clientId":"cid-1","clientSecret":"client-secret-xyz"})", {}};
    });
    // Stands for a user who approves at once: it redirects to the address the client asked for and
    // echoes its state. The code is issued here, and /token accepts no other.
    fake.on("GET", "/authorize", [this](const qv::test::FakeRequest& r) {
      challenge_seen = query_value(r.target, "code_challenge");
      const std::string location =
          query_value(r.target, "redirect_uri") + "?code=auth-code-secret&state=" + query_value(r.target, "state");
      return qv::test::FakeResponse{302, "", {{"Location", location}}};
    });
    // The interval of 0 is deliberate input: the device test expects the caller to be told 1
    // second. The complete address differs from the plain one, so the test can tell which of them
    // was passed on.
    fake.on("POST", "/device_authorization", [](const qv::test::FakeRequest&) {
      return qv::test::FakeResponse{
          200,
          R"({"deviceCode":"device-code-secret","userCode":"ABCD-EFGH","verificationUri":"https://device.example/",)"
          R"("verificationUriComplete":"https://device.example/?user_code=ABCD-EFGH","expiresIn":600,"interval":0})",
          {}};
    });
    fake.on("POST", "/token", [this](const qv::test::FakeRequest& r) {
      // The body is tested first, so an authorisation code exchange does not use up a pending
      // answer. Once the counter has passed zero it goes on falling, which still means "issue the
      // token".
      if (r.body.find("device_code") != std::string::npos && pending_answers-- > 0)
        return qv::test::FakeResponse{400, R"({"__type":"AuthorizationPendingException"})", {}};
      // Checks PKCE as a real service would: the exchange must carry the issued code, and the hash
      // of its verifier must equal the challenge seen at /authorize. A client that sent an
      // unrelated verifier would get InvalidGrantException and the sign-in would fail.
      if (r.body.find("authorization_code") != std::string::npos &&
          (r.body.find("auth-code-secret") == std::string::npos ||
           pkce_challenge(query_json(r.body, "codeVerifier")) != challenge_seen))
        return qv::test::FakeResponse{400, R"({"__type":"InvalidGrantException"})", {}};
      return qv::test::FakeResponse{
          200, R"({"accessToken":"portal-access-secret","expiresIn":3600,"refreshToken":"refresh-secret"})", {}};
    });
    // Two pages, so a listing that ignored nextToken would miss the second account. The entry
    // without an accountId is there to be skipped, and the second account has no name, which has
    // to come out as null.
    fake.on("GET", "/assignment/accounts", [](const qv::test::FakeRequest& r) {
      if (r.target.find("next_token=p2") != std::string::npos)
        return qv::test::FakeResponse{200, R"({"accountList":[{"accountId":"222233334444"}]})", {}};
      return qv::test::FakeResponse{
          200,
          R"({"accountList":[{"accountId":"111122223333","accountName":"Dev"},{"accountName":"no id"}],"nextToken":"p2"})",
          {}};
    });
    // One role for each account, plus one with an empty name that must not be listed. Together
    // with the two account pages this makes exactly two roles, the number the tests expect.
    fake.on("GET", "/assignment/roles", [](const qv::test::FakeRequest& r) {
      if (r.target.find("222233334444") != std::string::npos)
        return qv::test::FakeResponse{200, R"({"roleList":[{"roleName":"ReadOnly"}]})", {}};
      return qv::test::FakeResponse{200, R"({"roleList":[{"roleName":"Admin"},{"roleName":""}]})", {}};
    });
  }
  ~SignInTest() override {
    // The browser threads are joined first, while `io` still runs, because their last request
    // waits for the loopback listener on `io` to answer or close. Stopping `io` before that could
    // leave a join waiting for ever. The io thread is joined last, before the members it uses are
    // destroyed.
    for (auto& b : browsers) b.join();
    work.reset();
    io.stop();
    io_thread.join();
  }
  // Picks a string value out of a JSON body by text search; it wants no space around the colon and
  // knows no escapes, which is enough for a PKCE verifier. The 4 added to the key length covers
  // two quotes round the key, the colon and the opening quote: for codeVerifier the value starts
  // 12 + 4 = 16 characters after the match.
  static std::string query_json(const std::string& body, const std::string& key) {
    const auto at = body.find("\"" + key + "\":\"");
    if (at == std::string::npos) return "";
    const auto start = at + key.size() + 4;
    return body.substr(start, body.find('"', start) - start);
  }
  SsoSignInSettings settings() {
    SsoSignInSettings s;
    s.executor = io.get_executor();
    // Each address is recorded, but only loopback http ones are followed, so the device
    // verification page is never fetched. The callback holds `this`, so the settings must not be
    // used after the fixture is gone.
    s.opener = [this](const std::string& address) {
      opened.push_back(address);
      if (!address.starts_with("http://127.0.0.1:")) return;
      // The stand-in browser: the authorize address, then the redirect it answers with.
      browsers.emplace_back([address] {
        // A separate thread lets the opener return at once, since both requests block until their
        // peer closes. The address is captured by value because the thread outlives this call.
        const std::string answer = http_get(address);
        const auto at = answer.find("Location: ");
        if (at == std::string::npos) return;
        const auto end = answer.find("\r\n", at);
        // The 10 is the length of "Location: ", so the substring is the bare redirect address up
        // to the line end. Its answer is not looked at; the sign-in's outcome is read by polling.
        http_get(answer.substr(at + 10, end - at - 10));
      });
    };
    return s;
  }
  // Polls up to 100 times with 50 ms between, so about 5 seconds plus the time of the calls. An
  // error ends the loop early with a test failure and a default response, so callers assert
  // `complete` themselves before they read the roles.
  SsoPollResponse poll_until_done(const std::string& id) {
    for (int i = 0; i < 100; ++i) {
      auto r = run(sso_poll(flows, sessions, id));
      EXPECT_TRUE(r) << (r ? "" : r.error().message());
      if (!r || r->complete) return r ? *r : SsoPollResponse{};
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the sign-in did not complete";
    return {};
  }
};

TEST_F(SignInTest, AuthorisationCodeWithPkceThenRoles) {
  const auto mark = CapturedLog::instance().mark();
  auto started =
      run(sso_start(flows, sessions, settings(), "https://Example.awsapps.com/start", "us-east-1", SsoStartMode::Auto));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->flow, SsoFlowKind::AuthorizationCode);
  EXPECT_FALSE(started->userCode);
  EXPECT_EQ(started->pollIntervalSecs, 1);
  EXPECT_NE(started->verificationUri.find("/authorize?response_type=code&client_id=cid-1&redirect_uri="),
            std::string::npos);
  // Registration has to come before the authorize address, which contains the client id, so it is
  // the first request the fake saw.
  const auto registered = fake.requests().front();
  EXPECT_NE(registered.body.find("authorization_code"), std::string::npos);
  const auto done = poll_until_done(started->ssoFlowId);
  ASSERT_TRUE(done.complete);
  ASSERT_EQ(done.roles.size(), 2u);
  EXPECT_EQ(done.roles[0].accountId, "111122223333");
  EXPECT_EQ(done.roles[0].accountName, "Dev");
  EXPECT_EQ(done.roles[0].roleName, "Admin");
  EXPECT_EQ(done.roles[1].roleName, "ReadOnly");
  EXPECT_FALSE(done.roles[1].accountName);
  EXPECT_EQ(sso_poll_response_to_json(done),
            R"({"state":"Complete","roles":[{"accountId":"111122223333","accountName":"Dev","roleName":"Admin"},)"
            R"({"accountId":"222233334444","accountName":null,"roleName":"ReadOnly"}]})");
  // A completed sign-in leaves the registry, which is why polling the same id again below is
  // refused as invalid input and does not return the roles a second time.
  EXPECT_EQ(flows->size(), 0u);
  // The session is remembered under the normalised start URL and its refresh data stored.
  auto stored = run(sessions->read_sso_refresh(opened.empty() ? "" : std::string("https://example.awsapps.com/start")));
  EXPECT_TRUE(stored);
  auto again = run(sso_poll(flows, sessions, started->ssoFlowId));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::InvalidInput);
  const std::string logged = CapturedLog::instance().since(mark);
  // The PKCE challenge and the state are checked along with the tokens, the code and the client
  // secret; both are made up afresh by the client, so they are read back from what the test
  // observed.
  for (const std::string& secret :
       std::vector<std::string>{"auth-code-secret", "portal-access-secret", "refresh-secret", "client-secret-xyz",
                                challenge_seen, query_value(started->verificationUri, "state")})
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

// With `pending_answers` at 1 the two polls need no sleep between them: the first is told to wait,
// the second gets the token and lists the roles in the same call.
TEST_F(SignInTest, DeviceCodeWaitsForTheUserThenCompletes) {
  const auto mark = CapturedLog::instance().mark();
  auto started = run(sso_start(flows, sessions, settings(), "https://example.awsapps.com/start", "eu-west-1",
                               SsoStartMode::DeviceCode));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->flow, SsoFlowKind::DeviceCode);
  EXPECT_EQ(started->userCode, "ABCD-EFGH");
  // The complete address, which already contains the user code, is preferred to the plain
  // verificationUri.
  EXPECT_EQ(started->verificationUri, "https://device.example/?user_code=ABCD-EFGH");
  EXPECT_EQ(started->pollIntervalSecs, 1);
  auto first = run(sso_poll(flows, sessions, started->ssoFlowId));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->complete);
  auto second = run(sso_poll(flows, sessions, started->ssoFlowId));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->complete);
  EXPECT_EQ(second->roles.size(), 2u);
  const std::string logged = CapturedLog::instance().since(mark);
  EXPECT_EQ(logged.find("device-code-secret"), std::string::npos);
  EXPECT_EQ(logged.find("client-secret-xyz"), std::string::npos);
}

TEST_F(SignInTest, DevicePollReadsTheErrorTheServiceNamesInItsHeader) {
  // The service names the state of a device code in x-amzn-ErrorType (with or without its
  // namespace suffix) and may send no body at all; the body's OAuth "error" is the fallback.
  struct Case {
    std::map<std::string, std::string> headers;
    std::string body;
    bool pending;
  };
  const std::vector<Case> cases = {
      {{{"x-amzn-ErrorType", "AuthorizationPendingException"}}, "", true},
      {{{"x-amzn-ErrorType", "SlowDownException:http://internal.amazon.com/coral/com.amazonaws.sso.oidc/"}}, "", true},
      {{{"x-amzn-ErrorType", "ExpiredTokenException"}}, "", false},
      {{}, R"({"error":"authorization_pending","error_description":"waiting"})", true},
      {{}, R"({"error":"expired_token"})", false},
  };
  // The cases share one fixture, so each must leave the registry empty for the size checks of the
  // next: a pending sign-in is cancelled, and a failed one is dropped by the poll itself.
  for (const auto& c : cases) {
    // Replaces the /token route for this case; the case is copied into the handler, so it does not
    // depend on the loop variable.
    fake.on("POST", "/token", [c](const qv::test::FakeRequest&) {
      return qv::test::FakeResponse{400, c.body, c.headers};
    });
    const std::string label = c.headers.empty() ? c.body : c.headers.begin()->second;
    auto started = run(sso_start(flows, sessions, settings(), "https://example.awsapps.com/start", "us-east-1",
                                 SsoStartMode::DeviceCode));
    ASSERT_TRUE(started) << label;
    auto polled = run(sso_poll(flows, sessions, started->ssoFlowId));
    if (c.pending) {
      ASSERT_TRUE(polled) << label << ": " << polled.error().message();
      EXPECT_FALSE(polled->complete) << label;
      EXPECT_EQ(flows->size(), 1u) << label;  // kept for the next poll
      run_void(sso_cancel(flows, started->ssoFlowId));
    } else {
      ASSERT_FALSE(polled) << label;
      EXPECT_EQ(polled.error().kind(), ErrorKind::ExpiredToken) << label;
      EXPECT_EQ(flows->size(), 0u) << label;
    }
  }
}

TEST_F(SignInTest, AnAbortedSignInGivesUpItsRequestAtOnce) {
  // A registration and a token exchange the service never answers, with the program's 30 s
  // attempt time-out: aborting the start or the poll closes its request at once (no retry),
  // and the aborted poll leaves the registry free for a cancel.
  auto patient = make_sessions(30s);
  auto held = [](const qv::test::FakeRequest&) {
    qv::test::FakeResponse r;
    // The fake keeps such a request open without an answer; holding() counts those open now,
    // hung_up() those the client has closed.
    r.hold = true;
    return r;
  };
  // Runs the call, aborts it once its request is held, and checks that the request is closed.
  auto abort_while_held = [this](auto call, std::size_t hung_up_before) {
    asio::cancellation_signal signal;
    std::atomic<bool> ended{false};
    asio::co_spawn(io, std::move(call),
                   asio::bind_cancellation_slot(signal.slot(), [&ended](std::exception_ptr, auto) { ended = true; }));
    // Aborting before the request has reached the service would not test closing it, so this waits
    // up to 5 seconds until the fake holds it.
    for (int i = 0; i < 500 && fake.holding() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(fake.holding(), 1u);
    const auto aborted = std::chrono::steady_clock::now();
    // The signal is emitted on the io thread, where the call runs, because a cancellation signal
    // is not safe to use from two threads at once.
    asio::post(io, [&signal] { signal.emit(asio::cancellation_type::all); });
    // Waits for both effects, as they are seen on different sides: the fake notices the closed
    // connection, and the completion handler sets `ended`. The handler and the posted emit refer
    // to locals of this lambda, so it must not return while they are outstanding.
    for (int i = 0; i < 1000 && (fake.hung_up() == hung_up_before || !ended); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(fake.hung_up(), hung_up_before + 1);
    EXPECT_TRUE(ended);
    EXPECT_LT(std::chrono::steady_clock::now() - aborted, 10s);  // not the attempt's 30 s
    // Lets the fake release the request, so the next use again starts from none held and can
    // expect exactly 1.
    for (int i = 0; i < 100 && fake.holding() != 0; ++i) std::this_thread::sleep_for(10ms);
  };

  fake.on("POST", "/client/register", held);
  abort_while_held(
      sso_start(flows, patient, settings(), "https://example.awsapps.com/start", "us-east-1", SsoStartMode::DeviceCode),
      0);
  // A single registration shows that the abort was not treated as a failed attempt to be tried
  // again.
  EXPECT_EQ(fake.count("/client/register"), 1u);
  EXPECT_EQ(flows->size(), 0u);

  // Makes registration answer again, since the second half needs a sign-in that has really started
  // before its poll can be aborted.
  fake.on("POST", "/client/register", [](const qv::test::FakeRequest&) {
    return qv::test::FakeResponse{200, R"({"clientId":"cid-1","clientSecret":"client-secret-xyz"})", {}};
  });
  auto started = run(sso_start(flows, patient, settings(), "https://example.awsapps.com/start", "us-east-1",
                               SsoStartMode::DeviceCode));
  ASSERT_TRUE(started);
  fake.on("POST", "/token", held);
  abort_while_held(sso_poll(flows, patient, started->ssoFlowId), 1);
  EXPECT_EQ(fake.count("/token"), 1u);
  // The aborted poll must hand the sign-in back in a state where cancel can still find and remove
  // it.
  run_void(sso_cancel(flows, started->ssoFlowId));
  EXPECT_EQ(flows->size(), 0u);
}

// The portal answers each page with the same nextToken, which would loop without end if the
// listing simply followed it. It must stop with an error, not return the accounts gathered so far,
// and after at most 3 requests.
TEST_F(SignInTest, ARepeatedPageTokenStopsTheListing) {
  fake.on("GET", "/assignment/accounts", [](const qv::test::FakeRequest&) {
    return qv::test::FakeResponse{200, R"({"accountList":[{"accountId":"111122223333"}],"nextToken":"same"})", {}};
  });
  auto started = run(sso_start(flows, sessions, settings(), "https://example.awsapps.com/start", "us-east-1",
                               SsoStartMode::DeviceCode));
  ASSERT_TRUE(started);
  // Lets the first poll receive its token at once and go straight on to the listing.
  pending_answers = 0;
  auto r = run(sso_poll(flows, sessions, started->ssoFlowId));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
  EXPECT_LE(fake.count("/assignment/accounts"), 3u);
}

TEST_F(SignInTest, CancelStopsTheListener) {
  SsoSignInSettings s = settings();
  // No browser is opened, so nothing uses the redirect and the listener is still waiting when the
  // cancel comes. The authorize address is returned all the same, and the redirect address is read
  // from it.
  s.open_browser = false;
  auto started =
      run(sso_start(flows, sessions, s, "https://example.awsapps.com/start", "us-east-1", SsoStartMode::Auto));
  ASSERT_TRUE(started);
  const std::string redirect = query_value(started->verificationUri, "redirect_uri");

  {
    // Cancel runs on a context of its own while the listener lives on `io`, so this also covers
    // cancelling from a different executor. local.run() returns once the coroutine has finished.
    asio::io_context local;
    asio::co_spawn(local, sso_cancel(flows, started->ssoFlowId), asio::detached);
    local.run();
  }
  EXPECT_EQ(flows->size(), 0u);
  // Gives the io thread time to close the socket before the connection attempt below.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(http_get(redirect + "?code=x&state=y"), "");  // refused: nobody listens
  auto r = run(sso_poll(flows, sessions, started->ssoFlowId));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "That sign-in is no longer in progress. Start again.");
}

TEST_F(SignInTest, OnlySafeAddressesReachTheBrowser) {
  const auto mark = CapturedLog::instance().mark();
  SsoSessions::Config c;
  c.env = env_of({});
  // The fixture's sessions point at a loopback endpoint; these have none configured, so the plain
  // http address has to be refused here although the same kind of address is opened in the
  // authorisation code test.
  SsoSessions plain(std::move(c));  // no endpoint override: loopback http is not expected
  auto s = settings();
  for (const std::string address : {"http://127.0.0.1:1/authorize", "file:///etc/passwd", "javascript:alert(1)",
                                    "https://device.example/?user_code=$(id)"})
    open_sso_browser(address, plain, s);
  ASSERT_EQ(opened.size(), 1u);  // only the https address, passed as one argument
  EXPECT_EQ(opened[0], "https://device.example/?user_code=$(id)");
  // One log line for each of the three refused addresses: loopback http, file and javascript.
  EXPECT_EQ(CapturedLog::instance().count("could not open the browser for the SSO login", mark), 3u);
}

}  // namespace
}  // namespace qv::core::accounts::sso
