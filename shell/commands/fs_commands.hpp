#pragma once
// The local-file commands: the four pickers, each answering FileGrant records (a list for
// files, one or null for a folder), and the drop subscription, whose channel receives every
// later Hover, Dropped and Cancelled message.

#include "shell/commands/command.hpp"

namespace qv::shell {

boost::asio::awaitable<CommandResult> run_fs_pick_upload_files(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_fs_pick_upload_folder(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_fs_pick_download_dir(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_fs_pick_sync_folder(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_fs_subscribe_drops(CommandContext ctx);

}  // namespace qv::shell
