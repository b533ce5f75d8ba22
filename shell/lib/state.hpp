#pragma once
// What the shell keeps for the life of the process: the tray state, the held instance lock and
// the link to the core service. Created by run, filled by the set-up, read by the exit handling
// and the window and tray callbacks. Main thread only unless a member says otherwise.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/instance/instance.hpp"

namespace qv::shell {

struct TrayShell {
  TrayShell(bool allowed, bool keep_running) : tray_allowed(allowed), keep_running_in_tray(keep_running) {}

  struct Synced {
    std::string last_tray_text;
  };
  std::mutex mutex;
  Synced synced;  // guarded by mutex

  const bool tray_allowed;
  std::atomic<bool> keep_running_in_tray;
  // Swapped to true by the first exit path; never cleared.
  std::atomic<bool> shutdown_started{false};
};

// The held claim of the data directory; emptied only for a relaunch.
struct InstanceLockSlot {
  std::mutex mutex;
  std::optional<core::instance::InstanceLock> lock;  // guarded by mutex
};

struct ShellState {
  std::shared_ptr<TrayShell> tray;                  // registered by the set-up
  std::shared_ptr<InstanceLockSlot> instance_lock;  // only when the claim succeeded
  // Present once the core service is registered: runs its shutdown to completion.
  std::function<void()> core_shutdown;
  // Whether the notification-area icon is shown; closing the window hides it only then.
  bool tray_icon_shown = false;
};

}  // namespace qv::shell
