#include "core/transfer/upload/unrecorded.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/aws/sdk_failure.hpp"
#include "core/transfer/retry/retry.hpp"
#include "core/transfer/upload/upload.hpp"
#include "platform/fs/time.hpp"
#include "platform/log/log.hpp"

namespace qv::core::transfer {

using boost::asio::awaitable;
namespace s3 = qv::aws::s3;

namespace {

constexpr std::string_view kTarget = "quorvane_core::transfer::upload";

bool known(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

awaitable<std::expected<void, CoreError>> journal_upload_request(TransferJournal& journal) {
  // An upload id still in the header names an upload that is gone (a new one is only asked for
  // then); left there, it would hide the one about to be made from the next run.
  journal.header.upload_id.reset();
  journal.header.upload_requested_at = qv::fs::now_unix_millis();
  std::expected<void, CoreError> out;
  auto rewrite = rewrite_journal(journal);
  out = co_await std::move(rewrite);
  co_return out;
}

std::optional<std::chrono::milliseconds> request_time_limit(const http::Timeouts& timeouts) {
  if (timeouts.attempt.count() > 0) return timeouts.attempt;
  if (timeouts.connect.count() > 0 && timeouts.idle.count() > 0) return timeouts.connect + timeouts.idle;
  return std::nullopt;
}

bool initiated_within(const s3::MultipartUploadEntry& u, std::int64_t requested_at_ms,
                      std::chrono::milliseconds limit) {
  if (!u.initiated) return false;
  const std::int64_t at = qv::fs::epoch_millis(*u.initiated);
  // A listing in whole seconds cannot place the upload within its second.
  const std::int64_t from = at % 1000 == 0 ? requested_at_ms - requested_at_ms % 1000 : requested_at_ms;
  const std::int64_t until = requested_at_ms + limit.count() + kUnrecordedUploadSlack.count();
  return at >= from && at <= until;
}

bool made_by_request(const s3::MultipartUploadEntry& u, const AccountPrincipal& principal, std::int64_t requested_at_ms,
                     std::chrono::milliseconds limit) {
  const std::optional<std::string>& by = known(u.initiator.id) ? u.initiator.id : u.owner.id;
  if (!known(by)) return false;
  if (known(principal.arn)) {
    if (*by != *principal.arn) return false;
  } else if (!known(principal.owner_id) || *by != *principal.owner_id) {
    return false;
  }
  return initiated_within(u, requested_at_ms, limit);
}

std::vector<std::string> unrecorded_uploads_to_abort(const std::vector<s3::MultipartUploadEntry>& listed,
                                                     const std::string& key, const AccountPrincipal& principal,
                                                     std::int64_t requested_at_ms, std::chrono::milliseconds limit) {
  const s3::MultipartUploadEntry* only = nullptr;
  std::size_t within = 0;
  for (const s3::MultipartUploadEntry& u : listed) {
    if (u.key != key || !initiated_within(u, requested_at_ms, limit)) continue;
    ++within;
    only = &u;
  }
  if (within != 1 || !made_by_request(*only, principal, requested_at_ms, limit)) return {};
  return {only->upload_id};
}

awaitable<bool> abort_unrecorded_uploads(ClientHandle client, std::string bucket, std::string key,
                                         std::int64_t requested_at_ms) {
  const std::optional<std::chrono::milliseconds> limit =
      client.client ? request_time_limit(client.client->timeouts()) : std::nullopt;
  if (!limit || (!known(client.principal.arn) && !known(client.principal.owner_id))) {
    QV_INFO(kTarget,
            "cannot tell a multipart upload that no journal recorded from other clients' uploads; leaving the key's "
            "uploads to the bucket's lifecycle rules",
            {"bucket", bucket});
    co_return true;
  }
  std::vector<s3::MultipartUploadEntry> listed;
  s3::ListMultipartUploadsInput in;
  in.bucket = bucket;
  in.prefix = key;
  for (;;) {
    std::optional<qv::aws::Outcome<qv::http::Response>> answer;
    auto listing = client.client->send(s3::list_multipart_uploads(in), {}, {}, {}, kRetriedCallOptions);
    answer = co_await std::move(listing);
    if (!*answer) {
      const CoreError e = classify("ListMultipartUploads", answer->error(), bucket, key, client.region);
      QV_WARN(kTarget, "could not look for multipart uploads that no journal recorded", {"bucket", bucket},
              {"kind", error_kind_name(e)});
      co_return false;
    }
    auto page = s3::parse_list_multipart_uploads((*answer)->body);
    if (!page) {
      QV_WARN(kTarget, "could not look for multipart uploads that no journal recorded", {"bucket", bucket},
              {"kind", "Network"});
      co_return false;
    }
    for (s3::MultipartUploadEntry& u : page->uploads) {
      if (u.key == key) listed.push_back(std::move(u));
    }
    if (!page->is_truncated || !page->next_key_marker || !page->next_upload_id_marker) break;
    // A marker that does not move would list the same page for ever.
    if (in.key_marker == page->next_key_marker && in.upload_id_marker == page->next_upload_id_marker) break;
    in.key_marker = page->next_key_marker;
    in.upload_id_marker = page->next_upload_id_marker;
  }
  const std::vector<std::string> found =
      unrecorded_uploads_to_abort(listed, key, client.principal, requested_at_ms, *limit);
  if (found.empty() && std::count_if(listed.begin(), listed.end(), [&](const s3::MultipartUploadEntry& u) {
                         return initiated_within(u, requested_at_ms, *limit);
                       }) > 1) {
    QV_INFO(kTarget,
            "more than one multipart upload of the key was started while an unrecorded request may have made one; "
            "leaving them all to the bucket's lifecycle rules",
            {"bucket", bucket});
  }
  for (const std::string& id : found) {
    QV_INFO(kTarget, "aborting a multipart upload that no journal recorded", {"bucket", bucket});
    bool gone = false;
    auto aborting = abort_multipart_upload(MultipartTarget{client, bucket, key, id});
    gone = co_await std::move(aborting);
    (void)gone;
  }
  co_return true;
}

}  // namespace qv::core::transfer
