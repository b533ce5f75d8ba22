#pragma once
// The delete plan store: every plan made by planning, in memory, until execution takes it (once)
// or it expires, 600 s after its planning started. Expired plans leave on the take that finds
// them or on the next insert; there is no timer. Thread-safe: one lock, held only inside one
// insert or one take, with the clock read under it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/delete/plan.hpp"
#include "core/error/core_error.hpp"

namespace qv::core::deletion {

inline constexpr std::chrono::milliseconds kPlanLifetime{600'000};

// Wall-clock milliseconds since 1970 (0 before).
using MillisClock = std::function<std::int64_t()>;

// InvalidInput "deletePlanId": "This delete plan is no longer valid. Review the selection and
// try again."
CoreError plan_no_longer_valid();

class DeletePlanStore {
 public:
  explicit DeletePlanStore(MillisClock clock);

  // Drops every expired plan, then stores `plan` under its id (replacing one of the same id),
  // expired or not.
  void insert_delete_plan(StoredDeletePlan plan);

  // Removes and answers the plan. Refusals: no such plan, or it expired (it is removed):
  // plan_no_longer_valid(); a plan with a phrase and a confirmation that is missing or differs
  // in any byte: InvalidInput "confirmation" "Type "<phrase>" to confirm this delete.", the plan
  // staying in place. Without a phrase the confirmation is not looked at.
  std::expected<StoredDeletePlan, CoreError> take_delete_plan(std::string_view delete_plan_id,
                                                              const std::optional<std::string>& confirmation);

  // Whether a plan of that id is held, expired or not.
  bool holds(std::string_view delete_plan_id) const;

 private:
  MillisClock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, StoredDeletePlan, std::less<>> plans_;  // guarded by mutex_
};

}  // namespace qv::core::deletion
