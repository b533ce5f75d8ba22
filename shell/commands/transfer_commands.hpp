#pragma once
// The transfer queue's commands: the subscription of the transfers channel, the three enqueue
// commands and the steering commands. On a core service without a queue they answer
// NotImplemented.

#include "shell/commands/command.hpp"

namespace qv::shell {

boost::asio::awaitable<CommandResult> run_transfers_subscribe(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_transfers_enqueue_upload(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_transfers_enqueue_download(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_transfers_enqueue_copy(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_transfers_pause(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_transfers_resume(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_transfers_cancel(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_transfers_retry(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_transfers_clear_finished(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_transfers_resolve_conflict(CommandContext ctx);

}  // namespace qv::shell
