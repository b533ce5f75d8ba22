/*
 * Lists the versions and delete markers of one object key, page by page, and writes the result as
 * JSON. The request is checked first, then the first page goes through the shared page fetch and
 * the following ones are requested directly with the markers of the page before. Entries pile up
 * in one listing until the key is exhausted, the entry limit is reached or the page budget is
 * spent. Sorting and cutting to the limit happen once, at the end.
 */
#include "core/delete/versions.hpp"

#include <algorithm>

#include "core/aws/pager.hpp"
#include "core/aws/sdk_failure.hpp"
#include "core/redact/redact.hpp"
#include "core/validate/validate.hpp"
#include "platform/fs/time.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace qv::core::deletion {

namespace asio = boost::asio;

namespace {

constexpr PageFetchTexts kPageTexts{"ListObjectVersions", kVersionsTarget, "listing versions in the bucket's region"};

using Page = aws::s3::ListObjectVersionsResult;

// Takes the client as a shared pointer by value, so the coroutine keeps it alive until the answer
// arrives.
asio::awaitable<aws::Outcome<Page>> list_page(std::shared_ptr<aws::S3Client> client,
                                              aws::s3::ListObjectVersionsInput in) {
  std::optional<aws::Outcome<Page>> r;
  r = co_await client->list_object_versions(std::move(in));
  co_return std::move(*r);
}

aws::s3::ListObjectVersionsInput page_input(const ListVersionsRequest& request, int page_size,
                                            const std::optional<VersionMarkers>& markers) {
  aws::s3::ListObjectVersionsInput in;
  in.bucket = request.bucket;
  // The service filters by prefix, not by exact key: asking for "a.txt" can also bring
  // "a.txt.bak". gather() drops those extra entries.
  in.prefix = request.key;
  in.max_keys = page_size;
  if (markers) {
    in.key_marker = markers->first;
    in.version_id_marker = markers->second;
  }
  return in;
}

// A delete marker has no content, so its size, etag and storage class stay at the entry's
// defaults. An empty etag is likewise left unset, which the JSON shows as null.
ObjectVersion to_entry(const aws::s3::ObjectVersion& v) {
  ObjectVersion e;
  e.key = v.key;
  e.version_id = v.version_id;
  e.is_latest = v.is_latest;
  e.is_delete_marker = v.is_delete_marker;
  if (v.last_modified) e.last_modified = fs::epoch_millis(*v.last_modified);
  if (!v.is_delete_marker) {
    e.size = v.size;
    if (!v.etag.empty()) e.etag = v.etag;
    e.storage_class = v.storage_class;
  }
  return e;
}

// Appends the page's entries of exactly `key` (versions first, then delete markers); answers
// whether the page reached other keys.
bool gather(const Page& page, const std::string& key, std::vector<ObjectVersion>& out) {
  bool other_keys = false;
  for (const bool markers : {false, true}) {
    for (const auto& v : page.versions) {
      // An entry without a key is skipped before the key comparison, so it does not count as
      // another key and cannot end the listing early.
      if (v.is_delete_marker != markers || v.key.empty()) continue;
      if (v.key != key) {
        other_keys = true;
        continue;
      }
      // Without a version id the entry could not be addressed as a version, so it is left out and
      // does not count toward the limit.
      if (v.version_id.empty()) continue;
      out.push_back(to_entry(v));
    }
  }
  return other_keys;
}

void opt_string(json::Writer& w, std::string_view name, const std::optional<std::string>& v) {
  if (v)
    w.member(name, *v);
  else
    w.member_null(name);
}

}  // namespace

std::string to_json_text(const VersionListing& listing) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("versions").begin_array();
  for (const auto& v : listing.versions) {
    w.begin_object();
    w.member("key", v.key);
    w.member("versionId", v.version_id);
    w.member("isLatest", v.is_latest);
    w.member("isDeleteMarker", v.is_delete_marker);
    w.member("size", v.size);
    if (v.last_modified)
      w.member("lastModified", *v.last_modified);
    else
      w.member_null("lastModified");
    opt_string(w, "etag", v.etag);
    opt_string(w, "storageClass", v.storage_class);
    w.end_object();
  }
  w.end_array();
  w.member("truncated", listing.truncated);
  w.end_object();
  return out;
}

// A page that claims to be truncated but brings no key marker gives nothing to continue from, so
// it is treated as the last one. The version id marker may be absent and is passed on as it is.
std::optional<VersionMarkers> next_version_markers(const Page& page) {
  if (!page.is_truncated || !page.next_key_marker) return std::nullopt;
  return VersionMarkers{*page.next_key_marker, page.next_version_id_marker};
}

