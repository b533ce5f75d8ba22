#pragma once
// The three single sign-on commands: sso_start, sso_poll and sso_cancel. They answer
// NotImplemented on a core service without the sign-in state.

#include <expected>
#include <string>

#include "core/accounts/sso/flows.hpp"
#include "platform/json/value.hpp"
#include "shell/commands/command.hpp"

namespace qv::shell {

struct SsoStartRequest {
  std::string start_url;
  std::string sso_region;
  core::accounts::sso::SsoStartMode mode = core::accounts::sso::SsoStartMode::Auto;
};

// An object {startUrl, ssoRegion, mode?} or an array [startUrl, ssoRegion, mode?]; `mode` is
// "auto" or "deviceCode" (or an object of one such key whose value is null), null or absent
// meaning auto. Returns the reader's message on refusal.
std::expected<SsoStartRequest, std::string> read_sso_start_request(const json::Value& request);
// {ssoFlowId}.
std::expected<std::string, std::string> read_sso_flow_ref(const json::Value& request);

boost::asio::awaitable<CommandResult> run_sso_start(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_sso_poll(CommandContext ctx);
boost::asio::awaitable<CommandResult> run_sso_cancel(CommandContext ctx);

}  // namespace qv::shell
