/*
 * Handlers that turn account requests into calls on the account manager and its results into JSON.
 * Each obtains the manager first, and those with a request parse it next, so a core service
 * without accounts answers before a malformed request is noticed. Connecting, submitting a code
 * and removing an account also drop that account's cached clients. The coroutine holds ctx and the
 * manager pointer by value, which keeps the core and the manager alive while it is suspended.
 */
#include "shell/commands/accounts_commands.hpp"

#include "core/accounts/profiles.hpp"

namespace qv::shell {
namespace {

namespace acc = core::accounts;
using boost::asio::awaitable;

// The account manager, when the core service has accounts (the client cache comes with it).
std::shared_ptr<acc::AccountManager> manager_of(const CommandContext& ctx) {
  // Tying accounts to clients means that a non-null manager also proves ctx.core->clients is set;
  // after_connect and run_accounts_remove dereference it on that ground.
  return ctx.core->clients ? ctx.core->accounts : nullptr;
}

// After a connection attempt, whatever its outcome: the account's clients go, the saved
// locations' regions come back. (The first connection's sweep of old journals is started by
// the account manager's own hook, whatever road the connection came by.)
void after_connect(const CommandContext& ctx, acc::AccountManager& m, const std::string& id) {
  ctx.core->clients->forget_account_clients(id);
  m.remember_location_regions(*ctx.core->clients);
}

template <class T>
CommandResult summary_result(std::expected<T, core::CoreError> r) {
  if (!r) return command_error(std::move(r.error()));
  return acc::account_summary_to_json(*r);
}

}  // namespace

awaitable<CommandResult> run_accounts_list(CommandContext ctx) {
  auto m = manager_of(ctx);
  if (!m) co_return not_available(ctx.name);
  co_return acc::account_summaries_to_json(m->list_account_summaries());
}

awaitable<CommandResult> run_accounts_add(CommandContext ctx) {
  auto m = manager_of(ctx);
  if (!m) co_return not_available(ctx.name);
  auto request = acc::deserialize_add_account_request(*ctx.request);
  if (!request) co_return bad_request(ctx, request.error());
  auto pending = m->add_account(std::move(*request));
  auto added = co_await std::move(pending);
  co_return summary_result(std::move(added));
}

awaitable<CommandResult> run_accounts_connect(CommandContext ctx) {
  auto m = manager_of(ctx);
  if (!m) co_return not_available(ctx.name);
  auto ref = acc::deserialize_account_ref(*ctx.request);
  if (!ref) co_return bad_request(ctx, ref.error());
  auto pending = m->connect_account(ref->accountContextId);
  auto connected = co_await std::move(pending);
  after_connect(ctx, *m, ref->accountContextId);
  co_return summary_result(std::move(connected));
}

awaitable<CommandResult> run_accounts_submit_mfa(CommandContext ctx) {
  auto m = manager_of(ctx);
  if (!m) co_return not_available(ctx.name);
  auto req = acc::deserialize_submit_mfa_request(*ctx.request);
  if (!req) co_return bad_request(ctx, req.error());
  // Copied out because the id is needed again after the await, while req gives up its token code
  // in the next call.
  const std::string id = req->accountContextId;
  auto pending = m->submit_mfa_code(id, std::move(req->tokenCode));
  auto connected = co_await std::move(pending);
  after_connect(ctx, *m, id);
  co_return summary_result(std::move(connected));
}

awaitable<CommandResult> run_accounts_set_locations(CommandContext ctx) {
  auto m = manager_of(ctx);
  if (!m) co_return not_available(ctx.name);
  auto req = acc::deserialize_set_locations_request(*ctx.request);
  if (!req) co_return bad_request(ctx, req.error());
  auto pending = m->set_account_locations(std::move(*req), ctx.core->clients);
  auto list = co_await std::move(pending);
  if (!list) co_return command_error(std::move(list.error()));
  co_return acc::locations_to_json(*list);
}

awaitable<CommandResult> run_accounts_remove(CommandContext ctx) {
  auto m = manager_of(ctx);
  if (!m) co_return not_available(ctx.name);
  auto ref = acc::deserialize_account_ref(*ctx.request);
  if (!ref) co_return bad_request(ctx, ref.error());
  auto pending = m->remove_account(ref->accountContextId);
  auto removed = co_await std::move(pending);
  // Runs before the result is tested, so the cached clients go even when the removal failed.
  ctx.core->clients->forget_account_clients(ref->accountContextId);
  if (!removed) co_return command_error(std::move(removed.error()));
  co_return acc::remove_result_to_json(*removed);
}

awaitable<CommandResult> run_accounts_list_profiles(CommandContext ctx) {
  auto m = manager_of(ctx);
  if (!m) co_return not_available(ctx.name);
  // The job has no return value, so it leaves its answer in this shared slot. It captures the
  // pointer and env by value and so does not depend on the coroutine's locals.
  auto set = std::make_shared<std::optional<std::expected<acc::ProfileSet, core::CoreError>>>();
  auto env = m->config().env;
  auto pending = m->config().blocking([set, env] { *set = acc::list_shared_profiles(env); });
  co_await std::move(pending);
  // An empty slot means the job ended without storing a result, which is distinct from an error
  // returned by list_shared_profiles.
  if (!*set) co_return command_error(core::internal_error("The shared profiles could not be read."));
  // *set is the optional, **set the expected inside it and ***set the profiles; each layer is
  // tested before the next is dereferenced.
  if (!**set) co_return command_error(std::move((*set)->error()));
  co_return acc::profile_summaries_to_json(acc::profile_summaries(***set));
}

}  // namespace qv::shell
