/*
 * Finds the table entry for a page's call, moves the call into a coroutine on the runtime and
 * answers it through its responder. The call operator does only the lookup and the hand-over. The
 * coroutine then obtains the core, the request and the channel in that order, runs the command and
 * turns the outcome into one resolve or reject. Each call owns its own state, while the core slot
 * and the hooks are shared between calls.
 */
#include "shell/commands/dispatcher.hpp"

#include <cstring>

#include <fmt/format.h>

#include "platform/json/reader.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/cancelled.hpp"

namespace qv::shell {

namespace {

// Both bounds are inclusive: "sso_poll", with 8 characters, just passes. find() refuses a name
// outside them without scanning the table, so a command with a shorter or longer name would never
// be found until these are widened.
constexpr std::size_t kShortestName = 8;
constexpr std::size_t kLongestName = 26;

// Everything of one call that moves into the command's task.
struct CallState {
  // Points into the dispatcher's table, so the table's storage has to outlive the running tasks.
  const CommandSpec* spec;
  std::optional<std::string> args_json;
  std::optional<std::string> raw_payload;
  std::unique_ptr<desktop::Responder> responder;
  // May be empty; obtain_channel then treats any channel number as belonging to a page that is
  // gone.
  std::function<desktop::ChannelPtr(std::uint64_t)> open_channel;
  std::shared_ptr<CoreSlot> core;
  std::shared_ptr<const ShellHooks> hooks;
};

// The first key the command reads from the JSON arguments; a raw payload is refused naming it.
std::string_view first_json_key(const CommandSpec& spec) {
  // Follows the order in which run_call reads the keys, request before onEvent. A command that
  // takes neither still needs a key for its refusal text, and gets "request".
  if (spec.takes_request) return "request";
  if (spec.takes_on_event) return "onEvent";
  return "request";
}

// Reads {"$channel": N} and resolves the page's channel N. Returns the rejection text on failure.
std::expected<desktop::ChannelPtr, std::string> obtain_channel(const CallState& call, const json::Value& value) {
  const std::string_view name = call.spec->name;
  auto obj = json::ObjectReader::open(value, "a channel {\"$channel\": N}");
  if (!obj) return std::unexpected(bad_argument_text(name, "onEvent", obj.error().describe()));
  auto id = obj->u64("$channel");
  if (!id) return std::unexpected(bad_argument_text(name, "onEvent", id.error().describe()));
  // Zero is refused before the resolver is asked, so {"$channel": 0} is reported as a bad number
  // and not as a page that is gone.
  if (*id == 0)
    return std::unexpected(bad_argument_text(name, "onEvent", "invalid value: 0, expected a positive channel number"));
  desktop::ChannelPtr channel = call.open_channel ? call.open_channel(*id) : nullptr;
  if (!channel) {
    return std::unexpected(
        bad_argument_text(name, "onEvent", fmt::format("the page that created channel {} is gone", *id)));
  }
  return channel;
}

// The command's task: obtain the arguments, run the command, answer the call.
boost::asio::awaitable<void> run_call(std::shared_ptr<CallState> call) {
  // These references point into the call state. The coroutine holds the shared pointer as its
  // parameter, which keeps them valid across every suspension below.
  const CommandSpec& spec = *call->spec;
  desktop::Responder& responder = *call->responder;

  CommandContext ctx;
  ctx.name = spec.name;
  ctx.hooks = call->hooks;
  // The core service.
  ctx.core = call->core->get();
  // Tested before the arguments, so without a core even a malformed call gets this text. It also
  // lets the handlers use ctx.core without a null test.
  if (!ctx.core) {
    responder.reject_text(core_not_registered_text(spec.name));
    co_return;
  }
  // The request and the channel, from the JSON arguments.
  if (spec.takes_request || spec.takes_on_event) {
    // A raw payload is refused even if JSON arguments came with it, and a call with neither gets
    // the same text.
    if (call->raw_payload || !call->args_json) {
      responder.reject_text(raw_payload_text(spec.name, first_json_key(spec)));
      co_return;
    }
    auto args = json::parse(*call->args_json);
    std::optional<json::ObjectReader> reader;
    if (args) {
      auto opened = json::ObjectReader::open(*args, "the argument object");
      if (opened) {
        reader.emplace(*opened);
      } else {
        responder.reject_text(bad_argument_text(spec.name, first_json_key(spec), opened.error().describe()));
        co_return;
      }
    } else {
      responder.reject_text(bad_argument_text(spec.name, first_json_key(spec), args.error().describe()));
      co_return;
    }
    // The request is looked up before the channel, so a call lacking both is told about "request".
    // A member that is present but null counts as found here and is left to the command's own
    // reader.
    if (spec.takes_request) {
      const json::Value* request = reader->find("request");
      if (request == nullptr) {
        responder.reject_text(missing_key_text(spec.name, "request"));
        co_return;
      }
      ctx.request = *request;
    }
    if (spec.takes_on_event) {
      const json::Value* on_event = reader->find("onEvent");
      if (on_event == nullptr) {
        responder.reject_text(missing_key_text(spec.name, "onEvent"));
        co_return;
      }
      auto channel = obtain_channel(*call, *on_event);
      if (!channel) {
        responder.reject_text(channel.error());
        co_return;
      }
      ctx.on_event = std::move(*channel);
    }
  } else if (call->raw_payload) {
    // A command without arguments refuses a raw payload but ignores any JSON arguments, which are
    // not even parsed.
    responder.reject_text(raw_payload_text(spec.name, first_json_key(spec)));
    co_return;
  }

  // Run the command's work, then answer.
  CommandResult result;
  // Covers both the creation of the command's coroutine and its run, so a standard exception from
  // either still gives the page an answer.
  try {
    auto work = spec.run(std::move(ctx));
    result = co_await std::move(work);
  } catch (const std::exception& e) {
    // Must come first: a cancellation has to leave this handler as an exception instead of being
    // logged and answered as a failed command.
    rt::rethrow_if_cancelled(e);
    QV_ERROR("quorvane_lib::commands", "a command ended abnormally", {"command", spec.name}, {"err", e.what()});
    responder.reject_text(fmt::format("command {} failed: {}", spec.name, e.what()));
    co_return;
  }
  // Three outcomes: JSON text resolves the call, a core error rejects it as JSON, and an argument
  // refusal rejects it as plain text.
  if (result) {
    responder.resolve(std::move(*result));
  } else if (auto* error = std::get_if<core::CoreError>(&result.error())) {
    responder.reject_json(core::to_ipc_json(std::move(*error)));
  } else {
    responder.reject_text(std::get<ArgumentRejection>(result.error()).text);
  }
}

}  // namespace

std::string not_found_text(std::string_view command) { return fmt::format("command {} not found", command); }

std::string not_allowed_text(std::string_view command) { return fmt::format("command {} not allowed", command); }

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

// The key comes before the command in the text, the reverse of the parameters: ("sync_log_get",
// "request", "missing field `limit`") gives "invalid args `request` for command `sync_log_get`:
// missing field `limit`".
std::string bad_argument_text(std::string_view command, std::string_view key, std::string_view reader_error) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reader_error);
}

