/*
 * Repeats the single claim attempt until it is decided or time runs out. Only a busy lock is
 * retried; a failure ends the loop at once.
 */
#include "core/instance/claim.hpp"

#include <thread>

namespace qv::core::instance {

std::string_view StartupError::description() const noexcept {
  return already_running() ? "Quorvane is already running." : "Could not claim the application data directory.";
}

std::expected<InstanceLock, StartupError> claim_data_directory(const std::filesystem::path& data_dir,
                                                               ClaimTiming timing) {
  const auto deadline = std::chrono::steady_clock::now() + timing.window;
  for (;;) {
    ClaimAttempt attempt = try_claim_data_directory(data_dir);
    if (auto* held = std::get_if<InstanceLock>(&attempt)) return std::move(*held);
    if (auto* failed = std::get_if<ClaimFailed>(&attempt)) {
      return std::unexpected(StartupError{StartupIoError{failed->error}});
    }
    // Tested after an attempt, so a zero window still gets one try. With 1000 ms and 200 ms, a
    // sixth attempt can start no earlier than 1000 ms and is the last.
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(StartupError{AlreadyRunning{}});
    std::this_thread::sleep_for(timing.pause);
  }
}

}  // namespace qv::core::instance
