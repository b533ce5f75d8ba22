#pragma once
// A drag source speaking the XDND protocol (version 5) from its own X connection, so a test can
// drag a text/uri-list onto a window of its own process the way a file manager would.

#include <string>

namespace qv::testing {

class XdndSource {
 public:
  // Opens its own connection to the display; `target` is the X window to drag onto.
  XdndSource(unsigned long target, std::string uri_list);
  ~XdndSource();
  bool ok() const { return display_ != nullptr; }

  // Enters the target at root position (x, y) and moves there once.
  void enter(int x, int y);
  // Leaves without a drop.
  void leave();
  // Drops and serves the target's request for the data; true once the target has said it
  // finished (or the data was handed over), within `timeout_ms`.
  bool drop(int timeout_ms);

 private:
  void send(const char* type, long l1, long l2, long l3, long l4);
  void serve_events(int timeout_ms, bool until_finished, bool& finished);

  void* display_ = nullptr;
  unsigned long target_ = 0;
  unsigned long source_ = 0;
  std::string data_;
};

}  // namespace qv::testing
