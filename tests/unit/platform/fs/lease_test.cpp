#include "platform/fs/lease.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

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

// A lease held across a step: a program opening the file for writing meanwhile waits until the
// lease is given back, and the holder sees that it came.
TEST_F(TempDir, AHeldLeaseKeepsAWriterWaitingAndSaysItCame) {
  const auto file = dir / "held.txt";
  std::ofstream(file) << "as it was";
  int reader = open_read(file);
  ASSERT_GE(reader, 0);
  ReadLease lease(reader);
  ASSERT_EQ(lease.result(), LeaseTest::NoWriter);
  EXPECT_FALSE(lease.broken());
  EXPECT_FALSE(open_for_writing(lease, reader));

  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    ::_exit(::write(fd, "+", 1) == 1 ? 0 : 3);
  }
  bool seen = false;
  for (int i = 0; i < 5000 && !seen; ++i) {
    seen = lease.broken();
    if (!seen) ::usleep(1000);
  }
  EXPECT_TRUE(seen);
  // The writer is still waiting: nothing of it is in the file yet.
  std::ifstream before(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(before), {}), "as it was");
  lease.release();
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream after(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), "as it was+");
  ::close(reader);
}

void set_aside(int) {}

// The first lease leaves a handler set earlier as it was, and SIGIO stays unignored in every
// program a child executes (an ignored signal would be inherited across exec).
TEST_F(TempDir, LeasesLeaveEarlierHandlersAndChildProgramsAlone) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct sigaction mine {};
    mine.sa_handler = set_aside;
    sigemptyset(&mine.sa_mask);
    if (::sigaction(SIGIO, &mine, nullptr) != 0) ::_exit(2);
    (void)test_read_lease(-1);
    struct sigaction now {};
    if (::sigaction(SIGIO, nullptr, &now) != 0) ::_exit(3);
    ::_exit(now.sa_handler == set_aside ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the earlier SIGIO handler was replaced";

  (void)test_read_lease(-1);
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGIO, nullptr, &now), 0);
  EXPECT_NE(now.sa_handler, SIG_IGN);
  // What a program started from here sees: its ignored signals, as a hexadecimal mask.
  FILE* status_lines = ::popen("grep '^SigIgn:' /proc/self/status", "r");
  ASSERT_NE(status_lines, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, status_lines), nullptr);
  ::pclose(status_lines);
  const unsigned long long ignored = std::strtoull(line + std::strlen("SigIgn:"), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGIO - 1)), 0u) << line;
}

}  // namespace
}  // namespace qv::fs
