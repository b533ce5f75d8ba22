/*
 * Keeps copy plans in a map by id between planning and the enqueue. An insert sweeps out expired
 * plans first; a take moves the plan out and erases its entry, so of two takes of one stored plan
 * at most one succeeds.
 */
#include "core/copy/store/store.hpp"

#include "platform/fs/time.hpp"

namespace qv::core::copy {

MillisClock system_millis_clock() {
  return [] { return qv::fs::now_unix_millis(); };
}

CoreError copy_plan_no_longer_valid() {
  return invalid_input("copyPlanId", "This copy plan is no longer valid. Review the selection and try again.");
}

CopyPlanStore::CopyPlanStore(MillisClock clock) : clock_(std::move(clock)) {}

void CopyPlanStore::insert_copy_plan(StoredCopyPlan plan) {
  std::lock_guard lock(mutex_);
  const std::int64_t now = clock_();
  // A plan expiring at 5000 is dropped once the clock reads 5000, the same boundary take_copy_plan
  // uses.
  std::erase_if(plans_, [now](const auto& entry) { return entry.second.expires_at <= now; });
  // Copied out first, because the plan itself is moved in the same call.
  std::string id = plan.copy_plan_id;
  plans_.insert_or_assign(std::move(id), std::move(plan));
}

std::expected<StoredCopyPlan, CoreError> CopyPlanStore::take_copy_plan(std::string_view copy_plan_id,
                                                                       bool move_confirmed) {
  std::lock_guard lock(mutex_);
  auto it = plans_.find(copy_plan_id);
  if (it == plans_.end()) return std::unexpected(copy_plan_no_longer_valid());
  if (it->second.expires_at <= clock_()) {
    plans_.erase(it);
    return std::unexpected(copy_plan_no_longer_valid());
  }
  // Checked after expiry, so an expired Move is refused as no longer valid, not for its missing
  // confirmation.
  if (it->second.operation == CopyOperation::Move && !move_confirmed)
    return std::unexpected(
        invalid_input("moveConfirmed", "Moving objects deletes the originals, so it needs explicit confirmation."));
  StoredCopyPlan plan = std::move(it->second);
  plans_.erase(it);
  return plan;
}

bool CopyPlanStore::holds(std::string_view copy_plan_id) const {
  std::lock_guard lock(mutex_);
  return plans_.find(copy_plan_id) != plans_.end();
}

}  // namespace qv::core::copy
