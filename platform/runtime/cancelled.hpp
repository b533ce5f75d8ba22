#pragma once
// The rule for every `catch (const std::exception& e)` on an awaited path, in one place: a
// handler that turns failures into values must never turn the task's cancellation into one and
// carry on, so its first statement is rethrow_if_cancelled(e).

#include <exception>

#include "platform/runtime/runtime.hpp"

namespace qv::rt {

// Rethrows the exception being handled when it is the task's cancellation; any other exception
// stays with the handler. Call it only inside the handler, where `e` is that exception.
inline void rethrow_if_cancelled(const std::exception& e) {
  if (is_cancellation(e)) throw;
}

}  // namespace qv::rt
