#pragma once
// The remote side of a sync cycle: every object under the job's prefix becomes a remote entry
// under its path (the key less the prefix), the same path a local file would have. Keys that
// cannot become a local name unchanged, or that would not upload back to the same key, are
// reported and left alone; folder markers and ignored names are passed over. Keys are matched
// to a local file that the folder's file system would treat as the same name, and the baseline
// follows such a match. Events: "quorvane_core::sync::names", "::scan", "::cycle".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/aws/client_source.hpp"
#include "core/error/core_error.hpp"
#include "core/sync/action.hpp"
#include "core/sync/baseline.hpp"
#include "core/sync/path_table.hpp"
#include "core/sync/walk.hpp"
#include "core/sync/walk_entry.hpp"
#include "platform/aws/s3_model.hpp"

namespace qv::core::sync {

struct RemoteScan {
  PathTable<ListedObjectRecord> entries;  // by path, byte order
  std::vector<ScanIssue> issues;          // in the order found
  FoldedNames folded;                     // the keys' own fold map (first spelling wins)
  // The client that answered the listing: in the bucket's own region after a redirect, so the
  // cycle's actions (which follow no redirect themselves) go there too.
  ClientHandle client;
};

// A listing is cut short after this many pages.
inline constexpr std::uint32_t kListingPageLimit = 2000;

// Internal "The bucket listing was cut short, so sync compared nothing. It will try again.": a
// listing that did not reach its end (page limit, a truncated page without a token, a repeated
// token). Objects after a cut would count as absent, so nothing is compared.
CoreError listing_cut_short_error();

// Where the job's keys start: the prefix less its trailing slashes, then one "/" ("" for a
// prefix that is empty or only slashes). Uploads build their keys the same way, so the prefix
// "photos" holds "photos/a.txt" and not "photos2/x".
std::string sync_key_root(std::string_view prefix);

// One listed object, in listing order, into `scan`: prefix check, folder markers, ignored
// names, the depth the walk reaches, the local-name and round-trip checks, remote collisions
// and the local spelling. Pure.
void enter_listed_object(RemoteScan& scan, const FoldedNames& local, std::string_view prefix,
                         const std::filesystem::path& folder, aws::s3::Object object,
                         std::uint32_t depth_limit = kSyncDepthLimit);

struct ListingRequest {
  S3ClientSourcePtr source;  // follows the bucket to its region once, as every listing does
  ClientHandle client;
  std::string bucket;
  std::string prefix;
  std::filesystem::path folder;
  std::shared_ptr<const FoldedNames> local;     // the walk's fold map
  std::uint32_t depth_limit = kSyncDepthLimit;  // the walk's
  // How many objects the listing is likely to find (as many as the walk or the baseline has
  // entries): room for them is made at once, as for the walk's table.
  std::size_t expected_objects = 0;
};

// Pages through ListObjectsV2 (Bucket, Prefix the prefix's key root, ContinuationToken; no
// delimiter, no page size), one page at a time. A failed page ends the listing with its classified error; a cut ends it
// with listing_cut_short_error().
boost::asio::awaitable<std::expected<RemoteScan, CoreError>> list_sync_bucket(ListingRequest request);

// For every remote entry entered under a local spelling that differs from its key's own, with
// no baseline entry under the local spelling: the entry under the key's spelling moves there.
void move_baseline_spellings(SyncBaseline& baseline, const RemoteScan& remote, std::string_view prefix);

}  // namespace qv::core::sync
