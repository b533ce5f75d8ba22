#include "core/transfer/upload/conditional.hpp"

#include "platform/log/log.hpp"

namespace qv::core::transfer {

namespace {

namespace s3 = qv::aws::s3;

constexpr std::string_view kTarget = "quorvane_core::transfer::upload";
const qv::aws::CallOptions kOneCall{.client_retry = false, .on_body_read = {}};

}  // namespace

s3::Conditions write_condition(bool replace, const std::optional<std::string>& expected_etag) {
  s3::Conditions c;
  if (!replace) {
    c.if_none_match = "*";
  } else if (expected_etag) {
    c.if_match = *expected_etag;
  }
  return c;
}

std::optional<std::string> bare_etag(const std::optional<std::string>& etag) {
  if (!etag || etag->size() < 2 || etag->front() != '"' || etag->back() != '"') return std::nullopt;
  return etag->substr(1, etag->size() - 2);
}

// The 412 alone does not tell a service that wants the bare form from an object that really
// changed, so the retry is taken only while the object still shows the ETag we were given; the
// second write stays conditional on that same version.
boost::asio::awaitable<std::optional<std::string>> bare_etag_for_retry(ClientHandle client, std::string bucket,
                                                                       std::string key,
                                                                       std::optional<std::string> expected,
                                                                       bool replace, qv::aws::CallFailure failure) {
  std::optional<std::string> bare = bare_etag(expected);
  if (!replace || !bare || failure.status != 412) co_return std::nullopt;
  std::optional<qv::aws::Outcome<s3::ObjectHead>> head;
  auto call = client.client->head_object(s3::HeadObjectInput{bucket, key, std::nullopt, {}, false, std::nullopt}, kOneCall);
  head = co_await std::move(call);
  if (!*head || (*head)->etag != expected) co_return std::nullopt;
  QV_INFO(kTarget, "the service refused the quoted ETag it gave for a conditional write; sending the bare ETag",
          {"bucket", bucket});
  co_return bare;
}

}  // namespace qv::core::transfer
