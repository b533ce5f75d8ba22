#pragma once
// The notification-area icon. A tray icon needs a StatusNotifier host on the session bus; with
// none, an AppIndicator icon shows nothing and reports nothing, so the program asks the bus
// first.

namespace qv::desktop {

// True when a StatusNotifierWatcher owns its name on the session bus. Blocks briefly (one bus
// round trip); false when there is no session bus.
bool status_notifier_watcher_present();

}  // namespace qv::desktop
