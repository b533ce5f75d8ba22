#pragma once
// The asynchronous task runtime: one io_context served by N worker threads, a separate pool for
// blocking work, detached and joinable tasks, and block_on for the program's main thread.
//
// Tasks are C++20 coroutines (boost::asio::awaitable). Each task runs on its own strand, so a
// task never runs on two threads at once. Cancelling a task (JoinHandle::abort, TaskSet,
// Runtime shutdown) stops it at its next await point: the pending wait (timer, semaphore,
// notifier, HTTP request, ...) ends at once and the coroutine unwinds with a
// boost::system::system_error of operation_aborted, running its destructors, so RAII guards
// (permits, files, requests) give back what they hold. The awaiting code must not swallow that
// exception to keep going; any later await throws again.
//
// Two waits outlast a cancel instead: a blocking job (spawn_blocking) and the end of a task
// that works on the waiter's state (JoinHandle::outlive, TaskSet::shutdown). They wait for the
// job's or the task's end and only then deliver the cancel, so nothing runs on after its awaiter
// has unwound. Under a cancellation state that is already set (a task unwinding from its
// cancel) every await throws at once, these two included, unless the task first lowers its flag:
// `co_await this_coro::throw_if_cancelled(false)`, then the waits, then the flag back up.
//
// Coroutines take their parameters by value.

#include "platform/runtime/event.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv::rt {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;

// Why a task produced no value.
enum class JoinErrorKind {
  Cancelled,  // aborted (by its handle, its task set or the runtime's shutdown)
  Panicked,   // an exception escaped the task's coroutine
};

struct JoinError {
  JoinErrorKind kind = JoinErrorKind::Cancelled;
  std::string message;  // "cancelled", or the escaped exception's what()
  bool is_cancelled() const { return kind == JoinErrorKind::Cancelled; }
};

template <typename T>
using JoinResult = std::expected<T, JoinError>;

// True when an exception caught in a coroutine is the cancellation of the task.
bool is_cancellation(const std::exception& e);

class Runtime;
template <typename T>
class TaskSet;

namespace detail {

// Shared state of one task. The cancellation signal is touched only on the task's strand.
class TaskBase : public std::enable_shared_from_this<TaskBase> {
 public:
  explicit TaskBase(asio::strand<asio::io_context::executor_type> strand) : strand_(std::move(strand)) {}
  virtual ~TaskBase() = default;

  // Thread-safe; idempotent. Does nothing once the task has finished.
  void abort();
  bool abort_requested() const { return abort_requested_.load(std::memory_order_acquire); }
  bool finished() const;

  // Registers a callback run once, when the task finishes (at once if it already has). It
  // runs on the finishing thread with no lock held.
  void on_finish(std::function<void()> callback);

  const asio::strand<asio::io_context::executor_type>& strand() const { return strand_; }
  asio::cancellation_signal& signal() { return signal_; }

  // Called on the strand by the task's wrapper coroutine as its first and last steps.
  void mark_started() { strand_started_ = true; }
  void mark_finished();

  std::exception_ptr exception;  // the escaped exception, for block_on; written before finish
  std::list<std::shared_ptr<TaskBase>>::iterator registry_position;

 private:
  asio::strand<asio::io_context::executor_type> strand_;
  asio::cancellation_signal signal_;
  std::atomic<bool> abort_requested_{false};
  bool emitted_ = false;          // strand only
  bool strand_started_ = false;   // strand only
  bool strand_finished_ = false;  // strand only
  struct Locked {
    bool finished = false;
    std::vector<std::function<void()>> callbacks;
  };
  mutable std::mutex mutex_;
  Locked locked_;
};

template <typename T>
class Task : public TaskBase {
 public:
  using TaskBase::TaskBase;
  // Written by the wrapper before mark_finished; read only after finished() is true.
  std::optional<JoinResult<T>> result;
};

}  // namespace detail

