// Faults neither server makes, through the fault-injecting proxy in front of moto.

#include <gtest/gtest.h>

#include "tests/integration/aws/harness.hpp"
#include "tests/support/fault_proxy.hpp"

namespace qv::aws::testing {
namespace {

using boost::asio::awaitable;
namespace s3n = qv::aws::s3;

// Each test gets its own proxy in front of moto, a client that talks only to that proxy, and a
// fresh bucket holding one object. A test adds a rule as JSON, makes a call through h_.run, then
// checks both the result and requests(), so it sees what the caller is told as well as how often
// the client really tried. Rules match on method, path, query or headers, and their limits (times,
// nth) decide which attempts are hit.
class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    // The proxy has to exist before the client, which is built from the proxy's address rather
    // than moto's. The set-up calls below therefore pass through it too.
    proxy_ = std::make_unique<test::FaultProxy>(test::server("moto"));
    client_ = h_.s3(proxy_->server());
    bucket_ = test::unique_name("fault");
    ASSERT_TRUE(h_.run(create_bucket(client_, bucket_)).has_value());
    s3n::PutObjectInput in;
    in.bucket = bucket_;
    in.key = "obj";
    // The object is 100010 bytes: 100000 times 'x', then ten digits at offsets 100000 to 100009. A
    // read of that range gives "0123456789", while a read that wrongly starts at offset 0 gives
    // 'x', so the two can't be confused.
    in.body = s3n::Body::from_memory(std::string(100000, 'x') + "0123456789");
    ASSERT_TRUE(h_.run(client_->put_object(in)).has_value());
    // Drops the bucket creation and the put from the log, so that requests() starts at zero in
    // each test.
    proxy_->clear_log();
  }
  // Counts what reached the proxy since the last clear_log(), including requests it answered
  // itself without passing them to moto.
  std::size_t requests() const { return proxy_->log().size(); }

  Harness h_;
  std::unique_ptr<test::FaultProxy> proxy_;
  // Declared after proxy_, so it is destroyed first and the proxy outlives this reference to the
  // client.
  std::shared_ptr<S3Client> client_;
  std::string bucket_;
};

TEST_F(Faults, ThrottlingIsRetriedThenSucceeds) {
  // The rule answers two GETs and then stops matching, so the third attempt reaches moto: 2 faked
  // + 1 real = 3 requests.
  proxy_->add_rule(R"({"match": {"method": "GET"}, "times": 2,
                        "action": {"respond": {"status": 503, "code": "SlowDown", "headers": {"Retry-After": "1"}}}})");
  auto r =
      h_.run(client_->list_objects_v2({bucket_, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false}));
  ASSERT_TRUE(r.has_value()) << describe(r.error());
  EXPECT_EQ(requests(), 3u);
}

TEST_F(Faults, PersistentThrottlingEndsAfterFourAttemptsWithItsDescription) {
  // Without "times" the rule answers every GET, so only the client's own attempt limit ends the
  // call.
  proxy_->add_rule(R"({"match": {"method": "GET"},
                        "action": {"respond": {"status": 503, "code": "SlowDown", "headers": {"Retry-After": "7"}}}})");
  auto r =
      h_.run(client_->list_objects_v2({bucket_, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().attempts, 4u);
  EXPECT_EQ(r.error().status, 503);
  EXPECT_EQ(r.error().code, "SlowDown");
  // The header of the last answer stays readable on the error, as text and not as a parsed number.
  EXPECT_EQ(r.error().retry_after(), "7");
  EXPECT_EQ(requests(), 4u);
}

TEST_F(Faults, RangedReadAnsweredWholeIsNeverWrittenAsTheRange) {
  proxy_->add_rule(R"({"match": {"method": "GET", "headers": {"Range": "bytes="}}, "action": {"ignore_range": true}})");
  std::string sunk;
  // Captures sunk by reference, so both must stay in scope until h_.run returns. It always reports
  // success, so a failed read below comes from the client and not from the sink.
  http::BodySink sink = [&sunk](qv::http::BodyChunk c) -> awaitable<std::expected<void, std::string>> {
    sunk.append(reinterpret_cast<const char*>(c.data()), c.size());
    co_return std::expected<void, std::string>{};
  };
  auto r = h_.run(
      client_->get_object_stream({bucket_, "obj", std::nullopt, s3n::ByteRange{100000, 100009}, {}, false}, sink));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().failure_class, FailureClass::Response);
  // The status tells the two answers apart: a server that honours a range replies 206, one that
  // ignores it replies 200 with the whole object.
  EXPECT_EQ(r.error().status, 200);
  // The refusal must come before the first chunk is handed on, since a caller writing at the
  // range's offset could not take back wrong bytes.
  EXPECT_TRUE(sunk.empty());
  // Without the fault the same read gives the range.
  proxy_->clear_rules();
  auto ok = h_.run(
      client_->get_object_stream({bucket_, "obj", std::nullopt, s3n::ByteRange{100000, 100009}, {}, false}, sink));
  ASSERT_TRUE(ok.has_value()) << describe(ok.error());
  EXPECT_EQ(sunk, "0123456789");
}

