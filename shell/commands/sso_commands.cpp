/*
 * Starts, polls and cancels single sign-on flows for the page. Each handler takes the sign-in
 * state from the core, refuses if there is none, reads its request and awaits the matching flow
 * function. Requests are accepted as an object or as an array with the same values by position.
 * The readers return plain message text on refusal, which the handlers pass to bad_request.
 */
#include "shell/commands/sso_commands.hpp"

#include <fmt/format.h>

#include "core/app/core.hpp"
#include "platform/json/reader.hpp"

namespace qv::shell {
namespace {

namespace sso = core::accounts::sso;
using boost::asio::awaitable;

// Returns a shared pointer by value, so a handler's copy keeps the sign-in state alive while it is
// suspended.
std::shared_ptr<core::SsoParts> sign_in_owner(const CommandContext& ctx) { return ctx.core->sso; }

// Keeps only the error's message. The bare std::unexpected converts to any expected with a string
// error, so readers of different value types can return it.
std::unexpected<std::string> type_refusal(const json::Value& v, std::string_view expected) {
  return std::unexpected(json::type_error(v, expected).message);
}

std::expected<sso::SsoStartMode, std::string> read_mode(const json::Value& v) {
  // Names match exactly, including case: "devicecode" is an unknown variant.
  auto named = [](std::string_view name) -> std::expected<sso::SsoStartMode, std::string> {
    if (name == "auto") return sso::SsoStartMode::Auto;
    if (name == "deviceCode") return sso::SsoStartMode::DeviceCode;
    return std::unexpected(fmt::format("unknown variant `{}`, expected `auto` or `deviceCode`", name));
  };
  if (v.is_null()) return sso::SsoStartMode::Auto;
  if (v.is_string()) return named(v.as_string());
  if (v.is_object()) {
    const auto& members = v.as_object();
    // Exactly one member is required, so {} is refused with "invalid length 0, expected map with a
    // single key".
    if (members.size() != 1)
      return std::unexpected(fmt::format("invalid length {}, expected map with a single key", members.size()));
    // The name is judged before its value: {"other": 1} is refused as an unknown variant, while
    // {"auto": 1} is refused because its value is not null. {"deviceCode": null} selects
    // DeviceCode.
    auto mode = named(members.front().name);
    if (!mode) return mode;
    if (!members.front().value.is_null()) return type_refusal(members.front().value, "unit variant");
    return mode;
  }
  return type_refusal(v, "string or map");
}

std::expected<std::string, std::string> text_at(const json::Value& v) {
  if (!v.is_string()) return type_refusal(v, "a string");
  return v.as_string();
}

}  // namespace

std::expected<SsoStartRequest, std::string> read_sso_start_request(const json::Value& request) {
  SsoStartRequest out;
  if (request.is_array()) {
    const auto& items = request.as_array();
    // Two or three elements are accepted. One element gives "invalid length 1, expected struct
    // SsoStartRequest with 3 elements", and four give "invalid length 4, expected fewer elements
    // in array". The size test must precede the indexing below.
    if (items.size() < 2)
      return std::unexpected(
          fmt::format("invalid length {}, expected struct SsoStartRequest with 3 elements", items.size()));
    if (items.size() > 3)
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", items.size()));
    auto url = text_at(items[0]);
    if (!url) return std::unexpected(url.error());
    auto region = text_at(items[1]);
    if (!region) return std::unexpected(region.error());
    out.start_url = std::move(*url);
    out.sso_region = std::move(*region);
    // With only two elements the mode keeps its default, Auto. A third element of null leads to
    // the same mode through read_mode.
    if (items.size() == 3) {
      auto mode = read_mode(items[2]);
      if (!mode) return std::unexpected(mode.error());
      out.mode = *mode;
    }
    return out;
  }
  // Whatever is not an array goes to the object reader, and its message is returned unchanged.
  auto object = json::ObjectReader::open(request, "struct SsoStartRequest");
  if (!object) return std::unexpected(object.error().message);
  auto url = object->string("startUrl");
  if (!url) return std::unexpected(url.error().message);
  auto region = object->string("ssoRegion");
  if (!region) return std::unexpected(region.error().message);
  out.start_url = std::move(*url);
  out.sso_region = std::move(*region);
  // Looked up with find because the member is optional: when it is absent, the struct's default
  // stands.
  if (const json::Value* mode = object->find("mode")) {
    auto m = read_mode(*mode);
    if (!m) return std::unexpected(m.error());
    out.mode = *m;
  }
  return out;
}

std::expected<std::string, std::string> read_sso_flow_ref(const json::Value& request) {
  // The array form holds the id alone, so ["abc"] reads the same as {"ssoFlowId": "abc"}. Empty
  // and longer arrays are refused by length before the element is read.
  if (request.is_array()) {
    const auto& items = request.as_array();
    if (items.empty())
      return std::unexpected(std::string("invalid length 0, expected struct SsoFlowRef with 1 element"));
    if (items.size() > 1)
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", items.size()));
    return text_at(items[0]);
  }
  auto object = json::ObjectReader::open(request, "struct SsoFlowRef");
  if (!object) return std::unexpected(object.error().message);
  auto id = object->string("ssoFlowId");
  if (!id) return std::unexpected(id.error().message);
  // The object reader has another error type than this function, so the string is taken out of its
  // result and wrapped anew.
  return std::move(*id);
}

awaitable<CommandResult> run_sso_start(CommandContext ctx) {
  auto owner = sign_in_owner(ctx);
  if (!owner) co_return not_available(ctx.name);
  auto request = read_sso_start_request(*ctx.request);
  if (!request) co_return bad_request(ctx, request.error());
  std::expected<sso::SsoStartResponse, core::CoreError> started;
  // The two strings are moved out of the request, so they must not be read after this call; the
  // mode is a plain value.
  auto pending = sso::sso_start(owner->flows, owner->sessions, owner->sign_in, std::move(request->start_url),
                                std::move(request->sso_region), request->mode);
  started = co_await std::move(pending);
  if (!started) co_return command_error(std::move(started.error()));
  co_return sso::sso_start_response_to_json(*started);
}

awaitable<CommandResult> run_sso_poll(CommandContext ctx) {
  auto owner = sign_in_owner(ctx);
  if (!owner) co_return not_available(ctx.name);
  auto id = read_sso_flow_ref(*ctx.request);
  if (!id) co_return bad_request(ctx, id.error());
  std::expected<sso::SsoPollResponse, core::CoreError> polled;
  // The flow is found by the id from the request, not by anything this handler remembers between
  // calls.
  auto pending = sso::sso_poll(owner->flows, owner->sessions, std::move(*id));
  polled = co_await std::move(pending);
  if (!polled) co_return command_error(std::move(polled.error()));
  co_return sso::sso_poll_response_to_json(*polled);
}

awaitable<CommandResult> run_sso_cancel(CommandContext ctx) {
  auto owner = sign_in_owner(ctx);
  if (!owner) co_return not_available(ctx.name);
  auto id = read_sso_flow_ref(*ctx.request);
  if (!id) co_return bad_request(ctx, id.error());
  auto pending = sso::sso_cancel(owner->flows, std::move(*id));
  // Awaited so that the page gets its answer only once the cancel call has finished. Its outcome
  // is not reported: any id that reads correctly is answered with null.
  co_await std::move(pending);
  co_return std::string("null");
}

}  // namespace qv::shell
