// The sign-in loopback listener, driven by plain sockets standing in for the browser.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "core/accounts/sso/loopback.hpp"
#include "tests/unit/core/accounts/support.hpp"

namespace qv::core::accounts::sso {
namespace {

using namespace std::chrono_literals;
using qv::core::accounts::testing::CapturedLog;

// Opens a blocking connection to the loopback port and returns the socket, which the caller must
// close, or -1 when nobody listens there.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the text and reads until the server closes; "" when nothing was answered.
std::string browser_request(std::uint16_t port, const std::string& text) {
  const int fd = connect_to(port);
  // A marker of its own, because an empty string already means that the connection was accepted
  // and closed without an answer; the tests need to tell these apart.
  if (fd < 0) return "<refused>";
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[2048];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Runs the listener's context on a background thread, so the tests can use plain blocking sockets
// from the main thread. The thread is declared last because it starts in its initialiser and needs
// `io` and the work guard; the destructor joins it before either is destroyed.
class LoopbackTest : public ::testing::Test {
 protected:
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~LoopbackTest() override {
    work.reset();
    io.stop();
    thread.join();
  }
  // The deadline defaults to 10 seconds, long enough not to interfere; only the silent connection
  // test shortens it.
  std::shared_ptr<SsoLoopback> bind(std::chrono::milliseconds deadline = 10s) {
    auto l = SsoLoopback::bind(io.get_executor(), SsoLoopback::Options{deadline});
    EXPECT_TRUE(l);
    return *l;
  }
  // Waits up to 2 seconds for the channel to leave Pending, then takes what it holds. The outer
  // optional says whether anything was delivered, the inner result whether it is a code or an
  // error, so the tests check both layers.
  static std::optional<LoopbackResult> wait_for(LoopbackChannel& c) {
    for (int i = 0; i < 200 && c.state() == LoopbackChannel::State::Pending; ++i) std::this_thread::sleep_for(10ms);
    return c.take();
  }
};

// Sends one listener a series of requests in rising order of plausibility. Four that are not a
// callback get no answer, one with a wrong state gets the failure page, and none of them may end
// the wait; only the last, valid one delivers a code and closes the port.
TEST_F(LoopbackTest, IgnoresStrayRequestsRefusesBadStatesThenDeliversTheCode) {
  auto listener = bind();
  auto channel = listener->start("expected-state-value");
  const auto mark = CapturedLog::instance().mark();
  const auto port = listener->port();
  EXPECT_EQ(browser_request(port, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  EXPECT_EQ(browser_request(port, "POST /oauth/callback?code=a&state=expected-state-value HTTP/1.1\r\n\r\n"), "");
  // The path must match exactly; the trailing slash alone makes this a stray request, even with
  // the right state.
  EXPECT_EQ(browser_request(port, "GET /oauth/callback/?code=a&state=expected-state-value HTTP/1.1\r\n\r\n"), "");
  // 9000 bytes without a line end, so no request line can ever be read from them.
  EXPECT_EQ(browser_request(port, std::string(9000, 'G')), "");
  const std::string refused =
      browser_request(port, "GET /oauth/callback?code=a&state=expected-state-valuf HTTP/1.1\r\n\r\n");
  EXPECT_NE(refused.find("Sign-in failed."), std::string::npos);
  // A wrong state must not end the sign-in, or any local page could spoil it by calling the port
  // first.
  EXPECT_EQ(channel->state(), LoopbackChannel::State::Pending);
  const std::string page = browser_request(
      port, "GET http://127.0.0.1:" + std::to_string(port) +
                "/oauth/callback?code=first&code=the+code%2Fx&state=expected-state-value HTTP/1.0\r\n\r\n");
  EXPECT_NE(page.find("Signed in. You can close this tab and return to Quorvane."), std::string::npos);
  EXPECT_NE(page.find("Connection: close"), std::string::npos);
  // The 4 skips the blank line that ends the headers, so Content-Length is compared with the bytes
  // really received.
  const auto body = page.substr(page.find("\r\n\r\n") + 4);
  EXPECT_NE(page.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  auto result = wait_for(*channel);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->view(), "the code/x");
  // The result can be seen before the socket is closed, so the listener gets a moment before the
  // port is tried again.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(browser_request(port, "GET /oauth/callback HTTP/1.1\r\n\r\n"), "<refused>");
  const std::string logged = CapturedLog::instance().since(mark);
  // Exactly one: the four stray requests are not reported as a mismatched state.
  EXPECT_EQ(CapturedLog::instance().count("discarded a loopback request with a mismatched sign-in state", mark), 1u);
  for (const std::string secret : {"expected-state-value", "the code", "the+code", "first"})
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

TEST_F(LoopbackTest, ProviderErrorsAndMissingCodes) {
  struct Case {
    std::string query;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"error=access_denied&state=s1", ErrorKind::AccessDenied, "The sign-in was declined in the browser."},
      {"error=server_error&code=abc&state=s1", ErrorKind::InvalidToken,
       "IAM Identity Center could not complete the sign-in."},
      {"code=&state=s1", ErrorKind::Internal, "The sign-in redirect carried no authorisation code."},
  };
  for (const auto& c : cases) {
    // A new listener for each case, because a delivered outcome, error or not, ends the one it
    // came from.
    auto listener = bind();
    auto channel = listener->start("s1");
    const std::string page = browser_request(listener->port(), "GET /oauth/callback?" + c.query + " HTTP/1.1\r\n\r\n");
    EXPECT_NE(page.find("Sign-in failed."), std::string::npos) << c.query;
    auto result = wait_for(*channel);
    ASSERT_TRUE(result && !*result) << c.query;
    EXPECT_EQ(result->error().kind(), c.kind);
    EXPECT_EQ(result->error().message(), c.message);
  }
}

TEST_F(LoopbackTest, ASilentConnectionCannotHoldTheListener) {
  // With a deadline of 200 ms the idle connection is given up quickly. The 5 second limit below
  // lies under the default deadline of 10, so a listener that ignored the option and waited the
  // idle connection out would fail.
  auto listener = bind(200ms);
  auto channel = listener->start("s2");
  // Connected before the real request and closed only after its answer, so it is open the whole
  // time.
  const int idle = connect_to(listener->port());  // never sends a request line
  ASSERT_GE(idle, 0);
  const auto started = std::chrono::steady_clock::now();
  const std::string page = browser_request(listener->port(), "GET /oauth/callback?code=c2&state=s2 HTTP/1.1\r\n\r\n");
  EXPECT_NE(page.find("Signed in."), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ::close(idle);
  auto result = wait_for(*channel);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->view(), "c2");
}

TEST_F(LoopbackTest, StopClosesTheListenerWithoutAResult) {
  auto listener = bind();
  auto channel = listener->start("s3");
  // Read before stop(), since the port is needed afterwards to show that it refuses connections.
  const auto port = listener->port();
  listener->stop();
  // Waits without take(), because the state itself is what is checked: Closed tells a waiting
  // caller that no result will come.
  for (int i = 0; i < 200 && channel->state() == LoopbackChannel::State::Pending; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(channel->state(), LoopbackChannel::State::Closed);
  EXPECT_EQ(browser_request(port, "GET /oauth/callback?code=c&state=s3 HTTP/1.1\r\n\r\n"), "<refused>");
}

}  // namespace
}  // namespace qv::core::accounts::sso