TEST_F(Faults, ErrorDocumentInsideA200IsAFailure) {
  auto up = h_.run(client_->create_multipart_upload({bucket_, "mp", std::nullopt, std::nullopt, std::nullopt, {}, {}}));
  ASSERT_TRUE(up.has_value());
  auto part = h_.run(client_->upload_part(
      {bucket_, "mp", up->upload_id, 1, s3n::Body::from_memory("abc"), std::nullopt, std::nullopt}));
  ASSERT_TRUE(part.has_value());
  // Matches only the completion: creating an upload is also a POST, but its query carries no
  // uploadId value.
  proxy_->add_rule(R"({"match": {"method": "POST", "query": "uploadId="}, "times": 2,
                        "action": {"respond": {"status": 200, "body":
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InternalError</Code><Message>We encountered an internal error.</Message></Error>"}}})");
  auto done = h_.run(client_->complete_multipart_upload(
      {bucket_, "mp", up->upload_id, {{1, *part->etag, {}}}, {}, std::nullopt, std::nullopt, std::nullopt}));
  // InternalError is transient: the third attempt reaches the server and completes.
  ASSERT_TRUE(done.has_value()) << describe(done.error());
  EXPECT_EQ(requests(), 5u);  // create + part were before the rule; 2 faked + 1 real

  // The header match limits this to copies, as a plain put is also a PUT but names no copy source.
  proxy_->add_rule(R"({"match": {"method": "PUT", "headers": {"x-amz-copy-source": "."}},
                        "action": {"respond": {"status": 200, "body": "<Error><Code>AccessDenied</Code><Message>no</Message></Error>"}}})");
  s3n::CopyObjectInput c;
  c.bucket = bucket_;
  c.key = "copy";
  c.copy_source = s3n::copy_source(bucket_, "obj");
  auto copy = h_.run(client_->copy_object(c));
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error().failure_class, FailureClass::Service);
  EXPECT_EQ(copy.error().status, 200);
  EXPECT_EQ(copy.error().code, "AccessDenied");
  // AccessDenied is not transient, so unlike InternalError above it ends the call at the first
  // attempt, though both arrive inside a 200.
  EXPECT_EQ(copy.error().attempts, 1u);
}

TEST_F(Faults, CutBodyIsRetriedOnlyBeforeBytesWereHandedOn) {
  proxy_->add_rule(R"({"match": {"method": "GET", "path": "/obj$"}, "nth": 1, "action": {"cut_body_after": 1000}})");
  // Collected in memory: nothing was handed on, so the cut answer is retried.
  auto whole = h_.run(client_->get_object({bucket_, "obj", std::nullopt, std::nullopt, {}, false}, {}));
  ASSERT_TRUE(whole.has_value()) << describe(whole.error());
  EXPECT_EQ(whole->body.size(), 100010u);

  proxy_->clear_rules();
  // A new rule counts its matches afresh, so the first streamed GET is cut just as the first
  // collected one was.
  proxy_->add_rule(R"({"match": {"method": "GET", "path": "/obj$"}, "nth": 1, "action": {"cut_body_after": 1000}})");
  std::size_t sunk = 0;
  http::BodySink sink = [&sunk](qv::http::BodyChunk c) -> awaitable<std::expected<void, std::string>> {
    sunk += c.size();
    co_return std::expected<void, std::string>{};
  };
  auto streamed = h_.run(client_->get_object_stream({bucket_, "obj", std::nullopt, std::nullopt, {}, false}, sink));
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error().attempts, 1u);
  // Shows that bytes had reached the sink before the cut. A second attempt would have started
  // again at offset 0 and handed them on twice.
  EXPECT_GT(sunk, 0u);
}

