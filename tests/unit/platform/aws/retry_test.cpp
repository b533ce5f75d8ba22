// The standard retry mode: which failures it repeats, how long it waits, and the loop itself
// driven by a manual clock over a scripted exchange (no server: the waits are what is tested).

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "platform/aws/call.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::aws {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

TEST(RetryRules, TransientFailures) {
  struct Case {
    FailureClass failure_class;
    int status;
    std::string code;
    bool user_error;
    bool body_started;
    bool transient;
  };
  const std::vector<Case> cases = {
      {FailureClass::Construction, 0, "", false, false, false},
      {FailureClass::Timeout, 0, "", false, false, true},
      {FailureClass::Timeout, 200, "", false, true, false},
      {FailureClass::Dispatch, 0, "", false, false, true},
      {FailureClass::Dispatch, 0, "", true, false, false},
      {FailureClass::Response, 200, "", false, false, true},
      {FailureClass::Response, 200, "", false, true, false},
      {FailureClass::Service, 500, "", false, false, true},
      {FailureClass::Service, 502, "", false, false, true},
      {FailureClass::Service, 503, "", false, false, true},
      {FailureClass::Service, 504, "", false, false, true},
      {FailureClass::Service, 429, "", false, false, true},
      {FailureClass::Service, 501, "", false, false, false},
      {FailureClass::Service, 505, "", false, false, false},
      {FailureClass::Service, 404, "NoSuchKey", false, false, false},
      {FailureClass::Service, 403, "AccessDenied", false, false, false},
      {FailureClass::Service, 412, "PreconditionFailed", false, false, false},
      {FailureClass::Service, 301, "PermanentRedirect", false, false, false},
      {FailureClass::Service, 400, "SlowDown", false, false, true},
      {FailureClass::Service, 400, "ThrottlingException", false, false, true},
      {FailureClass::Service, 400, "RequestLimitExceeded", false, false, true},
      {FailureClass::Service, 400, "RequestTimeout", false, false, true},
      {FailureClass::Service, 400, "ExpiredToken", false, false, false},
      {FailureClass::Service, 200, "InternalError", false, false, true},
      {FailureClass::Service, 200, "AccessDenied", false, false, false},
  };
  for (const auto& c : cases) {
    CallFailure f;
    f.failure_class = c.failure_class;
    f.status = c.status;
    f.code = c.code;
    f.user_error = c.user_error;
    EXPECT_EQ(is_transient(f, c.body_started), c.transient)
        << failure_class_name(c.failure_class) << " " << c.status << " " << c.code << " started " << c.body_started;
  }
}

TEST(RetryRules, FullJitterBackOffIsCappedExponential) {
  struct Case {
    unsigned attempt;
    double jitter;
    std::chrono::milliseconds delay;
  };
  const std::vector<Case> cases = {
      {1, 1.0, 1000ms},  {2, 1.0, 2000ms},   {3, 1.0, 4000ms}, {4, 1.0, 8000ms}, {5, 1.0, 16000ms},
      {6, 1.0, 20000ms}, {40, 1.0, 20000ms}, {3, 0.5, 2000ms}, {1, 0.0, 0ms},    {6, 0.25, 5000ms},
      {0, 1.0, 1000ms},  {2, 7.0, 2000ms},   {2, -1.0, 0ms},
  };
  for (const auto& c : cases) {
    RetryPolicy p;
    p.timing.jitter = [j = c.jitter] { return j; };
    EXPECT_EQ(backoff_delay(p, c.attempt), c.delay) << "attempt " << c.attempt << " jitter " << c.jitter;
  }
  // The program's own jitter stays within [0, cap).
  RetryPolicy p;
  for (int i = 0; i < 200; ++i) {
    auto d = backoff_delay(p, 3);
    EXPECT_GE(d, 0ms);
    EXPECT_LE(d, 4000ms);
  }
}

// A manual clock: time moves only when the loop sleeps, by exactly the asked-for wait.
struct ManualTime {
  RetryTiming::Clock::time_point now{};
  std::vector<std::chrono::milliseconds> waits;

  RetryTiming timing(double jitter) {
    RetryTiming t;
    t.now = [this] { return now; };
    t.sleep_until = [this](RetryTiming::Clock::time_point deadline) -> awaitable<void> {
      waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
      now = deadline;
      co_return;
    };
    t.jitter = [jitter] { return jitter; };
    return t;
  }
};

// Answers each attempt with the next scripted result.
class ScriptedTransport final : public Transport {
 public:
  std::deque<http::Result> script;
  std::vector<http::Request> seen;

  awaitable<http::Result> send(http::Request request) override {
    seen.push_back(std::move(request));
    http::Result next = std::move(script.front());
    script.pop_front();
    co_return next;
  }
};

http::Result ok(std::string body = "fine") {
  http::Response r;
  r.status = 200;
  r.body = std::move(body);
  r.body_bytes = r.body.size();
  return r;
}

// An error answer whose body is just its code.
http::Result answer(int status, std::string code) {
  http::Failure f;
  f.failure_class = http::FailureClass::Status;
  f.status = status;
  f.body = std::move(code);
  return std::unexpected(std::move(f));
}

http::Result broken(http::FailureClass c, std::uint64_t body_bytes = 0) {
  http::Failure f;
  f.failure_class = c;
  f.message = "broken";
  f.mid_body = body_bytes > 0;
  f.status = body_bytes > 0 ? 200 : 0;
  f.body_bytes = body_bytes;
  return std::unexpected(std::move(f));
}

