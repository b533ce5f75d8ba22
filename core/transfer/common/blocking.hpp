#pragma once
// Runs one file step on the runtime's blocking pool and awaits it. A step whose blocking task
// cannot complete (its function threw) counts as an I/O error of that step with the text
// "background task failed". Cancellation of the awaiting task is passed on unchanged: the
// step itself runs to its end and its result is dropped.

#include <exception>
#include <expected>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/fs/io_error.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::transfer {

namespace detail {
template <typename T>
struct IsExpected : std::false_type {};
template <typename T, typename E>
struct IsExpected<std::expected<T, E>> : std::true_type {};
}  // namespace detail

// `fn` returns std::expected<T, qv::fs::IoError>.
template <typename F>
requires detail::IsExpected<std::invoke_result_t<F&>>::value boost::asio::awaitable<std::invoke_result_t<F&>>
run_blocking_io(F fn) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> out;
  try {
    auto job = qv::rt::spawn_blocking(std::move(fn));
    out = co_await std::move(job);
  } catch (const std::exception& e) {
    if (qv::rt::is_cancellation(e)) throw;
  } catch (...) {}
  if (!out) {
    out.emplace(std::unexpected(qv::fs::IoError::custom(std::errc::io_error, "background task failed")));
  }
  co_return std::move(*out);
}

}  // namespace qv::core::transfer
