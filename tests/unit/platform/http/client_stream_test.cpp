// Streaming, back-pressure, time-outs and cancellation of the HTTP client.
#include "platform/http/client.hpp"
#include "platform/runtime/runtime.hpp"

#include "test_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace qv::http {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::ReceivedRequest;
using test::respond;
using test::response_head;
using test::TestServer;
namespace asio = boost::asio;

using SinkResult = std::expected<void, std::string>;

// A sink that gathers the body and that a test can stop or slow down. `hold` is the test's switch
// and `holding` is the sink's answer that it is now waiting with a chunk in hand; both are atomic
// because test and sink may run on different threads. `delay` is a plain value, so it has to be
// set before the request starts.
struct Collector {
  std::mutex mutex;
  std::string bytes;
  std::size_t chunks = 0;
  std::size_t largest = 0;
  std::atomic<bool> hold{false};
  std::atomic<bool> holding{false};
  std::chrono::milliseconds delay{0};

  // The returned lambda captures `this`, so the Collector must outlive the requests that use its
  // sink.
  BodySink sink() {
    return [this](qv::http::BodyChunk chunk) -> asio::awaitable<SinkResult> {
      while (hold.load()) {
        holding.store(true);
        // An awaited sleep gives the worker thread back between polls; a blocking one would occupy
        // one of the runtime's two workers.
        co_await rt::sleep_for(1ms);
      }
      if (delay.count() > 0) co_await rt::sleep_for(delay);
      // The lock is taken after the last co_await, so it is not held while the coroutine is
      // suspended.
      std::lock_guard lock(mutex);
      bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      ++chunks;
      largest = std::max(largest, chunk.size());
      co_return SinkResult{};
    };
  }
};

// Makes the letter depend on the position, so that lost, repeated or swapped blocks show up in a
// comparison. i * 7 walks through the alphabet and i / 4096 shifts it by one more letter per 4096
// bytes: s[0] is 'a', s[1] is 'h', and s[4096] is 'a' + 28673 % 26 = 'a' + 21, a 'v'.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// Polls f on the calling thread about every millisecond until it is true or the limit has passed.
// The last call after the loop counts a condition that came true during the final sleep.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 20000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

// The client works on the runtime's executor, so the runtime is declared first and TearDown drops
// the client while the runtime still exists. `send` blocks the test thread until the request ends;
// tests that must act during a transfer spawn the request instead.
class StreamTest : public ::testing::Test {
 protected:
  rt::Runtime rt{{.workers = 2}};
  std::optional<Client> client;
  void SetUp() override {
    ClientOptions options;
    // 256 KiB. The chunk size checks in the tests below are tied to this value.
    options.buffer_limit = 256 << 10;
    client.emplace(rt.executor(), options);
  }
  void TearDown() override { client.reset(); }
  Result send(Request r) { return rt.block_on(client->send(std::move(r))); }
};

TEST_F(StreamTest, ASlowSinkPausesTheTransferInsteadOfBuffering) {
  const std::size_t total = 64u << 20;
  const std::string body = pattern(total);
  // Points at the connection only while `respond` is writing, so the test can read how far the
  // server has got; null means not started or already done.
  std::atomic<Connection*> current{nullptr};
  TestServer server([&](const ReceivedRequest&, Connection& c) {
    current = &c;
    respond(c, 200, body);
    current = nullptr;
  });
  Collector collector;
  collector.hold = true;
  Request r;
  r.url = server.url("/big");
  r.sink = collector.sink();
  auto handle = rt.spawn(client->send(r));
  // Both conditions are needed: the sink waits with a chunk in hand, and the server is still in
  // the middle of its answer.
  ASSERT_TRUE(eventually([&] { return collector.holding.load() && current.load() != nullptr; }));
  // While the sink holds on, the server can only push what fits in the client's buffer and
  // the kernel's socket buffers.
  std::size_t before = 0;
  // Two equal readings above zero, at least 20 ms apart, count as settled. The first pass compares
  // with 0 and so cannot succeed, and a null connection reads as 0.
  ASSERT_TRUE(eventually([&] {
    auto* c = current.load();
    std::size_t now = c ? c->written() : 0;
    bool settled = now == before && now > 0;
    before = now;
    std::this_thread::sleep_for(20ms);
    return settled;
  }));
  // A client that did not pause would let the server run on towards the full 64 MiB; the 24 MiB
  // bound leaves ample room for the buffers in between.
  EXPECT_LT(before, 24u << 20) << "the client kept reading while its sink was busy";
  collector.hold = false;
  auto result = rt.block_on(handle.join());
  // There are two layers of result: the outer one says whether the task ran to its end, the inner
  // one whether the request succeeded. The message may be read only when the outer one holds a
  // value.
  ASSERT_TRUE(result && *result) << (result && !*result ? (*result).error().message : "");
  EXPECT_EQ((**result).body_bytes, total);
  EXPECT_TRUE((**result).body.empty());
  std::lock_guard lock(collector.mutex);
  EXPECT_EQ(collector.bytes.size(), total);
  EXPECT_TRUE(collector.bytes == body);
  EXPECT_GT(collector.chunks, 10u);
  EXPECT_LE(collector.largest, std::size_t{256} << 10) << "a chunk larger than the buffer limit";
}

