#pragma once
// The tray: the notification-area icon "main" with its four-entry menu and the one-line sync
// summary, kept in line with the setting keepRunningInTray; and TrayShell, the flags that the
// window's close and the exit handling read. Logs under quorvane_lib::tray.
//
// Main thread only, except refresh_tray and the sync subscriber, which only read flags and post.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/service/sync_status.hpp"
#include "platform/desktop/tray.hpp"

namespace qv::shell {

struct TrayShell {
  explicit TrayShell(bool keep_running) : keep_running_in_tray(keep_running) {}

  // Stores `line` and answers true when it differs from the line stored last.
  bool remember_tray_status(const std::string& line);

  std::mutex mutex;
  std::string last_status;  // guarded by mutex
  // Set to false for the rest of the run when the icon cannot be made.
  std::atomic<bool> tray_available{true};
  std::atomic<bool> keep_running_in_tray;
  // Swapped to true by the first exit path; never cleared.
  std::atomic<bool> shutdown_started{false};
};

// Counts over all sync jobs.
struct SyncTraySummary {
  std::uint32_t enabled = 0;
  std::uint32_t active = 0;   // Scanning or Transferring
  std::uint32_t waiting = 0;  // Waiting
  std::uint32_t failing = 0;  // Error
};

// "{n} need attention", "Syncing {n}", "{n} waiting", "Idle" or "No sync jobs", the first that applies.
std::string tray_status_text(const SyncTraySummary& summary);

// The four entries: "tray-status" (the line, disabled), "tray-open", a separator, "tray-quit".
desktop::TrayMenu build_tray_menu(const std::string& status_line);

// What the tray uses of the running application.
struct TrayHost {
  // Runs work on the main thread later; false when it cannot be delivered. Any thread.
  std::function<bool(std::function<void()>)> post_to_main;
  // Unminimises, shows and focuses the window "main"; false when there is none.
  std::function<bool()> show_main_window;
  // Asks for an exit with that code.
  std::function<void(int)> request_exit;
  // The summary of the sync jobs now. Any thread.
  std::function<SyncTraySummary()> summary;
  // Records in the core service that there is no tray (app_info's trayAvailable).
  std::function<void()> mark_unavailable;
};

class Tray : public std::enable_shared_from_this<Tray> {
 public:
  Tray(std::shared_ptr<TrayShell> shell, TrayHost host);

  const std::shared_ptr<TrayShell>& shell() const noexcept { return shell_; }
  bool present() const noexcept { return icon_ != nullptr; }

  // Creates or removes the icon as the setting asks; removing it shows the window. A failed
  // creation marks the tray unavailable for the rest of the run and shows the window.
  void apply_tray_setting(bool keep_running_in_tray);
  // Asks the main thread to rebuild the menu (only while the tray is wanted). Any thread.
  void refresh_tray();
  // Renews menu and tooltip when the status line has changed.
  void rebuild_tray();
  // The menu's choices: "tray-open" shows the window, "tray-quit" asks for exit code 0.
  void on_tray_menu_event(std::string_view id);
  void show_main_window();

  // The tray's own sync subscriber: refreshes on StatusChanged, ignores LogAppended, always
  // stays subscribed. It holds the tray weakly.
  std::function<bool(const core::SyncEvent&)> sync_subscriber();

 private:
  std::shared_ptr<TrayShell> shell_;
  TrayHost host_;
  std::unique_ptr<desktop::TrayIcon> icon_;  // the icon "main", while present
};

// The built-in 64 x 64 RGBA icon.
desktop::TrayImage tray_image();

}  // namespace qv::shell
