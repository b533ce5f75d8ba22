/*
 * Pins down how a sync conflict copy gets its name and how that name is recognised again. A
 * millisecond clock value becomes a fixed stamp, the stamp and the side go between stem and
 * extension, and a candidate sequence hands out numbered names until one is free or the numbers
 * run out. The pure string tests check stamping, splitting, cutting to 255 bytes and the reverse
 * match. The fixture tests run the asynchronous search against a real temporary directory, where
 * the existing entries decide which candidate wins. The last test covers turning bucket keys into
 * local paths.
 */
#include "core/sync/conflict_names.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/runtime/runtime.hpp"
#include "tests/support/unprivileged.hpp"
#include "tests/unit/core/service/test_logging.hpp"

namespace qv::core::sync {
namespace {

namespace stdfs = std::filesystem;
// In milliseconds since the epoch, 2023-11-14 22:13:20 UTC; the expected names below spell this
// instant out as text, so changing it breaks them.
constexpr std::int64_t kAt = 1700000000000;

TEST(ConflictNamesTest, Stamps) {
  qv::testing::install_test_logger();
  // Milliseconds are floored to whole seconds, not truncated toward zero: kAt + 999 keeps the
  // second of kAt, while -1 falls into 23:59:59 of the day before the epoch. Years are padded to
  // four characters including a minus sign, hence -001, and -9999 takes five. The lowest and
  // highest rows are the outermost values that still get a real stamp.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {kAt, "2023-11-14 221320"},
      {kAt + 999, "2023-11-14 221320"},
      {0, "1970-01-01 000000"},
      {-1, "1969-12-31 235959"},
      {951782400000, "2000-02-29 000000"},
      {-62135596800000, "0001-01-01 000000"},
      {-62135596801000, "0000-12-31 235959"},
      {-62167219201000, "-001-12-31 235959"},
      {-377705116800000, "-9999-01-01 000000"},
      {253402300799999, "9999-12-31 235959"},
  };
  for (const auto& [at, stamp] : cases) {
    SCOPED_TRACE(at);
    EXPECT_EQ(conflict_stamp(at), stamp);
  }
  // One millisecond beyond either end of the range falls back to the epoch stamp and logs a
  // warning with the raw value. A name is therefore still produced when the clock is absurd.
  for (std::int64_t at : {std::int64_t{253402300800000}, std::int64_t{-377705116800001}}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(conflict_stamp(at), "1970-01-01 000000");
    const std::string events = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(events.find(" WARN quorvane_core::sync::conflict: a sync conflict was stamped from an implausible "
                          "clock at=" +
                          std::to_string(at)),
              std::string::npos)
        << events;
  }
}

TEST(ConflictNamesTest, CandidateNames) {
  struct Case {
    std::string name;
    ConflictSide side;
    std::string first, second;
  };
  const std::string s = " (conflict 2023-11-14 221320 remote)";
  const std::vector<Case> cases = {
      {"notes.txt", ConflictSide::Remote, "notes" + s + ".txt", "notes" + s + "-2.txt"},
      {"report.final.docx", ConflictSide::Remote, "report.final" + s + ".docx", "report.final" + s + "-2.docx"},
      {"Makefile", ConflictSide::Remote, "Makefile" + s, "Makefile" + s + "-2"},
      {".profile", ConflictSide::Remote, ".profile" + s, ".profile" + s + "-2"},
      {"archive.", ConflictSide::Remote, "archive." + s, "archive." + s + "-2"},
      {"data.verylongextension1", ConflictSide::Remote, "data.verylongextension1" + s,
       "data.verylongextension1" + s + "-2"},
      {"a.sixteenbyteext1", ConflictSide::Remote, "a" + s + ".sixteenbyteext1", "a" + s + "-2.sixteenbyteext1"},
      {"a.\xff", ConflictSide::Remote, "a.\xff" + s, "a.\xff" + s + "-2"},
      {".qv-1a2b.part", ConflictSide::Remote, "qv-1a2b" + s + ".part", "qv-1a2b" + s + "-2.part"},
      {"plan.md", ConflictSide::Local, "plan (conflict 2023-11-14 221320 local).md",
       "plan (conflict 2023-11-14 221320 local)-2.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConflictNameCandidates candidates = conflict_copy_name(c.name, c.side, kAt);
    // The first candidate carries no number and the second is already -2, so there is no -1.
    EXPECT_EQ(next_conflict_name(candidates), c.first);
    EXPECT_EQ(next_conflict_name(candidates), c.second);
  }

  ConflictNameCandidates all = conflict_copy_name("x.txt", ConflictSide::Remote, kAt);
  std::optional<std::string> last;
  // A thousand calls use up the sequence: one plain name, then -2 to -1000. Call 1001 gives
  // nullopt, which callers must treat as the end.
  for (int i = 0; i < 1000; ++i) last = next_conflict_name(all);
  EXPECT_EQ(last, "x" + s + "-1000.txt");
  EXPECT_EQ(next_conflict_name(all), std::nullopt);

  // With next and last both at the largest 32-bit value, incrementing next would wrap to 0 and the
  // sequence would start over. The exhausted flag ends it instead, after that last name has been
  // given out.
  ConflictNameCandidates wrapping = conflict_copy_name("x", ConflictSide::Remote, kAt);
  wrapping.next = std::numeric_limits<std::uint32_t>::max();
  wrapping.last = std::numeric_limits<std::uint32_t>::max();
  EXPECT_TRUE(next_conflict_name(wrapping).has_value());
  EXPECT_TRUE(wrapping.exhausted);
  EXPECT_EQ(next_conflict_name(wrapping), std::nullopt);
}

TEST(ConflictNamesTest, LongNamesAreCutOnACharacterBoundary) {
  for (std::size_t lead : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(lead);
    // 300 bytes: some ASCII, then two-byte characters, so every cut point is tried.
    std::string name(lead, 'a');
    while (name.size() < 296) name += "\xc3\xa9";
    name += ".txt";
    ConflictNameCandidates c = conflict_copy_name(name, ConflictSide::Remote, kAt);
    // Twelve candidates cross from -9 to -10, where the number grows by a byte and the stem has to
    // shrink. For lead 0 the first name has 255 - 36 - 4 = 215 bytes for the stem; two-byte
    // characters fill 214, giving 254 in total. For lead 1 the stem fills all 215 and the name
    // reaches 255.
    for (int i = 0; i < 12; ++i) {
      const std::string got = *next_conflict_name(c);
      EXPECT_LE(got.size(), 255u);
      EXPECT_GE(got.size(), 254u);
      const std::size_t space = got.find(" (conflict ");
      ASSERT_NE(space, std::string::npos);
      // 0xC3 is the first byte of the two-byte character used here, so finding it right before the
      // suffix would mean its second byte was cut off.
      EXPECT_NE(static_cast<unsigned char>(got[space - 1]), 0xC3) << "cut inside a character";
      EXPECT_TRUE(got.ends_with(".txt"));
    }
  }
  // Nothing left for the stem.
  ConflictNameCandidates none = conflict_copy_name("x." + std::string(16, 'e'), ConflictSide::Remote, kAt);
  // Replacing the extension after the split forces the case: 36 suffix bytes plus 231 already
  // exceed 255. The stem shrinks to nothing, but the extension is kept whole.
  none.ext = "." + std::string(230, 'e');
  EXPECT_EQ(next_conflict_name(none), " (conflict 2023-11-14 221320 remote)" + none.ext);
}

// Only the part after the last slash is renamed, the folders stay as they are, and the side is
// always local.
TEST(ConflictNamesTest, CopyKeys) {
  EXPECT_EQ(conflict_copy_key("docs/2024/plan.md", kAt), "docs/2024/plan (conflict 2023-11-14 221320 local).md");
  EXPECT_EQ(conflict_copy_key("plan.md", kAt), "plan (conflict 2023-11-14 221320 local).md");
  EXPECT_EQ(conflict_copy_key("a/.qv-x.part", kAt), "a/qv-x (conflict 2023-11-14 221320 local).part");
}

TEST(ConflictNamesTest, EarlierCopiesAreKnownByNameWhateverTheirStamp) {
  struct Case {
    std::string name;
    std::string candidate;
    ConflictSide side;
    bool copy;
  };
  std::string long_name;
  while (long_name.size() < 296) long_name += "\xc3\xa9";
  long_name += ".txt";
  ConflictNameCandidates cut = conflict_copy_name(long_name, ConflictSide::Remote, kAt);
  std::string cut_first = *next_conflict_name(cut);
  // One name was taken above and this loop discards 998 more, so the next call yields number 1000,
  // whose longer suffix leaves the shortest stem.
  for (int i = 2; i < 1000; ++i) next_conflict_name(cut);
  const std::string cut_last = *next_conflict_name(cut);
  // Any well-formed stamp matches, but side, stem and extension must agree with the original. A
  // four-digit time, number 0, a number without its dash and extra text before the stem are
  // refused. The two cut names have stems of different lengths, so the match can't rely on the
  // full original stem.
  const std::vector<Case> cases = {
      {"notes.txt", "notes (conflict 2023-11-14 221320 remote).txt", ConflictSide::Remote, true},
      {"notes.txt", "notes (conflict 1999-01-02 030405 remote)-2.txt", ConflictSide::Remote, true},
      {"notes.txt", "notes (conflict 1999-01-02 030405 remote)-1000.txt", ConflictSide::Remote, true},
      {"notes.txt", "notes (conflict 2023-11-14 221320 local).txt", ConflictSide::Remote, false},
      {"notes.txt", "notes (conflict 2023-11-14 221320 local).txt", ConflictSide::Local, true},
      {"notes.txt", "notes.txt", ConflictSide::Remote, false},
      {"notes.txt", "other (conflict 2023-11-14 221320 remote).txt", ConflictSide::Remote, false},
      {"notes.txt", "my notes (conflict 2023-11-14 221320 remote).txt", ConflictSide::Remote, false},
      {"notes.txt", "notes (conflict 2023-11-14 221320 remote).md", ConflictSide::Remote, false},
      {"notes.txt", "notes (conflict 2023-11-14 2213 remote).txt", ConflictSide::Remote, false},
      {"notes.txt", "notes (conflict 2023-11-14 221320 remote)-0.txt", ConflictSide::Remote, false},
      {"notes.txt", "notes (conflict 2023-11-14 221320 remote)2.txt", ConflictSide::Remote, false},
      {"notes.txt", ".qv-notes (conflict 2023-11-14 221320 remote).txt.part", ConflictSide::Remote, false},
      {"Makefile", "Makefile (conflict 2023-11-14 221320 remote)-3", ConflictSide::Remote, true},
      {".qv-1a2b.part", "qv-1a2b (conflict 2023-11-14 221320 remote).part", ConflictSide::Remote, true},
      {long_name, cut_first, ConflictSide::Remote, true},
      {long_name, cut_last, ConflictSide::Remote, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(is_conflict_copy_name(c.name, c.candidate, c.side), c.copy);
  }
}

// Gives each test its own directory, named by process id and test name so that parallel runs don't
// collide. SetUp clears leftovers of an aborted run under the same name. The runtime drives the
// awaitable search to its result through block_on.
class FreeConflictPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("qv-conflict-names-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  qv::rt::Runtime runtime_;
  stdfs::path dir_;
};

TEST_F(FreeConflictPathTest, TheFirstNameWithNothingThere) {
  const std::string s = " (conflict 2023-11-14 221320 remote)";
  auto first = runtime_.block_on(find_free_conflict_path(dir_ / "notes.txt", ConflictSide::Remote, kAt));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, dir_ / ("notes" + s + ".txt"));
  EXPECT_FALSE(stdfs::exists(*first)) << "nothing is created";

  std::ofstream(dir_ / ("notes" + s + ".txt")) << "x";
  // The search must look at the link itself: a check that follows links, such as exists(), would
  // report this name as free.
  stdfs::create_symlink(dir_ / "missing-target", dir_ / ("notes" + s + "-2.txt"));  // a dangling link is taken
  auto third = runtime_.block_on(find_free_conflict_path(dir_ / "notes.txt", ConflictSide::Remote, kAt));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, dir_ / ("notes" + s + "-3.txt"));
}

TEST_F(FreeConflictPathTest, AllThousandTakenOrAnUnreadableName) {
  const std::string s = " (conflict 2023-11-14 221320 remote)";
  std::ofstream(dir_ / ("n" + s)) << "x";
  // Starts at 2 because the unnumbered file above is the first candidate, which makes exactly 1000
  // taken names.
  for (int i = 2; i <= 1000; ++i) std::ofstream(dir_ / ("n" + s + "-" + std::to_string(i))) << "x";
  const auto before = std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator());
  auto full = runtime_.block_on(find_free_conflict_path(dir_ / "n", ConflictSide::Remote, kAt));
  ASSERT_FALSE(full.has_value());
  ASSERT_TRUE(full.error().is<errors::Conflict>());
  // The error names only the file, not its full path.
  EXPECT_EQ(full.error().get_if<errors::Conflict>()->target, "n");
  EXPECT_EQ(full.error().message(),
            "Sync could not find a free name for the conflict copy, so it left both files alone.");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()), before);

  // Neither path gives a usable file name: one is not valid UTF-8, the other has no last
  // component.
  for (const stdfs::path& bad : {dir_ / "\xff.txt", stdfs::path("/")}) {
    auto refused = runtime_.block_on(find_free_conflict_path(bad, ConflictSide::Remote, kAt));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(refused.error().message(), "That file name cannot be read on this system.");
  }
}

