#pragma once
// Internal building block of the runtime's primitives: a thread-safe, auto-reset wake-up flag
// with at most one waiting coroutine. Every waiting primitive (semaphore waiters, notifiers,
// task sets, blocking jobs, HTTP transfers) parks its coroutine on one of these and re-tests
// its own state after each wake-up, so a wake-up may be spurious but is never lost.

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace qv::rt::detail {

class Event : public std::enable_shared_from_this<Event> {
 public:
  // Resumes the waiter on its own executor (always by post, never inline).
  using Handler = std::move_only_function<void(boost::system::error_code)>;

  static std::shared_ptr<Event> create() { return std::make_shared<Event>(); }

  // Raises the flag; the waiter (if any) is resumed on its own executor and the flag is
  // consumed by it. Callable from any thread, never blocks.
  void set();

  // Suspends until the flag is raised (returns at once when it already is) and lowers it.
  // Cancelling the awaiting task makes it throw boost::system::system_error
  // (operation_aborted); the flag is left as it was. Only one coroutine may wait at a time.
  boost::asio::awaitable<void> wait();

 private:
  void start_wait(Handler handler, boost::asio::cancellation_slot slot);
  void cancel_wait(std::uint64_t generation);

  struct Locked {
    bool raised = false;
    std::uint64_t generation = 0;
    std::optional<Handler> waiter;
  };
  std::mutex mutex_;
  Locked locked_;
};

}  // namespace qv::rt::detail
