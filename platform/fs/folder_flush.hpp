#pragma once
// Folder flushes shared between callers (a group commit). Making a new name in a folder
// durable takes an fsync of the folder; when several files are placed in one folder at once,
// one fsync that starts after all their names were made serves them all. A caller that arrives
// while a flush of its folder is running cannot count on it (that flush may have begun before
// the caller's change) and waits for the next one, which then serves every caller that arrived
// meanwhile. So each caller still returns only once a flush that began after its call has
// ended, and a burst of N placements costs about two flushes instead of N.
// Folders are told apart by (st_dev, st_ino). All calls block; thread-safe.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "platform/fs/io_error.hpp"

namespace qv::fs {

class FolderFlushes {
 public:
  // `sync` flushes one descriptor (fsync(2) by default; tests pass their own).
  explicit FolderFlushes(std::function<int(int)> sync = nullptr);

  // The flushes of the process.
  static FolderFlushes& shared();

  // Returns once a flush of the folder open at `dir_fd` that began after this call has ended,
  // with that flush's result (a failed fstat of `dir_fd` is returned at once). The flush runs
  // on the thread of one of the callers, through that caller's descriptor.
  IoResult flush(int dir_fd);

  // How many callers are inside flush() for the folder open at `dir_fd`.
  std::size_t callers(int dir_fd);

 private:
  struct Folder {
    std::condition_variable changed;
    std::uint64_t started = 0;   // flushes begun
    std::uint64_t finished = 0;  // flushes ended (they end in the order they began)
    bool running = false;
    IoResult last;  // the result of the flush that ended last
    std::size_t callers = 0;
  };
  using Key = std::pair<dev_t, ino_t>;

  std::function<int(int)> sync_;
  std::mutex mutex_;
  std::map<Key, Folder> folders_;  // guarded by mutex_; an entry lives while it has callers
};

}  // namespace qv::fs
