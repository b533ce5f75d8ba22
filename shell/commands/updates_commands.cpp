/*
 * Passes the page's update commands to the core updater and turns the results into JSON text or
 * errors. The check needs only the updater and the user's setting, while the installation and the
 * relaunch also need an installer from the shell's hooks and answer "not available" without one.
 * During an installation, progress events travel from the updater through a sink to the channel of
 * that call.
 */
#include "shell/commands/updates_commands.hpp"

#include "core/updater/updater.hpp"
#include "platform/json/record.hpp"

namespace qv::shell {
namespace {

using boost::asio::awaitable;
namespace updater = core::updater;

// The installation's messages on the call's channel; a failed send is the channel's business.
class ChannelEventSink final : public updater::EventSink {
 public:
  explicit ChannelEventSink(desktop::ChannelPtr channel) : channel_(std::move(channel)) {}
  bool send(const updater::InstallProgressEvent& event) override {
    // Without a channel the event is dropped and reported as not sent.
    return channel_ && channel_->send(updater::install_event_json(event));
  }

 private:
  desktop::ChannelPtr channel_;
};

std::shared_ptr<updater::UpdateInstaller> make_installer(const CommandContext& ctx) {
  // Missing hooks and an unset factory both give null, which the callers must test before use.
  if (!ctx.hooks || !ctx.hooks->make_update_installer) return nullptr;
  return ctx.hooks->make_update_installer();
}

}  // namespace

awaitable<CommandResult> run_updates_check(CommandContext ctx) {
  // The setting is read once, before the await, and passed on even when false: the updater decides
  // what a disabled check means.
  const bool enabled = ctx.core->settings_snapshot().update_check_enabled;
  std::expected<updater::UpdateCheckResult, core::CoreError> result;
  auto check = updater::check_for_updates(ctx.core->updater, enabled);
  result = co_await std::move(check);
  if (!result) co_return command_error(std::move(result.error()));
  co_return updater::update_check_json(*result);
}

awaitable<CommandResult> run_updates_install(CommandContext ctx) {
  auto fields = json::record_fields(*ctx.request, "struct InstallUpdateRequest", {"version"});
  if (!fields) co_return bad_request(ctx, fields.error());
  // Index 0 is "version", the only name in the list given above.
  auto version = json::string_of(*(*fields)[0]);
  if (!version) co_return bad_request(ctx, version.error());
  // Asked for after parsing, so a malformed request is refused as such even where no installer
  // exists.
  auto installer = make_installer(ctx);
  if (!installer) co_return not_available(ctx.name);
  const bool enabled = ctx.core->settings_snapshot().update_check_enabled;
  auto sink = std::make_shared<ChannelEventSink>(ctx.on_event);
  std::expected<void, core::CoreError> installed;
  // Version, sink and installer are moved in, so the installation holds them while this coroutine
  // waits.
  auto install =
      updater::install_update(ctx.core->updater, enabled, std::move(*version), std::move(sink), std::move(installer));
  installed = co_await std::move(install);
  if (!installed) co_return command_error(std::move(installed.error()));
  co_return std::string("null");
}

awaitable<CommandResult> run_updates_relaunch(CommandContext ctx) {
  auto installer = make_installer(ctx);
  if (!installer) co_return not_available(ctx.name);
  auto relaunched = updater::relaunch_installed_update(*ctx.core->updater, *installer);
  if (!relaunched) co_return command_error(std::move(relaunched.error()));
  co_return std::string("null");
}

}  // namespace qv::shell
