#pragma once
// The window-event callback of the window "main".

#include "platform/desktop/app.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/drag_drop/drag_drop.hpp"
#include "shell/lib/state.hpp"

namespace qv::shell {

// Events of other windows are ignored. Drags go to the registered core's drop hub (nothing
// happens before the core is registered). A close request hides the window instead while the
// tray is in use (keepRunningInTray on and the tray available); otherwise the close goes ahead.
void on_main_window_event(desktop::App& app, const desktop::WindowEvent& event, ShellState& state, DropRelay& drops,
                          const CoreSlot& core);

}  // namespace qv::shell
