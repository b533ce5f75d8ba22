/*
 * Turns a user's delete selection into a fixed list of targets plus the summary to be confirmed
 * before anything is deleted. build_delete_plan checks the selection first, without the network,
 * then reads the bucket's versioning, and in Current mode lists every selected folder through
 * expand_delete_selection. The result has two halves built from the same data: a plan to show,
 * with counts, samples and a confirmation phrase, and a stored plan that holds the full targets.
 * Any failure on the way ends the build, so no partial plan is returned.
 */
#include "core/delete/plan.hpp"

#include <algorithm>
#include <limits>

#include "core/aws/pager.hpp"
#include "core/aws/sdk_failure.hpp"
#include "core/delete/text.hpp"
#include "core/redact/redact.hpp"
#include "core/validate/validate.hpp"
#include "platform/crypto/random.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace qv::core::deletion {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kListLabel = "ListObjectsV2(delete plan)";

// Compares against max - b because a + b itself would wrap. With a = max - 1 and b = 5, a exceeds
// max - 5 and the answer is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

CoreError nothing_selected() { return invalid_input("selection", "Nothing was selected to delete."); }

std::expected<void, CoreError> check_key(std::string_view key) {
  if (key.empty()) return std::unexpected(invalid_input("key", "An object key is required."));
  return validate_text_field("key", key);
}

// std::unique drops only neighbouring duplicates, so the sort has to come first. T needs operator<
// and ==.
template <class T>
void sort_unique(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Checks a Current selection and leaves its keys and prefixes sorted without duplicates.
std::expected<void, CoreError> check_current(CurrentSelection& s) {
  // Each explicit key is checked before the emptiness and size tests, so a bad key is the error
  // reported first.
  for (const auto& key : s.keys)
    if (auto v = check_key(key); !v) return v;
  if (s.keys.empty() && s.prefixes.empty()) return std::unexpected(nothing_selected());
  for (const auto& prefix : s.prefixes) {
    // An empty prefix matches every key in a listing, which would plan the whole bucket.
    if (prefix.empty())
      return std::unexpected(invalid_input(
          "prefixes", "Deleting a whole bucket is not supported. Select the folders or objects to delete."));
    // A listing matches prefixes as plain text: "photos" would also take in "photos-old/a.jpg",
    // while "photos/" stays inside the folder.
    if (prefix.back() != '/') return std::unexpected(invalid_input("prefixes", "A folder prefix must end with '/'."));
    if (auto v = validate_text_field("key", prefix); !v) return v;
  }
  // Counts the keys as given, before duplicates go. Objects found under the prefixes are counted
  // later, in expand_delete_selection.
  if (s.keys.size() > kMaxPlanObjects) return std::unexpected(delete_limit_error());
  sort_unique(s.keys);
  sort_unique(s.prefixes);
  return {};
}

// Checks a Versions selection and answers its (key, versionId) pairs sorted without duplicates.
std::expected<std::vector<DeleteTarget>, CoreError> check_versions(const VersionsSelection& s) {
  if (s.versions.empty()) return std::unexpected(nothing_selected());
  if (s.versions.size() > kMaxPlanVersions)
    return std::unexpected(
        invalid_input("selection", "At most 1000 versions can be deleted at once. Select fewer versions."));
  // Pairs order by key, then version id, which gives sort_unique its comparison. Two versions of
  // one key both stay; only an identical pair is dropped.
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(s.versions.size());
  for (const auto& v : s.versions) {
    if (auto ok = check_key(v.key); !ok) return std::unexpected(ok.error());
    if (v.version_id.empty())
      return std::unexpected(
          invalid_input("versionId", "A version id must not be empty; use null for the current version."));
    if (auto ok = validate_text_field("versionId", v.version_id); !ok) return std::unexpected(ok.error());
    pairs.emplace_back(v.key, v.version_id);
  }
  sort_unique(pairs);
  std::vector<DeleteTarget> targets;
  targets.reserve(pairs.size());
  for (auto& [key, version] : pairs) targets.push_back(DeleteTarget{std::move(key), std::move(version)});
  return targets;
}

// Code points that may not stand in a typed phrase: controls and invisible formatting.
bool excluded_from_label(char32_t c) noexcept {
  struct Range {
    char32_t first, last;
  };
  // Both ends of a range belong to it: U+200B to U+200F are all refused, U+2010 is not.
  static constexpr Range kExcluded[] = {
      {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x2028, 0x2029},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  for (const auto& r : kExcluded)
    if (c >= r.first && c <= r.last) return true;
  return false;
}

std::string count_phrase(std::uint64_t n) { return "delete " + std::to_string(n) + " objects"; }

// Takes the client's shared_ptr by value, so the coroutine's frame keeps the client alive until
// the answer arrives.
asio::awaitable<aws::Outcome<aws::s3::ListObjectsV2Result>> list_page(std::shared_ptr<aws::S3Client> client,
                                                                      aws::s3::ListObjectsV2Input in) {
  std::optional<aws::Outcome<aws::s3::ListObjectsV2Result>> r;
  r = co_await client->list_objects_v2(std::move(in));
  co_return std::move(*r);
}

}  // namespace

std::string_view delete_mode_name(DeleteMode mode) noexcept {
  return mode == DeleteMode::Current ? "Current" : "Versions";
}

std::string to_json_text(const DeletePlan& p) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("deletePlanId", p.delete_plan_id);
  w.member("accountContextId", p.account_context_id);
  w.member("bucket", p.bucket);
  w.member("mode", delete_mode_name(p.mode));
  w.member("versioning", bucket_versioning_name(p.versioning));
  w.member("recoverable", p.recoverable);
  w.member("objectCount", p.object_count);
  w.member("totalBytes", p.total_bytes);
  w.key("sampleKeys").begin_array();
  for (const auto& k : p.sample_keys) w.string(k);
  w.end_array();
  w.key("prefixes").begin_array();
  for (const auto& k : p.prefixes) w.string(k);
  w.end_array();
  if (p.confirmation_phrase)
    w.member("confirmationPhrase", *p.confirmation_phrase);
  else
    w.member_null("confirmationPhrase");
  w.member("expiresAt", p.expires_at);
  w.end_object();
  return out;
}

