/*
 * Finds the deleted keys of a bucket by paging through its object versions and hands them to a
 * sink as it goes. run_deleted_listing owns the loop: it fetches one answer, resolve_deleted_page
 * groups the rows by key and lets prefer_candidate choose between them, and keys whose chosen row
 * is a delete marker go out in a Page event. Two things pass from round to round: the marker pair
 * for the next request, and the carried key, which stops a key split over two answers from being
 * decided twice. One closing event follows unless the sink has refused a page.
 */
#include "core/browse/deleted.hpp"

#include <limits>
#include <map>
#include <set>
#include <utility>

#include "platform/fs/time.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace qv::core::browse {

namespace {

// The test subtracts instead of adding so that it cannot overflow itself. With a two below the
// maximum and b = 5, max - 5 is less than a, so the result is the maximum rather than a wrapped 2.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

CoreError cancelled_error() { return errors::Cancelled{.message = "The listing was cancelled."}; }
CoreError repeated_marker_error() { return internal_error("The service repeated a listing page marker."); }
constexpr PageFetchTexts kPageTexts{"ListObjectVersions", kDeletedTarget,
                                    "retrying the deleted-object listing against the bucket's region"};

// The client and the input are taken by value, so the coroutine frame keeps both alive while the
// request is suspended.
boost::asio::awaitable<aws::Outcome<aws::s3::ListObjectVersionsResult>> fetch_deleted_page(
    std::shared_ptr<aws::S3Client> client, aws::s3::ListObjectVersionsInput in) {
  std::optional<aws::Outcome<aws::s3::ListObjectVersionsResult>> r;
  r = co_await client->list_object_versions(std::move(in));
  co_return std::move(*r);
}

void write_deleted_entry(json::Writer& w, const DeletedObjectEntry& e) {
  w.begin_object();
  w.member("key", e.key);
  w.member("versionId", e.version_id);
  if (e.deleted_at)
    w.member("deletedAt", *e.deleted_at);
  else
    w.member_null("deletedAt");
  w.end_object();
}

}  // namespace

// With neither entry flagged latest, an offered marker at time 2000 replaces a held version at
// 1000. If both are at 2000 the version stays, and the key is not reported as deleted. The flag is
// compared before the times, so a flagged entry at 1000, or with no time at all, still beats an
// unflagged one at 2000.
bool prefer_candidate(const VersionCandidate& o, const VersionCandidate& h) {
  if (o.is_latest != h.is_latest) return o.is_latest;
  if (o.modified_at && !h.modified_at) return true;
  if (o.modified_at && h.modified_at) {
    if (*o.modified_at != *h.modified_at) return *o.modified_at > *h.modified_at;
    return h.is_delete_marker && !o.is_delete_marker;
  }
  // O has no time.
  return !h.modified_at && h.is_delete_marker && !o.is_delete_marker;
}

