#pragma once
// Delete plans: the records of the planning command and the planning itself. A plan is worked
// out before anything is deleted: the selection is checked, folders are expanded by a flat
// listing, and the exact list of targets is fixed together with the counts the page shows, the
// bucket's versioning state and the phrase the user must type. Log target
// "quorvane_core::delete::plan".

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/aws/client_source.hpp"
#include "core/aws/versioning.hpp"
#include "core/error/core_error.hpp"

namespace qv::core::deletion {

inline constexpr std::string_view kPlanTarget = "quorvane_core::delete::plan";

inline constexpr std::size_t kMaxPlanVersions = 1000;
inline constexpr std::size_t kMaxPlanObjects = 100000;
inline constexpr int kPlanPageSize = 1000;
inline constexpr std::uint32_t kMaxPagesPerPrefix = 1000;
inline constexpr std::size_t kSampleKeys = 20;
inline constexpr std::size_t kLogSampleKeys = 5;
inline constexpr std::uint64_t kCountPhraseThreshold = 101;
inline constexpr std::size_t kMaxLabelScalars = 64;

// One object (no version id) or one object version to delete.
struct DeleteTarget {
  std::string key;
  std::optional<std::string> version_id;
  bool operator==(const DeleteTarget&) const = default;
};

enum class DeleteMode { Current, Versions };
std::string_view delete_mode_name(DeleteMode mode) noexcept;  // "Current" / "Versions"

struct ObjectVersionRef {
  std::string key;
  std::string version_id;
};

// Current objects: keys, and folder prefixes whose every object is deleted.
struct CurrentSelection {
  std::vector<std::string> keys;
  std::vector<std::string> prefixes;
};
// Chosen versions and delete markers.
struct VersionsSelection {
  std::vector<ObjectVersionRef> versions;
};
using DeleteSelection = std::variant<CurrentSelection, VersionsSelection>;

struct DeletePlanRequest {
  std::string account_context_id;
  std::string bucket;
  DeleteSelection selection;
};

// What the page is shown of a plan.
struct DeletePlan {
  std::string delete_plan_id;
  std::string account_context_id;
  std::string bucket;
  DeleteMode mode = DeleteMode::Current;
  BucketVersioning versioning = BucketVersioning::Unknown;
  bool recoverable = false;
  std::uint64_t object_count = 0;
  std::uint64_t total_bytes = 0;
  std::vector<std::string> sample_keys;
  std::vector<std::string> prefixes;
  std::optional<std::string> confirmation_phrase;
  std::int64_t expires_at = 0;
};
// Compact JSON, members in the record's fixed order; confirmationPhrase null when none.
std::string to_json_text(const DeletePlan& plan);

// What execution takes: the exact targets, in plan order (by key, then version id, bytewise).
struct StoredDeletePlan {
  std::string delete_plan_id;
  std::string account_context_id;
  std::string region;  // of the client the plan was made with; execution asks for this one
  std::string bucket;
  std::vector<DeleteTarget> targets;
  std::optional<std::string> confirmation_phrase;
  std::int64_t expires_at = 0;
  DeleteMode mode = DeleteMode::Current;
  BucketVersioning versioning = BucketVersioning::Unknown;
};

struct BuiltDeletePlan {
  DeletePlan plan;
  StoredDeletePlan stored;
};

// "dpl-" and 32 lower-case hex digits of a random version-4 UUID.
std::string new_delete_plan_id();

// InvalidInput "selection": "A single delete can cover at most 100000 objects. Narrow the
// selection and try again."
CoreError delete_limit_error();

// Object key -> listed size (0 for a selected key), in byte order.
using ObjectMap = std::map<std::string, std::uint64_t>;

// The objects of a Current selection: every selected key (not looked up), and every object a
// flat ListObjectsV2 lists under each prefix, one request at a time. Fails with the listing's
// classified error (a redirect is not followed: RegionRedirect), Internal "The service repeated
// a listing page token.", or delete_limit_error() once more than 100000 keys are known or a
// prefix still has more to list after 1000 pages (a plan must cover everything selected).
boost::asio::awaitable<std::expected<ObjectMap, CoreError>> expand_delete_selection(ClientHandle client,
                                                                                    std::string bucket,
                                                                                    std::vector<std::string> keys,
                                                                                    std::vector<std::string> prefixes);

// The folder name of a prefix (its last segment, trailing slashes removed) when it can serve as
// a typed phrase: 1 to 64 characters, no outer white space, no control or invisible character.
std::optional<std::string> folder_label(std::string_view prefix);

// The phrase to type: "permanently delete" for versions; for current objects the folder label of
// a single prefix, else "delete N objects" for several prefixes, an unusable label, or 101 or
// more objects without prefixes; none otherwise. `prefixes` is the deduplicated list.
std::optional<std::string> confirmation_phrase(DeleteMode mode, const std::vector<std::string>& prefixes,
                                               std::uint64_t object_count);

// Checks the request, resolves the bucket's client, reads the versioning state (and resolves the
// client again, since that read may have learned the bucket's region), works out the targets and
// the page's figures, and logs "planned a delete". Nothing is deleted or stored. Must run on a
// runtime thread.
boost::asio::awaitable<std::expected<BuiltDeletePlan, CoreError>> build_delete_plan(std::string plan_id,
                                                                                    DeletePlanRequest request,
                                                                                    std::int64_t expires_at,
                                                                                    S3ClientSourcePtr source);

}  // namespace qv::core::deletion