// Dropping the four hyphens of a 36-character UUID leaves 32 hex digits after the "dpl-".
std::string new_delete_plan_id() {
  std::string id = "dpl-";
  for (char c : crypto::uuid_v4())
    if (c != '-') id.push_back(c);
  return id;
}

CoreError delete_limit_error() {
  return invalid_input("selection",
                       "A single delete can cover at most 100000 objects. Narrow the selection and try again.");
}

// Collects into one map keyed by object key, so an object reached twice, by its own key and a
// folder or by overlapping prefixes such as "a/" and "a/b/", is planned once. Pages are fetched
// one after another, each prefix starting without a token.
asio::awaitable<std::expected<ObjectMap, CoreError>> expand_delete_selection(ClientHandle client, std::string bucket,
                                                                             std::vector<std::string> keys,
                                                                             std::vector<std::string> prefixes) {
  ObjectMap objects;
  // An explicit key is not looked up, so its size stays 0 unless a listing below also finds it.
  // The byte total therefore covers listed objects only.
  for (auto& key : keys) objects.emplace(std::move(key), 0);
  for (const auto& prefix : prefixes) {
    std::optional<std::string> token;
    RepeatGuard<std::string> sent;
    for (std::uint32_t pages = 1;; ++pages) {
      aws::s3::ListObjectsV2Input in;
      in.bucket = bucket;
      in.prefix = prefix;
      in.max_keys = kPlanPageSize;
      in.continuation_token = token;
      std::optional<aws::Outcome<aws::s3::ListObjectsV2Result>> page;
      page = co_await list_page(client.client, std::move(in));
      // One failed page drops everything gathered so far; a partial list would look like a
      // complete plan.
      if (!page->has_value()) co_return std::unexpected(classify(kListLabel, page->error(), bucket, std::nullopt));
      for (auto& object : (*page)->contents) {
        if (object.key.empty()) continue;
        // Assigning rather than inserting lets the listed size replace the 0 of a key that was
        // also selected explicitly.
        objects.insert_or_assign(std::move(object.key), object.size);
      }
      // Checked after every page and across all prefixes together, so a huge folder stops the
      // listing soon after the limit instead of being read to its end.
      if (objects.size() > kMaxPlanObjects) co_return std::unexpected(delete_limit_error());
      std::optional<std::string> next = std::move((*page)->next_continuation_token);
      if (!next) break;
      // A token that comes round again would keep the loop fetching the same pages.
      if (sent.repeats(token, *next))
        co_return std::unexpected(internal_error("The service repeated a listing page token."));
      // Stopping here would plan a folder delete that leaves objects behind; the selection is
      // too large for one plan.
      if (pages >= kMaxPagesPerPrefix) co_return std::unexpected(delete_limit_error());
      token = std::move(next);
    }
  }
  QV_DEBUG(kPlanTarget, "expanded a delete selection", {"bucket", bucket}, {"keys", objects.size()},
           {"sample", redacted_key_sample(objects, kLogSampleKeys)});
  co_return objects;
}

