#pragma once
// Multipart uploads a run may have made without recording their id: a CreateMultipartUpload
// whose answer was lost (and retried), or a run stopped between sending the request and
// journalling the answer. The moment before each request is journalled first
// (journal_upload_request); the moments of every request that got no upload id back are kept
// (JournalHeader::unanswered_upload_requests, and upload_requested_at while no id is recorded),
// so a later look can tell which open uploads of the key those requests may have made: those
// initiated no earlier than a request's moment and no later than the request could have lasted
// (its window), by the principal the account acts as. One request makes at most one upload, and
// a service may list every upload under one initiator (Ceph RGW names the bucket owner whoever
// started it), so the principal alone cannot tell two uploads of one window apart. The upload
// the journal records is never one of them.
//
// | uploads of the key in the windows             | listed as the principal's | aborted                      |
// |-----------------------------------------------|---------------------------|------------------------------|
// | none                                          | -                         | none                         |
// | each can be given a request of its own whose  | yes                       | each of them                 |
// |   window holds it (so no more than requests)  | some not (or no initiator)| only the principal's         |
// | more than the requests whose windows hold     | any                       | none: left to the lifecycle, |
// |   them (two in one request's window, ...)     |                           |   said in the log            |
// | any, principal or limit unknown               | -                         | none, nothing is listed      |
//
// The look runs when a run of the transfer ends with its upload completed, when a stopped copy
// resumes, when a journal is replaced or its row skipped, and in the sweep of retired journals.
// Every upload left alone (another client's, or one that cannot be told apart) is for a bucket's
// lifecycle rule to reap. Events go to "quorvane_core::transfer::upload".

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/aws/client_source.hpp"
#include "core/error/core_error.hpp"
#include "core/transfer/journal/journal.hpp"
#include "platform/aws/multipart_uploads.hpp"
#include "platform/http/types.hpp"

namespace qv::core::transfer {

// Allowance for the journal write before the request and for the two clocks' difference, on
// the late side of the window only: an upload listed earlier than the journalled moment less the
// clock's uncertainty (below) is never taken for the request's.
inline constexpr std::chrono::milliseconds kUnrecordedUploadSlack{5000};

// The service's clock is known to us only from answers' Date headers, in whole seconds: a moment
// put on its clock may be up to a second late. The window opens that much before the moment.
inline constexpr std::chrono::milliseconds kServerClockUncertainty{1000};

// Sets the journal's uploadRequestedAt to now, drops the id of the (gone) upload it named, and
// rewrites the journal. The moment of a request before it that got no id back (no upload id
// recorded) joins unanswered_upload_requests. The request is not to be sent when this fails (its error is the
// rewrite's).
boost::asio::awaitable<std::expected<void, CoreError>> journal_upload_request(TransferJournal& journal);

// Journals the request's moment (journal_upload_request), then runs `create()`, an awaitable
// of the upload id; a journal that cannot be written fails before anything is sent.
template <class Create>
boost::asio::awaitable<std::expected<std::string, CoreError>> create_after_journalling(TransferJournal* journal,
                                                                                       Create create) {
  std::expected<void, CoreError> noted;
  auto noting = journal_upload_request(*journal);
  noted = co_await std::move(noting);
  if (!noted) co_return std::unexpected(std::move(noted.error()));
  std::expected<std::string, CoreError> made;
  auto creating = create();
  made = co_await std::move(creating);
  co_return made;
}

// The longest one request of a client under `timeouts` can take: the attempt's limit when it
// has one, else the connect limit plus the idle limit (a CreateMultipartUpload moves no bytes
// between its request and its answer); none when either of those is unlimited.
std::optional<std::chrono::milliseconds> request_time_limit(const http::Timeouts& timeouts);

// Whether the listed upload `u` was initiated within the window of a request sent at
// `requested_at_ms` that took at most `limit`: [requested_at_ms - kServerClockUncertainty,
// requested_at_ms + limit + kUnrecordedUploadSlack]. A service that lists whole seconds is compared
// from the start of the second the moment falls in. False when the listing names no time.
bool initiated_within(const qv::aws::s3::MultipartUploadEntry& u, std::int64_t requested_at_ms,
                      std::chrono::milliseconds limit);

// Whether the listed upload `u` (of the right key) may be the one made by that request: initiated
// within its window by `principal` (the initiator's id, else the owner's, equal to the principal's
// ARN or, without one, its owner id). False when the principal is unknown or the listing names no
// initiator or time.
bool made_by_request(const qv::aws::s3::MultipartUploadEntry& u, const AccountPrincipal& principal,
                     std::int64_t requested_at_ms, std::chrono::milliseconds limit);

struct UnrecordedVerdict {
  std::vector<std::string> abort;  // the ids to abort, in listing order
  bool too_many = false;           // more uploads in the windows than requests to have made them
};

// The verdict of the table above over the listed uploads of exactly `key`, for requests sent at
// `requested_at_ms` that took at most `limit` each; the upload `recorded` (the journal's own) is
// none of theirs.
UnrecordedVerdict unrecorded_uploads_to_abort(const std::vector<qv::aws::s3::MultipartUploadEntry>& listed,
                                              const std::string& key, const AccountPrincipal& principal,
                                              std::vector<std::int64_t> requested_at_ms,
                                              std::chrono::milliseconds limit,
                                              const std::optional<std::string>& recorded = std::nullopt);

// Aborts the open multipart uploads of exactly `key` that unrecorded_uploads_to_abort takes for
// the requests sent at `requested_at_ms` (on the service's clock: unanswered_request_moments),
// with the client's principal and its request limit; `recorded` is the journal's own upload.
// ListMultipartUploads by prefix, page by page, then one abort each (no retries). Without a
// principal or a limit to compare with, nothing is listed or aborted. Never fails: false when
// the listing failed (logged), so the caller may keep its journal for another try.
boost::asio::awaitable<bool> abort_unrecorded_uploads(ClientHandle client, std::string bucket, std::string key,
                                                      std::vector<std::int64_t> requested_at_ms,
                                                      std::optional<std::string> recorded = std::nullopt);

// The look above for a journal whose transfer is at `bucket`/`key` through `client`, when it has
// unanswered requests; once the listing has been read, the journal (in memory; its next write
// keeps it) has them no longer. True when there was nothing to look at or the listing was read.
boost::asio::awaitable<bool> look_for_unrecorded_uploads(TransferJournal& journal, ClientHandle client,
                                                         std::string bucket, std::string key);

}  // namespace qv::core::transfer
