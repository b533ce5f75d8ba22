/*
 * Sends real requests to servers inside the test process and checks both ends: what the server
 * received and what the caller got back. The fixture gives each test its own runtime and client,
 * and its `send` turns the asynchronous call into a blocking one. A success holds the response; a
 * failure holds a class that tells where the request went wrong, with status, headers and error
 * body where a response came. State that handlers change and the test reads is atomic, since the
 * two run side by side.
 */
#include "platform/http/client.hpp"
#include "platform/runtime/runtime.hpp"

#include "test_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace qv::http {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::ReceivedRequest;
using test::respond;
using test::response_head;
using test::TestServer;
namespace asio = boost::asio;

// The client is built from the runtime's executor, so the member order matters: the runtime comes
// first, and TearDown destroys the client before it.
class ClientTest : public ::testing::Test {
 protected:
  rt::Runtime rt{{.workers = 2}};
  std::optional<Client> client{std::in_place, rt.executor()};

  Result send(Request r) { return rt.block_on(client->send(std::move(r))); }
  void TearDown() override { client.reset(); }
};

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST_F(ClientTest, SendsMethodHeadersQueryAndPathAsWritten) {
  TestServer server([](const ReceivedRequest& req, Connection& c) {
    respond(c, 200, "hello " + req.method, {{"X-Amz-Request-Id", "abc"}, {"ETag", "\"e1\""}});
  });
  // The dot segment and the escapes must arrive byte for byte. Tidying the path would turn
  // /bucket/x/../y%20z into /bucket/y%20z, which names another object in a store that takes keys
  // literally.
  Request r = get(server.url("/bucket/x/../y%20z?list-type=2&prefix=a%2Fb"));
  r.method = "DELETE";
  // libcurl drops a header given as a name and colon with nothing after it, so an empty value
  // needs a form of its own to be sent at all.
  r.headers = {{"x-amz-date", "20260101T000000Z"}, {"X-Empty", ""}};
  auto result = send(r);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "hello DELETE");
  EXPECT_EQ(result->header("x-amz-request-id"), "abc");
  EXPECT_EQ(result->header("etag"), "\"e1\"");
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "DELETE");
  EXPECT_EQ(seen.target, "/bucket/x/../y%20z?list-type=2&prefix=a%2Fb");
  EXPECT_EQ(find_header(seen.headers, "X-Amz-Date"), "20260101T000000Z");
  EXPECT_EQ(find_header(seen.headers, "x-empty"), "");
  // libcurl adds Accept by itself, and Expect for some uploads, unless told not to; the server
  // should see neither.
  EXPECT_FALSE(find_header(seen.headers, "Accept"));
  EXPECT_FALSE(find_header(seen.headers, "Expect"));

  Request head = get(server.url("/k"));
  head.method = "HEAD";
  auto h = send(head);
  ASSERT_TRUE(h);
  // The handler's body would be "hello HEAD", 10 bytes. A HEAD answer states that length but no
  // body follows, so the client must not wait for one.
  EXPECT_EQ(h->header("content-length"), "10");
  EXPECT_TRUE(h->body.empty());
}