// Handle of a spawned task. Dropping it detaches the task, which keeps running.
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::Task<T>> task) : task_(std::move(task)) {}

  // Requests cancellation; the task stops at its next await point. Thread-safe.
  void abort() const {
    if (task_) task_->abort();
  }
  bool is_finished() const { return task_ && task_->finished(); }
  bool valid() const { return task_ != nullptr; }

  // Waits until the task has finished and hands over its result (once; a second join of the
  // same handle yields JoinError Cancelled). Cancelling the joiner does not cancel the task.
  asio::awaitable<JoinResult<T>> join();

  // Waits until the task has finished, also when the waiting task is cancelled or is already
  // unwinding from a cancel: for a task that works on the waiter's state. The result stays
  // with the handle. A cancel of the waiter that came meanwhile is delivered afterwards (this
  // throws operation_aborted once the task has ended).
  asio::awaitable<void> outlive();

 private:
  template <typename>
  friend class TaskSet;
  std::shared_ptr<detail::Task<T>> task_;
};

struct RuntimeOptions {
  unsigned workers = 0;           // 0: kDefaultWorkers in runtime.cpp (two)
  unsigned blocking_threads = 8;  // threads of the blocking pool
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Aborts every task, waits until all have ended (blocking jobs included), then stops the
  // workers. Must not run on a worker thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io_context() { return io_; }
  Executor executor() { return io_.get_executor(); }

  // The runtime whose worker (or blocking-pool) thread this is, or nullptr.
  static Runtime* current();

  // Starts a task on its own strand. After shutdown has begun the task is started already
  // aborted. Thread-safe.
  template <typename T>
  JoinHandle<T> spawn(asio::awaitable<T> body);

  // Runs `task` on the runtime and blocks the calling thread until it ends; returns its value
  // or rethrows the exception that escaped it (system_error operation_aborted when it was
  // cancelled). Aborts the program when called on a worker thread.
  template <typename T>
  T block_on(asio::awaitable<T> task);

  // Runs `fn` on the blocking pool and suspends the calling coroutine until it returns; the
  // value (or the exception) of fn comes back to the coroutine. A cancel of the coroutine
  // while fn runs waits for fn's end and then throws operation_aborted (fn's result is
  // dropped): the awaiting frame outlives the job. fn should still own what it touches.
  template <typename F>
  asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn);

  // Aborts every task and waits until all have ended. The destructor does this too.
  void shutdown();

  std::size_t task_count() const;

 private:
  template <typename T>
  std::shared_ptr<detail::Task<T>> start_task(asio::awaitable<T> body);
  template <typename T>
  static asio::awaitable<void> run_task(std::shared_ptr<detail::Task<T>> task, asio::awaitable<T> body);
  void register_task(const std::shared_ptr<detail::TaskBase>& task);
  void unregister_task(const std::shared_ptr<detail::TaskBase>& task);
  void post_blocking(std::function<void()> job);
  [[noreturn]] static void fail_on_worker(const char* what);
  static bool on_worker_thread();

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  struct Locked {
    bool closing = false;
    std::list<std::shared_ptr<detail::TaskBase>> tasks;
  };
  mutable std::mutex mutex_;
  std::condition_variable all_done_;
  Locked locked_;
  bool stopped_ = false;
};

// Free helpers using Runtime::current() (must be called on a runtime thread).
template <typename T>
JoinHandle<T> spawn(asio::awaitable<T> body) {
  return Runtime::current()->spawn(std::move(body));
}
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn) {
  return Runtime::current()->spawn_blocking(std::move(fn));
}

// Suspends the calling coroutine for `duration` (steady clock). Cancellable.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);

namespace detail {
// Waits on `event` until `done()` holds (done() is re-tested after each wake-up), through any
// cancel of the awaiting task, with the task's cancellation state as it is (set or not). Then
// throws operation_aborted when the task was cancelled (before or meanwhile) and propagates
// cancels as exceptions.
asio::awaitable<void> wait_through_cancel(std::shared_ptr<Event> event, std::function<bool()> done);
}  // namespace detail

// ---- implementation ----

template <typename T>
asio::awaitable<JoinResult<T>> JoinHandle<T>::join() {
  // One co_return at the end: g++ 12 mishandles locals across several co_returns.
  std::shared_ptr<detail::Task<T>> task = task_;
  std::optional<JoinResult<T>> out;
  if (task) {
    std::shared_ptr<detail::Event> event = detail::Event::create();
    task->on_finish([event] { event->set(); });
    while (!task->finished()) {
      co_await event->wait();
    }
    if (task->result) {
      out = std::move(task->result);
      task->result.reset();
    }
  }
  if (!out) out.emplace(std::unexpected(JoinError{JoinErrorKind::Cancelled, "no result"}));
  co_return std::move(*out);
}

