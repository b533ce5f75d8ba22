/*
 * Checks the conversions of clock and file times to whole milliseconds and nanoseconds, mostly at
 * the edges of 64-bit range, and the functions that read a whole file into memory. The time tests
 * run tables through the conversions and touch no files. The file tests fill a fresh folder and
 * tell apart three results of read_whole_file: the bytes, success holding nothing for a missing
 * file, and an error with its errno. The small-file reader gives only the bytes or nothing.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cerrno>
#include <fstream>
#include <limits>

#include "platform/fs/read.hpp"
#include "platform/fs/time.hpp"
#include "tests/support/unprivileged.hpp"
#include "tests/unit/platform/fs/temp_dir.hpp"

namespace qv::fs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The cast lets this compile for whatever tick WallClock has. It truncates toward zero, so a tick
// coarser than a nanosecond would turn the -1 ns row below into 0.
WallClock::time_point at(nanoseconds ns) { return WallClock::time_point(duration_cast<WallClock::duration>(ns)); }

TEST(EpochMillis, FloorsAndClampsOnlyWhereAsked) {
  struct Case {
    const char* name;
    nanoseconds since_epoch;
    std::int64_t epoch;
    std::int64_t unix;
  };
  // epoch_millis rounds down, not toward zero, so -1 ns gives -1 ms; unix_millis turns anything
  // before 1970 into 0. For the first tick, kMin / 1'000'000 is cut toward zero to -9223372036854,
  // and rounding down gives one less, hence the - 1.
  const Case cases[] = {
      {"zero", nanoseconds(0), 0, 0},
      {"sub-millisecond part dropped", seconds(1) + microseconds(999), 1000, 1000},
      {"a recent stamp", milliseconds(1767323045678), 1767323045678, 1767323045678},
      {"before 1970 floors", nanoseconds(-1), -1, 0},
      {"whole seconds before 1970", seconds(-5), -5000, 0},
      {"the clock's last tick", nanoseconds(std::numeric_limits<std::int64_t>::max()), kMax / 1'000'000,
       kMax / 1'000'000},
      {"the clock's first tick", nanoseconds(std::numeric_limits<std::int64_t>::min()), kMin / 1'000'000 - 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(epoch_millis(at(c.since_epoch)), c.epoch) << c.name;
    EXPECT_EQ(unix_millis(at(c.since_epoch)), c.unix) << c.name;
  }
  // The bound is in milliseconds; a result in seconds would be about a thousand times too small
  // and fail.
  EXPECT_GT(now_unix_millis(), 1700000000000);
}

// A lifetime may be negative or huge. 1000 ms plus 600 s is 601000, and minus 1 s is 0; unlike
// unix_millis, this result may go below zero, down to kMin.
TEST(EpochMillis, ADeadlineFromAnyLifetimeSaturatesInsteadOfOverflowing) {
  const auto t = at(milliseconds(1000));
  EXPECT_EQ(epoch_millis_after(t, seconds(600)), 601000);
  EXPECT_EQ(epoch_millis_after(t, seconds(-1)), 0);
  EXPECT_EQ(epoch_millis_after(t, seconds(std::numeric_limits<seconds::rep>::max())), kMax);
  EXPECT_EQ(epoch_millis_after(t, seconds(std::numeric_limits<seconds::rep>::min())), kMin);
  // Here kMax / 1000 seconds become 9223372036854775000 ms, which still fits, but adding the 1000
  // ms of t passes kMax. Clamping the multiplication alone would not be enough.
  EXPECT_EQ(epoch_millis_after(t, seconds(kMax / 1000)), kMax) << "the sum, not the product, overflows";
}

class ReadWholeFile : public testing::TempDirTest {
 protected:
  // Gives the file its permissions back before the base class removes the folder. In tests that
  // make no such file the chmod fails, and its result is ignored.
  void TearDown() override {
    ::chmod((dir / "locked").c_str(), 0644);
    TempDirTest::TearDown();
  }
};

// The two units are judged separately, so one time can have milliseconds and no nanoseconds. With
// 9223372036 s, adding 999'999'999 ns passes kMax as nanoseconds but is small as milliseconds. At
// kMax / 1000 seconds, 807 ms lands exactly on kMax and 808 ms is one too many. A nanosecond field
// outside 0 to 999'999'999 makes both absent.
TEST(FileTime, OneRuleForMillisecondsAndNanoseconds) {
  struct Case {
    const char* name;
    timespec t;
    std::optional<std::int64_t> millis, nanos;
  } cases[] = {
      {"the epoch", {0, 0}, 0, 0},
      {"sub-millisecond part floored", {1, 999'999'999}, 1999, 1'999'999'999},
      {"before 1970 is absent", {-1, 999'999'999}, std::nullopt, std::nullopt},
      {"a nanosecond field out of range", {5, 1'000'000'000}, std::nullopt, std::nullopt},
      {"negative nanoseconds", {5, -1}, std::nullopt, std::nullopt},
      // 2262-04-11: the last second nanoseconds hold, and the first they do not.
      {"last second of the nanosecond range",
       {kMax / 1'000'000'000, 0},
       (kMax / 1'000'000'000) * 1000,
       (kMax / 1'000'000'000) * 1'000'000'000},
      {"past the nanosecond range",
       {kMax / 1'000'000'000, 999'999'999},
       (kMax / 1'000'000'000) * 1000 + 999,
       std::nullopt},
      {"past the millisecond range", {kMax / 1000 + 1, 0}, std::nullopt, std::nullopt},
      {"the last millisecond", {kMax / 1000, 807'000'000}, kMax, std::nullopt},
      {"one past the last millisecond", {kMax / 1000, 808'000'000}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file_time_millis(c.t), c.millis);
    EXPECT_EQ(file_time_nanos(c.t), c.nanos);
  }
}

TEST_F(ReadWholeFile, GivesTheBytesNothingForAMissingFileAndRefusesTooMuch) {
  // The NUL in the middle shows up any step that treats the contents as a C string, since it would
  // stop at 100000 bytes.
  std::string big(200000, 'x');
  big[100000] = '\0';
  write(dir / "big", big);
  write(dir / "empty", "");
  write(dir / "plain", "not a folder");

  auto got = read_whole_file(dir / "big");
  // The outer value says the read went without error, the inner one that the file exists; an empty
  // file has both.
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, big) << "every byte, NUL included, across several reads";
  auto empty = read_whole_file(dir / "empty");
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_EQ(**empty, "");

  // The last path runs through a regular file, so the system answers ENOTDIR instead of ENOENT;
  // both count as missing.
  for (const stdfs::path& p : {dir / "absent", dir / "no-folder" / "file", dir / "plain" / "file"}) {
    auto none = read_whole_file(p);
    ASSERT_TRUE(none.has_value()) << p;
    EXPECT_FALSE(none->has_value()) << p;
  }

  // A file over the cap is an error, not a shortened result that a caller could take for the
  // whole.
  auto capped = read_whole_file(dir / "big", 1000);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().errno_value(), EFBIG);
  EXPECT_TRUE(read_whole_file(dir / "big", big.size()).has_value()) << "exactly the cap is fine";

  auto folder = read_whole_file(dir);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().errno_value(), EISDIR);
}

TEST_F(ReadWholeFile, AFileThatCannotBeOpenedIsAnErrorNotMissing) {
  write(dir / "locked", "secret");
  write(dir / "open", "public");
  ::chmod((dir / "locked").c_str(), 0);
  qv::test::Unprivileged user(dir);
  // Mode 0 does not stop a process with root's rights, so this has to hold before EACCES can be
  // expected below.
  ASSERT_NE(::access((dir / "locked").c_str(), R_OK), 0) << "the file must be unreadable to this user";
  auto open = read_whole_file(dir / "open");
  ASSERT_TRUE(open.has_value() && open->has_value()) << "the folder itself can be read";
  EXPECT_EQ(**open, "public");
  auto r = read_whole_file(dir / "locked");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().errno_value(), EACCES);
}

TEST_F(ReadWholeFile, ASmallRegularFileIsReadOnlyWhenTheOpenFileIsOne) {
  write(dir / "small", "{\"a\":1}");
  write(dir / "large", std::string(1025, 'x'));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // a blocking open would wait for a writer
  stdfs::create_symlink(dir / "small", dir / "link");
  stdfs::create_directory(dir / "folder");

  EXPECT_EQ(read_small_regular_file(dir / "small", 1024), "{\"a\":1}");
  EXPECT_EQ(read_small_regular_file(dir / "large", 1025), std::string(1025, 'x')) << "exactly the cap is fine";
  // "large" is one byte over this cap. "link" leads to a small regular file and is still refused,
  // so the link itself is what counts.
  for (const char* name : {"large", "fifo", "link", "folder", "absent"})
    EXPECT_FALSE(read_small_regular_file(dir / name, 1024)) << name;
}

}  // namespace
}  // namespace qv::fs
