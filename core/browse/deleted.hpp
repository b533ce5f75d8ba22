#pragma once
// Listings of deleted objects (keys whose newest entry is a delete marker) over
// ListObjectVersions, streamed to the page like object listings, and the per-page grouping that
// decides which keys are deleted. Log target "quorvane_core::browse::deleted".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/browse/listing.hpp"
#include "platform/aws/s3_model.hpp"

namespace qv::core::browse {

inline constexpr std::string_view kDeletedTarget = "quorvane_core::browse::deleted";
// The most ListObjectVersions answers one deleted-object listing receives.
inline constexpr std::uint64_t kDeletedPageBudget = 10000;

// ---- grouping of one service page ----

// One version or delete marker while a page is grouped.
struct VersionCandidate {
  std::optional<std::int64_t> modified_at;  // epoch milliseconds
  std::string_view version_id;
  bool is_delete_marker = false;
  bool is_latest = false;
};

// Whether `offered` replaces `held` as the newest entry of one key: the entry flagged latest
// wins; with equal flags a later time wins, a time beats none, and at a tie a version beats a
// delete marker; otherwise the entry offered first stays.
bool prefer_candidate(const VersionCandidate& offered, const VersionCandidate& held);

// One deleted key with the delete marker that makes it deleted.
struct DeletedObjectEntry {
  std::string key;
  std::string version_id;
  std::optional<std::int64_t> deleted_at;  // epoch milliseconds
  bool operator==(const DeletedObjectEntry&) const = default;
};

struct ResolvedDeletedPage {
  std::vector<DeletedObjectEntry> deleted;  // ascending byte order of keys
  std::vector<std::string> prefixes;        // the service's order
  std::optional<std::string> carried_key;   // greatest key grouped, else the one passed in
};

// Groups one page by key (versions first, then delete markers, each in the service's order;
// entries without key or version id are skipped, entries of `carried_key` are dropped because
// an earlier page decided that key) and reports the keys whose chosen entry is a delete marker.
// Pure; cannot fail.
ResolvedDeletedPage resolve_deleted_page(const aws::s3::ListObjectVersionsResult& page,
                                         const std::optional<std::string>& carried_key);

// ---- channel messages ----

namespace deleted_events {
struct Page {
  std::string listing_id;
  std::string account_context_id;
  std::uint32_t seq = 0;
  std::vector<std::string> prefixes;
  std::vector<DeletedObjectEntry> deleted;
};
struct Done {
  std::string listing_id;
  std::string account_context_id;
  std::uint64_t total_deleted = 0;
  bool truncated = false;
};
}  // namespace deleted_events

// "Page", "Done" or "Failed" (the same Failed as an object listing's).
using DeletedListingEvent = std::variant<deleted_events::Page, deleted_events::Done, events::Failed>;

// Compact JSON: "event" first, then the variant's fields in their fixed order.
std::string to_json_text(const DeletedListingEvent& event);

// Delivers one message; false when it was not delivered (the page is gone). Called from the
// listing's one task, in order.
using DeletedListingSink = std::function<bool(const DeletedListingEvent&)>;

// ---- the listing task ----

// Everything one deleted-object listing's task owns.
struct DeletedListingState {
  std::string listing_id;
  std::string account_context_id;
  std::string bucket;
  std::string prefix;
  std::optional<std::string> delimiter;
  std::uint32_t page_size = kMaxPageSize;
  std::uint64_t page_budget = kDeletedPageBudget;
  ClientHandle client;
  S3ClientSourcePtr source;
  rt::CancelSignalPtr cancel;
  DeletedListingSink sink;
  std::shared_ptr<RunningListings> registry;
};

// Pages through ListObjectVersions while the service reports more, sending a Page for every
// answer that yields a deleted key or a prefix, until the end, the page budget, a failure, a
// cancel or a closed channel; then leaves the registry and sends the final message.
boost::asio::awaitable<void> run_deleted_listing(DeletedListingState state);

}  // namespace qv::core::browse
