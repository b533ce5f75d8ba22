#pragma once
// Copy planning: a copy or move of a selection is checked, expanded into the exact list of
// objects with their destination keys, counted against what already exists at the destination
// and stored as a plan with an id and an expiry, before anything is written. Planning reads
// both buckets (ListObjectsV2, HeadObject), one request at a time, and writes nothing. Log
// target "quorvane_core::copy::plan".

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/aws/client_source.hpp"
#include "core/copy/plan/records.hpp"
#include "core/copy/store/store.hpp"
#include "core/error/core_error.hpp"

namespace qv::core::copy {

inline constexpr std::string_view kCopyPlanTarget = "quorvane_core::copy::plan";

// The bounds of one plan. The defaults are the program's; tests shrink the page size and the
// page count to reach the page bound with a handful of objects.
struct CopyPlanLimits {
  std::uint64_t object_cap = 100000;  // objects one plan may cover
  int page_size = 1000;               // MaxKeys of every listing page
  std::uint32_t max_pages = 1000;     // pages one listing (one prefix, the destination) may read
};

// The two results of one planning run, made together.
struct BuiltCopyPlan {
  CopyPlan plan;
  StoredCopyPlan stored;
};

// "cpl-" and the 32 lower-case hex digits of a random version-4 UUID.
std::string new_copy_plan_id();

// InvalidInput "source": "A single copy can cover at most N objects. Narrow the selection and
// try again." with N the object cap.
CoreError copy_plan_limit_error(std::uint64_t object_cap);

// The client for a bucket as planning uses it: the account's client in the bucket's learned
// region, proven by one ListObjectsV2 (MaxKeys 1) of `prefix`; a redirect to another region is
// followed once (logging "planning a copy against the bucket's own region") and that region
// learned. Fails with the lookup's error or the probe's classified one
// ("ListObjectsV2(copy plan probe)"). Must run on a runtime thread.
boost::asio::awaitable<std::expected<ClientHandle, CoreError>> copy_plan_client_for_bucket(
    S3ClientSourcePtr source, std::string account_context_id, std::string bucket, std::string prefix);

// Builds the plan: validation and the destination checks before any request; the source and
// destination clients; the refusal of a move onto itself or into a selected folder through two
// account contexts that reach the same storage (same bucket name, reach_same_storage); the
// expansion of every selected prefix (every object below it, at
// every depth) and a HeadObject of every selected key no prefix covered; the planned objects in
// key order with their destination keys; the count of planned names already taken at the
// destination. Any refusal or storage failure ends planning with that error and nothing in
// part; a prefix still unfinished after `limits.max_pages` pages refuses the plan with
// copy_plan_limit_error, since a partial folder plan would leave objects behind. Nothing is
// stored. Must run on a runtime thread.
boost::asio::awaitable<std::expected<BuiltCopyPlan, CoreError>> build_copy_plan(std::string plan_id,
                                                                                CopyPlanRequest request,
                                                                                CopyPlanLimits limits,
                                                                                std::int64_t expires_at,
                                                                                S3ClientSourcePtr source);

// The planning command: makes the id, fixes the expiry at the store's clock reading now plus
// the plan lifetime (saturating), builds the plan and, when that succeeds, stores it in `store`
// and answers its summary. A failure stores nothing. Must run on a runtime thread.
boost::asio::awaitable<std::expected<CopyPlan, CoreError>> plan_copy(std::shared_ptr<CopyPlanStore> store,
                                                                     S3ClientSourcePtr source, CopyPlanLimits limits,
                                                                     CopyPlanRequest request);

}  // namespace qv::core::copy
