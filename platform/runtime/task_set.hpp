#pragma once
// A set of child tasks owned by one parent task. Children run on the runtime in parallel; the
// parent collects them in the order in which they finish. Dropping the set aborts every child
// that is still running without waiting for it; shutdown() aborts and waits.
//
// One coroutine at a time may wait on a set (next / next_or_notified / shutdown).

#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace qv::rt {

template <typename T>
class TaskSet {
 public:
  explicit TaskSet(Runtime& runtime) : runtime_(&runtime), state_(std::make_shared<State>()) {}
  ~TaskSet() { abort_all(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(asio::awaitable<T> body) {
    auto task = runtime_->spawn(std::move(body));
    auto core = task_of(task);
    {
      std::lock_guard lock(state_->mutex);
      state_->locked.running.emplace(core.get(), core);
    }
    std::weak_ptr<State> weak = state_;
    core->on_finish([weak, raw = core.get()] {
      auto state = weak.lock();
      if (!state) return;
      std::shared_ptr<detail::Event> waker;
      {
        std::lock_guard lock(state->mutex);
        auto it = state->locked.running.find(raw);
        if (it == state->locked.running.end()) return;
        state->locked.finished.push_back(std::move(it->second));
        state->locked.running.erase(it);
        waker = state->locked.waker;
      }
      if (waker) waker->set();
    });
  }

  // Children not yet collected by next() (running or finished).
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->locked.running.size() + state_->locked.finished.size();
  }
  bool empty() const { return size() == 0; }

  // The result of the next child to finish, in whatever order they finish; nothing when the
  // set holds no child. An aborted child yields JoinError Cancelled, one whose exception
  // escaped yields Panicked. Cancelling the caller leaves the children as they are.
  asio::awaitable<std::optional<JoinResult<T>>> next() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        auto& l = state->locked;
        if (!l.finished.empty()) co_return take_locked(l);
        if (l.running.empty()) co_return std::nullopt;
        l.waker = state->event;
      }
      co_await state->event->wait();
    }
  }

  // Like next(), but also returns (with nothing) as soon as `notified` has been notified.
  // A finished child is never lost: it stays in the set for the next call. With no child in
  // the set this waits for the notification alone.
  asio::awaitable<std::optional<JoinResult<T>>> next_or_notified(Notified& notified) {
    auto state = state_;
    auto event = notified.event();
    struct ClearWaker {
      std::shared_ptr<State> state;
      ~ClearWaker() {
        std::lock_guard lock(state->mutex);
        state->locked.waker.reset();
      }
    } clear{state};
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        auto& l = state->locked;
        if (!l.finished.empty()) co_return take_locked(l);
        l.waker = event;
      }
      if (notified.notified()) co_return std::nullopt;
      co_await event->wait();
    }
  }

  // Requests cancellation of every running child (they still have to be collected).
  void abort_all() {
    std::lock_guard lock(state_->mutex);
    for (auto& [raw, task] : state_->locked.running) task->abort();
  }

  // Aborts every child and waits until all of them have ended; their results are dropped.
  // The wait outlasts a cancel of the caller (even one it is already unwinding from), which
  // is delivered once every child has ended (see JoinHandle::outlive).
  asio::awaitable<void> shutdown() {
    abort_all();
    auto state = state_;
    auto waiting = detail::wait_through_cancel(state->event, [state] {
      std::lock_guard lock(state->mutex);
      auto& l = state->locked;
      l.finished.clear();
      if (l.running.empty()) {
        l.waker.reset();
        return true;
      }
      l.waker = state->event;
      return false;
    });
    co_await std::move(waiting);
  }

 private:
  struct State {
    struct Locked {
      std::unordered_map<detail::TaskBase*, std::shared_ptr<detail::Task<T>>> running;
      std::deque<std::shared_ptr<detail::Task<T>>> finished;
      std::shared_ptr<detail::Event> waker;
    };
    std::mutex mutex;
    Locked locked;
    std::shared_ptr<detail::Event> event = detail::Event::create();
  };

  static JoinResult<T> take_locked(typename State::Locked& l) {
    auto task = std::move(l.finished.front());
    l.finished.pop_front();
    JoinResult<T> out = std::move(*task->result);
    task->result.reset();
    return out;
  }

  static std::shared_ptr<detail::Task<T>> task_of(const JoinHandle<T>& handle) { return handle.task_; }

  Runtime* runtime_;
  std::shared_ptr<State> state_;
};

}  // namespace qv::rt