TEST_F(ClientTest, UploadsBodiesFromMemoryAndFromAFileRange) {
  TestServer server(
      [](const ReceivedRequest& req, Connection& c) { respond(c, 200, std::to_string(req.body.size())); });
  Request put = get(server.url("/m"));
  put.method = "PUT";
  put.body = RequestBody::from_memory(std::string(3 << 20, 'q'));
  auto a = send(put);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->body, std::to_string(3 << 20));
  EXPECT_EQ(server.requests().at(0).body, std::string(3 << 20, 'q'));

  // The process id keeps test processes that run at the same time from sharing the file.
  auto path = std::filesystem::temp_directory_path() / ("qv_http_body_" + std::to_string(::getpid()));
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 1000; ++i) out << static_cast<char>('a' + i % 26);
  }
  Request file = get(server.url("/f"));
  file.method = "POST";
  // Offset 100 and length 300 select bytes 100 to 399 of the 1000 in the file. The first is 'a' +
  // 100 % 26 = 'w' and the last 'a' + 399 % 26 = 'j', so a range that is off by one does not
  // match.
  file.body = RequestBody::from_file(path, 100, 300);
  auto b = send(file);
  ASSERT_TRUE(b) << b.error().message;
  std::string expected;
  for (int i = 100; i < 400; ++i) expected += static_cast<char>('a' + i % 26);
  EXPECT_EQ(server.requests().at(1).body, expected);
  EXPECT_EQ(server.requests().at(1).method, "POST");

  // The same body description can be sent again (a retry) and starts over.
  auto c = send(file);
  ASSERT_TRUE(c);
  EXPECT_EQ(server.requests().at(2).body, expected);

  Request too_long = file;
  // 900 + 200 ends at 1100, past the file's 1000 bytes. The request must fail, not send a shorter
  // body.
  too_long.body = RequestBody::from_file(path, 900, 200);
  auto d = send(too_long);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().failure_class, FailureClass::Body);

  Request missing = file;
  // Describing a body from a file that does not exist is no error yet; the failure comes out of
  // `send`, in the same class as a range that is too long.
  missing.body = RequestBody::from_file(path.string() + ".missing", 0, 1);
  auto e = send(missing);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().failure_class, FailureClass::Body);
  std::filesystem::remove(path);

  // PUT without a body sends an empty one.
  Request empty = get(server.url("/e"));
  empty.method = "PUT";
  auto f = send(empty);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->body, "0");
}

TEST_F(ClientTest, ReportsTheBodyBytesTakenAsTheyGoOut) {
  TestServer server(
      [](const ReceivedRequest& req, Connection& c) { respond(c, 200, std::to_string(req.body.size())); });
  constexpr std::uint64_t kSize = 8u << 20;
  auto seen = std::make_shared<std::vector<std::uint64_t>>();
  Request put = get(server.url("/p"));
  put.method = "PUT";
  put.body = RequestBody::from_memory(std::string(kSize, 'p'));
  // The callback gets the running total, not the size of the step. The shared vector is read only
  // after `send` has returned.
  put.on_body_read = [seen](std::uint64_t taken) { seen->push_back(taken); };
  auto a = send(put);
  ASSERT_TRUE(a) << a.error().message;
  // Steps (the connection takes the body a buffer at a time), rising, ending at the whole body.
  ASSERT_GE(seen->size(), 2u);
  EXPECT_TRUE(std::is_sorted(seen->begin(), seen->end()));
  // A first report equal to the whole size would mean that progress was told only at the end.
  EXPECT_LT(seen->front(), kSize);
  EXPECT_EQ(seen->back(), kSize);
}

TEST_F(ClientTest, ErrorStatusesComeBackAsFailuresWithTheResponse) {
  TestServer server([](const ReceivedRequest&, Connection& c) {
    respond(c, 404, "<Error><Code>NoSuchKey</Code></Error>", {{"x-amz-bucket-region", "eu-west-1"}});
  });
  auto result = send(get(server.url("/missing")));
  ASSERT_FALSE(result);
  const Failure& f = result.error();
  EXPECT_EQ(f.failure_class, FailureClass::Status);
  EXPECT_EQ(f.status, 404);
  EXPECT_EQ(f.header("X-Amz-Bucket-Region"), "eu-west-1");
  EXPECT_EQ(f.body, "<Error><Code>NoSuchKey</Code></Error>");
  EXPECT_FALSE(f.mid_body);

  // An error body never reaches the sink.
  bool sunk = false;
  Request with_sink = get(server.url("/missing"));
  with_sink.sink = [&sunk](qv::http::BodyChunk) -> asio::awaitable<std::expected<void, std::string>> {
    sunk = true;
    co_return std::expected<void, std::string>{};
  };
  auto again = send(with_sink);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().body, "<Error><Code>NoSuchKey</Code></Error>");
  EXPECT_FALSE(sunk);

  // The same 404 counts as a success once the caller asks for any status, and the response then
  // holds the status instead of a Failure.
  Request any = get(server.url("/missing"));
  any.accept_any_status = true;
  auto ok = send(any);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 404);
}

