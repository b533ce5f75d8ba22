#include "platform/runtime/part_buffers.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace qv::rt {

namespace detail {

struct PartBufferState {
  PartBufferState(std::size_t n, std::size_t bytes) : count(n), size(bytes), turns(n) {}
  const std::size_t count;
  const std::size_t size;
  Semaphore turns;  // one permit per buffer
  std::mutex mutex;
  std::vector<std::string> spare;  // guarded by mutex

  std::string take_spare() {
    {
      std::lock_guard lock(mutex);
      if (!spare.empty()) {
        std::string s = std::move(spare.back());
        spare.pop_back();
        return s;
      }
    }
    std::string s;
    s.reserve(size);
    return s;
  }

  void give_back(std::string s) {
    s.clear();
    std::lock_guard lock(mutex);
    spare.push_back(std::move(s));
  }
};

// What one handed-out buffer holds: its bytes and its turn. The bytes go back to the spares
// before the turn is released (members are destroyed after the destructor's body), so the next
// taker finds them.
struct PartBufferLease {
  std::shared_ptr<PartBufferState> state;
  Permit turn;
  std::string bytes;
  ~PartBufferLease() { state->give_back(std::move(bytes)); }
};

}  // namespace detail

PartBufferPool::PartBufferPool(std::size_t count, std::size_t size)
    : state_(std::make_shared<detail::PartBufferState>(std::max<std::size_t>(count, 1), size)) {}

boost::asio::awaitable<std::shared_ptr<std::string>> PartBufferPool::take() const {
  auto state = state_;
  std::optional<Permit> turn;
  turn = co_await state->turns.acquire();
  auto lease = std::make_shared<detail::PartBufferLease>();
  lease->state = state;
  lease->turn = std::move(*turn);
  lease->bytes = state->take_spare();
  std::string* bytes = &lease->bytes;
  co_return std::shared_ptr<std::string>(std::move(lease), bytes);
}

std::size_t PartBufferPool::count() const { return state_->count; }
std::size_t PartBufferPool::buffer_size() const { return state_->size; }
std::size_t PartBufferPool::free() const { return state_->turns.available(); }

}  // namespace qv::rt
