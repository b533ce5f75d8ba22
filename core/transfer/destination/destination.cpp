#include "core/transfer/destination/destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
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
// chosen folder). Creates it, or judges what is there without following a link, then opens
// it without following a link. `shown` is the level's whole path for messages.
Level prepare_level_blocking(int parent, const std::filesystem::path& name, const std::filesystem::path& shown) {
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
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // The entry changed between the two steps.
    const int err = errno;
    if (err == ELOOP) return std::unexpected(link_refused(shown));
    if (err == ENOTDIR) return std::unexpected(not_a_folder(shown));
    return std::unexpected(inspect_failed(shown, qv::fs::IoError::from_errno(err)));
  }
  return qv::fs::File(fd);
}

// Runs one level on the blocking pool. The parent folder's descriptor is shared with the job,
// so it stays open until the job is done even if the awaiting task goes away. A job that could
// not run counts as a failed inspection of its level.
boost::asio::awaitable<Level> prepare_level(std::shared_ptr<qv::fs::File> parent, std::filesystem::path name,
                                            std::filesystem::path shown) {
  std::expected<Level, qv::fs::IoError> step = std::unexpected(qv::fs::IoError{});
  auto job = run_blocking_io([parent, name, shown]() -> std::expected<Level, qv::fs::IoError> {
    return prepare_level_blocking(parent ? parent->fd() : AT_FDCWD, name, shown);
  });
  step = co_await std::move(job);
  if (!step) co_return std::unexpected(inspect_failed(shown, step.error()));
  co_return std::move(*step);
}

}  // namespace

boost::asio::awaitable<std::expected<DestinationFolder, CoreError>> check_download_destination(
    std::filesystem::path folder, std::filesystem::path destination) {
  const CoreError outside = path_rejected_error(destination.string(), PathRejectReason::OutsideGrant,
                                                "That path is outside the chosen folder.");
  auto d = destination.begin();
  for (const std::filesystem::path& f : folder) {
    if (f.empty()) continue;  // a folder written with a trailing "/"
    if (d == destination.end() || f != *d) co_return std::unexpected(outside);
    ++d;
  }
  std::vector<std::filesystem::path> names;
  for (; d != destination.end(); ++d) {
    if (*d == "..") co_return std::unexpected(outside);
    if (d->empty() || *d == "." || *d == "/") continue;
    names.push_back(*d);
  }
  if (!names.empty()) names.pop_back();  // the file's own name

  std::filesystem::path current = folder;
  std::shared_ptr<qv::fs::File> dir;
  Level level;
  auto top = prepare_level(nullptr, folder, folder);
  level = co_await std::move(top);
  if (!level) co_return std::unexpected(std::move(level.error()));
  dir = std::make_shared<qv::fs::File>(std::move(*level));
  for (const std::filesystem::path& name : names) {
    current /= name;
    auto next = prepare_level(dir, name, current);
    level = co_await std::move(next);
    if (!level) co_return std::unexpected(std::move(level.error()));
    dir = std::make_shared<qv::fs::File>(std::move(*level));
  }
  DestinationFolder out{std::move(current), std::move(*dir)};
  co_return std::move(out);
}

boost::asio::awaitable<std::expected<void, CoreError>> prepare_destination_path(std::filesystem::path path) {
  Level level;
  auto step = prepare_level(nullptr, path, path);
  level = co_await std::move(step);
  if (!level) co_return std::unexpected(std::move(level.error()));
  co_return std::expected<void, CoreError>{};
}

}  // namespace qv::core::transfer