// Answers the last path segment: "photos/2024/" gives "2024". A prefix of slashes alone leaves
// nothing and gives no label.
std::optional<std::string> folder_label(std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  const auto slash = prefix.rfind('/');
  const std::string_view label = slash == std::string_view::npos ? prefix : prefix.substr(slash + 1);
  // The label has to be typed back exactly, so text that is overlong or has white space at its
  // ends, which a user could hardly see, is refused.
  if (label.empty() || scalar_count(label) > kMaxLabelScalars || has_outer_white_space(label)) return std::nullopt;
  bool usable = true;
  for_each_scalar(label, [&](char32_t c, std::string_view) { usable = usable && !excluded_from_label(c); });
  if (!usable) return std::nullopt;
  return std::string(label);
}

// Picks what the user must type, or nothing for a small selection of explicit keys. One folder
// asks for its own name; several folders, or one whose name cannot be typed reliably, ask for the
// count, such as "delete 250 objects".
std::optional<std::string> confirmation_phrase(DeleteMode mode, const std::vector<std::string>& prefixes,
                                               std::uint64_t object_count) {
  // Deleting by version id removes data for good, so even a single version needs the phrase.
  if (mode == DeleteMode::Versions) return "permanently delete";
  if (prefixes.empty()) {
    if (object_count >= kCountPhraseThreshold) return count_phrase(object_count);
    return std::nullopt;
  }
  if (prefixes.size() == 1) {
    if (auto label = folder_label(prefixes.front())) return label;
  }
  return count_phrase(object_count);
}

