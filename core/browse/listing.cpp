/*
 * Streams a bucket's objects and prefixes to a sink page by page, and keeps the registry through
 * which a running listing can be cancelled. run_listing fetches one page ahead: once an answer's
 * continuation token is known the next request starts, while the current answer is turned into a
 * Page event and delivered. register_listing creates the cancel signal, cancel_listing fires it,
 * and the loop checks it before starting a fetch. The listing removes itself from the registry
 * before it sends its closing event.
 */
#include "core/browse/listing.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "platform/fs/time.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace qv::core::browse {

namespace {

// Missing values are written as null rather than left out, so entries have the same members
// whatever the service supplied.
void write_entry(json::Writer& w, const ObjectEntry& e) {
  w.begin_object();
  w.member("key", e.key);
  w.member("size", e.size);
  if (e.last_modified)
    w.member("lastModified", *e.last_modified);
  else
    w.member_null("lastModified");
  if (e.etag)
    w.member("etag", *e.etag);
  else
    w.member_null("etag");
  if (e.storage_class)
    w.member("storageClass", *e.storage_class);
  else
    w.member_null("storageClass");
  w.end_object();
}

// Pins the sum at the maximum, so a total can stop growing but cannot fall back: the maximum plus
// 1 stays the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

CoreError cancelled_error() { return errors::Cancelled{.message = "The listing was cancelled."}; }
CoreError repeated_token_error() { return internal_error("The service repeated a listing page token."); }
constexpr PageFetchTexts kPageTexts{"ListObjectsV2", kListingTarget,
                                    "retrying the listing against the bucket's region"};

// The frame owns the client and the input, so both last until the answer arrives, even if the
// caller has let go of its copies.
boost::asio::awaitable<aws::Outcome<aws::s3::ListObjectsV2Result>> list_page(std::shared_ptr<aws::S3Client> client,
                                                                             aws::s3::ListObjectsV2Input in) {
  std::optional<aws::Outcome<aws::s3::ListObjectsV2Result>> r;
  r = co_await client->list_objects_v2(std::move(in));
  co_return std::move(*r);
}

// About the size of a page's message, so that its text is written into one block rather than
// copied along as it grows: the texts plus the names, numbers and quotes around them.
std::size_t page_text_size(const events::Page& p) {
  // An estimate only: a prefix of 10 bytes counts as 13, for two quotes and a comma. Characters
  // that need JSON escapes are not counted, so the text can still outgrow the reservation, which
  // costs a reallocation and nothing else.
  std::size_t n = 128 + p.listing_id.size() + p.account_context_id.size();
  for (const auto& prefix : p.prefixes) n += prefix.size() + 3;
  for (const auto& e : p.objects)
    n += 96 + e.key.size() + (e.etag ? e.etag->size() + 2 : 0) + (e.storage_class ? e.storage_class->size() : 0);
  return n;
}

}  // namespace

std::string to_json_text(const ListingEvent& event) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (const auto* p = std::get_if<events::Page>(&event)) {
    out.reserve(page_text_size(*p));
    w.member("event", "Page");
    w.member("listingId", p->listing_id);
    w.member("accountContextId", p->account_context_id);
    w.member("seq", p->seq);
    w.key("prefixes").begin_array();
    for (const auto& prefix : p->prefixes) w.string(prefix);
    w.end_array();
    w.key("objects").begin_array();
    for (const auto& e : p->objects) write_entry(w, e);
    w.end_array();
  } else if (const auto* d = std::get_if<events::Done>(&event)) {
    w.member("event", "Done");
    w.member("listingId", d->listing_id);
    w.member("accountContextId", d->account_context_id);
    w.member("totalObjects", d->total_objects);
    w.member("totalPrefixes", d->total_prefixes);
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

ObjectEntry to_object_entry(const aws::s3::Object& object) {
  ObjectEntry e;
  e.key = object.key;
  e.size = object.size;
  if (object.last_modified) e.last_modified = qv::fs::epoch_millis(*object.last_modified);
  e.etag = object.etag;
  e.storage_class = object.storage_class;
  return e;
}

// Registering an id already present replaces its signal. The earlier listing keeps running, but
// can no longer be cancelled through the registry.
rt::CancelSignalPtr RunningListings::register_listing(const std::string& id) {
  auto signal = std::make_shared<rt::CancelSignal>();
  std::lock_guard lock(mutex_);
  map_[id] = signal;
  return signal;
}

// Erasing an unknown id does nothing, which matters because a cancelled listing has already been
// removed when it gets here.
void RunningListings::unregister_listing(const std::string& id) {
  std::lock_guard lock(mutex_);
  map_.erase(id);
}

// An unknown or finished id is ignored. The entry is removed at once, so contains turns false
// while the listing may still be winding down, and a second cancel finds nothing.
void RunningListings::cancel_listing(const std::string& id) {
  rt::CancelSignalPtr signal;
  {
    std::lock_guard lock(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) return;
    signal = std::move(it->second);
    map_.erase(it);
  }
  // Fired after the lock is released, so anything that runs in response can call back into the
  // registry without meeting a held mutex.
  signal->cancel();
  QV_DEBUG(kListingTarget, "cancelled a listing", {"listing_id", id});
}

// A snapshot: the listing may end as soon as the lock is released.
bool RunningListings::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return map_.contains(id);
}

