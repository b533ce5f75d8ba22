#pragma once
// The update commands: the check, the installation with its progress channel, the relaunch.

#include <boost/asio/awaitable.hpp>

#include "shell/commands/command.hpp"

namespace qv::shell {

boost::asio::awaitable<CommandResult> run_updates_check(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_updates_install(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_updates_relaunch(CommandContext ctx);

}  // namespace qv::shell
