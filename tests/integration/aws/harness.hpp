/*
 * Gives an integration test what it needs to call one AWS-compatible test server: a runtime, an
 * HTTP client and a transport on top of it, from which S3 and STS clients are built on request. A
 * test takes a client from the harness, gets a coroutine from one of its operations and passes
 * that to `run`, which blocks until the result is there. Clients made by one harness share its
 * transport. The free functions send bucket set-up requests and turn a failure into text for
 * assertion messages.
 */
#pragma once
// A runtime, an HTTP client and AWS clients pointed at one test server.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "platform/aws/http_transport.hpp"
#include "platform/aws/s3_client.hpp"
#include "platform/aws/sts_client.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/server.hpp"

namespace qv::aws::testing {

struct Harness {
  rt::Runtime runtime{rt::RuntimeOptions{4, 4}};
  // Members initialize in declaration order, and each one here is built from the one before: the
  // client needs the runtime's executor, the transport needs the client. Reordering them would
  // read an unconstructed member.
  std::shared_ptr<http::Client> http = std::make_shared<http::Client>(runtime.executor());
  std::shared_ptr<Transport> transport = make_http_transport(http);

  ~Harness() {
    transport.reset();
    http.reset();
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return runtime.block_on(std::move(a));
  }

  // An empty `secret` selects the server's own secret, so a test passes a non-empty wrong one to
  // provoke a signature refusal.
  SharedCredentialsProvider keys(const test::ServerInfo& s, std::string secret = {}) {
    return std::make_shared<StaticCredentialsProvider>(
        Credentials(s.access_key, secret.empty() ? s.secret_key : secret));
  }

  std::shared_ptr<S3Client> s3(const test::ServerInfo& s, SharedCredentialsProvider creds = nullptr,
                               RetryPolicy retry = {4, std::chrono::milliseconds(20), std::chrono::milliseconds(100)}) {
    S3ClientConfig c;
    c.region = s.region;
    c.credentials = creds ? creds : keys(s);
    c.transport = transport;
    c.endpoint_url = s.endpoint;
    // Path style puts the bucket in the URL path, not in the host name, so the test endpoint needs
    // no DNS name per bucket.
    c.force_path_style = true;
    c.retry = retry;
    c.timeouts.attempt = std::chrono::seconds(60);
    // This lookup reports each variable as unset, so AWS settings on the developer's machine do
    // not reach the client through it.
    c.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto client = S3Client::create(std::move(c));
    if (!client) throw std::runtime_error(client.error().message);
    return *client;
  }

  std::shared_ptr<StsClient> sts(const test::ServerInfo& s, SharedCredentialsProvider creds = nullptr) {
    ServiceClientConfig c;
    c.region = s.region;
    c.transport = transport;
    c.endpoint_url = s.sts_endpoint;
    c.retry = {2, std::chrono::milliseconds(20), std::chrono::milliseconds(100)};
    c.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto client = StsClient::create(std::move(c), creds ? creds : keys(s));
    if (!client) throw std::runtime_error(client.error().message);
    return *client;
  }
};

// Bucket-level calls the client does not offer (tests only): create a bucket, switch on
// versioning.
inline boost::asio::awaitable<Outcome<http::Response>> create_bucket(std::shared_ptr<S3Client> c, std::string bucket) {
  s3::OperationRequest op;
  op.name = "CreateBucket";
  op.method = "PUT";
  op.bucket = bucket;
  std::optional<Outcome<http::Response>> r;
  r = co_await c->send(op, {}, {}, {});
  co_return std::move(*r);
}

inline boost::asio::awaitable<Outcome<http::Response>> enable_versioning(std::shared_ptr<S3Client> c,
                                                                         std::string bucket) {
  s3::OperationRequest op;
  op.name = "PutBucketVersioning";
  op.method = "PUT";
  op.bucket = bucket;
  // The empty-valued `versioning` query selects the bucket's versioning settings; without it this
  // PUT would address the bucket itself, as in `create_bucket`.
  op.query.emplace_back("versioning", "");
  op.body = s3::Body::from_memory(
      "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Status>Enabled</Status>"
      "</VersioningConfiguration>");
  op.content_md5 = true;
  std::optional<Outcome<http::Response>> r;
  r = co_await c->send(op, {}, {}, {});
  co_return std::move(*r);
}

// Needs a real failure. Assertions can still stream `describe(r.error())` after checking
// `has_value()`, because GoogleTest evaluates the streamed message only when the assertion fails.
inline std::string describe(const CallFailure& f) {
  return f.operation + ": " + std::string(failure_class_name(f.failure_class)) + " status " + std::to_string(f.status) +
         " code " + f.code + " (" + f.message + ")";
}

}  // namespace qv::aws::testing
