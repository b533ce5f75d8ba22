#pragma once
// A link to the running application that outlives it: parts of the backend that run on other
// threads (the picker, the drop task) reach the App through it, and find nothing once the
// event loop is gone. Thread-safe.

#include <functional>
#include <mutex>

#include "platform/desktop/app.hpp"

namespace qv::shell {

class AppLink {
 public:
  // Runs `fn` with the App while it is linked; false when it is not. `fn` must not block: the
  // link stays locked while it runs.
  bool with_app(const std::function<void(desktop::App&)>& fn) {
    std::lock_guard lock(mutex_);
    if (!app_) return false;
    fn(*app_);
    return true;
  }
  void link(desktop::App* app) {
    std::lock_guard lock(mutex_);
    app_ = app;
  }

 private:
  std::mutex mutex_;
  desktop::App* app_ = nullptr;  // guarded by mutex_
};

}  // namespace qv::shell
