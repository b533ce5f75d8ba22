/*
 * Checks that write_atomic puts the new bytes in place completely or leaves the old target alone,
 * with no temporary file left either way. Each test passes a target, a temporary path and the
 * bytes, then looks at the result and at what is in the folder. The failures are provoked at three
 * points: the check of the target path, the writing and the rename.
 */
#include "platform/fs/write_atomic.hpp"

#include <gtest/gtest.h>

#include "tests/unit/platform/fs/temp_dir.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace qv::fs {
namespace {

namespace stdfs = std::filesystem;

using WriteAtomic = testing::TempDirTest;

TEST_F(WriteAtomic, CreatesMissingFoldersAndTheFile) {
  const stdfs::path target = dir / "jobs" / "j1" / "retry.json";
  ASSERT_TRUE(write_atomic(target, dir / "jobs" / "j1" / "retry.json.new", "{}").has_value());
  EXPECT_EQ(read(target), "{}");
  // Comparing the whole listing also shows that retry.json.new is gone.
  EXPECT_EQ(entries(dir / "jobs" / "j1"), std::vector<std::string>{"retry.json"});
}

TEST_F(WriteAtomic, ReplacesTheTargetAndAStaleTemporaryFile) {
  const stdfs::path target = dir / "settings.json";
  std::ofstream(target) << "old contents";
  // The leftover is longer than the new contents, so writing over it without emptying it first
  // would leave its tail in the target.
  std::ofstream(dir / "settings.json.new") << "stale leftover from a crash";
  ASSERT_TRUE(write_atomic(target, dir / "settings.json.new", "new").has_value());
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"settings.json"});
}

TEST_F(WriteAtomic, ZeroBytesGiveAnEmptyFile) {
  ASSERT_TRUE(write_atomic(dir / "e.json", dir / "e.json.new", "").has_value());
  EXPECT_TRUE(stdfs::exists(dir / "e.json"));
  EXPECT_EQ(stdfs::file_size(dir / "e.json"), 0u);
}

// A regular file cannot be renamed over a folder, so the bytes are written and only the last step
// fails.
TEST_F(WriteAtomic, AFailedRenameLeavesTheTargetAndRemovesTheTemporaryFile) {
  const stdfs::path target = dir / "folder";
  stdfs::create_directory(target);
  std::ofstream(target / "inside") << "kept";
  auto r = write_atomic(target, dir / "folder.new", "bytes");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().errno_value(), 0);
  EXPECT_TRUE(stdfs::is_directory(target));
  EXPECT_EQ(read(target / "inside"), "kept");
  EXPECT_FALSE(stdfs::exists(dir / "folder.new"));
}

TEST_F(WriteAtomic, AFullDiskLeavesTheOldTargetAndRemovesTheTemporaryFile) {
  if (!stdfs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const stdfs::path target = dir / "baseline.json";
  std::ofstream(target) << "old";
  // The temporary path leads to a device that is always full.
  stdfs::create_symlink("/dev/full", dir / "baseline.json.new");
  auto r = write_atomic(target, dir / "baseline.json.new", "new bytes");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().errno_value(), ENOSPC);
  EXPECT_EQ(read(target), "old");
  // symlink_status looks at the link itself rather than the device behind it. The link must go,
  // and the device must stay.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "baseline.json.new")));
  EXPECT_TRUE(stdfs::exists("/dev/full"));
}

// Neither "/" nor the empty path has a file name to place in a folder. The temporary path is
// usable, so the empty folder at the end shows that the target was checked before that file was
// made.
TEST_F(WriteAtomic, APathWithoutParentIsRefusedBeforeAnythingHappens) {
  for (const stdfs::path& p : {stdfs::path("/"), stdfs::path()}) {
    auto r = write_atomic(p, dir / "x.new", "bytes");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().describe(), "a store path must have a parent directory");
    EXPECT_EQ(r.error().code, std::make_error_code(std::errc::invalid_argument));
  }
  EXPECT_TRUE(entries(dir).empty());
}

}  // namespace
}  // namespace qv::fs