std::string raw_payload_text(std::string_view command, std::string_view key) {
  return fmt::format(
      "invalid args `{}` for command `{}`: the call carried a raw byte payload instead of JSON arguments", key,
      command);
}

std::string core_not_registered_text(std::string_view command) {
  return fmt::format("state not managed for field `core` on command `{}`: the core service is not registered", command);
}

Dispatcher::Dispatcher(rt::Runtime& runtime, std::shared_ptr<CoreSlot> core, std::shared_ptr<const ShellHooks> hooks,
                       std::span<const CommandSpec> table)
    : runtime_(runtime),
      core_(std::move(core)),
      hooks_(hooks ? std::move(hooks) : std::make_shared<const ShellHooks>()),
      table_(table) {}

const CommandSpec* Dispatcher::find(std::string_view name) const noexcept {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  for (const CommandSpec& spec : table_) {
    // The sizes are compared first, so memcmp never reads past the end of either name.
    if (spec.name.size() == name.size() && std::memcmp(spec.name.data(), name.data(), name.size()) == 0) return &spec;
  }
  return nullptr;
}

bool Dispatcher::operator()(desktop::InvokeCall& call) {
  const CommandSpec* spec = find(call.command);
  if (spec == nullptr) {
    // Release the call's arguments and channel resolver; the transport answers through the
    // responder it still holds.
    call.args_json.reset();
    call.raw_payload.reset();
    call.open_channel = nullptr;
    return false;
  }
  auto state = std::make_shared<CallState>();
  state->spec = spec;
  state->args_json = std::move(call.args_json);
  state->raw_payload = std::move(call.raw_payload);
  // From here the call no longer holds its responder. Returning true therefore commits the task to
  // giving the answer.
  state->responder = std::move(call.responder);
  state->open_channel = std::move(call.open_channel);
  state->core = core_;
  state->hooks = hooks_;
  runtime_.spawn(run_call(std::move(state)));
  return true;
}

desktop::InvokeHandler invoke_handler(rt::Runtime& runtime, std::shared_ptr<CoreSlot> core,
                                      std::shared_ptr<const ShellHooks> hooks) {
  auto dispatcher = std::make_shared<Dispatcher>(runtime, std::move(core), std::move(hooks));
  // Copies of the handler share one dispatcher, which lives until the last copy is destroyed.
  return [dispatcher](desktop::InvokeCall& call) { return (*dispatcher)(call); };
}

}  // namespace qv::shell