// The latest entry comes first, then newer dates before older, then dated entries before undated
// ones, and equal dates fall back to the version id in ascending order. Two undated entries
// compare as equal dates and so also reach the version id, which keeps the order consistent.
void sort_versions(std::vector<ObjectVersion>& versions) {
  std::stable_sort(versions.begin(), versions.end(), [](const ObjectVersion& a, const ObjectVersion& b) {
    if (a.is_latest != b.is_latest) return a.is_latest;
    if (a.last_modified != b.last_modified) {
      if (!a.last_modified || !b.last_modified) return a.last_modified.has_value();
      return *a.last_modified > *b.last_modified;
    }
    return a.version_id < b.version_id;
  });
}

asio::awaitable<std::expected<VersionListing, CoreError>> list_key_versions(S3ClientSourcePtr source,
                                                                            ListVersionsRequest request,
                                                                            VersionListingLimits limits) {
  // These checks run before the client lookup, so a malformed request costs no call to the
  // service.
  if (auto v = validate_bucket_name(request.bucket); !v) co_return std::unexpected(v.error());
  if (request.key.empty()) co_return std::unexpected(invalid_input("key", "An object key is required."));
  if (auto v = validate_text_field("key", request.key); !v) co_return std::unexpected(v.error());
  auto client = source->account_client_lookup(request.account_context_id, request.bucket);
  if (!client) co_return std::unexpected(client.error());

  // The listing cannot be cancelled; the signal only serves the shared page fetch.
  auto never = std::make_shared<rt::CancelSignal>();
  PageFetch<Page> first;
  auto send = [in = page_input(request, limits.page_size, std::nullopt)](std::shared_ptr<aws::S3Client> c) {
    return list_page(std::move(c), in);
  };
  // The client is passed by pointer and read again for the later pages, so it must stay in this
  // frame across the wait.
  auto fetching =
      fetch_page<Page>(never, source, request.account_context_id, request.bucket, &*client, kPageTexts, send);
  first = co_await std::move(fetching);
  // The fallback covers a fetch that brought neither a page nor a failure.
  if (!first.page) co_return std::unexpected(first.failure.value_or(vanished_request_error()));

  VersionListing listing;
  std::optional<Page> page = std::move(first.page);
  std::optional<VersionMarkers> sent;
  RepeatGuard<VersionMarkers> guard;
  std::uint32_t pages = 1;
  for (;;) {
    const bool other_keys = gather(*page, request.key, listing.versions);
    const std::optional<VersionMarkers> next = next_version_markers(*page);
    // The page is freed before the next request; the markers were copied out, so they stay valid.
    page.reset();
    const std::size_t n = listing.versions.size();
    // Going over the limit proves that something is left out. The surplus stays until after the
    // sort, so what is cut is the end of the sorted order and not the end of the last page.
    if (n > kMaxListedVersions) {
      listing.truncated = true;
      break;
    }
    if (n == kMaxListedVersions) {
      // With exactly the limit gathered, the listing is incomplete only if the next page would
      // still start at this key; otherwise everything is already here.
      listing.truncated = next && next->first == request.key;
      break;
    }
    // Keys are listed in order and the key itself sorts before longer keys sharing its prefix, so
    // once another key appears there is nothing more to find.
    if (other_keys || !next || next->first != request.key) break;
    // Repeated markers would fetch the same entries again and fill the listing with duplicates, so
    // they end it with an error.
    if (guard.repeats(sent, *next))
      co_return std::unexpected(internal_error("The service repeated a listing page marker."));
    // The count includes the first page: with a budget of 3, three pages are read and the loop
    // stops here before a fourth. The next marker is known to be on this key by now, so the result
    // is marked truncated.
    if (pages >= limits.page_budget) {
      QV_INFO(kVersionsTarget, "stopped listing versions at the page budget; reporting truncated",
              {"bucket", request.bucket}, {"pages", pages});
      listing.truncated = true;
      break;
    }
    sent = next;
    ++pages;
    std::optional<aws::Outcome<Page>> more;
    // A failure on a later page fails the whole call; the entries gathered so far are not answered
    // as if they were complete.
    more = co_await list_page(client->client, page_input(request, limits.page_size, sent));
    if (!more->has_value())
      co_return std::unexpected(classify("ListObjectVersions", more->error(), request.bucket, request.key));
    page = std::move(**more);
  }

  // The sort must come before the cut, or a newer version gathered late could be dropped in favour
  // of an older one.
  sort_versions(listing.versions);
  if (listing.versions.size() > kMaxListedVersions) listing.versions.resize(kMaxListedVersions);
  const auto markers = std::count_if(listing.versions.begin(), listing.versions.end(),
                                     [](const ObjectVersion& v) { return v.is_delete_marker; });
  QV_INFO(kVersionsTarget, "listed an object's versions", {"account_context_id", request.account_context_id},
          {"bucket", request.bucket}, {"versions", listing.versions.size()}, {"delete_markers", markers},
          {"truncated", listing.truncated});
  // The key appears only in this debug line, redacted and shortened; the info line above leaves it
  // out.
  QV_DEBUG(kVersionsTarget, "listed versions for a key", {"key", redact_and_truncate(request.key)});
  co_return listing;
}

}  // namespace qv::core::deletion
