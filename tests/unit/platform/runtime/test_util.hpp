#pragma once
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <functional>
#include <thread>

namespace qv::rt::test {

// Polls `condition` from the test's thread until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// Sets a flag when destroyed: shows that a cancelled coroutine unwound.
struct Unwound {
  std::atomic<int>* counter;
  ~Unwound() { counter->fetch_add(1); }
};

}  // namespace qv::rt::test
