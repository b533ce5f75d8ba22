/*
 * Exercises the file-writing layer on the real file system: a file is created, written, synced and
 * closed, and then takes its final name by a rename that either replaces the target or refuses to.
 * Failures come back as values that carry an errno and a text, so a case asserts success before it
 * goes on with the handle. Apart from the /dev/full case, the paths lie under the fixture's
 * directory `dir`.
 */
#include "platform/fs/write.hpp"

#include <gtest/gtest.h>

#include "tests/unit/platform/fs/temp_dir.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace qv::fs {
namespace {

namespace stdfs = std::filesystem;

using TempDir = testing::TempDirTest;

TEST_F(TempDir, WritesSyncsAndRenames) {
  auto f = File::create_truncate(dir / "a");
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->write_all("hello").has_value());
  ASSERT_TRUE(f->sync().has_value());
  ASSERT_TRUE(f->close().has_value());
  EXPECT_FALSE(f->is_open());
  ASSERT_TRUE(rename_replace(dir / "a", dir / "b").has_value());
  fsync_directory_best_effort(dir);
  fsync_directory_best_effort(dir / "missing");  // ignored
  EXPECT_EQ(read(dir / "b"), "hello");
  EXPECT_FALSE(stdfs::exists(dir / "a"));
}

TEST_F(TempDir, NoReplaceRenameRefusesAnExistingTarget) {
  std::ofstream(dir / "src") << "new";
  std::ofstream(dir / "dst") << "old";
  auto r = rename_noreplace(dir / "src", dir / "dst");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().errno_value(), EEXIST);
  EXPECT_EQ(read(dir / "dst"), "old");
  // The refused rename must also have left src in place, or this second one would have nothing to
  // move.
  ASSERT_TRUE(rename_noreplace(dir / "src", dir / "fresh").has_value());
  EXPECT_EQ(read(dir / "fresh"), "new");
}

TEST_F(TempDir, ErrorsCarryTheErrnoAndTheSystemText) {
  auto f = File::create_truncate(dir / "no" / "such" / "file");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().errno_value(), ENOENT);
  EXPECT_EQ(f.error().describe(), "No such file or directory (os error 2)");
  EXPECT_EQ(File::create_new(dir / "x").has_value(), true);
  EXPECT_EQ(File::create_new(dir / "x").error().errno_value(), EEXIST);
  const IoError own = IoError::custom(std::errc::invalid_argument, "my own text");
  EXPECT_EQ(own.describe(), "my own text");
  EXPECT_EQ(own.errno_value(), EINVAL);
}

TEST_F(TempDir, FullDiskWriteFails) {
  // /dev/full can be opened like a file but fails writes with ENOSPC, which stands for a full disk
  // without filling one.
  auto f = File::create_truncate("/dev/full");
  if (!f) GTEST_SKIP() << "no /dev/full";
  auto w = f->write_all("x");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().errno_value(), ENOSPC);
}

}  // namespace
}  // namespace qv::fs
