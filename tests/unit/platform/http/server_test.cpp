/*
 * Tests the small server that waits on loopback for one callback request. Raw sockets play the
 * browser, so idle, malformed and misdirected connections can be made byte by byte. `serve_one`
 * runs as a task and waits in `next()`, which drops unusable connections and returns the first
 * that fits; the test thread connects meanwhile to the port known since `bind`.
 */
#include "platform/http/server.hpp"
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace qv::http {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A blocking client socket of the test's own.
struct RawClient {
  int fd = -1;
  explicit RawClient(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Ends a blocked recv after 5 s, so `read_all` returns even if the server never closes.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd); }
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the process. The result is ignored because the server may close before it has read
  // everything.
  void send(std::string_view s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  // Everything until the server closes.
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

// Turns each outcome into text: the request as the server parsed it, or a string starting with
// "error: " if the wait failed. The server must outlive the coroutine, which keeps only a pointer.
asio::awaitable<std::string> serve_one(LoopbackServer* server) {
  std::expected<LoopbackConnection, std::string> conn = std::unexpected(std::string());
  conn = co_await server->next();
  if (!conn) co_return "error: " + conn.error();
  std::string seen = conn->request().method + " " + conn->request().path + " " + conn->request().query;
  bool ok = false;
  ok = co_await conn->reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  co_return ok ? seen : "reply failed";
}

TEST(LoopbackServer, SkipsUnusableConnectionsAndServesTheCallback) {
  rt::Runtime rt({.workers = 2});
  LoopbackServerOptions options;
  options.path = "/oauth/callback";
  options.request_deadline = 300ms;
  auto server = LoopbackServer::bind(rt.executor(), options);
  ASSERT_TRUE(server) << server.error();
  auto task = rt.spawn(serve_one(&*server));

  {
    RawClient idle(server->port());  // sends nothing: dropped at the deadline
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(idle.read_all(), "");
    // `read_all` also gives up after 5 s with an empty string, so the time bound is what shows
    // that the server closed the connection.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  struct Case {
    std::string bytes;
  };
  std::vector<Case> ignored = {
      {std::string(9000, 'a')},                // no line end within the limit
      {"GET /other?code=1 HTTP/1.1\r\n\r\n"},  // another path
      {"GARBAGE\r\n"},                         // no space
      {"GET /oauth/callbackx HTTP/1.1\r\n"},   // a longer path
  };
  for (const auto& c : ignored) {
    RawClient client(server->port());
    client.send(c.bytes);
    EXPECT_EQ(client.read_all(), "") << c.bytes.substr(0, 40);
  }
  RawClient good(server->port());
  // The path is normalised before it is compared, so the detour through ".." still matches. The
  // query is passed on raw, with %20 and + not yet decoded.
  good.send("GET /oauth/../oauth/callback?code=a%20b&state=x+y HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(good.read_all().find("\r\n\r\nok"), std::string::npos);
  auto seen = rt.block_on(task.join());
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "GET /oauth/callback code=a%20b&state=x+y");
}

TEST(LoopbackServer, CancellingTheWaitStopsItAndClosingEndsIt) {
  rt::Runtime rt({.workers = 2});
  auto server = LoopbackServer::bind(rt.executor(), {});
  ASSERT_TRUE(server);
  auto task = rt.spawn(serve_one(&*server));
  std::this_thread::sleep_for(20ms);
  task.abort();
  auto result = rt.block_on(task.join());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());

  // After the close, a new wait must end with an error instead of blocking.
  server->close();
  auto closed = rt.block_on(serve_one(&*server));
  EXPECT_EQ(closed.rfind("error: ", 0), 0u);
}

TEST(LoopbackServer, FormQueryDecoding) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string query;
    Pairs expected;
  };
  // A plus becomes a space, and hex digits may be in either case. The empty piece in "&&" is
  // skipped, and a name without "=" gets an empty value. Broken escapes such as %zz or a cut-off
  // %4 stay as written, and repeated names are all kept in order.
  std::vector<Case> cases = {
      {"", {}},
      {"code=abc&state=s1", {{"code", "abc"}, {"state", "s1"}}},
      {"a=x+y&b=%2F%3d&&c", {{"a", "x y"}, {"b", "/="}, {"c", ""}}},
      {"bad=%zz%4", {{"bad", "%zz%4"}}},
      {"error=access_denied&error=other", {{"error", "access_denied"}, {"error", "other"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form_query(c.query), c.expected) << c.query;
}

}  // namespace
}  // namespace qv::http
