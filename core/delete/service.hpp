#pragma once
// The delete service of the core: plans (made, stored, taken once), the running deletes and
// their cancel, and the version listing of one key. One instance per core service, built with
// it; thread-safe. Log target "quorvane_core::delete".
//
// Locks: the plan store's and the running-delete registry's, each held for one map operation,
// never together; clients are resolved with neither held.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/aws/client_source.hpp"
#include "core/delete/engine.hpp"
#include "core/delete/events.hpp"
#include "core/delete/plan.hpp"
#include "core/delete/requests.hpp"
#include "core/delete/store.hpp"
#include "core/delete/versions.hpp"
#include "core/error/core_error.hpp"
#include "core/transfer/retry/retry.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::deletion {

inline constexpr std::string_view kDeleteTarget = "quorvane_core::delete";

struct DeleteServiceOptions {
  // Plan expiry and delete ids read this clock; the program's is the wall clock.
  MillisClock clock;
  // The waits between attempts of a delete request.
  transfer::RetryTiming retry_timing = transfer::RetryTiming::system();
  VersionListingLimits version_limits;
};

class DeleteService {
 public:
  // Deletes run as tasks of `runtime` with Browse clients of `source`.
  DeleteService(rt::Runtime& runtime, S3ClientSourcePtr source, DeleteServiceOptions options = {});

  // objects_delete_plan: a new plan id and an expiry counted from now, the plan built and
  // stored. Answers the page's record, or the planning's CoreError (nothing stored).
  boost::asio::awaitable<std::expected<DeletePlan, CoreError>> plan_delete(DeletePlanRequest request);

  // objects_delete_execute: takes the plan (after its typed confirmation), resolves the plan's
  // client, registers the delete and starts its run, whose messages go to `sink`. Answers the
  // new delete id at once. Failures: the take's InvalidInput (the plan then stays only after a
  // wrong confirmation), the client's error, Internal when the client serves another account;
  // after the take the plan is gone whatever happens.
  std::expected<std::string, CoreError> execute_delete(DeleteExecuteRequest request, DeleteEventSink sink);

  // objects_delete_cancel: stops a running delete; an id that is not running changes nothing.
  void cancel_delete(std::string_view delete_id);

  // objects_list_versions.
  boost::asio::awaitable<std::expected<VersionListing, CoreError>> list_versions(ListVersionsRequest request);

  const std::shared_ptr<DeletePlanStore>& plans() const noexcept { return plans_; }
  const std::shared_ptr<RunningDeletes>& running() const noexcept { return running_; }

 private:
  rt::Runtime& runtime_;
  S3ClientSourcePtr source_;
  DeleteServiceOptions options_;
  std::shared_ptr<DeletePlanStore> plans_;
  std::shared_ptr<RunningDeletes> running_ = std::make_shared<RunningDeletes>();
  std::atomic<std::uint64_t> started_{0};
};

// JSON of execute's answer: {"deleteId":"..."}.
std::string delete_id_json(std::string_view delete_id);

}  // namespace qv::core::deletion
