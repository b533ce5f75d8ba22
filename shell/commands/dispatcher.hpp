#pragma once
// The command dispatcher: matches a call's name against the command table, moves the call into
// a task of that command on the runtime and returns at once. The task obtains the arguments
// (core, request, onEvent), runs the command and answers the call; answers go out in the order
// the commands finish, not in the order of the calls.

#include <atomic>
#include <memory>
#include <span>

#include "platform/desktop/ipc.hpp"
#include "platform/runtime/runtime.hpp"
#include "shell/commands/command.hpp"

namespace qv::shell {

// The managed slot through which commands reach the Core: empty until the set-up registers it
// (and for good in a refused instance). Thread-safe.
class CoreSlot {
 public:
  void set(std::shared_ptr<core::Core> core) { core_.store(std::move(core)); }
  std::shared_ptr<core::Core> get() const { return core_.load(); }

 private:
  std::atomic<std::shared_ptr<core::Core>> core_;
};

class Dispatcher {
 public:
  Dispatcher(rt::Runtime& runtime, std::shared_ptr<CoreSlot> core, std::shared_ptr<const ShellHooks> hooks,
             std::span<const CommandSpec> table = command_table());

  // The InvokeHandler: true when the name is a command and its task was started (the call's
  // members moved into it); false for any other name, after which the transport answers
  // "command X not found". Never waits and never answers the call itself.
  bool operator()(desktop::InvokeCall& call);

  // The table entry of that name (matched byte for byte), or null.
  const CommandSpec* find(std::string_view name) const noexcept;

 private:
  rt::Runtime& runtime_;
  std::shared_ptr<CoreSlot> core_;
  std::shared_ptr<const ShellHooks> hooks_;
  std::span<const CommandSpec> table_;
};

// The dispatcher as the framework's InvokeHandler. The runtime must outlive it.
desktop::InvokeHandler invoke_handler(rt::Runtime& runtime, std::shared_ptr<CoreSlot> core,
                                      std::shared_ptr<const ShellHooks> hooks = nullptr);

}  // namespace qv::shell
