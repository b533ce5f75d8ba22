/*
 * Tests the record a sync job keeps of what it has transferred: reading it from baseline.json,
 * changing entries in memory and deciding when to write it back. Recording and forgetting entries
 * raise pending_changes; the save functions write nothing while that count is zero and reset it
 * after a successful write. The schedule tests do not sleep. They pass in a chosen time, set the
 * fields about the last save themselves, and recognise a save by the file appearing or the count
 * dropping to zero. Tests that fill entries directly bypass the count and must set it before a
 * full save.
 */
#include "core/sync/baseline.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/unit/core/service/test_logging.hpp"

namespace qv::core::sync {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::seconds;

// A file that cannot be opened reads as an empty string.
std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void write_file(const stdfs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Gives an entry a size that marks it, with the other fields left at their defaults.
BaselineEntry sized(std::uint64_t size) {
  BaselineEntry e;
  e.local_size = size;
  return e;
}

class BaselineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::testing::install_test_logger();
    dir_ = stdfs::temp_directory_path() / ("qv-baseline-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a run that died before TearDown may have left under a reused process id; a
    // leftover baseline.json would be loaded as if the test had written it.
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // These tests do not create the sync folder named here. It is text to be compared and written,
  // while the baseline itself lives in dir_.
  BaselineTarget target() const { return BaselineTarget{"acct-1", "bucket", "photos/", "/home/u/Sync"}; }
  // Spells the same target as target() unless a folder is given. The folder is pasted in
  // unescaped, so a caller passes it already written for JSON: two backslashes there stand for one
  // in the path.
  static std::string target_json(std::string_view folder = "/home/u/Sync") {
    return std::string(R"({"accountContextId":"acct-1","bucket":"bucket","prefix":"photos/","folder":")") +
           std::string(folder) + "\"}";
  }
  stdfs::path file() const { return dir_ / "baseline.json"; }

  // Loads and returns the baseline with what it logged.
  std::pair<SyncBaseline, std::string> load(BaselineTarget t) {
    ::testing::internal::CaptureStderr();
    SyncBaseline b = load_baseline(dir_, std::move(t));
    return {std::move(b), ::testing::internal::GetCapturedStderr()};
  }

  stdfs::path dir_;
};

TEST_F(BaselineTest, UsedFileRoundTripsByteForByteAsVersionTwoWithItsExtraMembers) {
  // Version 7, a fifth target member, extra members at both levels (out of order, spaced), an
  // entry with only the required members, keys out of order, a big number kept as written.
  write_file(file(),
             "  \n{\"zz\": [1, {\"b\":2}], \"version\": 7, \"entries\": {\"b/x.txt\": {\"localSize\": 3, "
             "\"remoteSize\": 4, \"syncedAt\": -5}, \"a.txt\": {\"y\":1e400,\"localSize\":1,"
             "\"localMtimeNanos\":-1,\"localHash\":\"h\",\"remoteEtag\":\"\\\"e\\\"\",\"remoteSize\":2,"
             "\"syncedAt\":9,\"x\":null}}, \"aa\": \"\\u0001/é\", \"target\": {\"fifth\": 1, "
             "\"accountContextId\":\"acct-1\",\"bucket\":\"bucket\",\"prefix\":\"photos/\","
             "\"folder\":\"/home/u//Sync/./\"}}\r\n\t");
  // Version 7 is above the 2 that a save writes and is still read without a warning, and the
  // folder matches although the file spells it /home/u//Sync/./.
  auto [b, logged] = load(target());
  EXPECT_EQ(logged, "");
  ASSERT_EQ(b.entries.size(), 2u);
  EXPECT_EQ(b.entries.at("b/x.txt"), (BaselineEntry{3, std::nullopt, std::nullopt, std::nullopt, 4, -5, {}}));
  EXPECT_EQ(b.entries.at("a.txt").local_mtime_nanos, -1);
  EXPECT_EQ(b.pending_changes, 0u);

  // Nothing pending: nothing written.
  ASSERT_TRUE(save_baseline(b).has_value());
  // The file still begins with its original blanks, which proves that saving without pending
  // changes left it alone.
  EXPECT_NE(read_file(file()).substr(0, 3), "{\"v");

  // Forgetting a key that is not there is no change, but recording an entry equal to the present
  // one is, and that is what makes the next save write.
  forget_baseline_entry(b, "missing");
  EXPECT_EQ(b.pending_changes, 0u);
  record_baseline_entry(b, "b/x.txt", b.entries.at("b/x.txt"));
  ASSERT_TRUE(save_baseline(b).has_value());
  EXPECT_EQ(b.pending_changes, 0u);
  // The version becomes 2, the target is written afresh without its fifth member, left-out
  // optional members become null, and known members come in a set order with the others sorted
  // after them. 1e400 fits no double, so it survives only because its text is kept.
  EXPECT_EQ(read_file(file()),
            "{\"version\":2,\"target\":" + target_json() +
                ",\"entries\":{\"a.txt\":{\"localSize\":1,\"localMtimeNanos\":-1,\"localHash\":\"h\","
                "\"remoteEtag\":\"\\\"e\\\"\",\"remoteSize\":2,\"syncedAt\":9,\"x\":null,\"y\":1e400},"
                "\"b/x.txt\":{\"localSize\":3,\"localMtimeNanos\":null,\"localHash\":null,\"remoteEtag\":null,"
                "\"remoteSize\":4,\"syncedAt\":-5}},\"aa\":\"\\u0001/é\",\"zz\":[1,{\"b\":2}]}\n");
  EXPECT_FALSE(stdfs::exists(dir_ / "baseline.json.new"));
}

// A broken rule refuses the file as a whole, not just the member at fault, and the job starts
// without entries.
TEST_F(BaselineTest, FilesBreakingAReadingRuleAreMalformedAndStartEmpty) {
  const std::string t = target_json();
  const std::string entry = R"({"localSize":1,"remoteSize":2,"syncedAt":3})";
  // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit number can hold. A null
  // entries member is refused although an absent one is accepted, and a null remoteSize is refused
  // where a null localHash would not be.
  const std::vector<std::string> texts = {
      "{\"target\":" + t + "}",                                      // no version
      "{\"version\":2.0,\"target\":" + t + "}",                      // fraction
      "{\"version\":-1,\"target\":" + t + "}",                       // negative
      "{\"version\":\"2\",\"target\":" + t + "}",                    // string
      "{\"version\":4294967296,\"target\":" + t + "}",               // out of range
      "{\"version\":2,\"version\":2,\"target\":" + t + "}",          // known member twice
      "{\"version\":2,\"target\":" + t + "} x",                      // trailing text
      "\xEF\xBB\xBF{\"version\":2,\"target\":" + t + "}",            // byte-order mark
      "{\"version\":2,\"target\":" + t + ",\"entries\":null}",       // entries not an object
      "{\"version\":2,\"target\":" + t + ",\"entries\":{\"a\":1}}",  // entry not an object
      "{\"version\":2,\"target\":{\"bucket\":\"bucket\"}}",          // target member missing
      "{\"version\":2,\"target\":\"x\"}",                            // target not an object
      "{\"version\":2,\"target\":" + t + ",\"entries\":{\"a\":{\"localSize\":-1,\"remoteSize\":2,\"syncedAt\":3}}}",
      "{\"version\":2,\"target\":" + t + ",\"entries\":{\"a\":{\"localSize\":1.5,\"remoteSize\":2,\"syncedAt\":3}}}",
      "{\"version\":2,\"target\":" + t +
          ",\"entries\":{\"a\":{\"localSize\":1,\"localSize\":1,\"remoteSize\":2,"
          "\"syncedAt\":3}}}",
      "{\"version\":2,\"target\":" + t + ",\"entries\":{\"a\":{\"localSize\":1,\"remoteSize\":2}}}",
      "{\"version\":2,\"target\":" + t + ",\"entries\":{\"a\":{\"localSize\":1,\"remoteSize\":null,\"syncedAt\":3}}}",
      "{\"version\":2,\"target\":" + t +
          ",\"entries\":{\"a\":{\"localSize\":1,\"remoteSize\":2,\"syncedAt\":3,"
          "\"localHash\":5}}}",
      "[" + entry + "]",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    write_file(file(), text);
    auto [b, logged] = load(target());
    EXPECT_TRUE(b.entries.empty());
    EXPECT_NE(logged.find("WARN quorvane_core::sync::baseline: a sync baseline is malformed; treating both sides as "
                          "new err="),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("line 1 column"), std::string::npos) << logged;
    // Loading leaves a refused file exactly as it was found, so its contents can still be
    // examined.
    EXPECT_EQ(read_file(file()), text);
  }
}

// What a repeat does depends on where it occurs. A repeated known member makes a file malformed,
// as the test above shows, but a repeated path or unknown member takes its last value: the second
// "a" wins as a whole, so localSize is 7, not 1.
TEST_F(BaselineTest, AcceptedFormsAndTheLastOfARepeatedKey) {
  const std::string t = target_json();
  write_file(file(), "{\"version\":0,\"target\":" + t +
                         ",\"entries\":{\"a\":{\"localSize\":1,\"remoteSize\":2,\"syncedAt\":3},"
                         "\"a\":{\"localSize\":7,\"remoteSize\":8,\"syncedAt\":-5,\"localMtimeNanos\":-1,"
                         "\"e\":1,\"e\":2}},\"x\":1,\"x\":2}");
  auto [b, logged] = load(target());
  EXPECT_EQ(logged, "");
  ASSERT_EQ(b.entries.size(), 1u);
  EXPECT_EQ(b.entries.at("a").local_size, 7u);
  EXPECT_EQ(b.entries.at("a").synced_at, -5);
  EXPECT_EQ(qv::json::to_text(b.entries.at("a").extra.at("e")), "2");
  EXPECT_EQ(qv::json::to_text(b.extra.at("x")), "2");

  // No entries member: empty entries, the other members stay.
  write_file(file(), "{\"version\":2,\"target\":" + t + ",\"keep\":true}");
  auto [c, logged2] = load(target());
  EXPECT_EQ(logged2, "");
  EXPECT_TRUE(c.entries.empty());
  EXPECT_EQ(c.extra.count("keep"), 1u);
}

TEST_F(BaselineTest, DeepExtraMembersAreReadAsTheWholeDocumentReaderReadsThem) {
  // The loader reads a file entry by entry; values nested near the reader's depth limit, inside
  // an entry and at the top level, are used or refused exactly as in the whole document.
  const std::string t = target_json();
  // nested(3) gives [[[]]], so the number is the depth that the value adds to whatever encloses
  // it.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    std::string where;
    int levels;
  };
  std::vector<Case> cases;
  // Three objects enclose the value inside an entry and one encloses it at the top level, so both
  // sets of counts cover the same total depths, 126 to 129.
  for (int levels : {123, 124, 125, 126}) cases.push_back({"entry", levels});
  for (int levels : {125, 126, 127, 128}) cases.push_back({"top", levels});
  int used = 0;
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where + " " + std::to_string(c.levels));
    const std::string text = c.where == "entry"
                                 ? "{\"version\":2,\"target\":" + t +
                                       ",\"entries\":{\"a\":{\"localSize\":1,\"remoteSize\":2,\"syncedAt\":3,"
                                       "\"deep\":" +
                                       nested(c.levels) + "}}}"
                                 : "{\"version\":2,\"target\":" + t + ",\"deep\":" + nested(c.levels) +
                                       ",\"entries\":{\"a\":{\"localSize\":1,\"remoteSize\":2,\"syncedAt\":3}}}";
    write_file(file(), text);
    auto [b, logged] = load(target());
    // parse_baseline_file takes the whole text at once and serves as the reference. The loader has
    // to agree with it on use and on refusal, wherever the limit lies.
    const bool whole = parse_baseline_file(text).has_value();
    EXPECT_EQ(b.entries.size() == 1, whole) << logged;
    EXPECT_EQ(logged.find("malformed") == std::string::npos, whole) << logged;
    (whole ? used : refused) += 1;
  }
  // Both sides of the limit were met in each place.
  EXPECT_EQ(used, 4);
  EXPECT_EQ(refused, 4);
}