TEST_F(ClientTest, RefusesPlainHttpBeyondLoopbackAndOtherSchemes) {
  struct Case {
    std::string url;
    FailureClass expected;
  };
  // Scheme and host are checked separately: plain http fails for a public name and for a private
  // address, while ftp fails even on loopback.
  std::vector<Case> cases = {
      {"http://example.com/", FailureClass::Construction}, {"http://10.0.0.1:9000/b", FailureClass::Construction},
      {"ftp://127.0.0.1/x", FailureClass::Construction},   {"file:///etc/passwd", FailureClass::Construction},
      {"not a url", FailureClass::Construction},
  };
  for (const auto& c : cases) {
    auto r = send(get(c.url));
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().failure_class, c.expected) << c.url;
  }
  // The address itself is allowed, so the refusal can only come from the header. Sent as it is,
  // the line break in its value would start a second header line, "Host: evil".
  Request bad_header = get("http://127.0.0.1:1/");
  bad_header.headers = {{"X-Injected", "a\r\nHost: evil"}};
  auto r = send(bad_header);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().failure_class, FailureClass::Construction);

  // Loopback names are fine.
  TestServer server([](const ReceivedRequest&, Connection& c) { respond(c, 200, "ok"); });
  auto local = send(get("http://localhost:" + std::to_string(server.port()) + "/"));
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ(local->body, "ok");
}

TEST_F(ClientTest, AClosedPortIsADispatchFailure) {
  // The server picks a free port and gives it up at the end of the block, which leaves a port
  // number with no listener behind it.
  int port = 0;
  {
    TestServer server([](const ReceivedRequest&, Connection&) {});
    port = server.port();
  }
  auto r = send(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().failure_class, FailureClass::Dispatch);
  // Status 0 means that no response came; the cause is kept as the curl code instead.
  EXPECT_EQ(r.error().status, 0);
  EXPECT_NE(r.error().curl_code, 0);
  // name() returns a C string, so one side has to be a std::string for the text to be compared and
  // not the pointers.
  EXPECT_EQ(r.error().error_code().category().name(), std::string("curl"));
}

TEST_F(ClientTest, ReusesConnections) {
  TestServer server([](const ReceivedRequest&, Connection& c) { respond(c, 200, "again"); });
  for (int i = 0; i < 5; ++i) {
    auto r = send(get(server.url("/" + std::to_string(i))));
    ASSERT_TRUE(r);
  }
  // The count is taken at both ends: the server accepted one connection, and the client says it
  // opened one for the five requests.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(client->connections_opened(), 1u);
}

// A request the server acts on each time it arrives goes on a connection of its own: when the
// server closes it after acting but before answering, the caller sees the failure and the
// server saw the request once. (On a kept connection the connection layer would send it again.)
TEST_F(ClientTest, AFreshConnectionRequestClosedUnansweredReachesTheServerOnce) {
  std::atomic<int> made{0};
  TestServer server([&](const ReceivedRequest& req, Connection& c) {
    if (req.target == "/make") {
      ++made;
      c.close();
      return;
    }
    respond(c, 200, "warm");
  });
  // Leaves an idle connection behind that the next request could use, so the test shows that
  // `fresh_connection` passes it over.
  ASSERT_TRUE(send(get(server.url("/warm"))));
  Request make = get(server.url("/make"));
  make.method = "POST";
  make.body = RequestBody::from_memory("x");
  make.fresh_connection = true;
  EXPECT_FALSE(send(std::move(make)));
  EXPECT_EQ(made.load(), 1) << "the request was sent again";
  // One connection for /warm and one for /make; sending the request again on a new connection
  // would make it three.
  EXPECT_EQ(server.connections(), 2);
}

