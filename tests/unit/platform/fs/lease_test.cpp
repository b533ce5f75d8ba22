#include "platform/fs/lease.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "tests/unit/platform/fs/temp_dir.hpp"

namespace qv::fs {
namespace {

using TempDir = testing::TempDirTest;

int open_read(const std::filesystem::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); }

TEST_F(TempDir, AReadLeaseTellsAWriterFromNone) {
  const auto file = dir / "log.txt";
  std::ofstream(file) << "first line\n";

  int reader = open_read(file);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(test_read_lease(reader), LeaseTest::NoWriter);

  int writer = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(test_read_lease(reader), LeaseTest::Writer);
  ::close(writer);
  EXPECT_EQ(test_read_lease(reader), LeaseTest::NoWriter);
  ::close(reader);
}

// A writer that opens the file while the lease is held makes the kernel signal the holder; the
// signal must not end the program. A child process holds the lease the way the test does, with a
// writer racing it, and must live through every round.
TEST_F(TempDir, ALeaseBrokenByAWriterDoesNotEndTheProcess) {
  const auto file = dir / "busy.txt";
  std::ofstream(file) << "x";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)test_read_lease(-1);  // the first call sets the signal aside, as in the program
    int reader = open_read(file);
    if (reader < 0) ::_exit(2);
    if (::fcntl(reader, F_SETLEASE, F_RDLCK) != 0) ::_exit(3);
    // A writer opening the file now breaks the lease held: the kernel sends SIGIO at once.
    int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    (void)writer;
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qv::fs
