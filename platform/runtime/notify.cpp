/*
 * Passes wake-ups to registrations through one mutex-guarded list. arm() queues a waiter or
 * consumes the stored wake-up; a notify marks waiters, unlinks them and sets their events, and
 * wait() loops until it sees the mark. Registrations share the state, so they may outlive their
 * Notify.
 */
#include "platform/runtime/notify.hpp"

namespace qv::rt {

namespace detail {
struct NotifyState {
  struct Locked {
    std::list<std::shared_ptr<NotifyWaiter>> waiters;  // armed, not yet notified, oldest first
    bool stored_wakeup = false;
  };
  std::mutex mutex;
  Locked locked;
};
}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

Notified Notify::arm() const {
  auto waiter = std::make_shared<detail::NotifyWaiter>();
  std::lock_guard lock(state_->mutex);
  auto& l = state_->locked;
  if (l.stored_wakeup) {
    l.stored_wakeup = false;
    waiter->notified = true;
  } else {
    l.waiters.push_back(waiter);
    // List iterators survive other insertions and removals, so disarm() can erase by position.
    waiter->position = std::prev(l.waiters.end());
    waiter->listed = true;
  }
  return Notified(state_, std::move(waiter));
}

void Notify::notify_all() const {
  std::lock_guard lock(state_->mutex);
  auto& l = state_->locked;
  for (auto& waiter : l.waiters) {
    waiter->notified = true;
    waiter->listed = false;
    waiter->event->set();
  }
  l.waiters.clear();
}

void Notify::notify_one() const {
  std::lock_guard lock(state_->mutex);
  auto& l = state_->locked;
  if (l.waiters.empty()) {
    // A flag, not a count: three calls with nobody armed leave one wake-up.
    l.stored_wakeup = true;
    return;
  }
  auto waiter = l.waiters.front();
  l.waiters.pop_front();
  waiter->notified = true;
  waiter->listed = false;
  waiter->event->set();
}

Notified& Notified::operator=(Notified&& other) noexcept {
  if (this != &other) {
    // Without this the old waiter would stay queued and could absorb a notify_one().
    disarm();
    state_ = std::move(other.state_);
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

Notified::~Notified() { disarm(); }

void Notified::disarm() {
  if (!state_ || !waiter_) return;
  std::lock_guard lock(state_->mutex);
  // Once notified, the waiter is unlinked and its position no longer valid.
  if (waiter_->listed) {
    state_->locked.waiters.erase(waiter_->position);
    waiter_->listed = false;
  }
}

bool Notified::notified() const {
  if (!state_ || !waiter_) return false;
  std::lock_guard lock(state_->mutex);
  return waiter_->notified;
}

boost::asio::awaitable<void> Notified::wait() {
  auto waiter = waiter_;
  auto state = state_;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (waiter->notified) co_return;
    }
    // A notify arriving after the unlock leaves the event raised, so this wait returns at once.
    co_await waiter->event->wait();
  }
}

}  // namespace qv::rt
