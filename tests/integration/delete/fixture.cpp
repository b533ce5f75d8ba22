/*
 * Lists a whole bucket for the delete tests: a coroutine follows continuation tokens page by page,
 * and a blocking wrapper runs it on the harness's own runtime and client.
 */
#include "tests/integration/delete/fixture.hpp"

namespace qv::core::deletion::testing {

namespace {
boost::asio::awaitable<std::vector<std::string>> list_all(std::shared_ptr<aws::S3Client> c, std::string bucket) {
  std::vector<std::string> keys;
  std::optional<std::string> token;
  for (;;) {
    aws::s3::ListObjectsV2Input in;
    in.bucket = bucket;
    in.continuation_token = token;
    std::optional<aws::Outcome<aws::s3::ListObjectsV2Result>> r;
    r = co_await c->list_objects_v2(in);
    // A failed page marks the test as failed and returns the keys read so far, so a caller may get
    // a short list.
    if (!r->has_value()) {
      ADD_FAILURE() << "listing " << bucket << " failed";
      co_return keys;
    }
    for (auto& o : (*r)->contents) keys.push_back(std::move(o.key));
    if (!(*r)->next_continuation_token) co_return keys;
    token = (*r)->next_continuation_token;
  }
}
}  // namespace

std::vector<std::string> all_keys(DeleteHarness& h, const std::string& bucket) {
  return h.run(list_all(h.client(), bucket));
}

}  // namespace qv::core::deletion::testing
