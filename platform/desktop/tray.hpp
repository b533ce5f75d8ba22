#pragma once
// The notification-area icon: a StatusNotifier item (AppIndicator) with a menu. A tray icon
// needs a StatusNotifier watcher on the session bus; with none, an AppIndicator icon shows
// nothing and reports nothing, so creation asks the bus first and fails without one.
// AppIndicator has no tooltip and no left-click: the icon's title carries the tooltip text.
//
// Main thread only, except status_notifier_watcher_present.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::desktop {

// True when a StatusNotifierWatcher owns its name on the session bus. Blocks briefly (one bus
// round trip); false when there is no session bus.
bool status_notifier_watcher_present();

struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool separator = false;
};
using TrayMenu = std::vector<TrayMenuItem>;

// A 64 x 64 icon, 8-bit RGBA rows (16,384 bytes).
struct TrayImage {
  std::span<const std::uint8_t> rgba;
  int width = 64;
  int height = 64;
};

class TrayIcon {
 public:
  // Called on the main thread with the id of the chosen menu item.
  using MenuHandler = std::function<void(std::string_view id)>;

  // Creates the icon "id" with the image, the tooltip and the menu, and shows it. Fails with a
  // description when no watcher is on the bus, the image cannot be stored or the menu is empty.
  static std::expected<std::unique_ptr<TrayIcon>, std::string> create(std::string id, TrayImage image,
                                                                      std::string tooltip, const TrayMenu& menu,
                                                                      MenuHandler on_menu);
  ~TrayIcon();  // takes the icon out of the notification area
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  const std::string& id() const noexcept;
  // Puts a new menu in place of the old one.
  std::expected<void, std::string> set_menu(const TrayMenu& menu);
  std::expected<void, std::string> set_tooltip(std::string_view text);

  struct Impl;

 private:
  explicit TrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::desktop
