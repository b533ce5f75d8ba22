/*
 * Parses a copy planning request, has the core build the plan with clients meant for browsing, and
 * answers with the plan as JSON or with the error.
 */
#include "shell/commands/copy_commands.hpp"

#include "core/app/core.hpp"
#include "core/copy/plan/plan.hpp"

namespace qv::shell {

namespace copy = core::copy;
using boost::asio::awaitable;

awaitable<CommandResult> run_transfers_plan_copy(CommandContext ctx) {
  // Read first, so that only a well-formed request hears that planning is not available.
  auto request = copy::parse_copy_plan_request(*ctx.request);
  if (!request) co_return bad_request(ctx, request.error());
  // clients is dereferenced below to get the browse source, so this test must stay ahead of that
  // call.
  if (!ctx.core->clients) co_return not_available(ctx.name);
  std::expected<copy::CopyPlan, core::CoreError> plan;
  auto planning = copy::plan_copy(ctx.core->copy_plans, ctx.core->clients->source(core::ClientPurpose::Browse),
                                  ctx.core->copy_plan_limits, std::move(*request));
  plan = co_await std::move(planning);
  if (!plan) co_return command_error(std::move(plan.error()));
  co_return copy::to_json_text(*plan);
}

}  // namespace qv::shell
