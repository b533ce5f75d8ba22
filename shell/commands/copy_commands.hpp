#pragma once
// The copy planning command. On a core service without accounts it answers NotImplemented.

#include "shell/commands/command.hpp"

namespace qv::shell {

boost::asio::awaitable<CommandResult> run_transfers_plan_copy(CommandContext ctx);

}  // namespace qv::shell
