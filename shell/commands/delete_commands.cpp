/*
 * Carries the page's delete and version-listing calls to the core's deletion service and turns its
 * answers into JSON text. The handlers share one path: refuse if the core has no such service,
 * parse the request, call the service, then map a failure to a command error. Planning and listing
 * are awaited and answer with their full result. Executing answers with an id alone, and what
 * happens afterwards travels over the call's channel as events.
 */
#include "shell/commands/delete_commands.hpp"

#include "core/delete/requests.hpp"
#include "core/delete/service.hpp"

namespace qv::shell {
namespace {

namespace deletion = core::deletion;
using boost::asio::awaitable;

// A delete's messages, sent over the page's channel as their JSON text.
deletion::DeleteEventSink delete_sink(desktop::ChannelPtr channel) {
  // The sink keeps its own channel pointer, so it still works after the command has answered and
  // its context is gone. The result of send goes back to the service.
  return [channel = std::move(channel)](deletion::DeleteEvent event) {
    return channel->send(deletion::to_json_text(event));
  };
}

}  // namespace

awaitable<CommandResult> run_objects_delete_plan(CommandContext ctx) {
  // The dispatcher refuses a call without a core before any handler runs, so only the service
  // itself needs a test here.
  if (!ctx.core->deletes) co_return not_available(ctx.name);
  auto request = deletion::parse_delete_plan_request(*ctx.request);
  if (!request) co_return bad_request(ctx, request.error());
  std::expected<deletion::DeletePlan, core::CoreError> plan;
  auto planning = ctx.core->deletes->plan_delete(std::move(*request));
  plan = co_await std::move(planning);
  if (!plan) co_return command_error(std::move(plan.error()));
  co_return deletion::to_json_text(*plan);
}

awaitable<CommandResult> run_objects_delete_execute(CommandContext ctx) {
  if (!ctx.core->deletes) co_return not_available(ctx.name);
  auto request = deletion::parse_delete_execute_request(*ctx.request);
  if (!request) co_return bad_request(ctx, request.error());
  // There is no co_await: the id or the error comes back directly, and the request's later events
  // pass through the sink.
  auto id = ctx.core->deletes->execute_delete(std::move(*request), delete_sink(ctx.on_event));
  if (!id) co_return command_error(std::move(id.error()));
  co_return deletion::delete_id_json(*id);
}

awaitable<CommandResult> run_objects_delete_cancel(CommandContext ctx) {
  if (!ctx.core->deletes) co_return not_available(ctx.name);
  auto id = deletion::parse_cancel_delete_request(*ctx.request);
  if (!id) co_return bad_request(ctx, id.error());
  // The answer is null for every id that parses, so it does not tell the page whether a delete
  // with that id was running.
  ctx.core->deletes->cancel_delete(*id);
  co_return std::string("null");
}

awaitable<CommandResult> run_objects_list_versions(CommandContext ctx) {
  if (!ctx.core->deletes) co_return not_available(ctx.name);
  auto request = deletion::parse_list_versions_request(*ctx.request);
  if (!request) co_return bad_request(ctx, request.error());
  std::expected<deletion::VersionListing, core::CoreError> listing;
  auto listing_call = ctx.core->deletes->list_versions(std::move(*request));
  listing = co_await std::move(listing_call);
  if (!listing) co_return command_error(std::move(listing.error()));
  co_return deletion::to_json_text(*listing);
}

}  // namespace qv::shell
