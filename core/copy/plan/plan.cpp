/*
 * Turns a copy or move request into a plan: the full list of source and destination keys goes into
 * the store, and a summary with totals and a short sample goes back to the caller. The request is
 * checked without storage calls first, then both buckets are probed, the selected prefixes and
 * keys are gathered into one map, and the destination is listed to count the keys already taken.
 * The probes run before the gathering because they settle each client's region, which later steps
 * reuse through the same handle. The first failure ends planning with nothing stored.
 */
#include "core/copy/plan/plan.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "core/aws/head.hpp"
#include "core/aws/pager.hpp"
#include "core/aws/sdk_failure.hpp"
#include "core/copy/plan/checks.hpp"
#include "core/redact/redact.hpp"
#include "core/transfer/preflight/preflight.hpp"
#include "core/validate/validate.hpp"
#include "platform/crypto/random.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace qv::core::copy {

namespace asio = boost::asio;

namespace {

using ListPage = aws::s3::ListObjectsV2Result;

constexpr std::string_view kRegionRetryMessage = "planning a copy against the bucket's own region";
// These three differ in the operation label alone, which tells the probe, the expansion and the
// destination count apart although all of them send ListObjectsV2.
constexpr PageFetchTexts kProbeTexts{"ListObjectsV2(copy plan probe)", kCopyPlanTarget, kRegionRetryMessage};
constexpr PageFetchTexts kExpandTexts{"ListObjectsV2(copy plan)", kCopyPlanTarget, kRegionRetryMessage};
constexpr PageFetchTexts kDestinationTexts{"ListObjectsV2(copy destination)", kCopyPlanTarget, kRegionRetryMessage};
constexpr std::string_view kHeadLabel = "HeadObject(copy plan)";
// Limits the source keys shown in the returned plan; the stored plan keeps the whole list.
constexpr std::size_t kSampleKeys = 20;
constexpr std::size_t kLogSampleKeys = 5;
constexpr std::string_view kAlreadyThereMove =
    "Those objects are already in that folder. Choose a different destination.";

// What planning knows of one source object. The map below is keyed by source key, so an object
// reached through overlapping prefixes, or through a prefix and on its own, is counted once.
struct Collected {
  std::uint64_t size = 0;
  bool unavailable = false;
};
using CollectedObjects = std::map<std::string, Collected, std::less<>>;

// Comparing with max - b keeps the test itself from wrapping: with a at max - 1 and b at 5, a
// exceeds max - 5 and the result is max, where a plain sum would wrap to 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// Both paged listings end with this when a token comes back again, since following it would page
// in a circle.
CoreError repeated_token_error() { return internal_error("The service repeated a listing page token."); }

template <class T>
void sort_unique(std::vector<T>& v) {
  // std::unique drops only neighbouring equals, so the sort has to come first.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The checks that need no storage call, in the order whose first failure decides.
std::expected<void, CoreError> validate_request(const CopyPlanRequest& request) {
  const CopySourceSelection& source = request.source;
  const CopyDestination& destination = request.destination;
  if (auto v = validate_bucket_name(source.bucket); !v) return v;
  if (auto v = validate_bucket_name(destination.bucket); !v) return v;
  if (auto v = validate_folder_prefix("source.basePrefix", source.base_prefix); !v) return v;
  if (auto v = validate_folder_prefix("destination.keyPrefix", destination.key_prefix); !v) return v;
  // Having at least one key or prefix is relied on later: if nothing turns up to copy, the error
  // names the first of either.
  if (source.keys.empty() && source.prefixes.empty())
    return std::unexpected(invalid_input("source", "Nothing was selected to copy."));
  const std::string& base = source.base_prefix;
  for (const auto& key : source.keys) {
    if (key.empty()) return std::unexpected(invalid_input("key", "An object key is required."));
    if (auto v = validate_text_field("key", key); !v) return v;
    // build_copy_plan cuts the base off each key by its length, so a key outside the base must not
    // get through.
    if (!key.starts_with(base))
      return std::unexpected(
          invalid_input("keys", "Every selected object must be inside the folder being copied from."));
    if (key == base)
      return std::unexpected(invalid_input("keys", "The folder being copied from is not one of the objects in it."));
  }
  for (const auto& prefix : source.prefixes) {
    if (auto v = validate_text_field("prefix", prefix); !v) return v;
    if (!prefix.starts_with(base))
      return std::unexpected(
          invalid_input("prefixes", "Every selected folder must be inside the folder being copied from."));
    // An empty prefix passes and selects the whole bucket; the check before lets it through only
    // when the base is empty too. The closing slash keeps a listing of "a/b/" from also matching
    // "a/bc/x".
    if (!prefix.empty() && prefix.back() != '/')
      return std::unexpected(invalid_input("prefixes", "A folder prefix must end with '/'."));
  }
  if (same_account_and_bucket(request) && destination.key_prefix == base) {
    if (request.operation == CopyOperation::Move)
      return std::unexpected(invalid_input("destination.keyPrefix", kAlreadyThereMove));
    return std::unexpected(invalid_input(
        "destination.keyPrefix", "That is the folder the objects are already in. Choose a different destination."));
  }
  // Runs last because it relies on the prefixes ending in a slash, as checked above.
  return check_move_into_own_folder(request);
}

// A move through two account contexts that reach the same storage, refused as the same move
// within one context would be: onto the objects themselves (each would be copied onto itself
// and then deleted, losing the only copy) or into a selected folder (its objects would be
// overwritten before their own turn came).
std::expected<void, CoreError> check_move_within_one_storage(const CopyPlanRequest& request, const ClientHandle& source,
                                                             const ClientHandle& destination) {
  if (request.operation != CopyOperation::Move || request.source.bucket != request.destination.bucket ||
      !reach_same_storage(*source.client, *destination.client))
    return {};
  if (request.source.base_prefix == request.destination.key_prefix)
    return std::unexpected(invalid_input("destination.keyPrefix", kAlreadyThereMove));
  // The account ids differ when this is called, and the folder check lets differing ids pass.
  // Giving a copy of the request one id for both ends makes the check apply; the request itself
  // stays as it was.
  CopyPlanRequest one_context = request;
  one_context.destination.account_context_id = request.source.account_context_id;
  return check_move_into_own_folder(one_context);
}

ListPage* page_of(PageFetch<ListPage>& fetched) { return fetched.page ? &*fetched.page : nullptr; }

// The client and the input are taken by value so that the coroutine's own frame keeps them alive
// while the request is in flight.
asio::awaitable<aws::Outcome<ListPage>> list_page(std::shared_ptr<aws::S3Client> client,
                                                  aws::s3::ListObjectsV2Input in) {
  std::optional<aws::Outcome<ListPage>> r;
  r = co_await client->list_objects_v2(std::move(in));
  co_return std::move(*r);
}

// The client is passed by pointer because a redirect may swap the handle for one of another
// region. The caller's handle must outlive the await, and the caller's next page then starts in
// the right region.
asio::awaitable<PageFetch<ListPage>> fetch_list_page(S3ClientSourcePtr source, std::string account_context_id,
                                                     std::string bucket, ClientHandle* client, PageFetchTexts texts,
                                                     aws::s3::ListObjectsV2Input in) {
  // Planning has no cancel of its own: the signal is never set.
  auto never = std::make_shared<rt::CancelSignal>();
  // The sender below copies the captured input at each call, so a second send after a redirect
  // asks for the same page.
  PageFetch<ListPage> out;
  auto fetch =
      fetch_page<ListPage>(never, std::move(source), std::move(account_context_id), std::move(bucket), client, texts,
                           [in](std::shared_ptr<aws::S3Client> c) { return list_page(std::move(c), in); });
  out = co_await std::move(fetch);
  co_return out;
}

// One ListObjectsV2 of the prefix with MaxKeys 1; the fetch follows one redirect to the bucket's
// region and learns the region that answered.
asio::awaitable<std::expected<void, CoreError>> probe_bucket(S3ClientSourcePtr source, std::string account_context_id,
                                                             ClientHandle* client, std::string bucket,
                                                             std::string prefix) {
  aws::s3::ListObjectsV2Input in;
  in.bucket = bucket;
  in.prefix = std::move(prefix);
  // One key is enough, because only the answer matters: an empty result passes too. A missing
  // bucket or a refused listing thus shows up before any paging starts.
  in.max_keys = 1;
  PageFetch<ListPage> fetched;
  auto fetch = fetch_list_page(std::move(source), std::move(account_context_id), bucket, client, kProbeTexts, in);
  fetched = co_await std::move(fetch);
  if (!fetched.page) co_return std::unexpected(fetched.failure.value_or(vanished_request_error()));
  co_return std::expected<void, CoreError>{};
}

// Shared by the expansions of all selected prefixes. It is copied into each coroutine, but client
// and objects point at locals of build_copy_plan, so the results add up in one map and a region
// change carries over to the next prefix.
struct Expansion {
  S3ClientSourcePtr source;
  std::string account_context_id;
  std::string bucket;
  ClientHandle* client;
  CopyPlanLimits limits;
  CollectedObjects* objects;
};

// Every object below one selected prefix, at every depth, folder markers included.
asio::awaitable<std::expected<void, CoreError>> expand_copy_prefix(Expansion e, std::string prefix) {
  std::optional<std::string> token;
  RepeatGuard<std::string> sent;
  for (std::uint32_t pages = 1;; ++pages) {
    aws::s3::ListObjectsV2Input in;
    in.bucket = e.bucket;
    in.prefix = prefix;
    in.max_keys = e.limits.page_size;
    in.continuation_token = token;
    PageFetch<ListPage> fetched;
    auto fetch = fetch_list_page(e.source, e.account_context_id, e.bucket, e.client, kExpandTexts, std::move(in));
    fetched = co_await std::move(fetch);
    ListPage* page = page_of(fetched);
    if (page == nullptr) co_return std::unexpected(fetched.failure.value_or(vanished_request_error()));
    for (auto& object : page->contents) {
      if (object.key.empty()) continue;
      // Judged by the storage class alone, without a HEAD request per object. An object listed
      // without a class counts as available.
      const bool archived = object.storage_class && transfer::is_archived_storage_class(*object.storage_class);
      e.objects->insert_or_assign(std::move(object.key), Collected{object.size, archived});
    }
    // Checked after each page, so a huge folder stops early. With a cap of 1000, 1000 distinct
    // objects pass and 1001 are refused. The base folder's own marker counts here, although
    // build_copy_plan drops it later.
    if (e.objects->size() > e.limits.object_cap) co_return std::unexpected(copy_plan_limit_error(e.limits.object_cap));
    std::optional<std::string> next = std::move(page->next_continuation_token);
    // This exit has to come before the page limit: with max_pages at 3, a third page without a
    // token completes the listing, while a third page with one is refused.
    if (!next) break;
    if (sent.repeats(token, *next)) co_return std::unexpected(repeated_token_error());
    // A folder whose listing is cut short would be copied (or moved) in part while the plan
    // claims the whole folder: refuse it as too large for one plan.
    if (pages >= e.limits.max_pages) co_return std::unexpected(copy_plan_limit_error(e.limits.object_cap));
    token = std::move(next);
  }
  QV_DEBUG(kCopyPlanTarget, "expanded a copy selection", {"bucket", e.bucket}, {"keys", e.objects->size()},
           {"sample", redacted_key_sample(*e.objects, kLogSampleKeys)});
  co_return std::expected<void, CoreError>{};
}

// The client comes by value because the source probe has settled its region by now. A failed HEAD,
// such as for a key that is gone, is returned and ends the whole plan.
asio::awaitable<std::expected<void, CoreError>> head_copy_key(ClientHandle client, std::string bucket, std::string key,
                                                              CollectedObjects* objects) {
  aws::s3::HeadObjectInput in;
  in.bucket = bucket;
  in.key = key;
  std::expected<aws::s3::ObjectHead, CoreError> head;
  auto call = head_object_classified(client.client, std::move(in), std::string(kHeadLabel));
  head = co_await std::move(call);
  if (!head) co_return std::unexpected(std::move(head.error()));
  const aws::s3::ObjectHead& h = *head;
  // Unavailable: what a copy's own check of its source would refuse (a customer-provided key,
  // an archived object without a finished restore).
  const bool unavailable = !transfer::copy_source_from_head(bucket, key, h).has_value();
  objects->insert_or_assign(std::move(key), Collected{h.content_length.value_or(0), unavailable});
  co_return std::expected<void, CoreError>{};
}

// When fully_counted is false, existing is only a lower bound: the listing was stopped at a limit
// and later pages may hold further planned keys.
struct DestinationCount {
  std::uint64_t existing = 0;
  bool fully_counted = true;
};

// How many planned destination keys are taken already: one listing of the destination folder,
// stopped once it passes the largest planned key or has found them all.
asio::awaitable<std::expected<DestinationCount, CoreError>> count_existing_at_destination(
    S3ClientSourcePtr source, std::string account_context_id, std::string bucket, std::string key_prefix,
    ClientHandle* client, CopyPlanLimits limits, std::set<std::string, std::less<>> planned) {
  DestinationCount out;
  // The set is ordered, so its last key is the largest. Stopping there relies on the listing
  // coming in byte order, as S3 general purpose buckets return it.
  const std::string largest = planned.empty() ? std::string() : *planned.rbegin();
  std::set<std::string, std::less<>> found;
  std::uint64_t seen = 0;
  std::optional<std::string> token;
  RepeatGuard<std::string> sent;
  for (std::uint32_t pages = 1;; ++pages) {
    aws::s3::ListObjectsV2Input in;
    in.bucket = bucket;
    in.prefix = key_prefix;
    in.max_keys = limits.page_size;
    in.continuation_token = token;
    PageFetch<ListPage> fetched;
    auto fetch = fetch_list_page(source, account_context_id, bucket, client, kDestinationTexts, std::move(in));
    fetched = co_await std::move(fetch);
    ListPage* page = page_of(fetched);
    if (page == nullptr) co_return std::unexpected(fetched.failure.value_or(vanished_request_error()));
    bool past_last = false;
    for (const auto& object : page->contents) {
      if (object.key.empty()) continue;
      ++seen;
      if (planned.contains(object.key)) found.insert(object.key);
      // With "in/a" and "in/m" planned and "in/a", "in/c", "in/z" listed, one key is found. "in/z"
      // lies past "in/m", so no planned key can follow and counting ends after this page with
      // existing at 1.
      if (object.key > largest) past_last = true;
    }
    out.existing = found.size();
    if (past_last || found.size() == planned.size()) co_return out;
    // `seen` counts listed objects whether planned or not, because a crowded destination costs
    // pages even when nothing collides. The test comes after the early return above, so a count
    // already settled by this page is not marked as incomplete.
    if (seen >= limits.object_cap) {
      QV_INFO(kCopyPlanTarget, "stopped counting what is already at the copy destination at the object bound",
              {"bucket", bucket}, {"seen", seen});
      out.fully_counted = false;
      co_return out;
    }
    std::optional<std::string> next = std::move(page->next_continuation_token);
    if (!next) co_return out;
    if (sent.repeats(token, *next)) co_return std::unexpected(repeated_token_error());
    // Unlike in the source expansion, running out of pages is no error here: an incomplete count
    // leaves the list of objects to copy whole, and it makes the plan ask for confirmation.
    if (pages >= limits.max_pages) {
      out.fully_counted = false;
      co_return out;
    }
    token = std::move(next);
  }
}

}  // namespace

// Dropping the four hyphens of a 36-character UUID leaves 32 characters, so with "cpl-" an id is
// again 36 characters long.
std::string new_copy_plan_id() {
  std::string id = "cpl-";
  for (char c : crypto::uuid_v4())
    if (c != '-') id.push_back(c);
  return id;
}

CoreError copy_plan_limit_error(std::uint64_t object_cap) {
  return invalid_input("source", "A single copy can cover at most " + std::to_string(object_cap) +
                                     " objects. Narrow the selection and try again.");
}

// The probe works on this very handle, so if a redirect was followed, the handle returned is aimed
// at the region that answered and not at the one first looked up.
asio::awaitable<std::expected<ClientHandle, CoreError>> copy_plan_client_for_bucket(S3ClientSourcePtr source,
                                                                                    std::string account_context_id,
                                                                                    std::string bucket,
                                                                                    std::string prefix) {
  auto client = source->account_client_lookup(account_context_id, bucket);
  if (!client) co_return std::unexpected(std::move(client.error()));
  std::expected<void, CoreError> probed;
  auto probe = probe_bucket(source, account_context_id, &*client, bucket, std::move(prefix));
  probed = co_await std::move(probe);
  if (!probed) co_return std::unexpected(std::move(probed.error()));
  co_return std::move(*client);
}

asio::awaitable<std::expected<BuiltCopyPlan, CoreError>> build_copy_plan(std::string plan_id, CopyPlanRequest request,
                                                                         CopyPlanLimits limits, std::int64_t expires_at,
                                                                         S3ClientSourcePtr source) {
  if (auto v = validate_request(request); !v) co_return std::unexpected(v.error());

  CopySourceSelection& selection = request.source;
  const CopyDestination& destination = request.destination;
  std::vector<std::string> keys = selection.keys;
  std::vector<std::string> prefixes = selection.prefixes;
  // Repeats are dropped before any request, so no selected prefix is listed twice. Sorting also
  // fixes the order of the prefixes in the plan.
  sort_unique(keys);
  sort_unique(prefixes);
  const bool accounts_differ = selection.account_context_id != destination.account_context_id;
  // The route depends on the account ids alone, even when both accounts reach the same storage.
  const CopyRoute route = accounts_differ ? CopyRoute::ViaThisComputer : CopyRoute::ServerSide;

  // Both clients are looked up (no request yet) so that a move onto itself through a second
  // account entry of the same storage is refused before anything is sent.
  auto source_client = source->account_client_lookup(selection.account_context_id, selection.bucket);
  if (!source_client) co_return std::unexpected(std::move(source_client.error()));
  {
    auto destination_client = source->account_client_lookup(destination.account_context_id, destination.bucket);
    if (!destination_client) co_return std::unexpected(std::move(destination_client.error()));
    if (accounts_differ) {
      if (auto v = check_move_within_one_storage(request, *source_client, *destination_client); !v)
        co_return std::unexpected(v.error());
    }
  }
  std::expected<void, CoreError> probed;
  auto probe_source =
      probe_bucket(source, selection.account_context_id, &*source_client, selection.bucket, selection.base_prefix);
  probed = co_await std::move(probe_source);
  if (!probed) co_return std::unexpected(std::move(probed.error()));
  // Looked up again: the source probe may have learned the region of this very bucket.
  std::expected<ClientHandle, CoreError> destination_client;
  auto resolve_destination =
      copy_plan_client_for_bucket(source, destination.account_context_id, destination.bucket, destination.key_prefix);
  destination_client = co_await std::move(resolve_destination);
  if (!destination_client) co_return std::unexpected(std::move(destination_client.error()));

  CollectedObjects objects;
  const Expansion expansion{source, selection.account_context_id, selection.bucket, &*source_client, limits, &objects};
  for (const auto& prefix : prefixes) {
    std::expected<void, CoreError> expanded;
    auto expand = expand_copy_prefix(expansion, prefix);
    expanded = co_await std::move(expand);
    if (!expanded) co_return std::unexpected(std::move(expanded.error()));
  }
  for (const auto& key : keys) {
    // Single keys come after the prefixes so that one already listed costs no HEAD request.
    if (objects.contains(key)) continue;
    // This runs before the insert, hence >= where the page check uses >: with the map at the cap,
    // one more object would pass it.
    if (objects.size() >= limits.object_cap) co_return std::unexpected(copy_plan_limit_error(limits.object_cap));
    std::expected<void, CoreError> headed;
    auto head = head_copy_key(*source_client, selection.bucket, key, &objects);
    headed = co_await std::move(head);
    if (!headed) co_return std::unexpected(std::move(headed.error()));
  }

  const std::string& base = selection.base_prefix;
  std::vector<PlannedCopyObject> planned;
  planned.reserve(objects.size());
  std::set<std::string, std::less<>> destination_keys;
  std::uint64_t total_bytes = 0;
  std::uint64_t unavailable = 0;
  for (auto& [key, object] : objects) {
    // The folder marker of the base folder itself has no name of its own to copy to.
    if (!key.starts_with(base) || key.size() == base.size()) continue;
    // With the base "photos/2024/" and the destination "backup/", the key "photos/2024/trip/a.jpg"
    // becomes "backup/trip/a.jpg". Folders below the base are kept, the base itself is not.
    std::string destination_key = destination.key_prefix + key.substr(base.size());
    total_bytes = saturating_add(total_bytes, object.size);
    // Unavailable objects stay in the plan and in the byte total; they are only counted as well.
    if (object.unavailable) ++unavailable;
    destination_keys.insert(destination_key);
    planned.push_back(PlannedCopyObject{key, std::move(destination_key), object.size});
  }
  // Reached when the selected folders list nothing beyond the base folder's own marker. A selected
  // single key is either in the plan by now or has ended planning through its failed HEAD.
  if (planned.empty()) {
    const std::string& first = prefixes.empty() ? keys.front() : prefixes.front();
    co_return std::unexpected(CoreError(errors::NoSuchKey{selection.bucket, first, "There is nothing to copy there."}));
  }

  std::expected<DestinationCount, CoreError> counted;
  auto count =
      count_existing_at_destination(source, destination.account_context_id, destination.bucket, destination.key_prefix,
                                    &*destination_client, limits, std::move(destination_keys));
  counted = co_await std::move(count);
  if (!counted) co_return std::unexpected(std::move(counted.error()));

  BuiltCopyPlan built;
  CopyPlan& plan = built.plan;
  plan.copy_plan_id = plan_id;
  plan.operation = request.operation;
  plan.source_account_context_id = selection.account_context_id;
  plan.source_bucket = selection.bucket;
  plan.source_base_prefix = selection.base_prefix;
  plan.destination_account_context_id = destination.account_context_id;
  plan.destination_bucket = destination.bucket;
  plan.destination_key_prefix = destination.key_prefix;
  plan.route = route;
  plan.object_count = planned.size();
  plan.total_bytes = total_bytes;
  plan.existing_at_destination = counted->existing;
  plan.unavailable_count = unavailable;
  for (std::size_t i = 0; i < planned.size() && i < kSampleKeys; ++i) plan.sample_keys.push_back(planned[i].source_key);
  plan.prefixes = prefixes;
  // A copy needs no confirmation only when the count was finished and found nothing in the way.
  // With existing at 0 but the count stopped early, it still asks, since later pages may hold
  // matches.
  plan.needs_confirmation =
      request.operation == CopyOperation::Move || counted->existing > 0 || !counted->fully_counted;
  plan.expires_at = expires_at;

  QV_INFO(kCopyPlanTarget, "planned a copy", {"copy_plan_id", plan_id},
          {"operation", copy_operation_name(plan.operation)}, {"route", copy_route_name(route)},
          {"source_context", plan.source_account_context_id}, {"source_bucket", plan.source_bucket},
          {"destination_context", plan.destination_account_context_id}, {"destination_bucket", plan.destination_bucket},
          {"object_count", plan.object_count}, {"total_bytes", total_bytes},
          {"existing_at_destination", plan.existing_at_destination}, {"destination_uncounted", !counted->fully_counted},
          {"unavailable_count", unavailable}, {"prefixes", prefixes.size()},
          {"needs_confirmation", plan.needs_confirmation});

  StoredCopyPlan& stored = built.stored;
  // plan_id and planned are moved from only here, after the summary and the log line have used
  // them.
  stored.copy_plan_id = std::move(plan_id);
  stored.operation = request.operation;
  stored.route = route;
  stored.source_account_context_id = selection.account_context_id;
  // Read from the handle only now, because the probe and the listings may have replaced it; the
  // stored region is the one last used.
  stored.source_region = source_client->region;
  stored.source_bucket = selection.bucket;
  stored.destination_account_context_id = destination.account_context_id;
  stored.destination_region = destination_client->region;
  stored.destination_bucket = destination.bucket;
  stored.objects = std::move(planned);
  stored.expires_at = expires_at;
  co_return built;
}

asio::awaitable<std::expected<CopyPlan, CoreError>> plan_copy(std::shared_ptr<CopyPlanStore> store,
                                                              S3ClientSourcePtr source, CopyPlanLimits limits,
                                                              CopyPlanRequest request) {
  std::string id = new_copy_plan_id();
  // The lifetime runs from the request: the time spent planning is part of it.
  const std::int64_t expires_at = saturating_add(store->now(), static_cast<std::int64_t>(kCopyPlanLifetime.count()));
  std::expected<BuiltCopyPlan, CoreError> built;
  auto building = build_copy_plan(std::move(id), std::move(request), limits, expires_at, std::move(source));
  built = co_await std::move(building);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // Only a complete plan reaches the store; a failure returned above leaves it untouched. The
  // stored half holds the key pairs, the returned half just totals and a sample.
  store->insert_copy_plan(std::move(built->stored));
  co_return std::move(built->plan);
}

}  // namespace qv::core::copy
