#pragma once
// Conditional writes onto an object, shared by every driver that writes or deletes one: the
// conditions of the write (create-only unless it replaces; a replace of a known version is
// conditional on that version's ETag), and the one retry for services that hand ETags out
// quoted but match If-Match only against the bare value (Ceph RGW answers 412 to the quoted
// form it gave). Events go to "quorvane_core::transfer::upload".

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/aws/client_source.hpp"
#include "platform/aws/s3_client.hpp"
#include "platform/aws/s3_requests.hpp"

namespace qv::core::transfer {

// If-None-Match "*" when the write must not replace anything; If-Match `expected_etag` when it
// replaces that version; nothing when it replaces whatever is there.
qv::aws::s3::Conditions write_condition(bool replace, const std::optional<std::string>& expected_etag);

// The ETag without the quotes around it; none when it has none.
std::optional<std::string> bare_etag(const std::optional<std::string>& etag);

// After a refused conditional write: the bare form of `expected` to send once more, when the
// refusal was a 412 to a quoted If-Match and a HeadObject of the key still shows exactly the
// ETag the write was conditional on (so the object is the version we meant to replace). None
// otherwise: the refusal stands.
boost::asio::awaitable<std::optional<std::string>> bare_etag_for_retry(ClientHandle client, std::string bucket,
                                                                       std::string key,
                                                                       std::optional<std::string> expected,
                                                                       bool replace, qv::aws::CallFailure failure);

// Sends one conditional write with the conditions of (`replace`, `expected`) and, when
// bare_etag_for_retry allows it, once more conditional on the bare ETag. `send` takes the
// conditions and returns the request's awaitable (it builds the request anew for each call);
// the last answer is returned.
template <class T, class Send>
boost::asio::awaitable<qv::aws::Outcome<T>> conditional_write(ClientHandle client, std::string bucket,
                                                              std::string key, bool replace,
                                                              std::optional<std::string> expected, Send send) {
  std::optional<qv::aws::Outcome<T>> answer;
  auto first = send(write_condition(replace, expected));
  answer = co_await std::move(first);
  if (!*answer) {
    std::optional<std::string> bare;
    auto asking = bare_etag_for_retry(client, bucket, key, expected, replace, answer->error());
    bare = co_await std::move(asking);
    if (bare) {
      auto again = send(write_condition(true, bare));
      answer = co_await std::move(again);
    }
  }
  co_return std::move(*answer);
}

}  // namespace qv::core::transfer