// Requests in flight together are spread over the client's engines (each on a connection of its
// own); requests made one at a time afterwards keep to one of those connections. With a per-host
// limit, one engine holds every request so that the limit is kept.
TEST_F(ClientTest, ConcurrentRequestsSpreadAndLaterOnesReuseTheirConnections) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> want{4};  // requests of a batch wait (a while) until this many are in at once
  TestServer server([&](const ReceivedRequest& req, Connection& c) {
    const int now = ++inside;
    int seen = most.load();
    // Raises `most` to `now` if it is lower. A failed exchange loads the current value into
    // `seen`, so the loop ends as soon as another handler has stored a number at least as high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {}
    if (req.target.starts_with("/together")) {
      // Holds the request until `want` requests have been inside together, for at most 2 s (400
      // times 5 ms). If the client sent them one after another, the waits would run out and `most`
      // would stay below 4.
      for (int i = 0; i < 400 && most.load() < want.load(); ++i) std::this_thread::sleep_for(5ms);
    }
    --inside;
    respond(c, 200, "ok");
  });
  // Starts all n requests before it joins the first, so that they overlap. An ASSERT in here
  // leaves only the lambda, not the test.
  const auto together = [&](Client& on, int n) {
    std::vector<rt::JoinHandle<Result>> calls;
    for (int i = 0; i < n; ++i) calls.push_back(rt.spawn(on.send(get(server.url("/together/" + std::to_string(i))))));
    for (auto& call : calls) {
      auto joined = rt.block_on(call.join());
      ASSERT_TRUE(joined);
      ASSERT_TRUE(*joined) << joined->error().message;
    }
  };
  together(*client, 4);
  EXPECT_EQ(most.load(), 4);
  EXPECT_EQ(client->connections_opened(), 4u);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(send(get(server.url("/alone/" + std::to_string(i)))));
  EXPECT_EQ(client->connections_opened(), 4u);

  most = 0;
  // Lets each request through at once. With 4 still wanted, the requests would wait out their 2 s
  // for company that the limit of one connection does not allow.
  want = 1;
  ClientOptions one_host;
  one_host.max_connections_per_host = 1;
  Client limited(rt.executor(), one_host);
  together(limited, 3);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(limited.connections_opened(), 1u);
}

