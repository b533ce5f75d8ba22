#pragma once
// The sync commands: each reads its record (an object, or an array of its values in key order)
// and hands the work to the core service's sync engine. Create, update and remove refresh the
// tray when they succeed.

#include "shell/commands/command.hpp"

namespace qv::shell {

boost::asio::awaitable<CommandResult> run_sync_jobs_list(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_sync_jobs_create(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_sync_jobs_update(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_sync_jobs_remove(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_sync_jobs_run_now(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_sync_log_get(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_sync_subscribe(CommandContext ctx);

}  // namespace qv::shell
