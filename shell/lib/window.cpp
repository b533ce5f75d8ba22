#include "shell/lib/window.hpp"

#include "platform/log/log.hpp"
#include "shell/config/app_config.hpp"

namespace qv::shell {

void on_main_window_event(desktop::App& app, const desktop::WindowEvent& event, ShellState& state) {
  if (event.label != kMainWindowLabel) return;
  if (event.kind != desktop::WindowEvent::Kind::CloseRequested) return;
  if (!state.tray || !state.tray->tray_allowed || !state.tray->keep_running_in_tray.load()) return;
  // Without a visible icon a hidden window could never be brought back.
  if (!state.tray_icon_shown) return;
  event.prevent_close();
  if (!app.hide_main_window()) {
    QV_WARN("quorvane_lib::tray", "could not hide the window", {"err", "the window could not be hidden"});
  }
}

}  // namespace qv::shell