std::size_t RunningListings::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

// The counter separates ids made within the same clock reading, such as "lst-5000-7" and
// "lst-5000-8". It needs atomicity but orders no other data, so relaxed is enough. A clock set
// before 1970 gives 0 in place of a negative number.
std::string new_listing_id(std::atomic<std::uint64_t>& counter) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("lst-{}-{}", ns < 0 ? 0 : ns, n);
}

std::expected<void, CoreError> validate_delimiter(std::string_view delimiter) {
  if (delimiter.empty())
    return std::unexpected(invalid_input("delimiter", "A delimiter must not be empty; use null for a flat listing."));
  // The limit counts bytes, not characters: nine two-byte letters make 18 bytes and are refused.
  if (delimiter.size() > 16)
    return std::unexpected(invalid_input("delimiter", "A delimiter must be at most 16 bytes."));
  // Code points below 32, and 127 to 159 (U+0080..U+009F are C2 80..C2 9F in UTF-8).
  for (std::size_t i = 0; i < delimiter.size(); ++i) {
    const auto c = static_cast<unsigned char>(delimiter[i]);
    // Both bytes have to be examined, as C2 also begins printable characters: C2 85 is refused, C2
    // A9 passes. A C2 at the very end has no partner and is not matched.
    const bool c1 = c == 0xC2 && i + 1 < delimiter.size() && static_cast<unsigned char>(delimiter[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(delimiter[i + 1]) <= 0x9F;
    if (c < 32 || c == 127 || c1)
      return std::unexpected(invalid_input("delimiter", "A delimiter must not contain control characters."));
  }
  return {};
}

// Takes the state by value, so it lives in this frame. The fetch running ahead points into it,
// which is why the function must not return while one is outstanding.
boost::asio::awaitable<void> run_listing(ListingState st) {
  std::optional<std::string> token;  // the token the page being fetched was asked with
  RepeatGuard<std::string> tokens;
  std::uint32_t seq = 0;
  std::uint64_t total_objects = 0;
  std::uint64_t total_prefixes = 0;
  ListingEnd end = ListingEnd::Done;
  std::optional<CoreError> failure;

  // The next page is asked for as soon as its token is known, while the page before it is
  // turned into its message and delivered: the service's time and ours overlap.
  PageAhead<aws::s3::ListObjectsV2Result> ahead;
  auto start_fetch = [&st, &ahead](const std::optional<std::string>& continuation) {
    aws::s3::ListObjectsV2Input in;
    in.bucket = st.bucket;
    in.prefix = st.prefix;
    in.delimiter = st.delimiter;
    in.max_keys = static_cast<int>(st.page_size);
    in.continuation_token = continuation;
    // Holds the request by value and copies it per call, so the same page can be asked for again
    // through another client.
    auto send = [in = std::move(in)](std::shared_ptr<aws::S3Client> c) { return list_page(std::move(c), in); };
    ahead.start(fetch_page<aws::s3::ListObjectsV2Result>(st.cancel, st.source, st.account_context_id, st.bucket,
                                                         &st.client, kPageTexts, std::move(send)));
  };
  // A listing cancelled before it began sends no request; the loop then sees that nothing was
  // started and ends as cancelled.
  if (!st.cancel->cancelled()) start_fetch(token);

  for (;;) {
    // The last page and a repeated token leave the loop further down, so arriving here without a
    // fetch means the signal was set when one was due.
    if (!ahead.started()) {
      end = ListingEnd::Cancelled;
      break;
    }
    PageFetch<aws::s3::ListObjectsV2Result> fetched;
    fetched = co_await ahead.take(st.cancel);
    if (!fetched.page) {
      end = fetched.cancelled() ? ListingEnd::Cancelled : ListingEnd::Failed;
      failure = std::move(fetched.failure);
      break;
    }
    std::optional<aws::s3::ListObjectsV2Result> page = std::move(fetched.page);
    std::optional<std::string> next = std::move(page->next_continuation_token);
    // A token seen before (the one just sent or any earlier one) would loop for ever: it is
    // never sent, and the listing fails after this page.
    const bool repeated = next && tokens.repeats(token, *next);
    // At most one page is fetched ahead, because the next start comes after this fetch has been
    // taken. The delivery below therefore limits how far the requests can run on.
    if (next && !repeated && !st.cancel->cancelled()) start_fetch(next);

    events::Page message;
    message.listing_id = st.listing_id;
    message.account_context_id = st.account_context_id;
    // Unlike the deleted-object listing, a page without entries is sent too, so the numbers follow
    // the service's answers one by one.
    message.seq = seq;
    message.prefixes.reserve(page->common_prefixes.size());
    for (auto& p : page->common_prefixes) message.prefixes.push_back(std::move(p));
    message.objects.reserve(page->contents.size());
    for (const auto& object : page->contents) message.objects.push_back(to_object_entry(object));
    total_objects = saturating_add(total_objects, message.objects.size());
    total_prefixes = saturating_add(total_prefixes, message.prefixes.size());
    // Frees the answer before delivery, so a slow sink does not keep it in memory beside the
    // message built from it.
    page.reset();

    if (!st.sink(ListingEvent{std::move(message)})) {
      end = ListingEnd::ChannelClosed;
      break;
    }
    if (seq != std::numeric_limits<std::uint32_t>::max()) ++seq;
    if (!next) {
      end = ListingEnd::Done;
      break;
    }
    // Tested after delivery, so the receiver gets this page's entries before the failure.
    if (repeated) {
      end = ListingEnd::Failed;
      failure = repeated_token_error();
      break;
    }
    token = std::move(next);
  }
  // A fetch still running (the page gone) is stopped, and waited for: it uses this frame.
  if (ahead.started()) {
    // Reached when the sink refused a page after the next fetch had begun. Cancelling first asks
    // that fetch to stop early, and its result is dropped.
    st.cancel->cancel();
    co_await ahead.take(st.cancel);
  }

  // Comes after the wait and before the closing event: once that event arrives, the id is free and
  // no request of this listing is still running.
  st.registry->unregister_listing(st.listing_id);
  switch (end) {
    case ListingEnd::Done:
      QV_INFO(kListingTarget, "listing finished", {"listing_id", st.listing_id},
              {"account_context_id", st.account_context_id}, {"bucket", st.bucket}, {"pages", seq},
              {"total_objects", total_objects}, {"total_prefixes", total_prefixes});
      st.sink(ListingEvent{events::Done{st.listing_id, st.account_context_id, total_objects, total_prefixes}});
      break;
    case ListingEnd::Failed:
      QV_WARN(kListingTarget, "listing failed", {"listing_id", st.listing_id}, {"bucket", st.bucket},
              {"kind", std::string(error_kind_name(*failure))});
      st.sink(ListingEvent{events::Failed{st.listing_id, st.account_context_id, std::move(*failure)}});
      break;
    // Reported as Failed with the Cancelled error, so a receiver has to look at the error's kind
    // to tell a cancel from a fault.
    case ListingEnd::Cancelled:
      st.sink(ListingEvent{events::Failed{st.listing_id, st.account_context_id, cancelled_error()}});
      break;
    case ListingEnd::ChannelClosed:
      QV_DEBUG(kListingTarget, "listing channel closed; stopped", {"listing_id", st.listing_id});
      break;
  }
}

}  // namespace qv::core::browse
