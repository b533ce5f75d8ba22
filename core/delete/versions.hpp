#pragma once
// The versions and delete markers of one object key, for the versions panel: ListObjectVersions
// with the key as prefix, only entries of exactly that key kept, the region redirect of the
// first page followed once, at most 16 pages or 1000 entries, answered newest first with a
// `truncated` flag. Nothing is kept after the call. Log target "quorvane_core::delete::versions".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/aws/client_source.hpp"
#include "core/error/core_error.hpp"
#include "platform/aws/s3_model.hpp"

namespace qv::core::deletion {

inline constexpr std::string_view kVersionsTarget = "quorvane_core::delete::versions";
inline constexpr std::size_t kMaxListedVersions = 1000;

struct ListVersionsRequest {
  std::string account_context_id;
  std::string bucket;
  std::string key;
};

struct ObjectVersion {
  std::string key;
  std::string version_id;
  bool is_latest = false;
  bool is_delete_marker = false;
  std::uint64_t size = 0;                     // 0 for a delete marker
  std::optional<std::int64_t> last_modified;  // epoch milliseconds, floored
  std::optional<std::string> etag;            // none for a delete marker
  std::optional<std::string> storage_class;   // none for a delete marker
};

struct VersionListing {
  std::vector<ObjectVersion> versions;
  bool truncated = false;  // the key has entries the list does not hold
};
// {"versions":[{key, versionId, isLatest, isDeleteMarker, size, lastModified, etag,
// storageClass}...],"truncated":b}, absent values as null.
std::string to_json_text(const VersionListing& listing);

// The request size and page budget of one call: 1000 entries a page, 16 pages.
struct VersionListingLimits {
  int page_size = 1000;
  std::uint32_t page_budget = 16;
};

// Key marker and version-id marker.
using VersionMarkers = std::pair<std::string, std::optional<std::string>>;

// Where a page continues: only when it is truncated and names a next key marker.
std::optional<VersionMarkers> next_version_markers(const aws::s3::ListObjectVersionsResult& page);

// Stable order: the latest first, then newest first (no time last), then version id bytewise.
void sort_versions(std::vector<ObjectVersion>& versions);

// Checks the request (bucket name; key non-empty and a valid text field), then lists. Failures:
// the check's InvalidInput, the client lookup's error, a page's classified error (a failure
// never answers a partial list), Internal "The service repeated a listing page marker.". Must
// run on a runtime thread.
boost::asio::awaitable<std::expected<VersionListing, CoreError>> list_key_versions(S3ClientSourcePtr source,
                                                                                   ListVersionsRequest request,
                                                                                   VersionListingLimits limits = {});

}  // namespace qv::core::deletion
