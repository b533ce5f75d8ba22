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
#include "shell/tray/tray.hpp"

namespace qv::shell {

// The held claim of the data directory; emptied only for a relaunch.
struct InstanceLockSlot {
  std::mutex mutex;
  std::optional<core::instance::InstanceLock> lock;  // guarded by mutex
};

struct ShellState {
  std::shared_ptr<TrayShell> tray;                  // registered by the set-up
  std::shared_ptr<Tray> tray_icon;                  // the tray over `tray`; made by the set-up
  std::shared_ptr<InstanceLockSlot> instance_lock;  // only when the claim succeeded
  // Present once the core service is registered: runs its shutdown to completion.
  std::function<void()> core_shutdown;
};

}  // namespace qv::shell
