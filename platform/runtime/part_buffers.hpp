#pragma once
// A bounded pool of equal byte buffers that the parts of one transfer take turns with, so the
// memory they hold stays at count x size however many parts there are, and a buffer once faulted
// in is used again instead of going back to the allocator (and to another thread's arena).
//
// A buffer is handed out as a shared pointer: it goes back to the pool, emptied but with its room
// kept, when the last copy of that pointer is dropped, on whatever thread that is (a request body
// sharing it may outlive the part that filled it). The pool is a shared handle: copies refer to
// the same buffers, and buffers out keep the pool's state alive.

#include "platform/runtime/semaphore.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace qv::rt {

namespace detail {
struct PartBufferState;
}

class PartBufferPool {
 public:
  // `count` buffers (at least 1) with room for `size` bytes each; each is made on first use.
  PartBufferPool(std::size_t count, std::size_t size);

  // Waits, first come first served, until a buffer is free and hands it over empty. Cancelling
  // the wait takes nothing.
  boost::asio::awaitable<std::shared_ptr<std::string>> take() const;

  std::size_t count() const;
  std::size_t buffer_size() const;
  // Buffers not handed out at the moment.
  std::size_t free() const;

 private:
  std::shared_ptr<detail::PartBufferState> state_;
};

}  // namespace qv::rt