asio::awaitable<std::expected<BuiltDeletePlan, CoreError>> build_delete_plan(std::string plan_id,
                                                                             DeletePlanRequest request,
                                                                             std::int64_t expires_at,
                                                                             S3ClientSourcePtr source) {
  // Bucket name and selection are checked before the client lookup, so invalid input costs no
  // request.
  if (auto v = validate_bucket_name(request.bucket); !v) co_return std::unexpected(v.error());
  const DeleteMode mode =
      std::holds_alternative<CurrentSelection>(request.selection) ? DeleteMode::Current : DeleteMode::Versions;
  std::vector<DeleteTarget> targets;
  std::vector<std::string> prefixes;
  if (auto* current = std::get_if<CurrentSelection>(&request.selection)) {
    if (auto v = check_current(*current); !v) co_return std::unexpected(v.error());
    // Copied, not moved: the prefixes are needed for the listing, the shown plan and the phrase.
    prefixes = current->prefixes;
  } else {
    auto checked = check_versions(std::get<VersionsSelection>(request.selection));
    if (!checked) co_return std::unexpected(checked.error());
    targets = std::move(*checked);
  }

  auto client = source->account_client_lookup(request.account_context_id, request.bucket);
  if (!client) co_return std::unexpected(client.error());
  std::expected<BucketVersioning, CoreError> versioning;
  auto reading = read_bucket_versioning(source, *client, request.bucket);
  versioning = co_await std::move(reading);
  if (!versioning) co_return std::unexpected(versioning.error());
  // The read follows a redirect and records the bucket's region: plan in that region, so that
  // the listing and the execution go where the bucket is.
  client = source->account_client_lookup(request.account_context_id, request.bucket);
  if (!client) co_return std::unexpected(client.error());

  std::uint64_t total_bytes = 0;
  if (mode == DeleteMode::Current) {
    // The explicit keys are moved out here; from now on they exist only in the expanded map and
    // then in targets.
    auto& current = std::get<CurrentSelection>(request.selection);
    std::expected<ObjectMap, CoreError> objects;
    auto expanding = expand_delete_selection(*client, request.bucket, std::move(current.keys), prefixes);
    objects = co_await std::move(expanding);
    if (!objects) co_return std::unexpected(objects.error());
    targets.reserve(objects->size());
    for (auto& [key, size] : *objects) {
      total_bytes = saturating_add(total_bytes, size);
      targets.push_back(DeleteTarget{key, std::nullopt});
    }
  }

  BuiltDeletePlan built;
  DeletePlan& plan = built.plan;
  plan.delete_plan_id = plan_id;
  plan.account_context_id = request.account_context_id;
  plan.bucket = request.bucket;
  plan.mode = mode;
  plan.versioning = *versioning;
  // In a versioned bucket a delete without a version id only adds a delete marker and the older
  // data stays. Deleting named versions, or a bucket whose versioning is not Enabled, gives no
  // such way back.
  plan.recoverable = mode == DeleteMode::Current && *versioning == BucketVersioning::Enabled;
  plan.object_count = targets.size();
  plan.total_bytes = total_bytes;
  // Sampled while targets is still filled; it is moved into the stored plan below.
  for (std::size_t i = 0; i < targets.size() && i < kSampleKeys; ++i) plan.sample_keys.push_back(targets[i].key);
  plan.prefixes = prefixes;
  plan.confirmation_phrase = confirmation_phrase(mode, prefixes, plan.object_count);
  plan.expires_at = expires_at;

  // Logs whether a phrase is needed, not the phrase itself, which can be a folder name. It has to
  // run before the moves below empty plan_id and request.
  QV_INFO(kPlanTarget, "planned a delete", {"delete_plan_id", plan_id},
          {"account_context_id", request.account_context_id}, {"bucket", request.bucket},
          {"mode", delete_mode_name(mode)}, {"versioning", bucket_versioning_name(plan.versioning)},
          {"recoverable", plan.recoverable}, {"object_count", plan.object_count}, {"total_bytes", total_bytes},
          {"prefixes", prefixes.size()}, {"typed_confirmation", plan.confirmation_phrase.has_value()});

  // The half kept for execution. It gets the same phrase and expiry as the shown plan, so what the
  // user confirms and what is stored agree.
  StoredDeletePlan& stored = built.stored;
  stored.delete_plan_id = std::move(plan_id);
  stored.account_context_id = std::move(request.account_context_id);
  // Taken from the second lookup, so it is the region known after the versioning read.
  stored.region = client->region;
  stored.bucket = std::move(request.bucket);
  stored.targets = std::move(targets);
  stored.confirmation_phrase = plan.confirmation_phrase;
  stored.expires_at = expires_at;
  stored.mode = mode;
  stored.versioning = plan.versioning;
  co_return built;
}

}  // namespace qv::core::deletion