ResolvedDeletedPage resolve_deleted_page(const aws::s3::ListObjectVersionsResult& page,
                                         const std::optional<std::string>& carried_key) {
  // string_view compares bytes as unsigned char, which is UTF-8 code point order.
  std::map<std::string_view, VersionCandidate> grouping;
  // Map keys and version ids are views into the page's own strings, so the page must stay alive
  // and unchanged until the results have been copied out below.
  auto offer = [&](const aws::s3::ObjectVersion& v) {
    if (v.key.empty() || v.version_id.empty()) return;
    // Suppose one answer ends inside key "a" after its newest entry, and the next begins with
    // older rows of "a". Without this test an old delete marker among them could win its group and
    // report "a" as deleted, or report it a second time.
    if (carried_key && v.key == *carried_key) return;
    VersionCandidate c;
    if (v.last_modified) c.modified_at = qv::fs::epoch_millis(*v.last_modified);
    c.version_id = v.version_id;
    c.is_delete_marker = v.is_delete_marker;
    c.is_latest = v.is_latest;
    // try_emplace leaves an existing entry alone, so the first row of a key is stored as it is and
    // later rows have to win the comparison.
    auto [it, inserted] = grouping.try_emplace(v.key, c);
    if (!inserted && prefer_candidate(c, it->second)) it->second = c;
  };
  // The client keeps the service's rows in one list; versions are offered before delete markers.
  for (const auto& v : page.versions)
    if (!v.is_delete_marker) offer(v);
  for (const auto& v : page.versions)
    if (v.is_delete_marker) offer(v);

  ResolvedDeletedPage out;
  // The map iterates in key order, which gives the result its sorting. Strings are built here
  // because the views end with the page.
  for (const auto& [key, c] : grouping)
    if (c.is_delete_marker) out.deleted.push_back({std::string(key), std::string(c.version_id), c.modified_at});
  // The key most likely to continue in the next answer is the greatest one. If nothing was
  // grouped, for example because the answer held just prefixes or more rows of the carried key,
  // the old key is kept so that its remaining rows are still dropped.
  out.carried_key = grouping.empty() ? carried_key : std::optional<std::string>(std::string(grouping.rbegin()->first));
  out.prefixes.reserve(page.common_prefixes.size());
  for (const auto& p : page.common_prefixes) out.prefixes.push_back(p);
  return out;
}

std::string to_json_text(const DeletedListingEvent& event) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (const auto* p = std::get_if<deleted_events::Page>(&event)) {
    w.member("event", "Page");
    w.member("listingId", p->listing_id);
    w.member("accountContextId", p->account_context_id);
    w.member("seq", p->seq);
    w.key("prefixes").begin_array();
    for (const auto& prefix : p->prefixes) w.string(prefix);
    w.end_array();
    w.key("deleted").begin_array();
    for (const auto& e : p->deleted) write_deleted_entry(w, e);
    w.end_array();
  } else if (const auto* d = std::get_if<deleted_events::Done>(&event)) {
    w.member("event", "Done");
    w.member("listingId", d->listing_id);
    w.member("accountContextId", d->account_context_id);
    w.member("totalDeleted", d->total_deleted);
    w.member("truncated", d->truncated);
  } else {
    const auto& f = std::get<events::Failed>(event);
    w.member("event", "Failed");
    w.member("listingId", f.listing_id);
    w.member("accountContextId", f.account_context_id);
    w.key("error");
    write_json(w, f.error);
  }
  w.end_object();
  return out;
}

