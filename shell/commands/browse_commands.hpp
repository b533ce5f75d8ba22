#pragma once
// The browsing commands: listings over a channel and their cancel, the bucket list, object
// details, a bucket's versioning state and presigned links. On a core service without
// browsing they answer NotImplemented.

#include "shell/commands/command.hpp"

namespace qv::shell {

boost::asio::awaitable<CommandResult> run_objects_list(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_objects_list_cancel(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_buckets_list(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_objects_head(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_buckets_get_versioning(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_objects_presign_get(CommandContext ctx);

}  // namespace qv::shell
