/*
 * Filters window events step by step: other windows leave first, drags return next, and only a
 * close request reaches the tray checks.
 */
#include "shell/lib/window.hpp"

#include "platform/log/log.hpp"
#include "shell/config/app_config.hpp"

namespace qv::shell {

void on_main_window_event(desktop::App& app, const desktop::WindowEvent& event, ShellState& state, DropRelay& drops,
                          const CoreSlot& core) {
  if (event.label != kMainWindowLabel) return;
  using Kind = desktop::WindowEvent::Kind;
  if (event.kind == Kind::DragEntered || event.kind == Kind::DragLeft || event.kind == Kind::DragDropped) {
    if (auto c = core.get()) drops.on_window_event(event, c->local_files->drops());
    return;
  }
  if (event.kind != Kind::CloseRequested) return;
  // The tray state is null until the set-up has made it; a close before then goes ahead.
  if (!state.tray || !state.tray->keep_running_in_tray.load() || !state.tray->tray_available.load()) return;
  event.prevent_close();
  if (!app.hide_main_window()) {
    QV_WARN("quorvane_lib::tray", "could not hide the window", {"err", "the window could not be hidden"});
  }
}

}  // namespace qv::shell
