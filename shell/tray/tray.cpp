/*
 * Keeps the notification-area icon in step with the setting and with sync status. A status change
 * travels from the subscriber through refresh_tray, which posts to the main thread, to
 * rebuild_tray, which turns a fresh summary into the line shown in menu and tooltip. The Tray must
 * be owned by a shared_ptr: its callbacks hold it weakly and do nothing once it is gone.
 */
#include "shell/tray/tray.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"

namespace qv::shell {

namespace {
constexpr std::string_view kTarget = "quorvane_lib::tray";
constexpr std::string_view kIconId = "main";
}  // namespace

// Compares and stores under one lock, so of two callers bringing the same new line only one gets
// true.
bool TrayShell::remember_tray_status(const std::string& line) {
  std::lock_guard lock(mutex);
  if (last_status == line) return false;
  last_status = line;
  return true;
}

// The most pressing count hides the others: 1 failing and 3 active give "1 need attention"; 3
// active and 2 waiting give "Syncing 3".
std::string tray_status_text(const SyncTraySummary& s) {
  if (s.failing > 0) return fmt::format("{} need attention", s.failing);
  if (s.active > 0) return fmt::format("Syncing {}", s.active);
  if (s.waiting > 0) return fmt::format("{} waiting", s.waiting);
  if (s.enabled > 0) return "Idle";
  return "No sync jobs";
}

// on_tray_menu_event compares the ids tray-open and tray-quit as text, so they must change in both
// places.
desktop::TrayMenu build_tray_menu(const std::string& status_line) {
  return {
      {"tray-status", status_line, false, false},
      {"tray-open", "Open Quorvane", true, false},
      {"", "", true, true},
      {"tray-quit", "Quit Quorvane", true, false},
  };
}

Tray::Tray(std::shared_ptr<TrayShell> shell, TrayHost host) : shell_(std::move(shell)), host_(std::move(host)) {}

void Tray::show_main_window() {
  if (!host_.show_main_window || !host_.show_main_window()) QV_WARN(kTarget, "no main window to show");
}

void Tray::apply_tray_setting(bool keep_running_in_tray) {
  shell_->keep_running_in_tray.exchange(keep_running_in_tray);
  const bool wanted = shell_->keep_running_in_tray.load() && shell_->tray_available.load();
  if (!wanted) {
    if (icon_) {
      icon_.reset();
      // The window may be hidden, and without the icon its menu can no longer bring it back.
      show_main_window();
    }
    return;
  }
  if (icon_) return;
  const std::string line = tray_status_text(host_.summary ? host_.summary() : SyncTraySummary{});
  // Remembered now, so that a later rebuild with the same text is skipped.
  shell_->remember_tray_status(line);
  // The Tray owns the icon and the icon its callback; a shared pointer here would form a cycle.
  std::weak_ptr<Tray> weak = weak_from_this();
  auto icon = desktop::TrayIcon::create(std::string(kIconId), tray_image(), line, build_tray_menu(line),
                                        [weak](std::string_view id) {
                                          if (auto tray = weak.lock()) tray->on_tray_menu_event(id);
                                        });
  if (!icon) {
    QV_ERROR(kTarget, "the tray icon could not be created", {"err", icon.error()});
    // From now on a close request closes the window instead of hiding it, and later calls no
    // longer try to create an icon.
    shell_->tray_available.store(false);
    if (host_.mark_unavailable) host_.mark_unavailable();
    show_main_window();
    return;
  }
  icon_ = std::move(*icon);
  QV_DEBUG(kTarget, "tray icon created");
}

void Tray::refresh_tray() {
  if (!shell_->keep_running_in_tray.load() || !shell_->tray_available.load()) return;
  std::weak_ptr<Tray> weak = weak_from_this();
  const bool posted = host_.post_to_main && host_.post_to_main([weak] {
    if (auto tray = weak.lock()) tray->rebuild_tray();
  });
  if (!posted) {
    QV_WARN(kTarget, "could not reach the main thread to refresh the tray", {"err", "the event loop is not running"});
  }
}

void Tray::rebuild_tray() {
  // The icon may have been removed between the posting of this work and its turn on the main
  // thread.
  if (!icon_) return;
  const std::string line = tray_status_text(host_.summary ? host_.summary() : SyncTraySummary{});
  if (!shell_->remember_tray_status(line)) return;
  if (auto set = icon_->set_menu(build_tray_menu(line)); !set) {
    QV_WARN(kTarget, "could not update the tray menu", {"err", set.error()});
  }
  if (auto set = icon_->set_tooltip(line); !set) {
    QV_WARN(kTarget, "could not update the tray tooltip", {"err", set.error()});
  }
}

void Tray::on_tray_menu_event(std::string_view id) {
  if (id == "tray-open") {
    show_main_window();
  } else if (id == "tray-quit") {
    if (host_.request_exit) host_.request_exit(0);
  }
}

std::function<bool(const core::SyncEvent&)> Tray::sync_subscriber() {
  std::weak_ptr<Tray> weak = weak_from_this();
  return [weak](const core::SyncEvent& event) {
    if (event.type == core::SyncEvent::Type::StatusChanged) {
      if (auto tray = weak.lock()) tray->refresh_tray();
    }
    return true;
  };
}

}  // namespace qv::shell
