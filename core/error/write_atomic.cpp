/*
 * Replaces a file by writing a temporary one, syncing it and renaming it over the target, so the
 * target's name moves to the new bytes only once they are complete. It also turns clock times into
 * Unix milliseconds.
 */
#include "core/error/write_atomic.hpp"

#include "platform/fs/write.hpp"

namespace qv::core {

std::expected<void, qv::fs::IoError> write_atomic(const std::filesystem::path& target,
                                                  const std::filesystem::path& temp,
                                                  std::string_view bytes) {
  // A root such as / has no name to replace. A bare name such as a.json passes with an empty
  // parent, and no directory is made for it.
  if (target.empty() || target == target.root_path()) {
    return std::unexpected(qv::fs::IoError::custom(std::errc::invalid_argument,
                                                   "a store path must have a parent directory"));
  }
  const std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) {
    if (auto made = qv::fs::make_directories(parent); !made) return made;
  }

  auto file = qv::fs::File::create_truncate(temp);
  if (!file) return std::unexpected(file.error());
  // Called only once `temp` is open. It closes and removes that file, ignoring errors from both,
  // so the caller gets the error of the step that failed.
  auto fail = [&](qv::fs::IoError error) -> std::expected<void, qv::fs::IoError> {
    (void)file->close();
    (void)qv::fs::remove_file(temp);
    return std::unexpected(std::move(error));
  };
  if (auto w = file->write_all(bytes); !w) return fail(w.error());
  if (auto s = file->sync(); !s) return fail(s.error());
  // The bytes are on disk; a close error cannot lose them any more.
  (void)file->close();
  if (auto r = qv::fs::rename_replace(temp, target); !r) return fail(r.error());
  // Puts the rename itself on the disk.
  qv::fs::fsync_directory_best_effort(parent);
  return {};
}

// Times before 1970 give 0 instead of wrapping to a huge unsigned value. Parts of a millisecond
// are cut off: 1.9996 s gives 1999.
std::uint64_t unix_millis(std::chrono::system_clock::time_point when) noexcept {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_unix_millis() noexcept { return unix_millis(std::chrono::system_clock::now()); }

}  // namespace qv::core