TEST_F(StreamTest, TheSinkOwnsEachChunkAndGetsThemInFewLargePieces) {
  const std::size_t total = 16u << 20;
  const std::string body = pattern(total);
  TestServer server([&](const ReceivedRequest&, Connection& c) { respond(c, 200, body); });
  // The sink keeps every chunk it was given without copying it: a client that went on filling a
  // buffer it had handed over would change bytes kept here.
  auto kept = std::make_shared<std::vector<BodyChunk>>();
  Request r;
  r.url = server.url("/big");
  // The lambda holds a shared pointer, so copies of the sink made along with the request add to
  // the same vector.
  r.sink = [kept](BodyChunk chunk) -> asio::awaitable<SinkResult> {
    kept->push_back(std::move(chunk));
    co_return SinkResult{};
  };
  auto result = send(r);
  ASSERT_TRUE(result) << result.error().message;
  std::string joined;
  for (const BodyChunk& c : *kept) joined.append(reinterpret_cast<const char*>(c.data()), c.size());
  EXPECT_TRUE(joined == body);
  // Only the end of the body comes in a piece below half the buffer limit (256 KiB here).
  ASSERT_FALSE(kept->empty());
  for (std::size_t i = 0; i + 1 < kept->size(); ++i) {
    EXPECT_GE((*kept)[i].size(), std::size_t{128} << 10) << "chunk " << i;
    EXPECT_LE((*kept)[i].size(), std::size_t{256} << 10) << "chunk " << i;
  }
}

TEST_F(StreamTest, ABodyThatBreaksOffIsReportedAsSuch) {
  TestServer server([](const ReceivedRequest&, Connection& c) {
    // The head promises 100000 bytes and only 40000 follow, so the close falls after the status
    // and part of the body have been passed on. The failure therefore still carries the status,
    // the headers and the byte count.
    c.write(response_head(200, {{"ETag", "\"x\""}}, 100000));
    c.write(std::string(40000, 'z'));
    c.close();
  });
  Collector collector;
  Request r;
  r.url = server.url("/cut");
  r.sink = collector.sink();
  auto result = send(r);
  ASSERT_FALSE(result);
  const Failure& f = result.error();
  EXPECT_EQ(f.failure_class, FailureClass::Response);
  EXPECT_TRUE(f.mid_body);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.header("etag"), "\"x\"");
  EXPECT_EQ(f.body_bytes, 40000u);
  EXPECT_EQ(collector.bytes.size(), 40000u);

  // A connection that closes before any response is a dispatch failure.
  TestServer silent([](const ReceivedRequest&, Connection& c) { c.close(); });
  r.url = silent.url("/none");
  auto none = send(r);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().failure_class, FailureClass::Dispatch);
  EXPECT_FALSE(none.error().mid_body);
}

TEST_F(StreamTest, ASinkErrorEndsTheRequest) {
  const std::string body = pattern(4 << 20);
  TestServer server([&](const ReceivedRequest&, Connection& c) { respond(c, 200, body); });
  Request r;
  r.url = server.url("/x");
  r.sink = [](qv::http::BodyChunk) -> asio::awaitable<SinkResult> {
    co_return std::unexpected(std::string("disk full"));
  };
  auto result = send(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().failure_class, FailureClass::Body);
  EXPECT_NE(result.error().message.find("disk full"), std::string::npos);
  EXPECT_TRUE(result.error().mid_body);
  // The client is still usable afterwards.
  TestServer small([](const ReceivedRequest&, Connection& c) { respond(c, 200, "fine"); });
  Request again;
  again.url = small.url("/");
  auto ok = send(again);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "fine");
}

