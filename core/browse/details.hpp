#pragma once
// The one-shot browsing reads: the bucket list with regions, object details, a bucket's
// versioning state and presigned download links. Each runs on the command's own task.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/aws/versioning.hpp"
#include "core/browse/browse.hpp"

namespace qv::core::browse {

inline constexpr std::string_view kBrowseTarget = "quorvane_core::browse";

struct BucketEntry {
  std::string name;
  std::optional<std::string> region;
  std::optional<std::int64_t> created_at;
};
std::string to_json_text(const std::vector<BucketEntry>& entries);

// ListBuckets page after page (at most 1000 requests), then GetBucketLocation for up to 500
// buckets without a region, 8 at a time. Records every known region as learned.
boost::asio::awaitable<std::expected<std::vector<BucketEntry>, CoreError>> buckets_list(BrowseState& core,
                                                                                        std::string account_context_id);

struct HeadObjectRequest {
  std::string account_context_id;
  std::string bucket;
  std::string key;
  std::optional<std::string> version_id;
};
struct ObjectChecksum {
  std::string algorithm;
  std::string value;
};
struct ObjectHead {
  std::string bucket;
  std::string key;
  std::uint64_t size = 0;
  std::optional<std::int64_t> last_modified;
  std::optional<std::string> etag;
  std::optional<std::string> version_id;
  std::optional<std::string> content_type;
  std::optional<std::string> storage_class;
  std::optional<ObjectChecksum> checksum;
  std::optional<std::string> server_side_encryption;
};
std::string to_json_text(const ObjectHead& head);

boost::asio::awaitable<std::expected<ObjectHead, CoreError>> objects_head(BrowseState& core, HeadObjectRequest request);

using qv::core::bucket_versioning_name;
using qv::core::BucketVersioning;

// read_bucket_versioning in the bucket's learned region (else the account's), after the name
// check; unreadable states become Unknown, except the errors the page must act on.
boost::asio::awaitable<std::expected<BucketVersioning, CoreError>> buckets_get_versioning(
    BrowseState& core, std::string account_context_id, std::string bucket);

struct PresignGetRequest {
  std::string account_context_id;
  std::string bucket;
  std::string key;
  std::optional<std::uint32_t> expires_in_secs;
};
struct PresignedGetUrl {
  std::string url;
  std::int64_t expires_at = 0;  // epoch ms
};
std::string to_json_text(const PresignedGetUrl& link);

// expiresAt is the earlier of the validity's end and the account's credentials' expiry.
boost::asio::awaitable<std::expected<PresignedGetUrl, CoreError>> objects_presign_get(BrowseState& core,
                                                                                      PresignGetRequest request);

}  // namespace qv::core::browse
