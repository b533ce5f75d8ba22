#pragma once
// Multipart uploads a run may have made without recording their id: it was stopped between
// sending its CreateMultipartUpload and journalling the answer. The moment before each such
// request is journalled first (journal_upload_request), so a later run can tell which open
// uploads of the key that request may have made: those initiated no earlier than that moment
// and no later than the request could have lasted (the window), by the principal the account
// acts as. A service may list every upload under one initiator (Ceph RGW names the bucket owner
// whoever started it), so the principal alone cannot tell two uploads of the window apart:
//
// | uploads of the key in the window | listed as the principal's | aborted                        |
// |----------------------------------|---------------------------|--------------------------------|
// | none                             | -                         | none                           |
// | one                              | yes                       | that one                       |
// | one                              | no (or no initiator)      | none                           |
// | two or more                      | any                       | none: left to the lifecycle    |
// | any, principal or limit unknown  | -                         | none, nothing is listed        |
//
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
// the late side of the window only: an upload listed before the journalled moment is never
// taken for the request's.
inline constexpr std::chrono::milliseconds kUnrecordedUploadSlack{5000};

// Sets the journal's uploadRequestedAt to now, drops the id of the (gone) upload it named, and
// rewrites the journal. The request is not to be sent when this fails (its error is the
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
// `requested_at_ms` that took at most `limit`: [requested_at_ms, requested_at_ms + limit +
// kUnrecordedUploadSlack]. A service that lists whole seconds is compared to the second the moment
// falls in. False when the listing names no time.
bool initiated_within(const qv::aws::s3::MultipartUploadEntry& u, std::int64_t requested_at_ms,
                      std::chrono::milliseconds limit);

// Whether the listed upload `u` (of the right key) may be the one made by that request: initiated
// within its window by `principal` (the initiator's id, else the owner's, equal to the principal's
// ARN or, without one, its owner id). False when the principal is unknown or the listing names no
// initiator or time.
bool made_by_request(const qv::aws::s3::MultipartUploadEntry& u, const AccountPrincipal& principal,
                     std::int64_t requested_at_ms, std::chrono::milliseconds limit);

// The ids of the listed uploads of exactly `key` to abort for that request, as the table above
// says: the one upload of the window when made_by_request takes it, none otherwise.
std::vector<std::string> unrecorded_uploads_to_abort(const std::vector<qv::aws::s3::MultipartUploadEntry>& listed,
                                                     const std::string& key, const AccountPrincipal& principal,
                                                     std::int64_t requested_at_ms, std::chrono::milliseconds limit);

// Aborts the open multipart uploads of exactly `key` that unrecorded_uploads_to_abort takes for
// the request sent at `requested_at_ms` (on the service's clock where the journal tells how far
// it is from ours: on_server_clock), with the client's principal and its request limit.
// ListMultipartUploads by prefix, page by page, then one abort each (no retries). Without a
// principal or a limit to compare with, nothing is listed or aborted. Never fails: false when
// the listing failed (logged), so the caller may keep its journal for another try.
boost::asio::awaitable<bool> abort_unrecorded_uploads(ClientHandle client, std::string bucket, std::string key,
                                                      std::int64_t requested_at_ms);

}  // namespace qv::core::transfer
