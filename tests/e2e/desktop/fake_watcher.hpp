#pragma once
// A stand-in StatusNotifier watcher and host on a private session bus, for tray tests: it owns
// org.kde.StatusNotifierWatcher, records the items that register, and reads and clicks their
// menus (com.canonical.dbusmenu) as a panel would. It runs on a thread of its own with its own
// connection, so the program's main loop stays free to answer it.

#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

struct MenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool separator = false;
};

class FakeWatcher {
 public:
  explicit FakeWatcher(std::string bus_address);
  ~FakeWatcher();

  // Owns the watcher's name; false when that failed.
  bool start();
  bool owns_name() const { return owned_.load(); }

  // The items registered so far: (bus name, object path).
  std::vector<std::pair<std::string, std::string>> items() const;

  // The menu of the first registered item, top level only. Blocking: call it off the thread
  // that runs the program's main loop.
  std::optional<std::vector<MenuEntry>> menu() const;
  // Sends a click on the menu entry `id`. Blocking, like menu().
  bool click(int id) const;

 private:
  std::optional<std::string> menu_path(const std::string& bus, const std::string& path) const;

  std::string address_;
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::atomic<bool> owned_{false};
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> items_;  // guarded by mutex_
};

}  // namespace qv::testing
