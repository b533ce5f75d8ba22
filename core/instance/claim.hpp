#pragma once
// The claim of the data directory with retries (used once by the shell's set-up).

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/instance/instance.hpp"

namespace qv::core::instance {

struct AlreadyRunning {};
struct StartupIoError {
  std::error_code error;
};
// The claim's error. `AlreadyRunning`: another instance still held the lock at the end of the
// retry window. `Io`: the directory, the file or the lock failed otherwise (already logged).
struct StartupError {
  std::variant<AlreadyRunning, StartupIoError> what;
  bool already_running() const noexcept { return std::holds_alternative<AlreadyRunning>(what); }
  // "Quorvane is already running." or "Could not claim the application data directory."
  std::string_view description() const noexcept;
};

struct ClaimTiming {
  std::chrono::milliseconds window{1000};
  std::chrono::milliseconds pause{200};
};

// Tries `try_claim_data_directory` until it is held, fails, or stays busy past the window
// (measured on the steady clock from just before the first attempt). Sleeps the calling thread
// between attempts: up to about 1.2 s with the default timing. Logs nothing itself.
std::expected<InstanceLock, StartupError> claim_data_directory(const std::filesystem::path& data_dir,
                                                               ClaimTiming timing = {});

}  // namespace qv::core::instance
