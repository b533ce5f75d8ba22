/*
 * Runs one page request of a listing so that a cancel can interrupt it, and recovers once from a
 * request sent to the wrong region. race_cancel spawns the request as its own task and ties the
 * task's abort to the signal. fetch_listing_page sends through it, sorts the outcome into a page,
 * a failure or a cancel, and on a region redirect swaps the caller's client and sends again.
 */
#pragma once
// Template bodies of race_cancel and fetch_listing_page (included by listing.hpp).

#include "core/browse/sdk_failure.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::browse {

// Empty means the body gave no value: cancelled, or its task ended without a result. The caller
// tells the two apart by asking the signal again.
template <class T>
boost::asio::awaitable<std::optional<T>> race_cancel(CancelSignalPtr cancel, boost::asio::awaitable<T> body) {
  if (cancel->cancelled()) co_return std::nullopt;
  auto handle = rt::spawn(std::move(body));
  const std::uint64_t ticket = cancel->on_cancel([handle] { handle.abort(); });
  std::optional<rt::JoinResult<T>> joined;
  joined = co_await handle.join();
  // The caller's signal can serve further requests, so this request's abort hook is taken off
  // again; otherwise hooks would pile up page after page.
  cancel->forget(ticket);
  // The signal is looked at first: a request that answered just as the cancel came counts as
  // cancelled.
  if (cancel->cancelled() || !joined->has_value()) co_return std::nullopt;
  co_return std::move(**joined);
}

inline CoreError vanished_request_error() { return internal_error("The listing request stopped unexpectedly."); }

template <class Result, class Send>
boost::asio::awaitable<PageFetch<Result>> fetch_listing_page(CancelSignalPtr cancel, S3ClientSourcePtr source,
                                                             std::string account_context_id, std::string bucket,
                                                             ClientHandle* client, PageFetchTexts texts, Send send) {
  PageFetch<Result> out;
  std::optional<aws::Outcome<Result>> first;
  first = co_await race_cancel(cancel, send(client->client));
  if (!first) {
    // Cancelled (or the request task vanished): nothing answered, so no region is learned.
    out.end = ListingEnd::Cancelled;
    if (!cancel->cancelled()) {
      out.end = ListingEnd::Failed;
      out.failure = vanished_request_error();
    }
    co_return out;
  }
  if (first->has_value()) {
    // The region answered: later commands for this bucket start there.
    source->remember_bucket_region(account_context_id, bucket, client->region);
    out.page = std::move(**first);
    co_return out;
  }
  CoreError error = classify(texts.operation, first->error(), bucket, std::nullopt);
  const auto* redirect = error.get_if<errors::RegionRedirect>();
  // Only a redirect naming another region earns a second send. One without a region, or naming the
  // region just asked, ends as a plain failure.
  if (redirect == nullptr || !redirect->region || *redirect->region == client->region) {
    out.end = ListingEnd::Failed;
    out.failure = std::move(error);
    co_return out;
  }
  const std::string to = *redirect->region;
  QV_INFO(texts.log_target, texts.retry_message, {"bucket", bucket}, {"from", client->region}, {"to", to});
  source->remember_bucket_region(account_context_id, bucket, to);
  auto other = source->s3_client_for(account_context_id, to);
  if (!other) {
    out.end = ListingEnd::Failed;
    out.failure = std::move(other.error());
    co_return out;
  }
  *client = std::move(*other);
  std::optional<aws::Outcome<Result>> second;
  second = co_await race_cancel(cancel, send(client->client));
  if (!second) {
    out.end = cancel->cancelled() ? ListingEnd::Cancelled : ListingEnd::Failed;
    if (out.end == ListingEnd::Failed) out.failure = vanished_request_error();
    co_return out;
  }
  // A second redirect is not followed but classified and returned as a failure, so one page costs
  // at most two sends.
  if (!second->has_value()) {
    out.end = ListingEnd::Failed;
    out.failure = classify(texts.operation, second->error(), bucket, std::nullopt);
    co_return out;
  }
  out.page = std::move(**second);
  co_return out;
}

}  // namespace qv::core::browse
