/*
 * Runs the local file and folder pickers for the page and subscribes its channel to drop messages.
 * The folder commands share one coroutine that receives the picker as a member pointer, while the
 * file command has its own path because it answers with a list.
 */
#include "shell/commands/fs_commands.hpp"

namespace qv::shell {
namespace {

using boost::asio::awaitable;
using core::transfer::FileGrant;
using Single = std::expected<std::optional<FileGrant>, core::CoreError>;

// A single-item pick: its FileGrant object, or null.
awaitable<CommandResult> pick_one(CommandContext ctx, awaitable<Single> (core::transfer::LocalFiles::*pick)()) {
  // The outer expected carries a failure, which becomes a command error; the inner optional, when
  // empty, is a success answered with null.
  Single picked;
  auto running = ((*ctx.core->local_files).*pick)();
  picked = co_await std::move(running);
  if (!picked) co_return command_error(std::move(picked.error()));
  co_return *picked ? core::transfer::to_json(**picked) : std::string("null");
}

}  // namespace

awaitable<CommandResult> run_fs_pick_upload_files(CommandContext ctx) {
  std::expected<std::vector<FileGrant>, core::CoreError> picked;
  auto pick = ctx.core->local_files->pick_upload_files();
  picked = co_await std::move(pick);
  if (!picked) co_return command_error(std::move(picked.error()));
  co_return core::transfer::to_json(*picked);
}

awaitable<CommandResult> run_fs_pick_upload_folder(CommandContext ctx) {
  // This function is no coroutine itself: the context moves into pick_one's frame, which keeps the
  // core alive while the picker runs.
  return pick_one(std::move(ctx), &core::transfer::LocalFiles::pick_upload_folder);
}

awaitable<CommandResult> run_fs_pick_download_dir(CommandContext ctx) {
  return pick_one(std::move(ctx), &core::transfer::LocalFiles::pick_download_dir);
}

awaitable<CommandResult> run_fs_pick_sync_folder(CommandContext ctx) {
  return pick_one(std::move(ctx), &core::transfer::LocalFiles::pick_sync_folder);
}

awaitable<CommandResult> run_fs_subscribe_drops(CommandContext ctx) {
  // Copied so that the subscriber still holds the channel after this command has answered.
  desktop::ChannelPtr channel = ctx.on_event;
  // The channel only queues the message for the page; it never waits.
  ctx.core->local_files->drops()->subscribe(
      [channel](const std::string& json_text) { return channel->send(json_text); });
  co_return std::string("null");
}

}  // namespace qv::shell
