#pragma once
// Conditional writes onto an object, shared by every driver that writes or deletes one: the
// conditions of the write (create-only unless it replaces; a replace of a known version is
// conditional on that version's ETag), the one retry for services that hand ETags out quoted
// but match If-Match only against the bare value (Ceph RGW answers 412 to the quoted form it
// gave), and what follows when a service refuses the condition itself (RGW does on a bucket with
// versioning enabled). Events go to "quorvane_core::transfer::upload".

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/aws/client_source.hpp"
#include "core/error/core_error.hpp"
#include "platform/aws/s3_client.hpp"
#include "platform/aws/s3_requests.hpp"

namespace qv::core::transfer {

// If-None-Match "*" when the write must not replace anything; If-Match `expected_etag` when it
// replaces that version; nothing when it replaces whatever is there.
qv::aws::s3::Conditions write_condition(bool replace, const std::optional<std::string>& expected_etag);

// The ETag without the quotes around it; none when it has none.
std::optional<std::string> bare_etag(const std::optional<std::string>& etag);

// What a refused conditional write leaves to do.
enum class RefusedWrite {
  Stands,             // the refusal is the answer: the object changed, or that cannot be told
  SendBare,           // once more, conditional on the bare form of the ETag
  SendUnconditional,  // once more without the condition: see after_refused_write
  ConditionRefused,   // the service refused the condition itself; nothing is written
};

// After a refused conditional write. Only a 412 to a write that replaces the version `expected`
// is looked into: a HeadObject of the key must still show that ETag, or the refusal stands. A
// service may then have refused the quoted form it hands out (Ceph RGW matches only the bare
// one): SendBare, once (`bare_sent` says it was). A refusal of the bare form, or of an ETag that
// was bare already, is the service refusing the condition itself (RGW does on a bucket with
// versioning enabled): on a bucket whose versioning is Enabled (GetBucketVersioning) a write
// without the condition loses nothing, since the replaced version stays, so SendUnconditional;
// otherwise, or when the state cannot be read, ConditionRefused.
boost::asio::awaitable<RefusedWrite> after_refused_write(ClientHandle client, std::string bucket, std::string key,
                                                         std::optional<std::string> expected, bool replace,
                                                         bool bare_sent, qv::aws::CallFailure failure);

inline constexpr std::string_view kConditionRefusedMessage =
    "The service refused to make this write conditional on the version it replaces, so nothing was written.";

// What conditional_write leaves in the failure of a write whose condition the service refused
// (in CallFailure::source).
struct ConditionRefusedMark {};

// The CoreError of a failed conditional write: classify's, except for a write whose condition
// the service refused, which is Conflict {target: "bucket/key"} kConditionRefusedMessage.
CoreError classify_conditional_write(std::string_view operation, const qv::aws::CallFailure& failure,
                                     std::string bucket, std::string key, std::optional<std::string> region);

// Sends one conditional write with the conditions of (`replace`, `expected`) and then, as
// after_refused_write says, once more conditional on the bare ETag and once more without the
// condition. `send` takes the conditions and returns the request's awaitable (it builds the
// request anew for each call); the last answer is returned, marked when the condition was
// refused (classify_conditional_write).
template <class T, class Send>
boost::asio::awaitable<qv::aws::Outcome<T>> conditional_write(ClientHandle client, std::string bucket, std::string key,
                                                              bool replace, std::optional<std::string> expected,
                                                              Send send) {
  std::optional<qv::aws::Outcome<T>> answer;
  auto first = send(write_condition(replace, expected));
  answer = co_await std::move(first);
  bool bare_sent = false;
  while (!*answer) {
    RefusedWrite next = RefusedWrite::Stands;
    auto asking = after_refused_write(client, bucket, key, expected, replace, bare_sent, answer->error());
    next = co_await std::move(asking);
    if (next == RefusedWrite::Stands) break;
    if (next == RefusedWrite::ConditionRefused) {
      answer->error().source = ConditionRefusedMark{};
      break;
    }
    const bool bare = next == RefusedWrite::SendBare;
    bare_sent = bare_sent || bare;
    auto again = send(bare ? write_condition(true, bare_etag(expected)) : qv::aws::s3::Conditions{});
    answer = co_await std::move(again);
    if (!bare) break;
  }
  co_return std::move(*answer);
}

}  // namespace qv::core::transfer
