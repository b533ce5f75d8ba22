#pragma once
// The seven account commands. Each reads its record, hands the work to the core service's
// account manager and writes the answer; on a core service without accounts they answer
// NotImplemented.

#include "shell/commands/command.hpp"

namespace qv::shell {

boost::asio::awaitable<CommandResult> run_accounts_list(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_accounts_add(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_accounts_connect(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_accounts_submit_mfa(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_accounts_set_locations(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_accounts_remove(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_accounts_list_profiles(CommandContext ctx);

}  // namespace qv::shell
