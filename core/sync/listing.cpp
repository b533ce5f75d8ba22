/*
 * Builds the remote side of a sync cycle by paging through the bucket and running each object
 * through one chain of checks that enters it, passes over it or notes an issue. Rows gather across
 * pages and become the sorted table only after the last page, so a failed or cut listing returns
 * an error and no partial scan. One fold map serves all pages, so listing order decides which of
 * two colliding keys is kept. Once a scan is complete, the baseline can be moved onto the local
 * spellings it chose.
 */
#include "core/sync/listing.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/aws/pager.hpp"
#include "core/transfer/paths/paths.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/cancel.hpp"

namespace qv::core::sync {

namespace {

constexpr std::string_view kNamesTarget = "quorvane_core::sync::names";
constexpr std::string_view kScanTarget = "quorvane_core::sync::scan";
constexpr std::string_view kCycleTarget = "quorvane_core::sync::cycle";

constexpr PageFetchTexts kPageTexts{"ListObjectsV2", kScanTarget,
                                    "retrying the sync listing against the bucket's region"};

// The client is taken by value, so the coroutine's frame keeps it alive until the request has
// answered.
boost::asio::awaitable<aws::Outcome<aws::s3::ListObjectsV2Result>> list_page(std::shared_ptr<aws::S3Client> client,
                                                                             aws::s3::ListObjectsV2Input in) {
  std::optional<aws::Outcome<aws::s3::ListObjectsV2Result>> r;
  r = co_await client->list_objects_v2(std::move(in));
  co_return std::move(*r);
}

// Calls `f` on each segment until one gives true. Empty segments count: "a//b" gives "a", "" and
// "b", and an empty path gives one empty segment.
template <class F>
bool any_segment(std::string_view path, F&& f) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (f(segment)) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

CoreError cannot_be_local_error(std::string_view path) {
  return transfer::path_rejected_error(path, unmapped_name_reason(path),
                                       "That name cannot be stored on this system exactly as it is in the bucket, so "
                                       "sync left it alone. Rename the object to sync it.");
}

}  // namespace

std::string sync_key_root(std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  // Only trailing slashes were dropped: "/a//" becomes "/a/", with its leading slash kept.
  std::string root(prefix);
  if (!root.empty()) root += '/';
  return root;
}

CoreError listing_cut_short_error() {
  return internal_error("The bucket listing was cut short, so sync compared nothing. It will try again.");
}

namespace {

using ListedRow = std::pair<std::string, ListedObjectRecord>;

// The file name counts as a segment: "a/b/c.txt" has two slashes and so three segments.
std::size_t segment_count(std::string_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

CoreError too_deep_error(std::string_view path, std::uint32_t depth_limit) {
  return transfer::path_rejected_error(
      path, PathRejectReason::TooLong,
      fmt::format("That object lies in more than {} levels of folders, deeper than sync reads this folder, so sync "
                  "left it alone.",
                  depth_limit));
}

// The checks of enter_listed_object: the path and record to enter, or none (the object passed
// over, or an issue noted in `scan`). `prefix` is the job's, `root` its sync_key_root.
std::optional<ListedRow> listed_row(RemoteScan& scan, const FoldedNames& local, std::string_view prefix,
                                    std::string_view root, const std::filesystem::path& folder,
                                    std::uint32_t depth_limit, aws::s3::Object& object) {
  if (object.key.empty()) return std::nullopt;
  const std::string_view key = object.key;
  if (!key.starts_with(root)) {
    QV_WARN(kNamesTarget, "a sync listing returned a key outside the job's prefix");
    return std::nullopt;
  }
  if (key.size() == root.size() || key.back() == '/') return std::nullopt;  // folder marker
  std::string path(key.substr(root.size()));
  // An ignored name at any level drops the object, so all that lies under an ignored folder is
  // passed over too, without an issue.
  if (any_segment(path, [](std::string_view s) { return is_ignored_sync_name(s); })) return std::nullopt;
  // The walk never reads so deep: the object would be downloaded, then seen as deleted here.
  if (segment_count(path) > std::size_t{depth_limit} + 1) {
    // The extra one in the test is the file name. With a limit of 2, "a/b/c.txt" (3 segments)
    // passes and "a/b/c/d.txt" (4) is refused.
    QV_DEBUG(kNamesTarget, "skipping a sync key deeper than the folder walk reaches");
    scan.issues.push_back(ScanIssue{path, too_deep_error(path, depth_limit), std::nullopt});
    return std::nullopt;
  }

  // The local path is worked out only as a test. Its error and its mapped-name mark are read,
  // while the row keeps the path taken from the key.
  auto placed = transfer::local_path_for_key(folder, path);
  if (!placed) {
    scan.issues.push_back(ScanIssue{path, std::move(placed.error()), std::nullopt});
    return std::nullopt;
  }
  if (placed->mapped_name) {
    // The name rules had to escape something (a backslash, a reserved or partial-download
    // name, an over-long segment): a download would land under another name, and that name
    // would upload as another key.
    QV_DEBUG(kNamesTarget, "skipping a sync key that cannot be a local name unchanged");
    scan.issues.push_back(ScanIssue{path, cannot_be_local_error(path), std::nullopt});
    return std::nullopt;
  }
  // Builds the key that an upload of this path would use and compares it with the listed one. If
  // they differed, a later upload would write a second object instead of replacing this one.
  auto back = transfer::key_from_local_path(prefix, std::filesystem::path(path));
  if (!back || *back != key) {
    QV_WARN(kNamesTarget, "skipping a sync key that does not round-trip");
    scan.issues.push_back(ScanIssue{
        path,
        transfer::path_rejected_error(path, PathRejectReason::InvalidCharacter,
                                      "That name cannot be stored locally and uploaded back unchanged, so sync left it "
                                      "alone."),
        std::nullopt});
    return std::nullopt;
  }
  // Comes after the name checks, so a key refused for its name does not claim a folded spelling
  // and shut out a later key that could be synced.
  if (auto first = note_folded_name(scan.folded, path)) {
    scan.issues.push_back(ScanIssue{path, std::nullopt, std::move(*first)});
    return std::nullopt;
  }
  std::string entered = path;
  // The local file's spelling becomes the table path, while the record keeps the real key. With
  // case folding, the key path "photo.jpg" and a local "Photo.JPG" meet under "Photo.JPG", and
  // requests still name the object as the bucket spells it.
  if (local.fold_case || local.fold_unicode) {
    const std::string folded = fold_sync_name(path, local.fold_case, local.fold_unicode);
    auto it = local.first_keys.find(folded);
    if (it != local.first_keys.end() && it->second != path) {
      QV_DEBUG(kScanTarget, "matching a sync key to a local file that spells it differently");
      entered = it->second;
    }
  }
  ListedObjectRecord record;
  // `key` is a view into this string, so it must not be read once the string has moved.
  record.key = std::move(object.key);
  record.etag = std::move(object.etag);
  record.size = object.size;
  record.last_modified = object.last_modified;
  return ListedRow{std::move(entered), std::move(record)};
}

}  // namespace

// Enters one object through the same checks as the paged listing. The fold flags of `scan` are not
// set here: the caller sets them first, or the keys do not fold as the local names do.
void enter_listed_object(RemoteScan& scan, const FoldedNames& local, std::string_view prefix,
                         const std::filesystem::path& folder, aws::s3::Object object, std::uint32_t depth_limit) {
  auto row = listed_row(scan, local, prefix, sync_key_root(prefix), folder, depth_limit, object);
  if (!row) return;
  // In listing order each path goes at the end; the hint is checked and a path out of order
  // is placed where it belongs.
  scan.entries.insert_or_assign(scan.entries.end(), std::move(row->first), std::move(row->second));
}

// The request is taken by value, so its strings and fold map live in the frame across every
// suspension. `request.local` must be set, as it is read before the first page.
boost::asio::awaitable<std::expected<RemoteScan, CoreError>> list_sync_bucket(ListingRequest request) {
  RemoteScan scan;
  const std::string root = sync_key_root(request.prefix);
  // The keys fold by the walk's rules, so two keys that would be the same file in this folder are
  // found to collide.
  scan.folded.fold_case = request.local->fold_case;
  scan.folded.fold_unicode = request.local->fold_unicode;
  // The listing is not cancelled from outside: the cycle reads its cancel flag between phases.
  auto never = std::make_shared<rt::CancelSignal>();
  // The fetch can replace this handle when it follows a redirect. Later pages and the returned
  // scan then use the new one.
  ClientHandle client = request.client;
  std::optional<std::string> token;
  RepeatGuard<std::string> sent;
  // The rows of every page, sorted into the table once the listing is complete.
  std::vector<ListedRow> rows;
  rows.reserve(request.expected_objects);
  for (std::uint32_t pages = 0;;) {
    aws::s3::ListObjectsV2Input in;
    in.bucket = request.bucket;
    // An empty root means the whole bucket, so no prefix is sent.
    if (!root.empty()) in.prefix = root;
    in.continuation_token = token;
    // Holds its own copy of the input and gives each call another, so the same page can be asked
    // for again after a redirect.
    auto send = [in](std::shared_ptr<aws::S3Client> c) { return list_page(std::move(c), in); };
    PageFetch<aws::s3::ListObjectsV2Result> fetched;
    if (request.source) {
      fetched = co_await fetch_page<aws::s3::ListObjectsV2Result>(never, request.source, client.account_context_id,
                                                                  request.bucket, &client, kPageTexts, send);
    } else {
      // No client source to follow a redirect with: the client's own region answers or fails.
      std::optional<aws::Outcome<aws::s3::ListObjectsV2Result>> answered;
      answered = co_await send(client.client);
      if (answered->has_value())
        fetched.page = std::move(**answered);
      else
        fetched.failure = classify(kPageTexts.operation, answered->error(), request.bucket, std::nullopt);
    }
    if (fetched.failure) co_return std::unexpected(std::move(*fetched.failure));
    // Having neither a page nor a failure also ends the listing: going on would make that page's
    // objects look absent.
    if (!fetched.page) co_return std::unexpected(vanished_request_error());
    aws::s3::ListObjectsV2Result page = std::move(*fetched.page);
    // An accepted row takes the key and etag out of its object, so the page's contents are not
    // read again after this loop.
    for (auto& object : page.contents)
      if (auto row =
              listed_row(scan, *request.local, request.prefix, root, request.folder, request.depth_limit, object))
        rows.push_back(std::move(*row));
    ++pages;
    // Tested before the page limit, so a listing that ends exactly on page 2000 is complete, and
    // only one still truncated there is cut.
    if (!page.is_truncated) break;
    // A listing that would go on past the page limit is cut: objects after the cut would count
    // as absent, so nothing is compared.
    if (pages >= kListingPageLimit) {
      QV_WARN(kScanTarget, "stopping a sync listing at the page limit", {"pages", pages});
      co_return std::unexpected(listing_cut_short_error());
    }
    // An empty token is treated like none: neither names a place to go on from, and a request
    // without a token starts again at the first page.
    if (!page.next_continuation_token || page.next_continuation_token->empty()) {
      QV_WARN(kScanTarget, "a sync listing page was marked truncated without a continuation token", {"pages", pages});
      co_return std::unexpected(listing_cut_short_error());
    }
    // Stops a listing that would otherwise go round the same pages until the page limit.
    if (sent.repeats(token, *page.next_continuation_token)) {
      QV_WARN(kScanTarget, "a sync listing repeated a continuation token", {"pages", pages});
      co_return std::unexpected(listing_cut_short_error());
    }
    token = std::move(page.next_continuation_token);
  }
  // A local spelling can move a row out of key order: "b.txt" entered as "B.txt" sorts before
  // "a.txt" by bytes. So the rows are sorted here rather than taken as they came.
  scan.entries = sorted_path_table(std::move(rows));
  scan.client = std::move(client);
  co_return scan;
}

// Keeps the baseline in step with the paths the scan chose. With prefix "photos", key
// "photos/a.txt" and local file "A.txt", the baseline entry "a.txt" moves to "A.txt". Left in
// place, it would look like a file that vanished beside one never synced.
void move_baseline_spellings(SyncBaseline& baseline, const RemoteScan& remote, std::string_view prefix) {
  const std::string root = sync_key_root(prefix);
  for (const auto& [path, entry] : remote.entries) {
    // Also guards the next line, where `substr` throws if the root is longer than the key.
    if (!std::string_view(entry.key).starts_with(root)) continue;
    const std::string_view own = std::string_view(entry.key).substr(root.size());
    if (own == path) continue;
    // An entry already under the local spelling wins, and one under the key's spelling then stays
    // where it is.
    if (baseline.entries.contains(path)) continue;
    auto it = baseline.entries.find(std::string(own));
    if (it == baseline.entries.end()) continue;
    QV_DEBUG(kCycleTarget, "moving a sync baseline entry onto the local spelling of its name");
    // Copied out first, because forgetting the old entry removes what `it` points to.
    BaselineEntry moved = it->second;
    forget_baseline_entry(baseline, std::string(own));
    record_baseline_entry(baseline, path, std::move(moved));
  }
}

}  // namespace qv::core::sync
