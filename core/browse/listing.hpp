#pragma once
// Object listings streamed to the page: the channel messages, the running-listings registry
// with its cancel signals, and the listing task. Log target "quorvane_core::browse::listing".

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/browse/client_source.hpp"
#include "core/error/core_error.hpp"
#include "platform/aws/s3_model.hpp"
#include "platform/desktop/ipc.hpp"

namespace qv::core::browse {

inline constexpr std::string_view kListingTarget = "quorvane_core::browse::listing";
inline constexpr std::uint32_t kMaxPageSize = 1000;

// One listed object as the page receives it.
struct ObjectEntry {
  std::string key;
  std::uint64_t size = 0;
  std::optional<std::int64_t> last_modified;  // epoch milliseconds
  std::optional<std::string> etag;
  std::optional<std::string> storage_class;
  bool operator==(const ObjectEntry&) const = default;
};

namespace events {
struct Page {
  std::string listing_id;
  std::string account_context_id;
  std::uint32_t seq = 0;
  std::vector<std::string> prefixes;
  std::vector<ObjectEntry> objects;
};
struct Done {
  std::string listing_id;
  std::string account_context_id;
  std::uint64_t total_objects = 0;
  std::uint64_t total_prefixes = 0;
};
struct Failed {
  std::string listing_id;
  std::string account_context_id;
  CoreError error;
};
}  // namespace events

using ListingEvent = std::variant<events::Page, events::Done, events::Failed>;

// Compact JSON: "event" first, then the variant's fields in their fixed order.
std::string to_json_text(const ListingEvent& event);

// Epoch milliseconds of a time (floor seconds x 1000 + sub-second ms), none on overflow.
std::optional<std::int64_t> epoch_millis(const aws::TimePoint& t);

// The row of one listed object (the parser has already left out objects without a key).
ObjectEntry to_object_entry(const aws::s3::Object& object);

// Delivers one message; false when it was not delivered (the page is gone). Called from the
// listing's one task, in order.
using ListingSink = std::function<bool(const ListingEvent&)>;

// The sink over a page channel.
ListingSink channel_sink(desktop::ChannelPtr channel);

// Set once by a cancel, never cleared; wakes whatever waits on it at that moment.
class CancelSignal {
 public:
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  void cancel();
  // Runs `wake` once when the signal is set (at once, on this thread, if it already is).
  // Returns a ticket for forget().
  std::uint64_t on_cancel(std::function<void()> wake);
  void forget(std::uint64_t ticket);

 private:
  std::atomic<bool> cancelled_{false};
  struct Locked {
    std::uint64_t next_ticket = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers;
  };
  std::mutex mutex_;
  Locked locked_;
};
using CancelSignalPtr = std::shared_ptr<CancelSignal>;

// Listing id -> cancel signal of every running listing (object and deleted-object listings).
class RunningListings {
 public:
  // A new signal under `id`; an entry already there is replaced, its signal dropped unset.
  CancelSignalPtr register_listing(const std::string& id);
  void unregister_listing(const std::string& id);
  // Removes the id and sets its signal; an unknown id changes nothing.
  void cancel_listing(const std::string& id);
  bool contains(const std::string& id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, CancelSignalPtr> map_;
};

// "lst-<wall-clock ns>-<counter>"; the counter advances by one per id.
std::string new_listing_id(std::atomic<std::uint64_t>& counter);

// Field "delimiter": non-empty, at most 16 bytes, no control characters.
std::expected<void, CoreError> validate_delimiter(std::string_view delimiter);

// Everything one object listing's task owns.
struct ListingState {
  std::string listing_id;
  std::string account_context_id;
  std::string bucket;
  std::string prefix;
  std::optional<std::string> delimiter;
  std::uint32_t page_size = kMaxPageSize;
  ClientHandle client;
  S3ClientSourcePtr source;
  CancelSignalPtr cancel;
  ListingSink sink;
  std::shared_ptr<RunningListings> registry;
};

enum class ListingEnd { Done, Failed, Cancelled, ChannelClosed };

// Pages through ListObjectsV2 until the end, a failure, a cancel or a closed channel, then
// leaves the registry and sends the final message. Reports only through the sink and the log.
boost::asio::awaitable<void> run_listing(ListingState state);

// Races `body` (spawned as a task of its own) against the signal: none when the signal was set
// first or the request was abandoned.
template <class T>
boost::asio::awaitable<std::optional<T>> race_cancel(CancelSignalPtr cancel, boost::asio::awaitable<T> body);

// What fetching one service page came to: the page, or how the listing ends (Failed with its
// error, or Cancelled).
template <class Result>
struct PageFetch {
  std::optional<Result> page;
  ListingEnd end = ListingEnd::Done;
  std::optional<CoreError> failure;
};

// The texts a kind of listing fetches its pages with (static strings).
struct PageFetchTexts {
  std::string_view operation;      // the label errors are classified under
  std::string_view log_target;
  std::string_view retry_message;  // the info record before the request goes to the bucket's region
};

// Sends one page request (`send(client)`) racing the cancel signal. An answer records the
// client's region as the bucket's learned region. A redirect to another region records that
// region, switches `*client` to a client there and sends the same request once more; a second
// failure of any kind ends the listing. A cancelled request records nothing.
template <class Result, class Send>
boost::asio::awaitable<PageFetch<Result>> fetch_listing_page(CancelSignalPtr cancel, S3ClientSourcePtr source,
                                                             std::string account_context_id, std::string bucket,
                                                             ClientHandle* client, PageFetchTexts texts, Send send);

}  // namespace qv::core::browse

#include "core/browse/listing_race.hpp"