boost::asio::awaitable<void> run_deleted_listing(DeletedListingState st) {
  using Markers = std::pair<std::optional<std::string>, std::optional<std::string>>;
  Markers markers;  // key marker, version-id marker of the next request
  RepeatGuard<Markers> sent_markers;
  std::optional<std::string> carried_key;
  std::uint64_t pages = 0;
  std::uint32_t seq = 0;
  std::uint64_t total_deleted = 0;
  bool truncated = false;
  ListingEnd end = ListingEnd::Done;
  std::optional<CoreError> failure;

  for (;;) {
    // Checked before building a request, so a cancel that arrives while a page is being delivered
    // stops the loop without another fetch.
    if (st.cancel->cancelled()) {
      end = ListingEnd::Cancelled;
      break;
    }
    aws::s3::ListObjectVersionsInput in;
    in.bucket = st.bucket;
    in.prefix = st.prefix;
    in.delimiter = st.delimiter;
    in.max_keys = static_cast<int>(st.page_size);
    in.key_marker = markers.first;
    in.version_id_marker = markers.second;

    PageFetch<aws::s3::ListObjectVersionsResult> fetched;
    // The lambda holds its own copy of the input and copies it again per call, so calling it a
    // second time with another client sends the same request.
    auto send = [in](std::shared_ptr<aws::S3Client> c) { return fetch_deleted_page(std::move(c), in); };
    auto fetching = fetch_page<aws::s3::ListObjectVersionsResult>(st.cancel, st.source, st.account_context_id,
                                                                  st.bucket, &st.client, kPageTexts, send);
    fetched = co_await std::move(fetching);
    if (!fetched.page) {
      end = fetched.cancelled() ? ListingEnd::Cancelled : ListingEnd::Failed;
      failure = std::move(fetched.failure);
      break;
    }
    std::optional<aws::s3::ListObjectVersionsResult> page = std::move(fetched.page);

    ++pages;
    // Grouping comes before the markers are moved out and the page is released. The resolved lists
    // own their strings and outlive it.
    ResolvedDeletedPage resolved = resolve_deleted_page(*page, carried_key);
    carried_key = std::move(resolved.carried_key);
    total_deleted = saturating_add(total_deleted, resolved.deleted.size());
    Markers next{std::move(page->next_key_marker), std::move(page->next_version_id_marker)};
    // A truncated answer without a next key marker gives nowhere to continue from, so it counts as
    // the end.
    const bool more = page->is_truncated && next.first.has_value();
    page.reset();

    // An answer with no deleted keys and no prefixes sends nothing and uses no sequence number: if
    // the first two answers are empty, the third goes out as seq 0.
    if (!resolved.deleted.empty() || !resolved.prefixes.empty()) {
      deleted_events::Page message{st.listing_id, st.account_context_id, seq, std::move(resolved.prefixes),
                                   std::move(resolved.deleted)};
      if (!st.sink(DeletedListingEvent{std::move(message)})) {
        end = ListingEnd::ChannelClosed;
        break;
      }
      // At the maximum the number stays put instead of wrapping to 0.
      if (seq != std::numeric_limits<std::uint32_t>::max()) ++seq;
    }
    if (!more) {
      end = ListingEnd::Done;
      break;
    }
    // Markers handed out before (the ones just sent or any earlier pair) would loop for ever.
    if (sent_markers.repeats(markers, next)) {
      end = ListingEnd::Failed;
      failure = repeated_marker_error();
      break;
    }
    // Reached only when the service has more to give, so truncated is exact: with a budget of 3, a
    // third answer that is the last one ends above as complete, while a third answer with more to
    // follow ends here.
    if (pages >= st.page_budget) {
      QV_INFO(kDeletedTarget, "stopped the deleted-object listing at the page budget", {"listing_id", st.listing_id},
              {"bucket", st.bucket}, {"pages", pages});
      truncated = true;
      end = ListingEnd::Done;
      break;
    }
    markers = std::move(next);
  }

  // Done before the closing event, so a receiver of that event finds the listing gone from the
  // registry.
  st.registry->unregister_listing(st.listing_id);
  switch (end) {
    case ListingEnd::Done:
      QV_INFO(kDeletedTarget, "deleted-object listing finished", {"listing_id", st.listing_id},
              {"account_context_id", st.account_context_id}, {"bucket", st.bucket}, {"pages", pages},
              {"emitted_pages", seq}, {"total_deleted", total_deleted}, {"truncated", truncated});
      st.sink(
          DeletedListingEvent{deleted_events::Done{st.listing_id, st.account_context_id, total_deleted, truncated}});
      break;
    case ListingEnd::Failed:
      QV_WARN(kDeletedTarget, "deleted-object listing failed", {"listing_id", st.listing_id}, {"bucket", st.bucket},
              {"kind", std::string(error_kind_name(*failure))});
      st.sink(DeletedListingEvent{events::Failed{st.listing_id, st.account_context_id, std::move(*failure)}});
      break;
    // The receiver sees a cancel as a Failed event carrying the Cancelled error; there is no
    // separate event type for it.
    case ListingEnd::Cancelled:
      st.sink(DeletedListingEvent{events::Failed{st.listing_id, st.account_context_id, cancelled_error()}});
      break;
    // The sink has already returned false, so no closing event is attempted.
    case ListingEnd::ChannelClosed:
      QV_DEBUG(kDeletedTarget, "deleted-object listing channel closed; stopped", {"listing_id", st.listing_id});
      break;
  }
}

}  // namespace qv::core::browse