TEST_F(FreeConflictPathTest, ALookThatFailsOtherThanByFindingNothingEndsTheSearchWithItsError) {
  // A file where the folder should be: every candidate would answer the same, so the first
  // answer is the one reported (and not "could not find a free name" after 1000 looks).
  std::ofstream(dir_ / "plain") << "x";
  auto file = runtime_.block_on(find_free_conflict_path(dir_ / "plain" / "notes.txt", ConflictSide::Remote, kAt));
  ASSERT_FALSE(file.has_value());
  ASSERT_TRUE(file.error().is<errors::PathRejected>()) << debug_text(file.error());
  // The key is the parent folder, not the candidate that was looked up.
  EXPECT_EQ(file.error().get_if<errors::PathRejected>()->key, (dir_ / "plain").string());
  EXPECT_EQ(file.error().message(), "That folder no longer exists.");

  // A folder that cannot be searched.
  stdfs::create_directories(dir_ / "locked");
  // Mode 0600 lacks the search bit, so looking up an entry inside fails with a permission error
  // instead of "not found".
  ASSERT_EQ(::chmod((dir_ / "locked").c_str(), 0600), 0);
  std::expected<stdfs::path, CoreError> locked;
  {
    // Root isn't held back by mode bits, so the lookup has to run while this object lives. The
    // block ends it before the mode is restored, which TearDown needs in order to delete the
    // folder.
    qv::test::Unprivileged user(dir_);
    locked = runtime_.block_on(find_free_conflict_path(dir_ / "locked" / "notes.txt", ConflictSide::Remote, kAt));
  }
  ::chmod((dir_ / "locked").c_str(), 0755);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().kind(), ErrorKind::AccessDenied) << debug_text(locked.error());
}

// A key maps to a path only if its name can be kept unchanged; it is refused rather than altered.
// The reserved name CON gets the same reason as a bad character, and the error carries the whole
// key, not just the offending segment.
TEST(LocalPathForSyncKeyTest, OnlyExactNames) {
  auto plain = local_path_for_sync_key("/sync", "a/b.txt");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, stdfs::path("/sync/a/b.txt"));
  for (const char* key : {"a/b:c.txt", "a\\b.txt", "a/CON"}) {
    SCOPED_TRACE(key);
    auto changed = local_path_for_sync_key("/sync", key);
    ASSERT_FALSE(changed.has_value());
    const auto* rejected = changed.error().get_if<errors::PathRejected>();
    ASSERT_NE(rejected, nullptr);
    EXPECT_EQ(rejected->key, key);
    EXPECT_EQ(rejected->reason, PathRejectReason::InvalidCharacter);
    EXPECT_EQ(changed.error().message(),
              "That name cannot be stored on this system exactly as it is in the bucket, so sync left it alone.");
  }
  auto empty = local_path_for_sync_key("/sync", "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().get_if<errors::PathRejected>()->reason, PathRejectReason::Empty);
}

}  // namespace
}  // namespace qv::core::sync