TEST(RetryLoop, AttemptsWaitsAndQuotaOnAManualClock) {
  struct Case {
    std::string name;
    std::vector<http::Result> script;
    bool client_retry;
    bool with_sink;
    bool succeeds;
    unsigned sends;
    std::vector<std::chrono::milliseconds> waits;
    unsigned quota_after;  // of a fresh quota
    FailureClass failure_class = FailureClass::Service;
    std::string code = {};
  };
  const std::vector<Case> cases = {
      {"throttled twice, then fine",
       {answer(503, "SlowDown"), answer(503, "SlowDown"), ok()},
       true,
       false,
       true,
       3,
       {100ms, 200ms},
       500},
      {"throttled throughout: four attempts",
       {answer(503, "SlowDown"), answer(503, "SlowDown"), answer(503, "SlowDown"), answer(503, "SlowDown")},
       true,
       false,
       false,
       4,
       {100ms, 200ms, 400ms},
       485,
       FailureClass::Service,
       "SlowDown"},
      {"refused: no retry",
       {answer(403, "AccessDenied")},
       true,
       false,
       false,
       1,
       {},
       500,
       FailureClass::Service,
       "AccessDenied"},
      {"client retry off: one attempt",
       {answer(503, "SlowDown"), ok()},
       false,
       false,
       false,
       1,
       {},
       500,
       FailureClass::Service,
       "SlowDown"},
      {"client retry off, success", {ok()}, false, false, true, 1, {}, 500},
      {"time-outs, then fine",
       {broken(http::FailureClass::Timeout), broken(http::FailureClass::Timeout), ok()},
       true,
       false,
       true,
       3,
       {100ms, 200ms},
       500},
      {"cut off after bytes reached the sink",
       {broken(http::FailureClass::Response, 1000)},
       true,
       true,
       false,
       1,
       {},
       500,
       FailureClass::Response},
      {"cut off while collecting is retried",
       {broken(http::FailureClass::Response, 1000), ok()},
       true,
       false,
       true,
       2,
       {100ms},
       500},
      {"a refused head is retried", {broken(http::FailureClass::Refused), ok()}, true, true, true, 2, {100ms}, 500},
      {"a failing sink is not",
       {broken(http::FailureClass::Body, 10)},
       true,
       true,
       false,
       1,
       {},
       500,
       FailureClass::Construction},
      {"a request that cannot be built is not",
       {broken(http::FailureClass::Construction)},
       true,
       false,
       false,
       1,
       {},
       500,
       FailureClass::Construction},
  };
  rt::Runtime runtime{{.workers = 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<ScriptedTransport>();
    for (const auto& r : c.script) transport->script.push_back(r);
    ManualTime time;
    RetryPolicy policy{4, 100ms, 1000ms, time.timing(1.0)};
    auto quota = std::make_shared<RetryQuota>();
    CallSpec spec;
    spec.operation = "GetObject";
    spec.options.client_retry = c.client_retry;
    spec.read_error = [](CallFailure& f, std::string_view body) { f.code = std::string(body); };
    const bool with_sink = c.with_sink;
    spec.prepare = [with_sink]() -> awaitable<Outcome<http::Request>> {
      http::Request r;
      r.url = "http://127.0.0.1:1/b/k";
      if (with_sink)
        r.sink = [](qv::http::BodyChunk) -> awaitable<std::expected<void, std::string>> {
          co_return std::expected<void, std::string>{};
        };
      co_return r;
    };
    auto result = runtime.block_on(call_with_retry(*transport, policy, *quota, std::move(spec)));
    EXPECT_EQ(transport->seen.size(), c.sends);
    EXPECT_EQ(time.waits, c.waits);
    if (c.succeeds) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().attempts, c.sends);
      EXPECT_EQ(result.error().failure_class, c.failure_class);
      EXPECT_EQ(result.error().code, c.code);
    }
    EXPECT_EQ(quota->available(), c.quota_after);
    for (const auto& sent : transport->seen) EXPECT_FALSE(sent.accept_any_status);
  }
}

TEST(RetryLoop, TimeOutsTakeMoreOfTheQuotaAndAnEmptyQuotaEndsRetries) {
  rt::Runtime runtime{{.workers = 1}};
  ManualTime time;
  RetryPolicy policy{4, 100ms, 1000ms, time.timing(0.0)};
  RetryQuota quota;
  auto run = [&](std::vector<http::Result> script) {
    ScriptedTransport transport;
    for (auto& r : script) transport.script.push_back(std::move(r));
    CallSpec spec;
    spec.operation = "ListObjectsV2";
    spec.prepare = []() -> awaitable<Outcome<http::Request>> { co_return http::Request{}; };
    auto result = runtime.block_on(call_with_retry(transport, policy, quota, std::move(spec)));
    return std::pair{result.has_value(), transport.seen.size()};
  };
  // Two time-outs then an answer: 10 + 10 taken, all given back on success (capped at 500).
  EXPECT_EQ(run({broken(http::FailureClass::Timeout), broken(http::FailureClass::Timeout), ok()}),
            std::pair(true, std::size_t{3}));
  EXPECT_EQ(quota.available(), RetryQuota::kCapacity);
  // Drain the quota with failures that never succeed: 3 retries of 10 each per call.
  while (quota.available() >= RetryQuota::kTimeoutRetryCost) {
    (void)run({broken(http::FailureClass::Timeout), broken(http::FailureClass::Timeout),
               broken(http::FailureClass::Timeout), broken(http::FailureClass::Timeout)});
  }
  // Spent: the next failure is returned after its first attempt.
  EXPECT_EQ(run({broken(http::FailureClass::Timeout), ok()}), std::pair(false, std::size_t{1}));
  // A success without retries gives back one token.
  const unsigned before = quota.available();
  EXPECT_EQ(run({ok()}), std::pair(true, std::size_t{1}));
  EXPECT_EQ(quota.available(), before + 1);
}

}  // namespace
}  // namespace qv::aws
