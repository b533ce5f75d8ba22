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

#include "core/aws/client_source.hpp"
#include "core/aws/pager.hpp"
#include "core/error/core_error.hpp"
#include "platform/aws/s3_model.hpp"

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

// The row of one listed object (the parser has already left out objects without a key).
ObjectEntry to_object_entry(const aws::s3::Object& object);

// Delivers one message; false when it was not delivered (the page is gone). Called from the
// listing's one task, in order.
using ListingSink = std::function<bool(const ListingEvent&)>;

// Listing id -> cancel signal of every running listing (object and deleted-object listings).
class RunningListings {
 public:
  // A new signal under `id`; an entry already there is replaced, its signal dropped unset.
  rt::CancelSignalPtr register_listing(const std::string& id);
  void unregister_listing(const std::string& id);
  // Removes the id and sets its signal; an unknown id changes nothing.
  void cancel_listing(const std::string& id);
  bool contains(const std::string& id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, rt::CancelSignalPtr> map_;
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
  rt::CancelSignalPtr cancel;
  ListingSink sink;
  std::shared_ptr<RunningListings> registry;
};

enum class ListingEnd { Done, Failed, Cancelled, ChannelClosed };

// Pages through ListObjectsV2 until the end, a failure, a cancel or a closed channel, then
// leaves the registry and sends the final message. Reports only through the sink and the log.
boost::asio::awaitable<void> run_listing(ListingState state);

}  // namespace qv::core::browse
