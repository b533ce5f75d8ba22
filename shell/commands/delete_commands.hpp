#pragma once
// The delete commands (plan, execute over a channel, cancel) and the version listing of one
// key. On a core service without deletion they answer NotImplemented.

#include "shell/commands/command.hpp"

namespace qv::shell {

boost::asio::awaitable<CommandResult> run_objects_delete_plan(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_objects_delete_execute(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_objects_delete_cancel(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_objects_list_versions(CommandContext ctx);

}  // namespace qv::shell
