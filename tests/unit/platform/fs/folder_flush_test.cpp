#include "platform/fs/folder_flush.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/unit/platform/fs/temp_dir.hpp"

namespace qv::fs {
namespace {

using TempDir = testing::TempDirTest;

// A flush that the test holds until it lets go, counting the flushes begun and ended; the
// flushes after the first fail with EIO, so each caller's result tells which flush served it.
struct HeldSync {
  std::mutex mutex;
  std::condition_variable changed;
  bool release_first = false;
  int begun = 0;
  int ended = 0;

  int operator()(int) {
    std::unique_lock lock(mutex);
    const int mine = ++begun;
    changed.notify_all();
    if (mine == 1) changed.wait(lock, [&] { return release_first; });
    ++ended;
    changed.notify_all();
    if (mine == 1) return 0;
    errno = EIO;
    return -1;
  }
  template <class P>
  bool wait_for(P done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), done);
  }
};

int open_folder(const std::filesystem::path& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Two files placed in one folder while a flush of it runs are not served by that flush (it may
// have begun before their names were made): both wait for the next one, and that one flush
// serves them both.
TEST_F(TempDir, CallersArrivingDuringAFlushShareTheNextOne) {
  HeldSync held;
  FolderFlushes flushes([&held](int fd) { return held(fd); });
  const int a = open_folder(dir), b = open_folder(dir), c = open_folder(dir);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0);

  IoResult first, second, third;
  std::atomic<int> returned{0};
  std::thread ta([&] {
    first = flushes.flush(a);
    ++returned;
  });
  ASSERT_TRUE(held.wait_for([&] { return held.begun == 1; }));

  int ended_when_b_returned = -1, ended_when_c_returned = -1;
  std::ofstream(dir / "b") << "b";
  std::thread tb([&] {
    second = flushes.flush(b);
    std::lock_guard lock(held.mutex);
    ended_when_b_returned = held.ended;
  });
  std::ofstream(dir / "c") << "c";
  std::thread tc([&] {
    third = flushes.flush(c);
    std::lock_guard lock(held.mutex);
    ended_when_c_returned = held.ended;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (flushes.callers(a) < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(flushes.callers(a), 3u);
  EXPECT_EQ(returned.load(), 0);

  {
    std::lock_guard lock(held.mutex);
    held.release_first = true;
    held.changed.notify_all();
  }
  ta.join();
  tb.join();
  tc.join();

  EXPECT_EQ(held.begun, 2);  // one flush for the first caller, one shared by the two late ones
  EXPECT_TRUE(first.has_value());
  ASSERT_FALSE(second.has_value());
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(second.error().errno_value(), EIO);
  EXPECT_EQ(third.error().errno_value(), EIO);
  EXPECT_EQ(ended_when_b_returned, 2);
  EXPECT_EQ(ended_when_c_returned, 2);
  EXPECT_EQ(flushes.callers(a), 0u);
  ::close(a);
  ::close(b);
  ::close(c);
}

// Flushes of different folders do not wait for each other.
TEST_F(TempDir, AnotherFoldersFlushDoesNotWait) {
  HeldSync held;
  FolderFlushes flushes([&held](int fd) { return held(fd); });
  std::filesystem::create_directory(dir / "other");
  const int a = open_folder(dir), other = open_folder(dir / "other");
  ASSERT_GE(a, 0);
  ASSERT_GE(other, 0);
  std::thread ta([&] { (void)flushes.flush(a); });
  ASSERT_TRUE(held.wait_for([&] { return held.begun == 1; }));
  const IoResult done = flushes.flush(other);  // returns while the first folder's flush is held
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().errno_value(), EIO);
  {
    std::lock_guard lock(held.mutex);
    EXPECT_EQ(held.ended, 1);
    held.release_first = true;
    held.changed.notify_all();
  }
  ta.join();
  ::close(a);
  ::close(other);
}

}  // namespace
}  // namespace qv::fs
