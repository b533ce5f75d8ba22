#pragma once
// Template body of race_cancel (included by listing.hpp).

#include "platform/runtime/runtime.hpp"

namespace qv::core::browse {

template <class T>
boost::asio::awaitable<std::optional<T>> race_cancel(CancelSignalPtr cancel, boost::asio::awaitable<T> body) {
  if (cancel->cancelled()) co_return std::nullopt;
  auto handle = rt::spawn(std::move(body));
  const std::uint64_t ticket = cancel->on_cancel([handle] { handle.abort(); });
  std::optional<rt::JoinResult<T>> joined;
  joined = co_await handle.join();
  cancel->forget(ticket);
  // The signal is looked at first: a request that answered just as the cancel came counts as
  // cancelled.
  if (cancel->cancelled() || !joined->has_value()) co_return std::nullopt;
  co_return std::move(**joined);
}

}  // namespace qv::core::browse
