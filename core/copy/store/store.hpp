#pragma once
// The copy plan store: every plan that copy planning made, in memory, until the copy enqueue
// takes it (once) or it expires, 600 s after its planning started. Expired plans leave on the
// take that finds them or on the next insert; there is no timer. Thread-safe: one lock, held
// only inside one insert or one take, with the clock read under it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.hpp"
#include "core/transfer/plan/plan.hpp"

namespace qv::core::copy {

using qv::core::transfer::CopyRoute;

enum class CopyOperation : std::uint8_t { Copy, Move };

inline constexpr std::chrono::milliseconds kCopyPlanLifetime{600'000};

// One object of a plan: its full source key, the full key it is copied to, its size.
struct PlannedCopyObject {
  std::string source_key;
  std::string destination_key;
  std::uint64_t size = 0;
  bool operator==(const PlannedCopyObject&) const = default;
};

// The executable form of a plan: both buckets with the regions planning reached them in, and
// every object in byte order of its source key.
struct StoredCopyPlan {
  std::string copy_plan_id;
  CopyOperation operation = CopyOperation::Copy;
  CopyRoute route = CopyRoute::ServerSide;
  std::string source_account_context_id;
  std::string source_region;
  std::string source_bucket;
  std::string destination_account_context_id;
  std::string destination_region;
  std::string destination_bucket;
  std::vector<PlannedCopyObject> objects;
  std::int64_t expires_at = 0;  // ms since 1970; valid while the clock reads earlier
};

// Wall-clock milliseconds since 1970 (0 before).
using MillisClock = std::function<std::int64_t()>;
MillisClock system_millis_clock();

// InvalidInput "copyPlanId": "This copy plan is no longer valid. Review the selection and try
// again."
CoreError copy_plan_no_longer_valid();

class CopyPlanStore {
 public:
  explicit CopyPlanStore(MillisClock clock = system_millis_clock());

  // Drops every expired plan, then stores `plan` under its id (replacing one of the same id),
  // expired or not.
  void insert_copy_plan(StoredCopyPlan plan);

  // Removes and answers the plan. Refusals: no such plan, or it expired (it is removed):
  // copy_plan_no_longer_valid(); a Move plan without the move confirmation: InvalidInput
  // "moveConfirmed", the plan staying in place.
  std::expected<StoredCopyPlan, CoreError> take_copy_plan(std::string_view copy_plan_id, bool move_confirmed);

  // Whether a plan of that id is held, expired or not.
  bool holds(std::string_view copy_plan_id) const;

  // The store's clock (planning counts expiry from it too).
  std::int64_t now() const { return clock_(); }

 private:
  MillisClock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, StoredCopyPlan, std::less<>> plans_;  // guarded by mutex_
};

}  // namespace qv::core::copy
