#pragma once
// A fair counting semaphore: waiters are served strictly in the order in which they began to
// wait (a waiter asking for more permits than are free holds back everyone behind it). The
// semaphore is a shared handle: copies refer to the same permits.

#include "platform/runtime/event.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace qv::rt {

namespace detail {
struct SemaphoreState;
}

// Permits taken from a Semaphore; dropping (or release()) gives them back and lets the longest
// waiter proceed. Movable, not copyable; may be released on any thread.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

  std::size_t count() const { return count_; }
  bool held() const { return count_ != 0; }
  void release();
  // Keeps the permits out of the semaphore for good (its capacity shrinks by count()).
  void forget();

 private:
  friend class Semaphore;
  Permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count) : state_(std::move(state)), count_(count) {}
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // Waits for `count` permits (count >= 1). Returns nothing when the semaphore is closed
  // (before or while waiting). Cancelling the task removes it from the queue; permits that
  // were handed to it in the meantime go back to the next waiter.
  boost::asio::awaitable<std::optional<Permit>> acquire(std::size_t count = 1) const;

  // Takes `count` permits when they are free and nobody is waiting; otherwise nothing.
  std::optional<Permit> try_acquire(std::size_t count = 1) const;

  // Changes the number of permits the semaphore owns. Growing serves waiters at once;
  // shrinking below the permits in use takes effect as permits come back.
  void set_capacity(std::size_t permits) const;
  void add_permits(std::size_t permits) const;

  // Fails every present and future acquire (permits already held stay valid).
  void close() const;

  bool closed() const;
  std::size_t capacity() const;
  // Free permits (0 while more are in use than the capacity allows).
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace qv::rt
