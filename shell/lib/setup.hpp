#pragma once
// The set-up callback: claims the data directory, builds the core service around the stored
// state, registers it, starts the background work and the tray; or, when another instance
// holds the data directory, tells the user and exits.

#include <expected>
#include <memory>

#include "platform/desktop/app.hpp"
#include "platform/runtime/runtime.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/lib/state.hpp"
#include "shell/picker/app_link.hpp"

namespace qv::shell {

inline constexpr std::string_view kAlreadyRunningMessage =
    "Quorvane is already running. Open it from the system tray / menu bar.";

struct SetupContext {
  rt::Runtime& runtime;
  std::shared_ptr<CoreSlot> core_slot;  // the dispatcher reads the Core from here
  std::shared_ptr<AppLink> app;         // the running application, for work off the main thread
};

// Called once on the main thread when the event loop is ready and the window "main" exists.
// Fails only when the data directory cannot be resolved or the stored state cannot be loaded;
// for the latter the error's user sentence is shown in a message before the process ends.
std::expected<void, desktop::SetupError> setup_app(desktop::App& app, ShellState& state, const SetupContext& context);

}  // namespace qv::shell
