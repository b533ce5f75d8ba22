#pragma once
// Paged storage requests: one page fetched racing a cancel signal, with the single region
// redirect every paged call follows, and the guard that stops a service repeating its page
// token or markers. Listings, delete plans and sync scans page through this.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/aws/client_source.hpp"
#include "core/aws/region.hpp"
#include "core/aws/sdk_failure.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/cancel.hpp"

namespace qv::core {

// What fetching one service page came to: the page, or a failure, or neither (cancelled).
template <class Result>
struct PageFetch {
  std::optional<Result> page;
  std::optional<CoreError> failure;
  bool cancelled() const noexcept { return !page && !failure; }
};

// The texts a kind of paged request fetches its pages with (static strings).
struct PageFetchTexts {
  std::string_view operation;  // the label errors are classified under
  std::string_view log_target;
  std::string_view retry_message;  // the info record before the request goes to the bucket's region
};

inline CoreError vanished_request_error() { return internal_error("The listing request stopped unexpectedly."); }

// Sends one page request (`send(client)`, giving an awaitable of aws::Outcome<Result>) racing
// the cancel signal. An answer records the client's region as the bucket's learned region. A
// redirect to another region records that region, switches `*client` to a client there and
// sends the same request once more; a second failure of any kind is the fetch's failure. A
// cancelled request records nothing. Must run on a runtime thread.
template <class Result, class Send>
boost::asio::awaitable<PageFetch<Result>> fetch_page(rt::CancelSignalPtr cancel, S3ClientSourcePtr source,
                                                     std::string account_context_id, std::string bucket,
                                                     ClientHandle* client, PageFetchTexts texts, Send send) {
  PageFetch<Result> out;
  std::optional<aws::Outcome<Result>> first;
  first = co_await rt::race_cancel(cancel, send(client->client));
  if (!first) {
    // Cancelled (or the request task vanished): nothing answered, so no region is learned.
    if (!cancel->cancelled()) out.failure = vanished_request_error();
    co_return out;
  }
  if (first->has_value()) {
    // The region answered: later commands for this bucket start there.
    source->remember_bucket_region(account_context_id, bucket, client->region);
    out.page = std::move(**first);
    co_return out;
  }
  CoreError error = classify(texts.operation, first->error(), bucket, std::nullopt);
  const std::optional<std::string> to = redirect_target(error, client->region);
  if (!to) {
    out.failure = std::move(error);
    co_return out;
  }
  auto other = follow_bucket_region(*source, account_context_id, bucket, client->region, *to, texts.log_target,
                                    texts.retry_message);
  if (!other) {
    out.failure = std::move(other.error());
    co_return out;
  }
  *client = std::move(*other);
  std::optional<aws::Outcome<Result>> second;
  second = co_await rt::race_cancel(cancel, send(client->client));
  if (!second) {
    if (!cancel->cancelled()) out.failure = vanished_request_error();
    co_return out;
  }
  if (!second->has_value()) {
    out.failure = classify(texts.operation, second->error(), bucket, std::nullopt);
    co_return out;
  }
  out.page = std::move(**second);
  co_return out;
}

// The fetch of the next page, started while the caller still works on the page before it, so
// that the service's time and the caller's overlap. One fetch at a time: the caller starts one,
// takes its outcome, then may start the next.
template <class Result>
class PageAhead {
 public:
  // Starts `fetch` (a fetch_page coroutine) as a task of its own.
  void start(boost::asio::awaitable<PageFetch<Result>> fetch) { handle_ = rt::spawn(std::move(fetch)); }
  bool started() const noexcept { return handle_.valid(); }

  // Waits for the started fetch and hands over its outcome; a fetch task that vanished is
  // cancelled when `cancel` is set, a failure otherwise.
  boost::asio::awaitable<PageFetch<Result>> take(rt::CancelSignalPtr cancel) {
    rt::JoinHandle<PageFetch<Result>> handle = std::move(handle_);
    handle_ = {};
    std::optional<rt::JoinResult<PageFetch<Result>>> joined;
    joined = co_await handle.join();
    PageFetch<Result> out;
    if (joined->has_value())
      out = std::move(**joined);
    else if (!cancel->cancelled())
      out.failure = vanished_request_error();
    co_return out;
  }

 private:
  rt::JoinHandle<PageFetch<Result>> handle_;
};

// Remembers every page position (a continuation token, a key and version-id marker pair) a
// paged request has sent. A service that hands out one of them again would loop for ever.
template <class Position>
class RepeatGuard {
 public:
  // Records `sent` (the position of the page just fetched; none for the first page) and
  // answers whether `next` was sent before.
  bool repeats(const std::optional<Position>& sent, const Position& next) {
    if (sent) sent_.insert(*sent);
    return sent_.contains(next);
  }

 private:
  std::set<Position> sent_;
};

}  // namespace qv::core
