#pragma once
// A notifier with arm-before-check semantics. A waiter first arms (registers) itself, then
// re-tests whatever condition it waits for, and only then waits; a notify sent at any moment
// after arm() is never lost:
//
//   auto armed = notify.arm();
//   if (still_paused()) co_await armed.wait();
//
// notify_all() wakes every waiter armed at that moment; notify_one() wakes the oldest armed
// waiter that has not been woken yet, or, when there is none, lets the next arm() start out
// woken (at most one such stored wake-up).

#include "platform/runtime/event.hpp"

#include <boost/asio/awaitable.hpp>

#include <list>
#include <memory>
#include <mutex>

namespace qv::rt {

namespace detail {
struct NotifyState;
struct NotifyWaiter {
  std::shared_ptr<Event> event = Event::create();
  // Guarded by the notifier's mutex.
  bool notified = false;
  bool listed = false;
  std::list<std::shared_ptr<NotifyWaiter>>::iterator position;
};
}  // namespace detail

class Notified {
 public:
  Notified() = default;
  Notified(Notified&&) noexcept = default;
  Notified& operator=(Notified&& other) noexcept;
  Notified(const Notified&) = delete;
  Notified& operator=(const Notified&) = delete;
  ~Notified();  // disarms

  // True once a notify has reached this registration.
  bool notified() const;
  // Returns when a notify has reached this registration (at once if one already has).
  // Cancellable.
  boost::asio::awaitable<void> wait();

  // For primitives that wait on this registration together with something else.
  const std::shared_ptr<detail::Event>& event() const { return waiter_->event; }

 private:
  friend class Notify;
  Notified(std::shared_ptr<detail::NotifyState> state, std::shared_ptr<detail::NotifyWaiter> waiter)
      : state_(std::move(state)), waiter_(std::move(waiter)) {}
  void disarm();
  std::shared_ptr<detail::NotifyState> state_;
  std::shared_ptr<detail::NotifyWaiter> waiter_;
};

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  Notified arm() const;
  void notify_all() const;
  void notify_one() const;

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace qv::rt
