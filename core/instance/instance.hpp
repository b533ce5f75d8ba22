#pragma once
// The single-instance claim on the data directory: an exclusive flock(2) on "instance.lock".
//
// flock locks belong to the open file description, so a second claim made by this same process
// (through a new open of the file) is refused exactly like a claim from another process.

#include <filesystem>
#include <optional>
#include <system_error>
#include <variant>

namespace qv::core::instance {

inline constexpr const char* kLockFileName = "instance.lock";

// The held claim. Move-only; dropping it releases the lock and closes the file.
class InstanceLock {
 public:
  InstanceLock(std::filesystem::path path, int fd) noexcept : path_(std::move(path)), fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  void reset() noexcept;
  std::filesystem::path path_;
  int fd_ = -1;
};

struct ClaimBusy {};
struct ClaimFailed {
  std::error_code error;
};
using ClaimAttempt = std::variant<InstanceLock, ClaimBusy, ClaimFailed>;

// One attempt, never waiting: creates the data directory (with parents), opens or creates
// "instance.lock" without truncating it, and tries a non-blocking exclusive flock. Logs its own
// events under quorvane_core::instance.
ClaimAttempt try_claim_data_directory(const std::filesystem::path& data_dir);

// Unlocks the handle; a failure is logged at DEBUG and otherwise ignored. Does not close it.
void release_instance_lock(int fd) noexcept;

// Releases, closes and frees the lock when there is one; does nothing for an empty optional.
void drop_instance_lock(std::optional<InstanceLock> lock) noexcept;

}  // namespace qv::core::instance