template <typename T>
asio::awaitable<void> JoinHandle<T>::outlive() {
  std::shared_ptr<detail::Task<T>> task = task_;
  if (task) {
    std::shared_ptr<detail::Event> event = detail::Event::create();
    task->on_finish([event] { event->set(); });
    // Awaited as a named value: g++ 12 destroys a co_await expression's temporaries twice.
    auto waiting = detail::wait_through_cancel(event, [task] { return task->finished(); });
    co_await std::move(waiting);
  }
}

template <typename T>
asio::awaitable<void> Runtime::run_task(std::shared_ptr<detail::Task<T>> task, asio::awaitable<T> body) {
  std::optional<JoinResult<T>> result;
  task->mark_started();
  if (task->abort_requested()) {
    result.emplace(std::unexpected(JoinError{JoinErrorKind::Cancelled, "cancelled"}));
  } else {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        result.emplace();
      } else {
        result = co_await std::move(body);
      }
    } catch (const std::exception& e) {
      task->exception = std::current_exception();
      if (task->abort_requested()) {
        result.emplace(std::unexpected(JoinError{JoinErrorKind::Cancelled, "cancelled"}));
      } else {
        result.emplace(std::unexpected(JoinError{JoinErrorKind::Panicked, e.what()}));
      }
    } catch (...) {
      task->exception = std::current_exception();
      if (task->abort_requested()) {
        result.emplace(std::unexpected(JoinError{JoinErrorKind::Cancelled, "cancelled"}));
      } else {
        result.emplace(std::unexpected(JoinError{JoinErrorKind::Panicked, "unknown exception"}));
      }
    }
  }
  task->result = std::move(result);
  task->mark_finished();
  // co_spawn's entry point awaits one more post after this frame returns; with the
  // cancellation state still set, that await would throw outside any handler.
  co_await asio::this_coro::throw_if_cancelled(false);
}

template <typename T>
JoinHandle<T> Runtime::spawn(asio::awaitable<T> body) {
  return JoinHandle<T>(start_task(std::move(body)));
}

template <typename T>
std::shared_ptr<detail::Task<T>> Runtime::start_task(asio::awaitable<T> body) {
  auto task = std::make_shared<detail::Task<T>>(asio::make_strand(io_));
  register_task(task);
  // The completion handler unregisters the task only after its frame has unwound, so the
  // runtime's shutdown never stops the workers under a live coroutine.
  asio::co_spawn(
      task->strand(), run_task<T>(task, std::move(body)),
      asio::bind_cancellation_slot(task->signal().slot(), [this, task](std::exception_ptr) { unregister_task(task); }));
  return task;
}

template <typename T>
T Runtime::block_on(asio::awaitable<T> body) {
  if (on_worker_thread()) fail_on_worker("block_on called on a worker thread");
  auto task = start_task(std::move(body));
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  task->on_finish([&] {
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }
  JoinResult<T> result = std::move(*task->result);
  if (!result) {
    if (task->exception && !result.error().is_cancelled()) std::rethrow_exception(task->exception);
    throw boost::system::system_error(asio::error::operation_aborted, "block_on");
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <typename F>
asio::awaitable<std::invoke_result_t<F&>> Runtime::spawn_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  struct Job {
    std::shared_ptr<detail::Event> event = detail::Event::create();
    std::atomic<bool> done{false};
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  };
  auto job = std::make_shared<Job>();
  post_blocking([job, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        job->value.emplace(fn());
      }
    } catch (...) {
      job->error = std::current_exception();
    }
    job->done.store(true, std::memory_order_release);
    job->event->set();
  });
  auto waiting = detail::wait_through_cancel(job->event, [job] { return job->done.load(std::memory_order_acquire); });
  co_await std::move(waiting);
  if (job->error) std::rethrow_exception(job->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*job->value);
}

}  // namespace qv::rt
