/*
 * Carries a delete through its two stages: planning builds a plan and stores its exact targets,
 * and execution takes that plan out of the store and spawns the run that works through it. The
 * plan id is what links the two calls, and the delete id answered by execution is what a later
 * cancel needs. Plans and running deletes live in shared objects, so a coroutine or a run can hold
 * them by itself.
 */
#include "core/delete/service.hpp"

#include <limits>

#include "platform/fs/time.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace qv::core::deletion {

namespace asio = boost::asio;

namespace {

// Expects b to be zero or more, since a negative b would overflow the subtraction. With a 10 below
// the maximum and b 600000, the test holds and the maximum is answered instead of a wrapped
// negative expiry.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

// A free coroutine with by-value parameters: its frame owns the request, source, store and clock,
// so it does not reach back into the service while suspended. The store is touched only after the
// build succeeded.
asio::awaitable<std::expected<DeletePlan, CoreError>> plan_and_store(DeletePlanRequest request,
                                                                     S3ClientSourcePtr source,
                                                                     std::shared_ptr<DeletePlanStore> plans,
                                                                     MillisClock clock) {
  std::string id = new_delete_plan_id();
  // Counted from the start: a long expansion leaves less time to confirm.
  const std::int64_t expires_at = saturating_add(std::max<std::int64_t>(clock(), 0), kPlanLifetime.count());
  std::expected<BuiltDeletePlan, CoreError> built;
  auto building = build_delete_plan(std::move(id), std::move(request), expires_at, std::move(source));
  built = co_await std::move(building);
  if (!built) co_return std::unexpected(std::move(built.error()));
  plans->insert_delete_plan(std::move(built->stored));
  co_return std::move(built->plan);
}

}  // namespace

DeleteService::DeleteService(rt::Runtime& runtime, S3ClientSourcePtr source, DeleteServiceOptions options)
    : runtime_(runtime), source_(std::move(source)), options_(std::move(options)) {
  // The default must be in place before the store is built, because the store gets its own copy.
  // Expiry is then written and checked against the same clock.
  if (!options_.clock) options_.clock = [] { return fs::now_unix_millis(); };
  plans_ = std::make_shared<DeletePlanStore>(options_.clock);
}

asio::awaitable<std::expected<DeletePlan, CoreError>> DeleteService::plan_delete(DeletePlanRequest request) {
  return plan_and_store(std::move(request), source_, plans_, options_.clock);
}

std::expected<std::string, CoreError> DeleteService::execute_delete(DeleteExecuteRequest request,
                                                                    DeleteEventSink sink) {
  // This removes the plan, so a failure further down means planning again; it also keeps one plan
  // from starting two deletes.
  auto taken = plans_->take_delete_plan(request.delete_plan_id, request.confirmation);
  if (!taken) return std::unexpected(std::move(taken.error()));
  StoredDeletePlan plan = std::move(*taken);

  auto client = source_->s3_client_for(plan.account_context_id, plan.region);
  if (!client) return std::unexpected(std::move(client.error()));
  if (client->account_context_id != plan.account_context_id)
    return std::unexpected(internal_error("The resolved client does not belong to the plan's account context."));

  // The counter keeps ids apart when two deletes start in the same millisecond: at clock 1000 the
  // first two are "del-1000-0" and "del-1000-1".
  const std::uint64_t counter = started_.fetch_add(1);
  const std::string delete_id =
      "del-" + std::to_string(std::max<std::int64_t>(options_.clock(), 0)) + "-" + std::to_string(counter);
  auto control = transfer::TransferControl::create();
  // Registered before the run is spawned, so a cancel can find the delete from its first moment.
  // The control is passed here before it is moved into the run below.
  running_->add(delete_id, control);

  // Logged before the plan is moved into the run, while its fields can still be read.
  QV_INFO(kDeleteTarget, "starting a delete", {"delete_id", delete_id}, {"delete_plan_id", plan.delete_plan_id},
          {"account_context_id", plan.account_context_id}, {"bucket", plan.bucket}, {"region", plan.region},
          {"versioning", bucket_versioning_name(plan.versioning)}, {"objects", plan.targets.size()});

  DeleteRun run{delete_id,       std::move(plan), std::move(*client),   std::move(control),
                std::move(sink), running_,        options_.retry_timing};
  runtime_.spawn(run_delete(std::move(run)));
  return delete_id;
}

// The line is logged only when the registry reports that it cancelled something, so an unknown id
// leaves no trace.
void DeleteService::cancel_delete(std::string_view delete_id) {
  if (running_->cancel(delete_id)) QV_INFO(kDeleteTarget, "cancelled a delete", {"delete_id", delete_id});
}

asio::awaitable<std::expected<VersionListing, CoreError>> DeleteService::list_versions(ListVersionsRequest request) {
  return list_key_versions(source_, std::move(request), options_.version_limits);
}

std::string delete_id_json(std::string_view delete_id) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("deleteId", delete_id);
  w.end_object();
  return out;
}

}  // namespace qv::core::deletion
