#include "core/transfer/destination/destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "core/error/io_error.hpp"
#include "core/transfer/common/blocking.hpp"
#include "core/transfer/paths/paths.hpp"
#include "platform/log/log.hpp"

namespace qv::core::transfer {

namespace {

constexpr std::string_view kTarget = "quorvane_core::transfer::path";

using Level = std::expected<qv::fs::File, CoreError>;

CoreError link_refused(const std::filesystem::path& level) {
  QV_WARN(kTarget, "refused to download through a symlink inside the destination", {"path", level.string()});
  return path_rejected_error(level.string(), PathRejectReason::OutsideGrant,
                             "A link inside the destination folder could lead outside it. Remove it or choose "
                             "another folder.");
}

CoreError not_a_folder(const std::filesystem::path& level) {
  return errors::Conflict{.target = level.string(), .message = "A file already exists where a folder is needed."};
}

CoreError inspect_failed(const std::filesystem::path& level, const qv::fs::IoError& error) {
  QV_WARN(kTarget, "could not inspect an existing path", {"path", level.string()}, {"err", error.describe()});
  return internal_error("Could not inspect the destination folder.");
}

// One level: `name` below the folder open at `parent` (AT_FDCWD with a whole path for the
// chosen folder). A folder that is there is opened at once, without following a link;
// otherwise the level is created, or what stands there is judged without following a link,
// and then opened the same way (a failed first open changes nothing of what follows). `shown`
// is the level's whole path for messages.
Level prepare_level_blocking(int parent, const std::filesystem::path& name, const std::filesystem::path& shown) {
  constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (const int fd = ::openat(parent, name.c_str(), kOpenFolder); fd >= 0) return qv::fs::File(fd);
  if (::mkdirat(parent, name.c_str(), 0777) != 0) {
    const int err = errno;
    if (err != EEXIST) {
      const qv::fs::IoError error = qv::fs::IoError::from_errno(err);
      QV_WARN(kTarget, "could not create a destination folder", {"path", shown.string()}, {"err", error.describe()});
      return std::unexpected(io_error_message(error, shown.string()));
    }
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(inspect_failed(shown, qv::fs::IoError::last()));
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(link_refused(shown));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(not_a_folder(shown));
  }
  const int fd = ::openat(parent, name.c_str(), kOpenFolder);
  if (fd < 0) {
    // The entry changed between the two steps.
    const int err = errno;
    if (err == ELOOP) return std::unexpected(link_refused(shown));
    if (err == ENOTDIR) return std::unexpected(not_a_folder(shown));
    return std::unexpected(inspect_failed(shown, qv::fs::IoError::from_errno(err)));
  }
  return qv::fs::File(fd);
}

// Every level from the chosen folder down to the file's parent, top down, each relative to the
// one above it. Folders made before a failure stay.
Level prepare_levels_blocking(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& names,
                              const LevelCheck& check = {}) {
  Level level = prepare_level_blocking(AT_FDCWD, folder, folder);
  std::filesystem::path current = folder;
  std::filesystem::path below;
  const auto refused = [&]() -> std::optional<CoreError> {
    if (!check || !level) return std::nullopt;
    auto passed = check(level->fd(), below);
    if (passed) return std::nullopt;
    return std::move(passed.error());
  };
  if (auto error = refused()) return std::unexpected(std::move(*error));
  for (const std::filesystem::path& name : names) {
    if (!level) return level;
    current /= name;
    below /= name;
    level = prepare_level_blocking(level->fd(), name, current);
    if (auto error = refused()) return std::unexpected(std::move(*error));
  }
  return level;
}

// Runs the whole walk as one job on the blocking pool, so a download pays one hand-over for
// its folders however deep they are. A job that could not run counts as a failed inspection
// of the chosen folder.
boost::asio::awaitable<Level> prepare_levels(std::filesystem::path folder, std::vector<std::filesystem::path> names) {
  std::expected<Level, qv::fs::IoError> step = std::unexpected(qv::fs::IoError{});
  auto job = run_blocking_io([folder, names = std::move(names)]() -> std::expected<Level, qv::fs::IoError> {
    return prepare_levels_blocking(folder, names);
  });
  step = co_await std::move(job);
  if (!step) co_return std::unexpected(inspect_failed(folder, step.error()));
  co_return std::move(*step);
}

}  // namespace

namespace {

// The levels below `folder` that lead to `destination`'s parent, by path components.
struct Levels {
  std::filesystem::path parent;              // the file's parent folder
  std::vector<std::filesystem::path> names;  // from the chosen folder down to the parent
};

// With `whole`, `destination` is a folder itself and its own name is a level too.
std::expected<Levels, CoreError> levels_to(const std::filesystem::path& folder,
                                           const std::filesystem::path& destination, bool whole = false) {
  const auto outside = [&] {
    return path_rejected_error(destination.string(), PathRejectReason::OutsideGrant,
                               "That path is outside the chosen folder.");
  };
  auto d = destination.begin();
  for (const std::filesystem::path& f : folder) {
    if (f.empty()) continue;  // a folder written with a trailing "/"
    if (d == destination.end() || f != *d) return std::unexpected(outside());
    ++d;
  }
  Levels out;
  for (; d != destination.end(); ++d) {
    if (*d == "..") return std::unexpected(outside());
    if (d->empty() || *d == "." || *d == "/") continue;
    out.names.push_back(*d);
  }
  if (!out.names.empty() && !whole) out.names.pop_back();  // the file's own name
  out.parent = folder;
  for (const std::filesystem::path& name : out.names) out.parent /= name;
  return out;
}

}  // namespace

boost::asio::awaitable<std::expected<DestinationFolder, CoreError>> check_download_destination(
    std::filesystem::path folder, std::filesystem::path destination) {
  auto levels = levels_to(folder, destination);
  if (!levels) co_return std::unexpected(std::move(levels.error()));
  Level level;
  auto walk = prepare_levels(folder, std::move(levels->names));
  level = co_await std::move(walk);
  if (!level) co_return std::unexpected(std::move(level.error()));
  DestinationFolder out{std::move(levels->parent), std::move(*level)};
  co_return std::move(out);
}

std::expected<DestinationFolder, CoreError> check_download_destination_blocking(
    const std::filesystem::path& folder, const std::filesystem::path& destination, const LevelCheck& check) {
  auto levels = levels_to(folder, destination);
  if (!levels) return std::unexpected(std::move(levels.error()));
  Level level = prepare_levels_blocking(folder, levels->names, check);
  if (!level) return std::unexpected(std::move(level.error()));
  return DestinationFolder{std::move(levels->parent), std::move(*level)};
}

boost::asio::awaitable<std::expected<void, CoreError>> prepare_download_folder(std::filesystem::path folder,
                                                                               std::filesystem::path destination) {
  auto levels = levels_to(folder, destination, true);
  if (!levels) co_return std::unexpected(std::move(levels.error()));
  Level level;
  auto walk = prepare_levels(folder, std::move(levels->names));
  level = co_await std::move(walk);
  if (!level) co_return std::unexpected(std::move(level.error()));
  co_return std::expected<void, CoreError>{};
}

boost::asio::awaitable<std::expected<void, CoreError>> prepare_destination_path(std::filesystem::path path) {
  Level level;
  auto step = prepare_levels(path, {});
  level = co_await std::move(step);
  if (!level) co_return std::unexpected(std::move(level.error()));
  co_return std::expected<void, CoreError>{};
}

}  // namespace qv::core::transfer