// The head step sees status and headers once, before any body byte is handed on or collected,
// and a refusal ends the request without reading the body.
TEST_F(ClientTest, TheHeadStepRunsBeforeTheBodyAndMayRefuseTheResponse) {
  const std::string big(4u << 20, 'b');
  TestServer server([&](const ReceivedRequest& req, Connection& c) {
    if (req.target == "/range") {
      Headers h = {{"Content-Range", "bytes 10-19/100"}};
      if (req.method == "HEAD") {
        // A HEAD answer has the length of the range, 10, in its head but no body bytes, so the
        // sink must stay empty.
        c.write(response_head(206, h, 10));
      } else {
        respond(c, 206, "0123456789", h);
      }
    } else if (req.target == "/whole") {
      respond(c, 200, big);
    } else {
      respond(c, 404, "<Error><Code>NoSuchKey</Code></Error>");
    }
  });
  // `failure` and `body` are read differently by outcome: `failure` counts only when `ok` is
  // false, and `body` is then compared with the failure's body.
  struct Case {
    std::string method;
    std::string path;
    bool with_sink;
    bool ok;
    FailureClass failure;  // when not ok
    int status;
    std::string body;  // what reached the sink or the response (or the failure's error body)
  };
  const std::vector<Case> cases = {
      {"GET", "/range", true, true, {}, 206, "0123456789"},
      {"GET", "/range", false, true, {}, 206, "0123456789"},
      {"HEAD", "/range", true, true, {}, 206, ""},
      {"GET", "/whole", true, false, FailureClass::Refused, 200, ""},
      {"GET", "/whole", false, false, FailureClass::Refused, 200, ""},
      {"GET", "/missing", true, false, FailureClass::Status, 404, "<Error><Code>NoSuchKey</Code></Error>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + (c.with_sink ? " (sink)" : " (collected)"));
    // A log in order of arrival, shared by both callbacks. A good GET with a sink gives "head 206
    // bytes 10-19/100" and then one or more "body" entries.
    auto events = std::make_shared<std::vector<std::string>>();
    auto sunk = std::make_shared<std::string>();
    Request r = get(server.url(c.path));
    r.method = c.method;
    r.on_headers = [events](int status, const Headers& h) -> std::expected<void, std::string> {
      events->push_back("head " + std::to_string(status) + " " +
                        std::string(find_header(h, "content-range").value_or("-")));
      // A 200 here means that the server ignored the range and sends the whole 4 MiB. The 404
      // passes this step and fails later because of its status.
      if (status == 200) return std::unexpected(std::string("a range was asked for"));
      return {};
    };
    if (c.with_sink) {
      r.sink = [events, sunk](qv::http::BodyChunk chunk) -> asio::awaitable<std::expected<void, std::string>> {
        events->push_back("body");
        sunk->append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        co_return std::expected<void, std::string>{};
      };
    }
    auto result = send(r);
    ASSERT_FALSE(events->empty());
    EXPECT_EQ(std::count_if(events->begin(), events->end(), [](const std::string& e) { return e.starts_with("head"); }),
              1);
    // With exactly one head entry, and that one in front, no body chunk can have come before it.
    EXPECT_TRUE(events->front().starts_with("head " + std::to_string(c.status)));
    if (c.ok) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->status, c.status);
      EXPECT_EQ(events->front(), "head 206 bytes 10-19/100");
      EXPECT_EQ(c.with_sink ? *sunk : result->body, c.body);
      continue;
    }
    ASSERT_FALSE(result);
    const Failure& f = result.error();
    EXPECT_EQ(f.failure_class, c.failure);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.body, c.body);
    EXPECT_TRUE(sunk->empty());
    if (c.failure == FailureClass::Refused) {
      EXPECT_EQ(f.message, "a range was asked for");
      // No body byte was counted, yet `mid_body` is true: the request was ended after the head had
      // come but before the body was complete.
      EXPECT_EQ(f.body_bytes, 0u);
      EXPECT_TRUE(f.mid_body);
      EXPECT_EQ(f.header("content-length"), std::to_string(big.size()));
    }
  }
  // The refused responses' connections are not reused half-read: the next answer is intact.
  auto after = send(get(server.url("/range")));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->body, "0123456789");
}

TEST_F(ClientTest, ManyRequestsInParallel) {
  TestServer server([](const ReceivedRequest& req, Connection& c) { respond(c, 200, req.target); });
  // Client and base address are passed as parameters because a coroutine copies its parameters
  // into its own frame, while captures stay in the lambda object and are lost with it.
  auto ok = rt.block_on([](Client* client, std::string base) -> asio::awaitable<int> {
    std::vector<rt::JoinHandle<Result>> handles;
    for (int i = 0; i < 24; ++i) {
      Request r;
      r.url = base + "/p" + std::to_string(i);
      handles.push_back(rt::spawn(client->send(std::move(r))));
    }
    int good = 0;
    for (int i = 0; i < 24; ++i) {
      rt::JoinResult<Result> j;
      j = co_await handles[i].join();
      // Each answer has to repeat its own request's path, so answers handed to the wrong caller
      // are not counted. The joins go in starting order, whatever order the requests finish in.
      if (j && *j && (**j).body == "/p" + std::to_string(i)) ++good;
    }
    co_return good;
  }(&*client, server.url("")));
  EXPECT_EQ(ok, 24);
}

}  // namespace
}  // namespace qv::http