TEST_F(BaselineTest, EntriesNearTheWrittenFormAreReadAsTheWholeDocumentReaderReadsThem) {
  // Entries in the form this build writes are read straight from the text; every variation
  // around that form must be used or refused, and read, exactly as the whole document is.
  const std::string plain = R"("localSize":5,"localMtimeNanos":-7,"localHash":"aGFzaA==","remoteEtag":"\"e\"",)"
                            R"("remoteSize":6,"syncedAt":8)";
  // Some rows sit on the edges of the number types: 18446744073709551615 and -9223372036854775808
  // are the last values of an unsigned and a signed 64-bit integer, and other rows go one beyond.
  // The row with \t holds a real tab character, which JSON does not allow unescaped in a string,
  // and the row that ends with plain leaves a brace open.
  const std::vector<std::string> entries = {
      "\"a\":{" + plain + "}",
      " \"a\" : { " + plain + " } ",
      "\"a\":{\"localSize\":0,\"localMtimeNanos\":null,\"localHash\":null,\"remoteEtag\":null,\"remoteSize\":0,"
      "\"syncedAt\":0}",
      "\"a\\u0041\":{" + plain + "}",                             // an escape in the name
      "\"a\":{" + plain + ",\"x\":1}",                            // a member of another build
      "\"a\":{" + plain + ",\"localSize\":9}",                    // a known member twice
      "\"a\":{\"localSize\":5,\"remoteSize\":6,\"syncedAt\":8}",  // the optional members left out
      "\"a\":{\"localSize\":5,\"remoteSize\":6,\"syncedAt\":-0}",
      "\"a\":{\"localSize\":-0,\"remoteSize\":6,\"syncedAt\":8}",
      "\"a\":{\"localSize\":05,\"remoteSize\":6,\"syncedAt\":8}",
      "\"a\":{\"localSize\":5.0,\"remoteSize\":6,\"syncedAt\":8}",
      "\"a\":{\"localSize\":5e0,\"remoteSize\":6,\"syncedAt\":8}",
      "\"a\":{\"localSize\":18446744073709551615,\"remoteSize\":6,\"syncedAt\":-9223372036854775808}",
      "\"a\":{\"localSize\":18446744073709551616,\"remoteSize\":6,\"syncedAt\":8}",
      "\"a\":{\"localSize\":999999999999999999,\"remoteSize\":6,\"syncedAt\":-999999999999999999}",
      "\"a\":{\"localSize\":null,\"remoteSize\":6,\"syncedAt\":8}",
      "\"a\":{\"localSize\":5,\"localHash\":\"h\\/\",\"remoteSize\":6,\"syncedAt\":8}",
      "\"a\":{\"localSize\":5,\"localHash\":7,\"remoteSize\":6,\"syncedAt\":8}",
      "\"a\":{\"localSize\":5,\"localHash\":\"tab\there\",\"remoteSize\":6,\"syncedAt\":8}",
      "\"a\":{\"localSize\":5,\"localHash\":\"caf\xC3\xA9\",\"remoteSize\":6,\"syncedAt\":8}",
      "\"a\":{\"localSize\":5,\"remoteSize\":6,\"syncedAt\":8,}",
      "\"a\":{\"localSize\":5,\"remoteSize\":6,\"syncedAt\":8x}",
      "\"a\":{" + plain + "},\"b\":{" + plain + "},\"a\":{\"localSize\":1,\"remoteSize\":2,\"syncedAt\":3}",
      "\"a\":{" + plain,
      "\"d000/f000000.bin\":{\"localSize\":33792,\"localMtimeNanos\":1797427687693788766,\"localHash\":"
      "\"zydWi0wt/bEcVInm1iPV8vmRnhc+X90pydRHkPUY3mI=\",\"remoteEtag\":\"\\\"8410a71856de43e74fe05a8fa22a43d5\\\"\","
      "\"remoteSize\":33792,\"syncedAt\":1797431290808}",
      "\"a\":{\"localSize\":5,\"remoteSize\":6,\"syncedAt\":9223372036854775807}",
      "\"a\":{\"localSize\":5,\"remoteSize\":6,\"syncedAt\":9223372036854775808}",
      "\"a\":{\"localSize\":5,\"localMtimeNanos\":-9223372036854775809,\"remoteSize\":6,\"syncedAt\":8}",
  };
  int used = 0;
  for (const std::string& e : entries) {
    SCOPED_TRACE(e);
    const std::string text = "{\"version\":2,\"target\":" + target_json() + ",\"entries\":{" + e + "}}";
    write_file(file(), text);
    auto [b, logged] = load(target());
    const auto whole = parse_baseline_file(text);
    EXPECT_EQ(logged.find("malformed") == std::string::npos, whole.has_value()) << logged;
    // A refused text has no reference entries to compare with, so the loader must have come out
    // empty.
    if (!whole) {
      EXPECT_TRUE(b.entries.empty());
      continue;
    }
    ++used;
    EXPECT_EQ(b.entries, whole->entries);
  }
  // Agreement would also hold if both readers refused everything, so the number of accepted forms
  // is pinned. A new row that is accepted has to raise it.
  EXPECT_EQ(used, 15);
}

