/*
 * Permits are a signed counter and a first-in, first-out list of waiters, both behind one mutex in
 * a state block that semaphores, permits and suspended acquires share. An acquire takes permits at
 * once or queues a waiter and sleeps on its event. Code that returns or adds permits then runs
 * grant_locked, which deducts them on the waiter's behalf before waking it. The woken coroutine
 * only wraps what it already owns in a Permit, whose release feeds the counter and the queue
 * again.
 */
#include "platform/runtime/semaphore.hpp"

#include <cassert>

namespace qv::rt {

namespace detail {

struct SemaphoreWaiter {
  explicit SemaphoreWaiter(std::size_t n) : count(n) {}
  std::size_t count;
  std::shared_ptr<Event> event = Event::create();
  // Guarded by the semaphore's mutex.
  bool granted = false;
  bool closed = false;
  bool queued = false;
  // Valid only while queued is true; lets a cancelled waiter unlink itself without searching the
  // list.
  std::list<std::shared_ptr<SemaphoreWaiter>>::iterator position;
};

struct SemaphoreState {
  struct Locked {
    std::int64_t available = 0;  // may go negative after a shrink
    std::size_t capacity = 0;
    bool closed = false;
    std::list<std::shared_ptr<SemaphoreWaiter>> queue;
  };
  std::mutex mutex;
  Locked locked;

  // Hands free permits to the head of the queue for as long as it can be satisfied.
  void grant_locked() {
    auto& l = locked;
    while (!l.queue.empty()) {
      auto& head = l.queue.front();
      // Stops at the first waiter that does not fit, even if a later one would: with 3 free, a
      // head wanting 5 also holds back a waiter wanting 1. The signed cast keeps a negative
      // balance below every request.
      if (l.available < static_cast<std::int64_t>(head->count)) break;
      l.available -= static_cast<std::int64_t>(head->count);
      head->granted = true;
      head->queued = false;
      head->event->set();
      // Must come last, because head refers to the element being removed.
      l.queue.pop_front();
    }
  }

  void give_back(std::size_t n) {
    std::lock_guard lock(mutex);
    locked.available += static_cast<std::int64_t>(n);
    grant_locked();
  }
};

}  // namespace detail

Permit::Permit(Permit&& other) noexcept : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // Permits already held go back first; overwriting the fields would lose them.
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

Permit::~Permit() { release(); }

void Permit::release() {
  if (count_ != 0 && state_) state_->give_back(count_);
  count_ = 0;
  state_.reset();
}

void Permit::forget() {
  if (count_ != 0 && state_) {
    std::lock_guard lock(state_->mutex);
    auto& cap = state_->locked.capacity;
    // The balance stays as it is because these permits were deducted when taken. With capacity 10,
    // 3 held and 7 free, forgetting the 3 leaves capacity 7 and 7 free.
    cap = cap > count_ ? cap - count_ : 0;
  }
  count_ = 0;
  state_.reset();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->locked.available = static_cast<std::int64_t>(permits);
  state_->locked.capacity = permits;
}

namespace {
// Leaves the queue when the waiting coroutine unwinds (cancellation) or gives back permits
// that were granted but never taken over by a Permit.
struct WaiterGuard {
  std::shared_ptr<detail::SemaphoreState> state;
  std::shared_ptr<detail::SemaphoreWaiter> waiter;
  bool taken = false;
  ~WaiterGuard() {
    if (taken) return;
    std::lock_guard lock(state->mutex);
    auto& l = state->locked;
    if (waiter->queued) {
      bool was_head = waiter->position == l.queue.begin();
      l.queue.erase(waiter->position);
      waiter->queued = false;
      // Only the head blocks the queue, so only its departure can free others: with 3 permits
      // free, removing a head that wants 5 lets a next waiter wanting 2 proceed.
      if (was_head) state->grant_locked();
    } else if (waiter->granted) {
      l.available += static_cast<std::int64_t>(waiter->count);
      state->grant_locked();
    }
  }
};
}  // namespace

boost::asio::awaitable<std::optional<Permit>> Semaphore::acquire(std::size_t count) const {
  assert(count >= 1);
  auto state = state_;
  auto waiter = std::make_shared<detail::SemaphoreWaiter>(count);
  {
    std::lock_guard lock(state->mutex);
    auto& l = state->locked;
    if (l.closed) co_return std::nullopt;
    // Free permits alone are not enough: taking them past a non-empty queue would overtake earlier
    // waiters.
    if (l.queue.empty() && l.available >= static_cast<std::int64_t>(count)) {
      l.available -= static_cast<std::int64_t>(count);
      co_return Permit(state, count);
    }
    l.queue.push_back(waiter);
    waiter->position = std::prev(l.queue.end());
    waiter->queued = true;
  }
  WaiterGuard guard{state, waiter};
  for (;;) {
    co_await waiter->event->wait();
    std::lock_guard lock(state->mutex);
    if (waiter->granted) {
      // The Permit now owns the permits; without this flag the guard would return them a second
      // time.
      guard.taken = true;
      co_return Permit(state, count);
    }
    if (waiter->closed) {
      guard.taken = true;
      co_return std::nullopt;
    }
  }
}

std::optional<Permit> Semaphore::try_acquire(std::size_t count) const {
  std::lock_guard lock(state_->mutex);
  auto& l = state_->locked;
  if (l.closed || !l.queue.empty() || l.available < static_cast<std::int64_t>(count)) {
    return std::nullopt;
  }
  l.available -= static_cast<std::int64_t>(count);
  return Permit(state_, count);
}

void Semaphore::set_capacity(std::size_t permits) const {
  std::lock_guard lock(state_->mutex);
  auto& l = state_->locked;
  // Shifts the balance by the change in capacity. With capacity 10 and 8 in use, shrinking to 5
  // gives 2 - 5 = -3, so three permits must come back before the balance reaches zero.
  l.available += static_cast<std::int64_t>(permits) - static_cast<std::int64_t>(l.capacity);
  l.capacity = permits;
  state_->grant_locked();
}

void Semaphore::add_permits(std::size_t permits) const {
  std::lock_guard lock(state_->mutex);
  auto& l = state_->locked;
  l.available += static_cast<std::int64_t>(permits);
  l.capacity += permits;
  state_->grant_locked();
}

void Semaphore::close() const {
  std::lock_guard lock(state_->mutex);
  auto& l = state_->locked;
  l.closed = true;
  // Waiters granted earlier have already left the queue, so they still receive their permits.
  for (auto& waiter : l.queue) {
    waiter->closed = true;
    waiter->queued = false;
    waiter->event->set();
  }
  l.queue.clear();
}

bool Semaphore::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked.closed;
}

std::size_t Semaphore::capacity() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked.capacity;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  auto a = state_->locked.available;
  return a > 0 ? static_cast<std::size_t>(a) : 0;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked.queue.size();
}

}  // namespace qv::rt
