/*
 * Coroutines that prepare buckets and objects on a test server, and a blocking wait for traffic
 * seen by the fault proxy. Bucket operations are built by hand and go through send(), object
 * operations through the client's typed calls. Failures come back as false or an empty optional,
 * without the error itself. The coroutines take their arguments by value, so their frames do not
 * depend on the caller's temporaries.
 */
#include "tests/support/s3_fixture.hpp"

#include <atomic>
#include <thread>

namespace qv::core::browse::testing {

bool wait_for_requests(const test::FaultProxy& proxy, int rule, int count) {
  // Fetches the whole log anew each time, so clearing the log during a wait lowers the count.
  auto matched = [&] {
    int n = 0;
    for (const auto& entry : proxy.log()) n += entry["rule"] == rule;
    return n;
  };
  // 500 rounds of 20 ms make the ten seconds; the time of the log requests comes on top.
  for (int i = 0; i < 500; ++i) {
    if (matched() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

boost::asio::awaitable<bool> create_bucket(std::shared_ptr<aws::S3Client> c, std::string bucket) {
  aws::s3::OperationRequest op;
  op.name = "CreateBucket";
  op.method = "PUT";
  op.bucket = bucket;
  std::optional<aws::Outcome<http::Response>> r;
  r = co_await c->send(op, {}, {}, {});
  co_return r->has_value();
}

boost::asio::awaitable<bool> enable_versioning(std::shared_ptr<aws::S3Client> c, std::string bucket,
                                               std::string status) {
  aws::s3::OperationRequest op;
  op.name = "PutBucketVersioning";
  op.method = "PUT";
  op.bucket = bucket;
  // This key without a value is what tells the request from CreateBucket, which is also a PUT on
  // the bucket.
  op.query.emplace_back("versioning", "");
  op.body =
      aws::s3::Body::from_memory("<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Status>" +
                                 status + "</Status></VersioningConfiguration>");
  op.content_md5 = true;
  std::optional<aws::Outcome<http::Response>> r;
  r = co_await c->send(op, {}, {}, {});
  co_return r->has_value();
}

namespace {
boost::asio::awaitable<bool> put_share(std::shared_ptr<aws::S3Client> c, std::string bucket,
                                       std::shared_ptr<std::vector<std::string>> keys,
                                       std::shared_ptr<std::atomic<std::size_t>> next) {
  for (;;) {
    // fetch_add gives each index to one worker. With 3 keys and 2 workers, 0, 1 and 2 are uploaded
    // once each, and 3 and 4 end the workers. A worker stops at its first failure while the others
    // go on.
    const std::size_t i = next->fetch_add(1);
    if (i >= keys->size()) co_return true;
    aws::s3::PutObjectInput in;
    in.bucket = bucket;
    in.key = (*keys)[i];
    in.body = aws::s3::Body::from_memory("x");
    std::optional<aws::Outcome<aws::s3::PutResult>> r;
    r = co_await c->put_object(in);
    if (!r->has_value()) co_return false;
  }
}
}  // namespace

boost::asio::awaitable<bool> put_objects(std::shared_ptr<aws::S3Client> c, std::string bucket,
                                         std::vector<std::string> keys, std::size_t parallel) {
  // Shared ownership keeps the keys and the counter alive for as long as a spawned worker uses
  // them.
  auto shared = std::make_shared<std::vector<std::string>>(std::move(keys));
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<rt::JoinHandle<bool>> workers;
  // `parallel` must be at least 1: with 0 no worker starts, and the result is true with nothing
  // uploaded.
  for (std::size_t i = 0; i < parallel; ++i) workers.push_back(rt::spawn(put_share(c, bucket, shared, next)));
  bool ok = true;
  for (auto& w : workers) {
    std::optional<rt::JoinResult<bool>> r;
    r = co_await w.join();
    // Each worker is joined even after a failure, so none is still uploading on return.
    // has_value() must come first, since **r needs a worker that finished with a result.
    ok = ok && r->has_value() && **r;
  }
  co_return ok;
}

boost::asio::awaitable<std::optional<std::string>> put_one(std::shared_ptr<aws::S3Client> c, std::string bucket,
                                                           std::string key, std::string body) {
  aws::s3::PutObjectInput in;
  in.bucket = bucket;
  in.key = key;
  in.body = aws::s3::Body::from_memory(body);
  std::optional<aws::Outcome<aws::s3::PutResult>> r;
  r = co_await c->put_object(in);
  if (!r->has_value()) co_return std::nullopt;
  co_return (*r)->version_id.value_or("");
}

boost::asio::awaitable<std::optional<std::string>> delete_one(std::shared_ptr<aws::S3Client> c, std::string bucket,
                                                              std::string key) {
  aws::s3::DeleteObjectInput in;
  in.bucket = bucket;
  in.key = key;
  std::optional<aws::Outcome<aws::s3::DeleteObjectResult>> r;
  r = co_await c->delete_object(in);
  if (!r->has_value()) co_return std::nullopt;
  // Without a version id the result is "", which keeps it apart from the empty optional of a
  // failed request.
  co_return (*r)->version_id.value_or("");
}

}  // namespace qv::core::browse::testing
