/*
 * Finds and aborts multipart uploads that a journal's unanswered create requests may have left
 * open. Before each create request its moment goes into the journal header, and a moment still
 * without an upload id is moved to a bounded list. A later look lists the key's open uploads page
 * by page, pairs those inside the requests' time windows with one request each, and aborts the
 * paired ones that carry the client's principal. The decision functions do no I/O; the coroutines
 * around them do the listing, the aborting and the clearing of the header.
 */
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

// An empty string counts as absent, so a blank id in a listing can never equal a blank principal.
bool known(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

awaitable<std::expected<void, CoreError>> journal_upload_request(TransferJournal& journal) {
  // An upload id still in the header names an upload that is gone (a new one is only asked for
  // then); left there, it would hide the one about to be made from the next run.
  JournalHeader& h = journal.header;
  // This has to come before the moment is overwritten below. When a create is retried, the second
  // attempt finds the first one's moment here without an id and keeps it.
  if (!h.upload_id && h.upload_requested_at) {
    // The request before this one got no id back: whatever it made is still to be looked for.
    h.unanswered_upload_requests.push_back(*h.upload_requested_at);
    // The oldest moment gives way once the list is over its bound; an upload made by that request
    // can then no longer be matched.
    if (h.unanswered_upload_requests.size() > kMaxUnansweredUploadRequests) {
      h.unanswered_upload_requests.erase(h.unanswered_upload_requests.begin());
    }
  }
  h.upload_id.reset();
  h.upload_requested_at = qv::fs::now_unix_millis();
  std::expected<void, CoreError> out;
  auto rewrite = rewrite_journal(journal);
  out = co_await std::move(rewrite);
  co_return out;
}

std::optional<std::chrono::milliseconds> request_time_limit(const http::Timeouts& timeouts) {
  if (timeouts.attempt.count() > 0) return timeouts.attempt;
  // A zero limit means unlimited, so both must be set for the sum to bound a request: connect 10 s
  // and idle 30 s give 40 s.
  if (timeouts.connect.count() > 0 && timeouts.idle.count() > 0) return timeouts.connect + timeouts.idle;
  return std::nullopt;
}

bool initiated_within(const s3::MultipartUploadEntry& u, std::int64_t requested_at_ms,
                      std::chrono::milliseconds limit) {
  if (!u.initiated) return false;
  // With a request at 10400 ms and a limit of 40000 ms, an upload listed at 10250 is compared from
  // 9400, while one listed at 10000, a whole second, is compared from 9000. Both windows end at
  // 55400, and both ends are inclusive.
  const std::int64_t at = qv::fs::epoch_millis(*u.initiated);
  // A listing in whole seconds cannot place the upload within its second.
  const std::int64_t from =
      (at % 1000 == 0 ? requested_at_ms - requested_at_ms % 1000 : requested_at_ms) - kServerClockUncertainty.count();
  const std::int64_t until = requested_at_ms + limit.count() + kUnrecordedUploadSlack.count();
  return at >= from && at <= until;
}

bool made_by_request(const s3::MultipartUploadEntry& u, const AccountPrincipal& principal, std::int64_t requested_at_ms,
                     std::chrono::milliseconds limit) {
  const std::optional<std::string>& by = known(u.initiator.id) ? u.initiator.id : u.owner.id;
  if (!known(by)) return false;
  // A known ARN decides alone: if it differs, the owner id is not tried as a second chance.
  if (known(principal.arn)) {
    if (*by != *principal.arn) return false;
  } else if (!known(principal.owner_id) || *by != *principal.owner_id) {
    return false;
  }
  return initiated_within(u, requested_at_ms, limit);
}

UnrecordedVerdict unrecorded_uploads_to_abort(const std::vector<s3::MultipartUploadEntry>& listed,
                                              const std::string& key, const AccountPrincipal& principal,
                                              std::vector<std::int64_t> requested_at_ms,
                                              std::chrono::milliseconds limit,
                                              const std::optional<std::string>& recorded) {
  UnrecordedVerdict out;
  // The pairing below takes the first free request it meets, which is the earliest one only in
  // sorted order.
  std::sort(requested_at_ms.begin(), requested_at_ms.end());
  std::vector<const s3::MultipartUploadEntry*> within;
  for (const s3::MultipartUploadEntry& u : listed) {
    // The recorded upload is left out before the pairing, otherwise it would use up a request and
    // could make the rest look like too many.
    if (u.key != key || (recorded && u.upload_id == *recorded)) continue;
    const bool in_a_window = std::any_of(requested_at_ms.begin(), requested_at_ms.end(),
                                         [&](std::int64_t at) { return initiated_within(u, at, limit); });
    if (in_a_window) within.push_back(&u);
  }
  if (within.empty()) return out;
  // Each upload needs a request of its own whose window holds it. Every window is equally long,
  // so giving each upload, earliest first, the earliest free request whose window holds it finds
  // such a pairing whenever there is one.
  std::stable_sort(within.begin(), within.end(),
                   [](const auto* a, const auto* b) { return *a->initiated < *b->initiated; });
  std::vector<bool> taken(requested_at_ms.size(), false);
  std::vector<std::int64_t> paired(within.size(), 0);
  for (std::size_t i = 0; i < within.size(); ++i) {
    bool found = false;
    // With a limit of 40000 ms and requests at 0 and 20000, uploads at 10000 and 50000 take one
    // request each. Uploads at 10000 and 12000 do not: the first takes request 0, and the window
    // of the other only opens at 19000.
    for (std::size_t r = 0; r < requested_at_ms.size() && !found; ++r) {
      if (taken[r] || !initiated_within(*within[i], requested_at_ms[r], limit)) continue;
      taken[r] = true;
      paired[i] = requested_at_ms[r];
      found = true;
    }
    // One upload without a request voids the whole verdict, whoever started it, because the
    // principal is only compared after the pairing. Nothing has been put in the abort list yet.
    if (!found) {
      out.too_many = true;
      return out;
    }
  }
  // Walking the listing again keeps its order, as the candidates were re-sorted by time. They are
  // pointers into it, so comparing addresses identifies the entry, and the principal is checked
  // with the very request it was paired with.
  for (const s3::MultipartUploadEntry& u : listed) {
    for (std::size_t i = 0; i < within.size(); ++i) {
      if (within[i] == &u && made_by_request(u, principal, paired[i], limit)) out.abort.push_back(u.upload_id);
    }
  }
  return out;
}

awaitable<bool> abort_unrecorded_uploads(ClientHandle client, std::string bucket, std::string key,
                                         std::vector<std::int64_t> requested_at_ms,
                                         std::optional<std::string> recorded) {
  if (requested_at_ms.empty()) co_return true;
  // A null client gives no limit, so the check below returns before the client is used.
  const std::optional<std::chrono::milliseconds> limit =
      client.client ? request_time_limit(client.client->timeouts()) : std::nullopt;
  if (!limit || (!known(client.principal.arn) && !known(client.principal.owner_id))) {
    QV_INFO(kTarget,
            "cannot tell a multipart upload that no journal recorded from other clients' uploads; leaving the key's "
            "uploads to the bucket's lifecycle rules",
            {"bucket", bucket});
    // True although nothing was listed: the caller may then drop the moments instead of keeping
    // them for another look.
    co_return true;
  }
  std::vector<s3::MultipartUploadEntry> listed;
  s3::ListMultipartUploadsInput in;
  in.bucket = bucket;
  // A prefix also matches longer keys, such as "a/bc" for "a/b", hence the exact comparison on
  // each page.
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
  // The verdict waits for the last page, since uploads competing for one request may be listed on
  // different pages.
  const UnrecordedVerdict verdict =
      unrecorded_uploads_to_abort(listed, key, client.principal, std::move(requested_at_ms), *limit, recorded);
  if (verdict.too_many) {
    QV_INFO(kTarget,
            "more than one multipart upload of the key was started while an unrecorded request may have made one; "
            "leaving them all to the bucket's lifecycle rules",
            {"bucket", bucket});
  }
  // The result reports on the listing alone, so a failed abort does not change it.
  for (const std::string& id : verdict.abort) {
    QV_INFO(kTarget, "aborting a multipart upload that no journal recorded", {"bucket", bucket});
    bool gone = false;
    auto aborting = abort_multipart_upload(MultipartTarget{client, bucket, key, id});
    gone = co_await std::move(aborting);
    (void)gone;
  }
  co_return true;
}

awaitable<bool> look_for_unrecorded_uploads(TransferJournal& journal, ClientHandle client, std::string bucket,
                                            std::string key) {
  std::vector<std::int64_t> moments = unanswered_request_moments(journal.header);
  if (moments.empty()) co_return true;
  bool read = false;
  // Passing the recorded id keeps the journal's own upload from being aborted as a stray.
  auto looking = abort_unrecorded_uploads(std::move(client), std::move(bucket), std::move(key), std::move(moments),
                                          journal.header.upload_id);
  read = co_await std::move(looking);
  // After a failed listing the header stays as it was, so the same moments can be looked at again.
  // With an id recorded, the request moment belongs to that answered upload and is kept.
  if (read) {
    journal.header.unanswered_upload_requests.clear();
    if (!journal.header.upload_id) journal.header.upload_requested_at.reset();
  }
  co_return read;
}

}  // namespace qv::core::transfer
