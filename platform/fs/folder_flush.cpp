#include "platform/fs/folder_flush.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qv::fs {

namespace {

int fsync_retrying(const std::function<int(int)>& sync, int fd) {
  for (;;) {
    if (sync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

FolderFlushes::FolderFlushes(std::function<int(int)> sync)
    : sync_(sync ? std::move(sync) : std::function<int(int)>([](int fd) { return ::fsync(fd); })) {}

FolderFlushes& FolderFlushes::shared() {
  static FolderFlushes* flushes = new FolderFlushes();
  return *flushes;
}

IoResult FolderFlushes::flush(int dir_fd) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return std::unexpected(IoError::last());
  const Key key{st.st_dev, st.st_ino};
  std::unique_lock lock(mutex_);
  Folder& folder = folders_[key];
  ++folder.callers;
  // A flush under way may have begun before this caller's change: only the next one counts.
  const std::uint64_t needed = folder.started + 1;
  while (folder.finished < needed) {
    if (folder.running) {
      folder.changed.wait(lock);
      continue;
    }
    folder.running = true;
    const std::uint64_t mine = ++folder.started;
    lock.unlock();
    const int err = fsync_retrying(sync_, dir_fd);
    lock.lock();
    folder.running = false;
    folder.finished = mine;
    folder.last = err == 0 ? IoResult{} : IoResult(std::unexpected(IoError::from_errno(err)));
    folder.changed.notify_all();
  }
  // Flushes end in order, so the last one to end began after this call too.
  IoResult out = folder.last;
  if (--folder.callers == 0) folders_.erase(key);
  return out;
}

std::size_t FolderFlushes::callers(int dir_fd) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return 0;
  std::lock_guard lock(mutex_);
  auto it = folders_.find(Key{st.st_dev, st.st_ino});
  return it == folders_.end() ? 0 : it->second.callers;
}

}  // namespace qv::fs