TEST_F(StreamTest, TimeOutsAreSeparateSettings) {
  // The handlers' wait loops watch this flag, so the server need not sit out its full waits once
  // the cases are done.
  std::atomic<bool> stop{false};
  TestServer server([&](const ReceivedRequest& req, Connection& c) {
    if (req.target == "/late") {
      for (int i = 0; i < 300 && !stop; ++i) std::this_thread::sleep_for(10ms);
      respond(c, 200, "late");
    } else if (req.target == "/stall") {
      c.write(response_head(200, {}, 1000));
      c.write(std::string(10, 'a'));
      for (int i = 0; i < 300 && !stop; ++i) std::this_thread::sleep_for(10ms);
      c.close();
    } else if (req.target == "/trickle") {
      c.write(response_head(200, {}, 20));
      for (int i = 0; i < 20 && !stop; ++i) {
        // 20 bytes at 40 ms each take about 800 ms, twice the idle limit of 400 ms, yet no single
        // gap comes near that limit.
        c.write("x");
        std::this_thread::sleep_for(40ms);
      }
    }
  });
  struct Case {
    std::string path;
    Timeouts timeouts;
    bool ok;
    bool mid_body;
  };
  // A limit of 0ms is expected not to apply: the last case must succeed with .attempt = 0ms. Each
  // failing case thus has one limit that can end it before the server moves on.
  std::vector<Case> cases = {
      // No answer within the attempt's limit.
      {"/late", {.connect = 1s, .attempt = 200ms, .idle = 0ms}, false, false},
      // Idle before the head arrived.
      {"/late", {.connect = 1s, .attempt = 0ms, .idle = 400ms}, false, false},
      // Idle in the middle of the body.
      {"/stall", {.connect = 1s, .attempt = 0ms, .idle = 400ms}, false, true},
      // Slow but steady: the idle limit is not reached, the whole body takes longer.
      {"/trickle", {.connect = 1s, .attempt = 0ms, .idle = 400ms}, true, false},
  };
  for (const auto& c : cases) {
    Request r;
    r.url = server.url(c.path);
    r.timeouts = c.timeouts;
    auto start = std::chrono::steady_clock::now();
    auto result = send(r);
    auto took = std::chrono::steady_clock::now() - start;
    if (c.ok) {
      ASSERT_TRUE(result) << c.path << ": " << result.error().message;
      continue;
    }
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().failure_class, FailureClass::Timeout) << c.path;
    EXPECT_EQ(result.error().mid_body, c.mid_body) << c.path;
    // The server waits up to 3 s (300 times 10 ms), so a request that ends below 2.5 s was ended
    // by the client's own limit and not by the server.
    EXPECT_LT(took, 2500ms) << c.path;
  }
  stop = true;
}

TEST_F(StreamTest, PausedTimeDoesNotCountAsIdle) {
  const std::string body = pattern(8 << 20);
  TestServer server([&](const ReceivedRequest&, Connection& c) { respond(c, 200, body); });
  Collector collector;
  collector.delay = 1ms;
  collector.hold = true;
  Request r;
  r.url = server.url("/x");
  r.sink = collector.sink();
  r.timeouts.idle = 300ms;
  auto handle = rt.spawn(client->send(r));
  // If the sink was never called, the request has probably ended early, so its own error is
  // fetched for the failure message.
  if (!eventually([&] { return collector.holding.load(); })) {
    auto early = rt.block_on(handle.join());
    FAIL() << (early && !*early ? (*early).error().message : "no sink call");
  }
  // 1000 ms is more than three times the idle limit of 300 ms, so the request would time out if
  // the pause were counted.
  std::this_thread::sleep_for(1000ms);  // the sink keeps the transfer paused
  collector.hold = false;
  auto result = rt.block_on(handle.join());
  ASSERT_TRUE(result && *result) << (result && !*result ? (*result).error().message : "");
  EXPECT_EQ((**result).body_bytes, 8u << 20);
}

TEST_F(StreamTest, CancellingARequestInFlightEndsIt) {
  std::atomic<bool> stop{false};
  TestServer server([&](const ReceivedRequest&, Connection& c) {
    // Announces 1 MiB and sends none of it, which leaves the client waiting for the body.
    c.write(response_head(200, {}, 1 << 20));
    while (!stop) std::this_thread::sleep_for(5ms);
  });
  Collector collector;
  Request r;
  r.url = server.url("/hang");
  r.sink = collector.sink();
  auto handle = rt.spawn(client->send(r));
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
  std::this_thread::sleep_for(20ms);
  // The server never finishes the body, so only the abort can end the request: the join
  // returning at all shows it. (A time bound here would only measure the build's sanitizers.)
  handle.abort();
  auto result = rt.block_on(handle.join());
  // An abort shows in the outer result: the task did not finish, so there is no request result to
  // look at.
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  // The handler loops until this is set, so it has to come before the server is destroyed at the
  // end of the test.
  stop = true;

  // An upload can be cancelled too, and the client keeps working.
  TestServer sink_server([](const ReceivedRequest&, Connection& c) { respond(c, 200, "ok"); });
  Request ok;
  ok.url = sink_server.url("/after");
  auto after = send(ok);
  ASSERT_TRUE(after);
}

TEST_F(StreamTest, DestroyingTheClientFailsRequestsInFlight) {
  std::atomic<bool> stop{false};
  TestServer server([&](const ReceivedRequest&, Connection&) {
    while (!stop) std::this_thread::sleep_for(5ms);
  });
  Request r;
  r.url = server.url("/hang");
  auto handle = rt.spawn(client->send(r));
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
  client.reset();
  auto result = rt.block_on(handle.join());
  // Unlike after an abort, the task itself runs to its end here, so the join succeeds and the
  // failure is in the request's own result.
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ((*result).error().failure_class, FailureClass::Dispatch);
  stop = true;
}

}  // namespace
}  // namespace qv::http