// A file for another target is not malformed: it gets a warning of its own, which includes the
// version read from it. Repeated slashes, single-dot parts and trailing slashes in the folder make
// no difference, as the last row shows, while letter case, a final backslash or a prefix without
// its slash do.
TEST_F(BaselineTest, ADifferentOrMissingTargetStartsEmptyWithTheFilesVersion) {
  struct Case {
    // Pasted in right after the version member, so it brings its own leading comma; the empty text
    // stands for a file with no target.
    std::string target;
    bool used;
  };
  const std::vector<Case> cases = {
      {"", false},
      {",\"target\":null", false},
      {",\"target\":" + target_json("/home/u/sync"), false},  // another letter case
      {",\"target\":" + target_json("/home/u/Sync/.."), false},
      {",\"target\":" + target_json("home/u/Sync"), false},       // relative
      {",\"target\":" + target_json("/home/u/Sync\\\\"), false},  // a backslash is a name character
      {",\"target\":{\"accountContextId\":\"acct-2\",\"bucket\":\"bucket\",\"prefix\":\"photos/\","
       "\"folder\":\"/home/u/Sync\"}",
       false},
      {",\"target\":{\"accountContextId\":\"acct-1\",\"bucket\":\"bucket\",\"prefix\":\"photos\","
       "\"folder\":\"/home/u/Sync\"}",
       false},
      {",\"target\":" + target_json("//home///u/./Sync//"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    write_file(file(),
               "{\"version\":7" + c.target + ",\"entries\":{\"a\":{\"localSize\":1,\"remoteSize\":2,\"syncedAt\":3}}}");
    auto [b, logged] = load(target());
    EXPECT_EQ(b.entries.size(), c.used ? 1u : 0u);
    if (c.used) {
      EXPECT_EQ(logged, "");
      continue;
    }
    EXPECT_NE(logged.find(" WARN quorvane_core::sync::baseline: a sync baseline describes a different folder, "
                          "bucket, prefix or account; treating both sides as new path=" +
                          file().string() + " version=7 matched=false"),
              std::string::npos)
        << logged;
  }
}

// An absent file is the normal first run and stays silent. The path is set all the same, because
// the first save needs it.
TEST_F(BaselineTest, MissingAndUnreadableFiles) {
  auto [b, logged] = load(target());
  EXPECT_EQ(logged, "");
  EXPECT_TRUE(b.entries.empty());
  EXPECT_EQ(b.path, file());

  // The text would parse but for one byte that is not valid UTF-8, and that counts as a failure to
  // read, not as a malformed file.
  write_file(file(), "{\"version\":2,\"target\":" + target_json() + ",\"x\":\"\xff\"}");
  auto [c, logged2] = load(target());
  EXPECT_TRUE(c.entries.empty());
  EXPECT_NE(logged2.find("WARN quorvane_core::sync::baseline: cannot read a sync baseline err="), std::string::npos)
      << logged2;

  stdfs::remove(file());
  // A folder in the file's place exists but cannot be read as a file.
  stdfs::create_directories(file() / "sub");
  auto [d, logged3] = load(target());
  EXPECT_NE(logged3.find("cannot read a sync baseline"), std::string::npos) << logged3;
}

// A recorded entry replaces the old one except for extra members it does not name: x survives from
// old, while y takes the new value. Three records make the count 3, the identical third included;
// the first forget makes it 4 and the second finds nothing to remove.
TEST_F(BaselineTest, RecordingCarriesOldExtraMembersAndCountsEveryCall) {
  auto [b, logged] = load(target());
  BaselineEntry old{1, 2, "h", "e", 3, 4, {}};
  old.extra.emplace("x", qv::json::Value::string("old"));
  old.extra.emplace("y", qv::json::Value::string("old"));
  record_baseline_entry(b, "k", old);
  BaselineEntry fresh{5, std::nullopt, std::nullopt, std::nullopt, 6, 7, {}};
  fresh.extra.emplace("y", qv::json::Value::string("new"));
  record_baseline_entry(b, "k", fresh);
  record_baseline_entry(b, "k", fresh);
  EXPECT_EQ(b.pending_changes, 3u);
  EXPECT_EQ(b.entries.at("k").local_size, 5u);
  EXPECT_EQ(b.entries.at("k").extra.at("x").as_string(), "old");
  EXPECT_EQ(b.entries.at("k").extra.at("y").as_string(), "new");
  forget_baseline_entry(b, "k");
  forget_baseline_entry(b, "k");
  EXPECT_EQ(b.pending_changes, 4u);
  EXPECT_TRUE(b.entries.empty());
}

TEST_F(BaselineTest, SaveScheduleBatchesFiftyChangesOrFiveSeconds) {
  auto [b, logged] = load(target());
  const auto t0 = b.last_saved_at;
  // One short of the batch of 50, so time alone could trigger a save here, and 4 s is below the
  // limit of five.
  for (int i = 0; i < 49; ++i) record_baseline_entry(b, "k" + std::to_string(i), BaselineEntry{});
  ASSERT_TRUE(save_baseline_if_due(b, t0 + seconds(4)).has_value());
  EXPECT_FALSE(stdfs::exists(file()));
  // A time before the last save must count as no wait. Taking the absolute difference would give
  // 10 s and cause a save.
  ASSERT_TRUE(save_baseline_if_due(b, t0 - seconds(10)).has_value());  // a clock that went back
  EXPECT_FALSE(stdfs::exists(file()));
  record_baseline_entry(b, "k49", BaselineEntry{});
  // The fiftieth change is enough by itself, without any time having passed.
  ASSERT_TRUE(save_baseline_if_due(b, t0).has_value());
  EXPECT_TRUE(stdfs::exists(file()));
  EXPECT_EQ(b.pending_changes, 0u);

  const auto t1 = b.last_saved_at;
  b.last_save_took = {};  // however long the disk took, the five seconds alone count here
  // Deleted so that its reappearance marks the next save.
  stdfs::remove(file());
  ASSERT_TRUE(save_baseline_if_due(b, t1 + seconds(60)).has_value());  // nothing pending
  EXPECT_FALSE(stdfs::exists(file()));
  record_baseline_entry(b, "one", BaselineEntry{});
  // The limit is inclusive: one nanosecond short of 5 s does not save, exactly 5 s does.
  ASSERT_TRUE(save_baseline_if_due(b, t1 + seconds(5) - std::chrono::nanoseconds(1)).has_value());
  EXPECT_FALSE(stdfs::exists(file()));
  ASSERT_TRUE(save_baseline_if_due(b, t1 + seconds(5)).has_value());
  EXPECT_TRUE(stdfs::exists(file()));
}

TEST_F(BaselineTest, ABatchHoldsAtLeastOneChangePerEightEntries) {
  auto [b, logged] = load(target());
  // Filled in directly, so none of these count as pending. The records below reuse the same keys,
  // which holds the size at 8,000 and the batch at 8,000 / 8 = 1,000; 999 changes, though far more
  // than 50, are not enough.
  for (int i = 0; i < 8000; ++i) b.entries.emplace("e" + std::to_string(i), BaselineEntry{});
  const auto t0 = b.last_saved_at;
  for (int i = 0; i < 999; ++i) record_baseline_entry(b, "e" + std::to_string(i), sized(1));
  ASSERT_TRUE(save_baseline_if_due(b, t0).has_value());
  EXPECT_FALSE(stdfs::exists(file()));
  EXPECT_EQ(b.pending_changes, 999u);
  record_baseline_entry(b, "e999", sized(1));
  ASSERT_TRUE(save_baseline_if_due(b, t0).has_value());
  EXPECT_TRUE(stdfs::exists(file()));
  EXPECT_EQ(b.pending_changes, 0u);
}

TEST_F(BaselineTest, ATimedSaveWaitsTwentyTimesAsLongAsTheLastSaveTook) {
  auto [b, logged] = load(target());
  record_baseline_entry(b, "a", BaselineEntry{});
  ASSERT_TRUE(save_baseline(b).has_value());
  stdfs::remove(file());
  const auto t1 = b.last_saved_at;
  // The real save above took a time that depends on the disk, so it is replaced by one second,
  // which asks for a wait of 20 times 1 s. At 5 s and at 19 s, both enough for the basic limit,
  // nothing may be written yet.
  b.last_save_took = seconds(1);
  record_baseline_entry(b, "b", BaselineEntry{});
  for (auto early : {seconds(5), seconds(19)}) {
    ASSERT_TRUE(save_baseline_if_due(b, t1 + early).has_value());
    EXPECT_FALSE(stdfs::exists(file())) << early.count();
  }
  ASSERT_TRUE(save_baseline_if_due(b, t1 + seconds(20)).has_value());
  EXPECT_TRUE(stdfs::exists(file()));
}

// A first pass records every path anew: the saves on the way write a bounded number of entries
// per recorded path, not a number that grows with the paths recorded before it.
TEST_F(BaselineTest, SavesOfAGrowingBaselineWriteALinearNumberOfEntries) {
  auto [b, logged] = load(target());
  const auto t0 = b.last_saved_at;
  constexpr std::size_t kPaths = 4000;
  std::size_t written = 0;
  std::size_t saves = 0;
  // The time passed in stays at t0, so the number of changes alone triggers saves. A constant
  // batch of 50 would give 80 saves of 50, 100 and so on up to 4,000 entries, 162,000 in total
  // against the limit of 48,000. A batch that grows to an eighth of the entries spaces the saves
  // further and further apart.
  for (std::size_t i = 0; i < kPaths; ++i) {
    record_baseline_entry(b, "p" + std::to_string(i), sized(i));
    ASSERT_TRUE(save_baseline_if_due(b, t0).has_value());
    // A change was recorded just before, so zero here means that this call saved. A save writes
    // the entire baseline, hence the full entry count is added.
    if (b.pending_changes == 0) {
      written += b.entries.size();
      ++saves;
    }
  }
  ASSERT_TRUE(save_baseline(b).has_value());
  EXPECT_LE(written, 12 * kPaths) << saves << " saves";
  auto [again, logged_again] = load(target());
  EXPECT_EQ(again.entries.size(), kPaths);
}

TEST_F(BaselineTest, ATimedSaveOfALargeBaselineWaitsAMillisecondPerEntry) {
  auto [b, logged] = load(target());
  for (int i = 0; i < 20000; ++i) b.entries.emplace("e" + std::to_string(i), BaselineEntry{});
  // Filling entries directly left the count at zero, and with zero the save below would write
  // nothing.
  b.pending_changes = 1;
  ASSERT_TRUE(save_baseline(b).has_value());
  stdfs::remove(file());
  const auto t1 = b.last_saved_at;
  b.last_save_took = {};
  // A known key, so the size stays at 20,000 and the wait at 20,000 ms = 20 s. One change is far
  // from the batch of 2,500, and a last save of zero length keeps the twentyfold rule out of play.
  record_baseline_entry(b, "e0", sized(1));
  for (std::chrono::nanoseconds early :
       {std::chrono::nanoseconds(seconds(5)), seconds(20) - std::chrono::nanoseconds(1)}) {
    ASSERT_TRUE(save_baseline_if_due(b, t1 + early).has_value());
    EXPECT_FALSE(stdfs::exists(file())) << early.count();
  }
  ASSERT_TRUE(save_baseline_if_due(b, t1 + seconds(20)).has_value());
  EXPECT_TRUE(stdfs::exists(file()));
}

// The same first pass when every change takes a while (small files against a slow store):
// the timed saves too write a bounded number of entries per recorded path.
TEST_F(BaselineTest, TimedSavesOfAGrowingBaselineWriteALinearNumberOfEntries) {
  auto [b, logged] = load(target());
  auto now = b.last_saved_at;
  constexpr std::size_t kPaths = 40000;
  std::size_t written = 0;
  std::size_t saves = 0;
  for (std::size_t i = 0; i < kPaths; ++i) {
    // At 5 ms per path, 1,000 paths pass in 5 s. If five seconds were the whole rule, a save would
    // come every 1,000 paths once the batch had outgrown that, roughly 800,000 entries by the end,
    // above the limit of 480,000. The wait per entry is what prevents this.
    now += std::chrono::milliseconds(5);
    record_baseline_entry(b, "p" + std::to_string(i), sized(i));
    ASSERT_TRUE(save_baseline_if_due(b, now).has_value());
    if (b.pending_changes == 0) {
      written += b.entries.size();
      ++saves;
      // The pace is the test's: a save is due by the clock above, never by the disk's speed.
      b.last_saved_at = now;
      b.last_save_took = {};
    }
  }
  EXPECT_LE(written, 12 * kPaths) << saves << " saves";
}

// At the entry cap the per-entry wait would be 200 s and twenty saves of 1.6 s 32 s: what a
// kill can lose is held to 25 s all the same.
TEST_F(BaselineTest, ATimedSaveOfTheLargestBaselineWaitsAtMostTwentyFiveSeconds) {
  auto [b, logged] = load(target());
  for (std::size_t i = 0; i < kBaselineEntryCap; ++i) b.entries.emplace("e" + std::to_string(i), BaselineEntry{});
  const auto t1 = b.last_saved_at;
  b.last_save_took = std::chrono::milliseconds(1600);
  // One change against a batch of 200,000 / 8 = 25,000, so elapsed time alone can make this save
  // due. Reaching exactly 25 s is enough.
  record_baseline_entry(b, "e0", sized(1));
  ASSERT_TRUE(save_baseline_if_due(b, t1 + seconds(25) - std::chrono::nanoseconds(1)).has_value());
  EXPECT_FALSE(stdfs::exists(file()));
  ASSERT_TRUE(save_baseline_if_due(b, t1 + seconds(25)).has_value());
  EXPECT_TRUE(stdfs::exists(file()));
  EXPECT_EQ(b.pending_changes, 0u);
}

// Every state of the rule for a save right after a finished transfer (the table in the header):
// what the transfers since the last save moved against 32 times the last file, the time since
// that save against 20 times its own, and the schedule behind them.
TEST_F(BaselineTest, AFinishedTransferSavesAtOnceOnlyWhenTheTransfersSinceTheLastSavePaidForIt) {
  using std::chrono::milliseconds;
  // One state before a finished transfer is reported. paid is the answer expected from
  // transfers_paid_for_save for the totals; saved tells whether the file gets written, which can
  // also happen for another reason.
  struct Case {
    const char* name;
    bool pending;
    std::uint64_t last_save_bytes;
    std::uint64_t moved;             // by the transfers since the last save, the one just recorded included
    milliseconds took;               // the last save's own time
    std::chrono::nanoseconds since;  // from the last save to now; negative: the clock went back
    bool paid;
    bool saved;
  };
  // After a file of 1,000 bytes the price of a save is 32 times 1,000 = 32,000 moved bytes, and a
  // save of 10 ms asks for a distance of 20 times 10 = 200 ms. One transfer that pays the price by
  // itself skips the distance, so that row saves after 1 ms although paid is false. With a last
  // file of 0 bytes, a single moved byte is enough.
  const std::vector<Case> cases{
      {"nothing pending", false, 0, 1u << 30, milliseconds(0), seconds(60), false, false},
      {"no file yet in this pass", true, 0, 1, milliseconds(0), seconds(0), true, true},
      {"32 times the file, 20 times the save's time", true, 1000, 32000, milliseconds(10), milliseconds(200), true,
       true},
      {"a byte short of 32 times the file", true, 1000, 31999, milliseconds(10), seconds(1), false, false},
      {"paid in bytes together, too soon after the last save", true, 1000, 1u << 30, milliseconds(10),
       milliseconds(200) - std::chrono::nanoseconds(1), false, false},
      {"paid in bytes together, the clock went back", true, 1000, 1u << 30, milliseconds(0), -seconds(1), false, false},
      {"paid by the one transfer, too soon after the last save", true, 1000, 1u << 30, milliseconds(10),
       milliseconds(1), false, true},
      {"unpaid, but the timed save is due", true, 1000, 1, milliseconds(0), seconds(5), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(file());
    auto [b, logged] = load(target());
    // Ten or eleven entries leave the batch at 50, so the number of changes cannot cause a save
    // here.
    for (int i = 0; i < 10; ++i) b.entries.emplace("e" + std::to_string(i), sized(i));
    if (c.pending) record_baseline_entry(b, "a", sized(1));
    b.last_save_bytes = c.last_save_bytes;
    b.last_save_took = c.took;
    const auto now = b.last_saved_at + c.since;
    // The "together" rows: all but the last 1,000 bytes were moved by earlier transfers.
    const bool together = std::string_view(c.name).find("together") != std::string_view::npos;
    const std::uint64_t last = together ? 1000 : c.moved;
    // The call below adds the last transfer itself, so the field starts without it. In the
    // "together" rows the last 1,000 bytes are too few to pay alone for a file of 1,000 bytes.
    b.moved_since_save = c.moved - last;
    ASSERT_TRUE(save_baseline_after_transfer(b, last, now).has_value());
    EXPECT_EQ(stdfs::exists(file()), c.saved);
    if (c.saved) {
      EXPECT_EQ(b.pending_changes, 0u);
      EXPECT_EQ(b.moved_since_save, 0u);
      // The size of the file just written is what the next transfers have to pay for.
      EXPECT_EQ(b.last_save_bytes, stdfs::file_size(file()));
    } else {
      // Without a save the moved bytes stay on the account, which is how several small transfers
      // can pay together later.
      EXPECT_EQ(b.moved_since_save, c.moved);
    }
    // The rule alone, on the state the call left behind.
    b.moved_since_save = c.moved;
    // A save resets these fields, so the row's state is put back before the rule is asked by
    // itself.
    b.pending_changes = c.pending ? 1 : 0;
    b.last_save_bytes = c.last_save_bytes;
    b.last_save_took = c.took;
    b.last_saved_at = now - c.since;
    EXPECT_EQ(transfers_paid_for_save(b, now), c.paid);
  }
}

// A first pass of N transfers of sizes S, on a modelled clock: the transfers take their time at
// a store's pace, and every save takes a fixed moment plus its bytes at the disk's pace. How
// many saves the pass makes, how many bytes and how much time they cost, and, after every
// transfer k, what a kill then would lose: nothing older than the last save that the rule did
// not have to wait for.
TEST_F(BaselineTest, APassSavesAFewTimesAndAKillLosesOnlyWhatTheRuleLetWait) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  struct Row {
    const char* name;
    std::size_t files;
    std::uint64_t min_size;
    std::uint64_t max_size;
    std::size_t max_saves;
    bool every_transfer_saved;
  };
  // 50 MB/s from the store with 2 ms per request; a save takes 1 ms plus its bytes at 200 MB/s.
  const auto transfer_time = [](std::uint64_t bytes) { return milliseconds(2) + nanoseconds(bytes * 20); };
  const auto save_time = [](std::uint64_t bytes) { return milliseconds(1) + nanoseconds(bytes * 5); };
  // In the last row a transfer of 100 MiB far outweighs 32 times a file of at most 20 entries, so
  // a save is expected after each one. In the first two rows small transfers have to add up before
  // they pay, so far fewer saves than files are allowed.
  const std::vector<Row> rows{
      {"10,000 files of 1-140 KiB", 10000, 1024, 140 * 1024, 100, false},
      {"1,000 files of 64 KiB", 1000, 64 * 1024, 64 * 1024, 60, false},
      {"300 files of 1 MiB", 300, 1 << 20, 1 << 20, 300, false},
      {"20 files of 100 MiB", 20, 100u << 20, 100u << 20, 20, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stdfs::remove(file());
    auto [b, logged] = load(target());
    auto now = b.last_saved_at;
    // A constant seed gives the same sizes on every run, so the limits below cannot fail by
    // chance.
    std::uint32_t seed = 12345;
    std::size_t saves = 0;
    std::uint64_t moved = 0;
    std::uint64_t written = 0;
    nanoseconds saving{0};
    nanoseconds transferring{0};
    std::uint64_t unsaved_bytes = 0;  // of the transfers the last save did not hold
    std::size_t unsaved = 0;
    for (std::size_t k = 0; k < row.files; ++k) {
      // Unsigned arithmetic wraps by definition, which this generator relies on. Its low bits
      // repeat after few steps, so the next line shifts them away.
      seed = seed * 1103515245u + 12345u;
      // The + 1 makes the largest size reachable. Where both sizes are equal, the remainder by 1
      // is 0 and the size is that one value.
      const std::uint64_t size = row.min_size + (seed >> 8) % (row.max_size - row.min_size + 1);
      now += transfer_time(size);
      transferring += transfer_time(size);
      // The text fields get lengths of 44 and 34 characters instead of staying empty, because the
      // size of the written file is the cost that the rule weighs against the bytes moved.
      BaselineEntry e = sized(size);
      e.local_mtime_nanos = 1'700'000'000'000'000'000 + static_cast<std::int64_t>(k);
      e.local_hash = std::string(43, 'h') + "=";
      e.remote_etag = "\"" + std::string(32, 'e') + "\"";
      e.remote_size = size;
      e.synced_at = 1'700'000'000'000;
      char key[32];
      std::snprintf(key, sizeof key, "photos/2024/f%05zu.bin", k);
      record_baseline_entry(b, key, std::move(e));
      moved += size;
      unsaved_bytes += size;
      ++unsaved;
      ASSERT_TRUE(save_baseline_after_transfer(b, size, now).has_value());
      if (b.pending_changes == 0) {
        ++saves;
        written += b.last_save_bytes;
        // The modelled save's time, on the modelled clock.
        b.last_save_took = save_time(b.last_save_bytes);
        saving += b.last_save_took;
        // The clock advances by the save itself, and the next wait is counted from the end of that
        // save.
        now += b.last_save_took;
        b.last_saved_at = now;
        unsaved_bytes = 0;
        unsaved = 0;
        continue;
      }
      // A kill now loses `unsaved` transfers: fewer bytes than 32 times the last file, or only
      // what ended within 20 times the last save's time; fewer than a batch; younger than 25 s.
      SCOPED_TRACE(k);
      // Either side excuses the wait: too little has been moved, or the last save is too recent.
      // If neither holds, the call above ought to have saved.
      EXPECT_TRUE(unsaved_bytes < kBaselineBytesMovedPerSavedByte * b.last_save_bytes ||
                  now - b.last_saved_at < b.last_save_took * kBaselineSaveTimeFactor)
          << unsaved << " transfers, " << unsaved_bytes << " bytes";
      // Reaching the batch triggers a save, so what is unsaved stays strictly below it: below
      // 1,000 at 8,000 entries, and never below a floor of kBaselineSaveBatch.
      EXPECT_LT(unsaved, std::max<std::size_t>(kBaselineSaveBatch, b.entries.size() / 8));
      EXPECT_LT(now - b.last_saved_at, kBaselineLongestSaveWait);
      EXPECT_FALSE(row.every_transfer_saved) << "a large transfer waited for its save";
    }
    // Writes what the pass left pending, so that the reload below can find every file. It is not
    // counted in the totals checked next.
    ASSERT_TRUE(save_baseline(b).has_value());
    EXPECT_LE(saves, row.max_saves);
    // At most a sixteenth of the moved bytes may go into saves. That is twice what a price of 32
    // to 1 allows, which leaves room for saves that came due by count or by time without being
    // paid for.
    EXPECT_LE(written * 16, moved) << saves << " saves wrote " << written << " bytes for " << moved << " moved";
    EXPECT_LE(saving * 20, transferring) << saves << " saves took " << duration_cast<microseconds>(saving).count()
                                         << " us";
    auto [again, logged_again] = load(target());
    EXPECT_EQ(again.entries.size(), row.files);
  }
}

TEST_F(BaselineTest, TheCapAllowsTwoHundredThousandEntries) {
  auto [b, logged] = load(target());
  // Exactly at the cap, which is still allowed; the refusal starts with one entry more.
  for (std::size_t i = 0; i < kBaselineEntryCap; ++i) b.entries.emplace(std::to_string(i), BaselineEntry{});
  b.pending_changes = 1;
  ASSERT_TRUE(save_baseline(b).has_value());
  const std::string saved = read_file(file());

  b.entries.emplace("one more", BaselineEntry{});
  b.pending_changes = 1;
  ::testing::internal::CaptureStderr();
  // The refusal gives the user both numbers and changes nothing: the change stays pending, and the
  // file keeps the last state that fitted.
  auto refused = save_baseline(b);
  const std::string events = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(refused.error().message(),
            "This sync job covers 200001 files, more than the 200000 Quorvane can track. Narrow the folder or the "
            "prefix and the job will run again.");
  EXPECT_NE(events.find(" WARN quorvane_core::sync::baseline: a sync job's baseline is over the cap entries=200001"),
            std::string::npos)
      << events;
  EXPECT_EQ(b.pending_changes, 1u);
  EXPECT_EQ(read_file(file()), saved);

  // A loaded file over the cap is read whole; with nothing pending nothing is written.
  for (std::size_t i = 0; i < 100000; ++i) b.entries.emplace("x" + std::to_string(i), BaselineEntry{});
  // The pending count is looked at before the cap, so 300,001 entries with nothing pending are a
  // success that writes nothing.
  b.pending_changes = 0;
  ASSERT_TRUE(save_baseline(b).has_value());
  EXPECT_EQ(read_file(file()), saved);
}

TEST_F(BaselineTest, AFailedWriteKeepsThePreviousFileAndThePendingChanges) {
  auto [b, logged] = load(target());
  record_baseline_entry(b, "a", BaselineEntry{});
  ASSERT_TRUE(save_baseline(b).has_value());
  const std::string saved = read_file(file());
  const auto saved_at = b.last_saved_at;

  // A folder with something in it takes the temporary name, so that name can neither be opened as
  // a file nor be removed like an empty folder.
  stdfs::create_directories(dir_ / "baseline.json.new" / "blocker");
  record_baseline_entry(b, "b", BaselineEntry{});
  ::testing::internal::CaptureStderr();
  auto failed = save_baseline(b);
  const std::string events = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Could not save what this sync job has already transferred.");
  EXPECT_NE(events.find("ERROR quorvane_core::sync::baseline: could not write a sync baseline err="), std::string::npos)
      << events;
  // The failure happens at the temporary name, so the last good file is whole. The count and
  // last_saved_at stay as they were, so a later attempt still sees one change to write and
  // measures its wait from the last save that succeeded.
  EXPECT_EQ(read_file(file()), saved);
  EXPECT_EQ(b.pending_changes, 1u);
  EXPECT_EQ(b.last_saved_at, saved_at);
  EXPECT_EQ(b.entries.size(), 2u);
}

TEST_F(BaselineTest, AFolderWithoutAUnicodeSpellingCannotBeEncoded) {
  BaselineTarget t = target();
  // The byte 0xff occurs in no valid UTF-8 text, so this path, though possible as a file name on
  // Linux, cannot be spelled in JSON.
  t.folder = stdfs::path("/home/u/\xff");
  auto [b, logged] = load(t);
  record_baseline_entry(b, "a", BaselineEntry{});
  ::testing::internal::CaptureStderr();
  auto failed = save_baseline(b);
  const std::string events = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed.has_value());
  // The user gets the same message as for a failed write; the log is what tells the two causes
  // apart.
  EXPECT_EQ(failed.error().message(), "Could not save what this sync job has already transferred.");
  EXPECT_NE(events.find("ERROR quorvane_core::sync::baseline: a sync baseline could not be encoded err="),
            std::string::npos);
  // Not even a partial file may appear, and the change stays pending as after a failed write.
  EXPECT_FALSE(stdfs::exists(file()));
  EXPECT_EQ(b.pending_changes, 1u);
}

}  // namespace
}  // namespace qv::core::sync
