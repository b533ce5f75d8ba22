/*
 * Stops sync once on the way out, whether the exit begins with a request or with the end of the
 * event loop; the tray state's flag records that shutdown has begun.
 */
#include "shell/lib/exit.hpp"

#include <string>
#include <utility>

#include "platform/log/log.hpp"

namespace qv::shell {

void stop_sync_for_exit(ShellState& state, std::string_view reason) {
  if (!state.core_shutdown) return;
  QV_INFO("quorvane_lib::tray", "stopping sync", {"why", reason});
  state.core_shutdown();
}

void on_run_event(const desktop::RunEvent& event, ShellState& state,
                  const std::function<void(int code)>& request_exit) {
  using Kind = desktop::RunEvent::Kind;
  if (event.kind == Kind::ExitRequested) {
    // Before the set-up has registered the tray state nothing needs stopping: let it go.
    if (!state.tray) return;
    // exchange returns the old value: the first request gets false and goes on, while a later one,
    // such as that raised by request_exit below, gets true and passes unhindered.
    if (state.tray->shutdown_started.exchange(true)) return;
    const bool relaunch = event.code && *event.code == desktop::kRestartExitCode;
    if (!relaunch) event.prevent_exit();
    stop_sync_for_exit(state, relaunch ? "an update relaunch was requested" : "a quit was requested");
    if (relaunch) {
      std::optional<core::instance::InstanceLock> lock;
      if (state.instance_lock) {
        std::lock_guard guard(state.instance_lock->mutex);
        // Emptying the slot under its mutex leaves a single owner of the lock.
        lock = std::exchange(state.instance_lock->lock, std::nullopt);
      }
      // Released outside the slot's mutex.
      if (lock) {
        QV_INFO("quorvane_lib::single_instance", "released the instance lock for a relaunch");
        core::instance::drop_instance_lock(std::move(lock));
      }
      return;
    }
    request_exit(event.code.value_or(0));
    return;
  }
  if (event.kind == Kind::Exit) {
    // After a handled request the flag is already true, so sync is not stopped twice.
    if (state.tray && state.tray->shutdown_started.exchange(true)) return;
    stop_sync_for_exit(state, "the event loop ended");
  }
}

}  // namespace qv::shell