TEST_F(Faults, RangedReadsMustBeAnsweredWithExactlyTheAskedForBytes) {
  std::string sunk;
  http::BodySink sink = [&sunk](qv::http::BodyChunk c) -> awaitable<std::expected<void, std::string>> {
    sunk.append(reinterpret_cast<const char*>(c.data()), c.size());
    co_return std::expected<void, std::string>{};
  };
  struct Case {
    std::string name;
    std::string rule;
  };
  // Every answer has status 206, so the status alone can't reveal the fault. The client must
  // compare Content-Range and the body length with the ten bytes asked for; the second case, for
  // example, claims 100000-100008, which is only nine.
  const std::vector<Case> cases = {
      {"another first byte", R"({"match": {"method": "GET", "headers": {"Range": "bytes="}},
            "action": {"response_headers": {"Content-Range": "bytes 100001-100010/100010"}}})"},
      {"another last byte", R"({"match": {"method": "GET", "headers": {"Range": "bytes="}},
            "action": {"response_headers": {"Content-Range": "bytes 100000-100008/100010"}}})"},
      {"no Content-Range", R"({"match": {"method": "GET", "headers": {"Range": "bytes="}},
            "action": {"respond": {"status": 206, "body": "0123456789"}}})"},
      {"a longer body than the range", R"({"match": {"method": "GET", "headers": {"Range": "bytes="}},
            "action": {"respond": {"status": 206, "headers": {"Content-Range": "bytes 100000-100009/100010"},
                                   "body": "0123456789 and more"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's rule, which has no limit and would otherwise still match the
    // same ranged GET.
    proxy_->clear_rules();
    proxy_->add_rule(c.rule);
    sunk.clear();
    auto r = h_.run(
        client_->get_object_stream({bucket_, "obj", std::nullopt, s3n::ByteRange{100000, 100009}, {}, false}, sink));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().failure_class, FailureClass::Response) << describe(r.error());
    EXPECT_EQ(r.error().status, 206);
    EXPECT_TRUE(sunk.empty());
  }
  // The in-memory form accepts a range that ends at the object's end before the asked-for
  // last byte; the streamed form fills a part of known size and does not.
  proxy_->clear_rules();
  // Asks for 16 bytes from offset 100005, but the last byte is at 100009, so the answer holds
  // five: "56789".
  auto past_end =
      h_.run(client_->get_object({bucket_, "obj", std::nullopt, s3n::ByteRange{100005, 100020}, {}, false}));
  ASSERT_TRUE(past_end.has_value()) << describe(past_end.error());
  EXPECT_EQ(past_end->body, "56789");
  auto streamed = h_.run(
      client_->get_object_stream({bucket_, "obj", std::nullopt, s3n::ByteRange{100005, 100020}, {}, false}, sink));
  ASSERT_FALSE(streamed.has_value());
  // The short range is refused before any chunk is passed on, not after the five available bytes.
  EXPECT_TRUE(sunk.empty());
}

TEST_F(Faults, ACallWithTheClientRetryOffIsTriedOnce) {
  const char* throttle = R"({"match": {"method": "GET"}, "times": 1,
                               "action": {"respond": {"status": 503, "code": "SlowDown"}}})";
  const s3n::ListObjectsV2Input list{bucket_, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false};
  proxy_->add_rule(throttle);
  // With client_retry off the throttling error goes straight to the caller. A second attempt would
  // have succeeded, because the rule is used up after one match.
  auto once = h_.run(client_->list_objects_v2(list, CallOptions{.client_retry = false, .on_body_read = {}}));
  ASSERT_FALSE(once.has_value());
  EXPECT_EQ(once.error().code, "SlowDown");
  EXPECT_EQ(once.error().attempts, 1u);
  EXPECT_EQ(requests(), 1u);
  // The same fault with the client's retry on: the second attempt answers.
  proxy_->clear_log();
  // The first call used up the earlier rule, so it is added again: one faked answer and one real
  // one make 2 requests.
  proxy_->add_rule(throttle);
  auto retried = h_.run(client_->list_objects_v2(list));
  ASSERT_TRUE(retried.has_value()) << describe(retried.error());
  EXPECT_EQ(requests(), 2u);
  // Streamed reads too: a cut-off body before any byte arrived is not tried again.
  proxy_->clear_log();
  // The connection closes before any answer, so the error is a Dispatch failure with no status to
  // judge. Nothing had reached the sink, so only the switched-off retry stops a second attempt.
  proxy_->add_rule(R"({"match": {"method": "GET", "path": "/obj$"}, "times": 1, "action": {"close": "before"}})");
  std::size_t sunk = 0;
  http::BodySink sink = [&sunk](qv::http::BodyChunk c) -> awaitable<std::expected<void, std::string>> {
    sunk += c.size();
    co_return std::expected<void, std::string>{};
  };
  auto read = h_.run(client_->get_object_stream({bucket_, "obj", std::nullopt, s3n::ByteRange{0, 99}, {}, false}, sink,
                                                CallOptions{.client_retry = false, .on_body_read = {}}));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().failure_class, FailureClass::Dispatch);
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(sunk, 0u);
}

TEST_F(Faults, RegionRedirectIsDescribed) {
  proxy_->add_rule(R"({"match": {"method": "HEAD"},
                        "action": {"respond": {"status": 301, "headers": {"x-amz-bucket-region": "eu-west-1"}}}})");
  auto r = h_.run(client_->head_object({bucket_, "obj", std::nullopt, {}, false, std::nullopt}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 301);
  // An answer to HEAD has no body, so the region can be learnt only from the header.
  EXPECT_EQ(r.error().bucket_region(), "eu-west-1");
  // The redirect is reported to the caller, not retried.
  EXPECT_EQ(r.error().attempts, 1u);
}

}  // namespace
}  // namespace qv::aws::testing
