#include "platform/runtime/event.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>

namespace qv::rt::detail {

namespace asio = boost::asio;

namespace {
void complete(Event::Handler handler, boost::system::error_code ec) { handler(ec); }
}  // namespace

void Event::set() {
  std::optional<Handler> handler;
  {
    std::lock_guard lock(mutex_);
    if (locked_.waiter) {
      handler = std::move(locked_.waiter);
      locked_.waiter.reset();
      ++locked_.generation;
    } else {
      locked_.raised = true;
    }
  }
  if (handler) complete(std::move(*handler), {});
}

// Not a coroutine itself: g++ 12 destroys captured temporaries of a co_await expression twice,
// so the operation is handed to asio's own coroutine unawaited.
asio::awaitable<void> Event::wait() {
  auto self = shared_from_this();
  return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [self](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Completion always goes through post: set() runs on arbitrary threads and a
        // cancellation handler runs inside the emitter, neither of which may resume the
        // coroutine inline.
        self->start_wait(
            [h = std::move(handler)](boost::system::error_code ec) mutable {
              auto executor = asio::get_associated_executor(h);
              asio::post(executor, asio::append(std::move(h), ec));
            },
            slot);
      },
      asio::use_awaitable);
}

void Event::start_wait(Handler handler, asio::cancellation_slot slot) {
  std::unique_lock lock(mutex_);
  if (locked_.raised) {
    locked_.raised = false;
    lock.unlock();
    complete(std::move(handler), {});
    return;
  }
  if (locked_.waiter) {
    std::fputs("qv::rt: two coroutines waiting on one event\n", stderr);
    std::abort();
  }
  locked_.waiter = std::move(handler);
  std::uint64_t generation = ++locked_.generation;
  // The slot belongs to the awaiting coroutine and is only touched on its executor, which is
  // where this initiation runs. A stale handler left in it after completion is harmless: the
  // generation no longer matches.
  if (slot.is_connected()) {
    std::weak_ptr<Event> weak = weak_from_this();
    slot.assign([weak, generation](asio::cancellation_type) {
      if (auto event = weak.lock()) event->cancel_wait(generation);
    });
  }
}

void Event::cancel_wait(std::uint64_t generation) {
  std::optional<Handler> handler;
  {
    std::lock_guard lock(mutex_);
    if (!locked_.waiter || locked_.generation != generation) return;
    handler = std::move(locked_.waiter);
    locked_.waiter.reset();
    ++locked_.generation;
  }
  complete(std::move(*handler), asio::error::operation_aborted);
}

}  // namespace qv::rt::detail
