/*
 * Fills and syncs a temporary file before renaming it over the target, so a reader opening the
 * target finds either the old content or the complete new one.
 */
#include "platform/fs/write_atomic.hpp"

#include "platform/fs/write.hpp"

namespace qv::fs {

std::expected<void, IoError> write_atomic(const std::filesystem::path& target, const std::filesystem::path& temp,
                                          std::string_view bytes) {
  if (target.empty() || target == target.root_path()) {
    return std::unexpected(IoError::custom(std::errc::invalid_argument, "a store path must have a parent directory"));
  }
  const std::filesystem::path parent = target.parent_path();
  // A bare name such as "state.json" has an empty parent, so there is no folder to create.
  if (!parent.empty()) {
    if (auto made = make_directories(parent); !made) return made;
  }

  auto file = File::create_truncate(temp);
  if (!file) return std::unexpected(file.error());
  // Cleanup results are dropped so that the caller gets the error that stopped the write.
  auto fail = [&](IoError error) -> std::expected<void, IoError> {
    (void)file->close();
    (void)remove_file(temp);
    return std::unexpected(std::move(error));
  };
  if (auto w = file->write_all(bytes); !w) return fail(w.error());
  // Must come before the rename, or a crash could leave the target's name on incomplete data.
  if (auto s = file->sync(); !s) return fail(s.error());
  // The bytes are on disk; a close error cannot lose them any more.
  (void)file->close();
  if (auto r = rename_replace(temp, target); !r) return fail(r.error());
  // Puts the rename itself on the disk.
  fsync_directory_best_effort(parent);
  return {};
}

}  // namespace qv::fs
