#include "platform/runtime/runtime.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qv::rt {

namespace {
thread_local Runtime* current_runtime = nullptr;
thread_local bool current_is_worker = false;

// The worker threads a runtime gets when its options leave the number at 0. The work on the
// workers is short turns between waits (sockets, blocking jobs, timers, channel messages), so
// more threads only add hand-overs: each post wakes an idle thread, and a task's next turn often
// lands on another core than its last. Two keep one turn running while another thread takes the
// next event; the blocking pool has its own threads for file work.
constexpr unsigned kDefaultWorkers = 2;
}  // namespace

bool is_cancellation(const std::exception& e) {
  auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && se->code() == asio::error::operation_aborted;
}

namespace detail {

void TaskBase::abort() {
  if (abort_requested_.exchange(true, std::memory_order_acq_rel)) return;
  // The signal may only be emitted on the task's strand. Before the wrapper has started it is
  // not needed (the wrapper tests the flag first) and would hit co_spawn's own first await,
  // outside any handler; after the wrapper has finished it would reach handlers of operations
  // that no longer exist.
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->strand_started_ || self->strand_finished_ || self->emitted_) return;
    self->emitted_ = true;
    self->signal_.emit(asio::cancellation_type::terminal);
  });
}

bool TaskBase::finished() const {
  std::lock_guard lock(mutex_);
  return locked_.finished;
}

void TaskBase::on_finish(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!locked_.finished) {
      locked_.callbacks.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

void TaskBase::mark_finished() {
  strand_finished_ = true;
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    locked_.finished = true;
    callbacks.swap(locked_.callbacks);
  }
  for (auto& callback : callbacks) callback();
}

}  // namespace detail

Runtime::Runtime(RuntimeOptions options)
    : work_(asio::make_work_guard(io_)), blocking_(std::max(1u, options.blocking_threads)) {
  unsigned n = options.workers;
  if (n == 0) n = kDefaultWorkers;
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      current_runtime = this;
      current_is_worker = true;
      io_.run();
    });
  }
}

Runtime::~Runtime() {
  if (on_worker_thread()) fail_on_worker("Runtime destroyed on one of its worker threads");
  shutdown();
  // Every task has ended; jobs still running on the blocking pool belong to nobody now.
  blocking_.join();
  work_.reset();
  io_.stop();
  for (auto& worker : workers_) worker.join();
  stopped_ = true;
}

Runtime* Runtime::current() { return current_runtime; }

bool Runtime::on_worker_thread() { return current_is_worker; }

void Runtime::fail_on_worker(const char* what) {
  std::fprintf(stderr, "qv::rt: %s\n", what);
  std::abort();
}

void Runtime::shutdown() {
  if (on_worker_thread()) fail_on_worker("Runtime::shutdown called on a worker thread");
  std::vector<std::shared_ptr<detail::TaskBase>> running;
  {
    std::lock_guard lock(mutex_);
    locked_.closing = true;
    running.assign(locked_.tasks.begin(), locked_.tasks.end());
  }
  for (auto& task : running) task->abort();
  running.clear();
  std::unique_lock lock(mutex_);
  all_done_.wait(lock, [this] { return locked_.tasks.empty(); });
}

std::size_t Runtime::task_count() const {
  std::lock_guard lock(mutex_);
  return locked_.tasks.size();
}

void Runtime::register_task(const std::shared_ptr<detail::TaskBase>& task) {
  bool closing = false;
  {
    std::lock_guard lock(mutex_);
    closing = locked_.closing;
    locked_.tasks.push_front(task);
    task->registry_position = locked_.tasks.begin();
  }
  if (closing) task->abort();
}

void Runtime::unregister_task(const std::shared_ptr<detail::TaskBase>& task) {
  std::lock_guard lock(mutex_);
  locked_.tasks.erase(task->registry_position);
  if (locked_.tasks.empty()) all_done_.notify_all();
}

void Runtime::post_blocking(std::function<void()> job) {
  asio::post(blocking_, [this, job = std::move(job)] {
    current_runtime = this;
    job();
  });
}

namespace detail {

asio::awaitable<void> wait_through_cancel(std::shared_ptr<Event> event, std::function<bool()> done) {
  // The flag belongs to the whole task: it is lowered for these waits and put back after, so
  // an await of the waiter that comes later throws as usual.
  bool throwing = true;
  throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  bool aborted = false;
  std::exception_ptr failure;
  while (!done()) {
    try {
      co_await event->wait();
    } catch (const boost::system::system_error& e) {
      // The cancel ended this wait; the task's signal fires once, so the next wait lasts.
      if (e.code() == asio::error::operation_aborted) {
        aborted = true;
      } else {
        failure = std::current_exception();
      }
    }
    if (failure) break;
  }
  co_await asio::this_coro::throw_if_cancelled(throwing);
  if (failure) std::rethrow_exception(failure);
  asio::cancellation_state state;
  state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) aborted = true;
  if (aborted && throwing) throw boost::system::system_error(asio::error::operation_aborted, "wait_through_cancel");
}

}  // namespace detail

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::any_io_executor executor;
  executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_at(deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  return sleep_until(std::chrono::steady_clock::now() + duration);
}

}  // namespace qv::rt
