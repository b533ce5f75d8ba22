#pragma once
// Drags over the main window, passed to the core's drop hub: Hover when files come in,
// Cancelled when they leave without a drop, and a drop task for dropped files. The main thread
// only posts: every broadcast runs on the runtime (Hover and Cancelled in order on one strand),
// so the window's event loop never waits for a page channel or the hub's lock.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/strand.hpp>

#include "core/transfer/grants/drops.hpp"
#include "platform/desktop/app.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::shell {

class DropRelay {
 public:
  explicit DropRelay(rt::Runtime& runtime);

  // Files dragged into the window. Any thread.
  void hover(std::shared_ptr<core::transfer::DropHub> hub);
  // The drag left without a drop. Any thread.
  void cancelled(std::shared_ptr<core::transfer::DropHub> hub);
  // Files dropped: starts the drop task and does not wait for it. `rejected` counts the dropped
  // items that were not local files. Any thread.
  void dropped(std::shared_ptr<core::transfer::DropHub> hub, std::vector<std::string> paths, std::uint32_t rejected);

  // A drag event of the window "main" (other kinds are ignored).
  void on_window_event(const desktop::WindowEvent& event, std::shared_ptr<core::transfer::DropHub> hub);

 private:
  rt::Runtime& runtime_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
};

}  // namespace qv::shell
