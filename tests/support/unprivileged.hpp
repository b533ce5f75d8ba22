#pragma once
// Runs a step with the file-system rights of an ordinary user. The tests run as root, who may
// write into any folder whatever its mode: on a thread of its own the step takes the file-system
// user and group "nobody", which drops the rights that pass over the mode bits for that thread
// alone (the rest of the process keeps root's). Run as an ordinary user the step runs as it is.

#include <sys/fsuid.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace qv::test {

inline constexpr uid_t kNobodyId = 65534;

template <class F>
std::invoke_result_t<F&> without_file_privileges(F step) {
  using Result = std::invoke_result_t<F&>;
  std::optional<Result> result;
  std::exception_ptr failure;
  std::thread runner([&] {
    if (::geteuid() == 0) {
      ::setfsgid(kNobodyId);
      ::setfsuid(kNobodyId);
    }
    try {
      result.emplace(step());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  runner.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace qv::test
