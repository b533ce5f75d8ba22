/*
 * Keeps finished plans in a map by id and hands each one out at most once. An insert first sweeps
 * out expired plans, and a take checks existence, then expiry, then the typed phrase, before it
 * removes the plan. The mutex covers each whole operation, so two takes of one id cannot both
 * succeed.
 */
#include "core/delete/store.hpp"

namespace qv::core::deletion {

CoreError plan_no_longer_valid() {
  return invalid_input("deletePlanId", "This delete plan is no longer valid. Review the selection and try again.");
}

DeletePlanStore::DeletePlanStore(MillisClock clock) : clock_(std::move(clock)) {}

void DeletePlanStore::insert_delete_plan(StoredDeletePlan plan) {
  std::lock_guard lock(mutex_);
  const std::int64_t now = clock_();
  std::erase_if(plans_, [now](const auto& entry) { return entry.second.expires_at <= now; });
  // A copy serves as the map key, so the stored plan keeps its own id.
  std::string id = plan.delete_plan_id;
  plans_.insert_or_assign(std::move(id), std::move(plan));
}

std::expected<StoredDeletePlan, CoreError> DeletePlanStore::take_delete_plan(
    std::string_view delete_plan_id, const std::optional<std::string>& confirmation) {
  std::lock_guard lock(mutex_);
  auto it = plans_.find(delete_plan_id);
  if (it == plans_.end()) return std::unexpected(plan_no_longer_valid());
  // The expiry moment itself is already too late: a plan expiring at 600000 can be taken at 599999
  // but not at 600000.
  if (it->second.expires_at <= clock_()) {
    plans_.erase(it);
    return std::unexpected(plan_no_longer_valid());
  }
  // Byte for byte: the phrase is what the user was shown, and a near miss is not a yes.
  if (const auto& phrase = it->second.confirmation_phrase; phrase && (!confirmation || *confirmation != *phrase))
    return std::unexpected(invalid_input("confirmation", "Type \"" + *phrase + "\" to confirm this delete."));
  // Moved out before the erase, which destroys the entry.
  StoredDeletePlan plan = std::move(it->second);
  plans_.erase(it);
  return plan;
}

bool DeletePlanStore::holds(std::string_view delete_plan_id) const {
  std::lock_guard lock(mutex_);
  return plans_.find(delete_plan_id) != plans_.end();
}

}  // namespace qv::core::deletion
