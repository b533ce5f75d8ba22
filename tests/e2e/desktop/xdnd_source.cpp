/*
 * Plays the source side of an XDND drag over an X connection of its own. Construction creates a
 * 1x1 window that is never mapped and makes it the owner of XdndSelection; enter() then announces
 * the drag, and drop() or leave() ends it. The messages name only the data's type: the bytes move
 * when the target requests the selection, which serve_events() answers while enter() or drop()
 * waits.
 */
#include "tests/e2e/desktop/xdnd_source.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <thread>

namespace qv::testing {

namespace {
Display* dpy(void* d) { return static_cast<Display*>(d); }
Atom atom(void* d, const char* name) { return XInternAtom(dpy(d), name, False); }
}  // namespace

XdndSource::XdndSource(unsigned long target, std::string uri_list) : target_(target), data_(std::move(uri_list)) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  display_ = d;
  source_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, source_, PropertyChangeMask);
  XSetSelectionOwner(d, atom(d, "XdndSelection"), source_, CurrentTime);
  XFlush(d);
}

XdndSource::~XdndSource() {
  if (!display_) return;
  XDestroyWindow(dpy(display_), source_);
  XCloseDisplay(dpy(display_));
}

void XdndSource::send(const char* type, long l1, long l2, long l3, long l4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.display = dpy(display_);
  e.xclient.window = target_;
  e.xclient.message_type = atom(display_, type);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(source_);
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  XSendEvent(dpy(display_), target_, False, NoEventMask, &e);
  XFlush(dpy(display_));
}

void XdndSource::enter(int x, int y) {
  // The top byte of the first long is the protocol version, 5 << 24 = 0x05000000; its low bit
  // stays clear because the single offered type fits in the message itself.
  send("XdndEnter", 5L << 24, static_cast<long>(atom(display_, "text/uri-list")), 0, 0);
  // Both root coordinates share one long: (100, 50) goes out as 100 * 65536 + 50 = 6553650, so y
  // must lie in 0..65535 to leave x intact.
  send("XdndPosition", 0, (static_cast<long>(x) << 16) | y, CurrentTime,
       static_cast<long>(atom(display_, "XdndActionCopy")));
  bool finished = false;
  serve_events(300, false, finished);
}

void XdndSource::leave() { send("XdndLeave", 0, 0, 0, 0); }

void XdndSource::serve_events(int timeout_ms, bool until_finished, bool& finished) {
  Display* d = dpy(display_);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end && !(until_finished && finished)) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == SelectionRequest) {
        const XSelectionRequestEvent& r = e.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = d;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.time = r.time;
        // None tells the requestor that the conversion was refused; it stands unless the target
        // asked for is text/uri-list.
        reply.xselection.property = None;
        if (r.target == atom(display_, "text/uri-list")) {
          XChangeProperty(d, r.requestor, r.property, r.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data_.data()), static_cast<int>(data_.size()));
          reply.xselection.property = r.property;
          // In enter() this cannot shorten the 300 ms wait, since the loop ends early only with
          // until_finished; in drop() handing over the data is not enough, and only XdndFinished
          // sets the flag.
          finished = finished || !until_finished;
        }
        XSendEvent(d, r.requestor, False, NoEventMask, &reply);
        XFlush(d);
      } else if (e.type == ClientMessage && e.xclient.message_type == atom(display_, "XdndFinished")) {
        finished = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool XdndSource::drop(int timeout_ms) {
  send("XdndDrop", 0, CurrentTime, 0, 0);
  bool finished = false;
  serve_events(timeout_ms, true, finished);
  return finished;
}

}  // namespace qv::testing
