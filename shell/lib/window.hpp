#pragma once
// The window-event callback of the window "main".

#include "platform/desktop/app.hpp"
#include "shell/lib/state.hpp"

namespace qv::shell {

// A close request hides the window instead when the tray is allowed, the user keeps the
// program running in the tray, and the tray icon is actually shown (so the window can be
// brought back); otherwise the close goes ahead. Events of other windows are ignored.
void on_main_window_event(desktop::App& app, const desktop::WindowEvent& event, ShellState& state);

}  // namespace qv::shell
