/*
 * Sends one HeadObject through the given client and, on failure, joins the client's error to the
 * bucket and key that were asked for.
 */
#include "core/aws/head.hpp"

#include "core/aws/sdk_failure.hpp"

namespace qv::core {

boost::asio::awaitable<std::expected<aws::s3::ObjectHead, CoreError>> head_object_classified(
    std::shared_ptr<aws::S3Client> client, aws::s3::HeadObjectInput in, std::string operation,
    std::optional<std::string> region, aws::CallOptions options) {
  // Copied before `in` is moved into the call, because the failure path still needs both names.
  std::string bucket = in.bucket;
  std::string key = in.key;
  std::optional<aws::Outcome<aws::s3::ObjectHead>> head;
  auto call = client->head_object(std::move(in), options);
  head = co_await std::move(call);
  if (!*head) {
    co_return std::unexpected(classify(operation, head->error(), std::move(bucket), std::move(key), std::move(region)));
  }
  co_return std::move(**head);
}

}  // namespace qv::core
