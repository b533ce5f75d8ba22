#pragma once
// The set-up callback: claims the data directory, builds the core service around the stored
// state, registers it, starts the background work and the tray; or, when another instance
// holds the data directory, tells the user and exits.

#include <expected>

#include "platform/desktop/app.hpp"
#include "shell/lib/state.hpp"

namespace qv::shell {

inline constexpr std::string_view kAlreadyRunningMessage =
    "Quorvane is already running. Open it from the system tray / menu bar.";

// Called once on the main thread when the event loop is ready and the window "main" exists.
// Fails only when the data directory cannot be resolved or the stored state cannot be loaded;
// the error's user message is then shown before the process ends.
std::expected<void, desktop::SetupError> setup_app(desktop::App& app, ShellState& state);

}  // namespace qv::shell
