#pragma once
// Before a download writes anything: its file must lie inside the chosen folder, and every
// folder from the chosen one down to the file's parent must be a real folder. Missing levels
// are created one at a time, top down, all in one job on the blocking pool; a link at any level
// (the chosen folder included) is refused.
// Each level is opened with O_DIRECTORY | O_NOFOLLOW relative to the level above it, and the
// parent's descriptor is handed back, so the download's later creates and renames are made
// relative to the folder that was checked rather than through its path again.
// Events go to "quorvane_core::transfer::path".

#include <expected>
#include <filesystem>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "core/error/core_error.hpp"
#include "platform/fs/write.hpp"

namespace qv::core::transfer {

// The checked folder a download's file goes into.
struct DestinationFolder {
  std::filesystem::path path;  // the file's parent folder
  qv::fs::File dir;            // that folder, opened O_DIRECTORY | O_NOFOLLOW
};

// Asked of every level as soon as it is open, the chosen folder first (`below` empty, then the
// levels' names joined below it), before anything is made inside it; an error ends the
// preparation with it, so nothing is created in a level it refuses. A sync download gives one
// that holds each level to the drive it must be on.
using LevelCheck = std::function<std::expected<void, CoreError>(int level_fd, const std::filesystem::path& below)>;

// Checks `destination` (a file path) against `folder` by path components and prepares every
// level top down; folders made before a failure stay. Errors:
//   PathRejected OutsideGrant "That path is outside the chosen folder." (key: destination)
//     also for a ".." component below the folder;
//   PathRejected OutsideGrant "A link inside the destination folder could lead outside it.
//     Remove it or choose another folder." (key: the level), logged;
//   Conflict "A file already exists where a folder is needed." (target: the level);
//   Internal "Could not inspect the destination folder.", logged;
//   what io_error_message makes of a failed creation, logged.
boost::asio::awaitable<std::expected<DestinationFolder, CoreError>> check_download_destination(
    std::filesystem::path folder, std::filesystem::path destination);

// The same check and preparation for a caller on the blocking pool (it blocks), so that a
// download's later file steps can share its job.
std::expected<DestinationFolder, CoreError> check_download_destination_blocking(
    const std::filesystem::path& folder, const std::filesystem::path& destination, const LevelCheck& check = {});

// The same check and preparation for a folder that is itself the download (a folder marker's):
// every level from `folder` down to `destination` included is made or accepted as a real
// folder, with the errors above. Runs on the blocking pool.
boost::asio::awaitable<std::expected<void, CoreError>> prepare_download_folder(std::filesystem::path folder,
                                                                               std::filesystem::path destination);

// Prepares one level by its path: creates it (its parent must exist) or accepts an existing
// real folder, with the errors above.
boost::asio::awaitable<std::expected<void, CoreError>> prepare_destination_path(std::filesystem::path path);

}  // namespace qv::core::transfer
