#pragma once
// What one command receives and returns, and the one table of the page's 52 commands.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/app/core.hpp"
#include "core/error/core_error.hpp"
#include "platform/desktop/ipc.hpp"
#include "platform/json/value.hpp"

namespace qv::shell {

// The shell's hooks toward the main thread. Each may be empty (a core service without a shell).
struct ShellHooks {
  // Posts apply_tray_setting(keep_running_in_tray) to the main thread. Returns false, with a
  // description in `err`, when the job could not be posted.
  std::function<bool(bool keep_running_in_tray, std::string& err)> post_tray_setting;
  // Asks the tray to rebuild its status line and tooltip from the sync summary. Never fails
  // its caller and does not wait.
  std::function<void()> refresh_tray;
  // A fresh installer over the application for one update command (installation, relaunch).
  std::function<std::shared_ptr<core::updater::UpdateInstaller>()> make_update_installer;
};

// One command's arguments, obtained by the dispatcher in the order core, request, onEvent.
struct CommandContext {
  std::string_view name;  // the table's name (static)
  std::shared_ptr<core::Core> core;
  std::optional<json::Value> request;  // present when the command takes `request`
  desktop::ChannelPtr on_event;        // present when the command takes `onEvent`
  std::shared_ptr<const ShellHooks> hooks;
};

// A plain-text rejection of the framework (an argument that cannot be read).
struct ArgumentRejection {
  std::string text;
};

using CommandFailure = std::variant<core::CoreError, ArgumentRejection>;
// A successful answer is a JSON value as text.
using CommandResult = std::expected<std::string, CommandFailure>;
using CommandFn = boost::asio::awaitable<CommandResult> (*)(CommandContext);

struct CommandSpec {
  std::string_view name;
  bool takes_request;
  bool takes_on_event;
  CommandFn run;
};

// The 52 commands, each registered once with its argument keys and its handler. Commands whose
// subsystem is not built yet answer NotImplemented naming the command.
std::span<const CommandSpec> command_table();

// The framework's rejection texts.
std::string not_found_text(std::string_view command);
std::string not_allowed_text(std::string_view command);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bad_argument_text(std::string_view command, std::string_view key, std::string_view reader_error);
std::string raw_payload_text(std::string_view command, std::string_view key);
std::string core_not_registered_text(std::string_view command);

// The rejection for a `request` that does not have the shape of its record.
inline CommandResult bad_request(const CommandContext& ctx, std::string_view reader_error) {
  return std::unexpected(CommandFailure(ArgumentRejection{bad_argument_text(ctx.name, "request", reader_error)}));
}
inline CommandResult command_error(core::CoreError e) { return std::unexpected(CommandFailure(std::move(e))); }
// The answer of a command whose subsystem this core service does not have.
inline CommandResult not_available(std::string_view command) {
  return command_error(core::errors::NotImplemented{
      .command = std::string(command), .message = "This feature is not available in this version of Quorvane."});
}

}  // namespace qv::shell
