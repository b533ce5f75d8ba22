/*
 * Checks the file-backed list of sync jobs: what a start makes of the file it finds, and what a
 * save writes. Each test prepares files in its own temporary folder, loads a store from it, then
 * compares the snapshot, the exact bytes on disk and the captured log. A start ends in one of
 * three ways: the jobs load, a damaged file is renamed and the store starts empty, or the file
 * stays put and the store refuses every write. Changes go through write() with a function that
 * edits the list, and a refused change must leave both list and file as they were.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/sync/store.hpp"
#include "tests/unit/core/service/test_logging.hpp"

namespace qv::core::sync {
namespace {

namespace stdfs = std::filesystem;

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an empty
// string.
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

// The folder is only text here; nothing creates it. Jobs built with the default prefix share one
// bucket and prefix, and the store still accepts them side by side.
StoredJob job(std::string id, std::string folder, std::string prefix = "") {
  StoredJob j;
  j.job_id = std::move(id);
  j.account_context_id = "acc";
  j.bucket = "bucket";
  j.prefix = std::move(prefix);
  j.folder = folder;
  j.direction = SyncDirection::TwoWay;
  j.interval_secs = 300;
  j.enabled = true;
  j.created_at = 1700000000000;
  return j;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::testing::install_test_logger();
    dir_ = stdfs::temp_directory_path() / ("qv-sync-store-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  stdfs::path file() const { return dir_ / "sync-jobs.json"; }
  // Counts set-aside files by their name prefix, whatever timestamp or number follows it.
  std::size_t corrupt_copies() const {
    std::size_t n = 0;
    for (const auto& e : stdfs::directory_iterator(dir_))
      if (e.path().filename().string().starts_with("sync-jobs.json.corrupt-")) ++n;
    return n;
  }
  // Appends without looking for an equal id, so a test can store duplicates. The result is the
  // store's own verdict: false means the change was not saved.
  std::expected<bool, CoreError> add(SyncJobStore& store, StoredJob j) {
    return store.write<bool>([&](std::vector<StoredJob>& jobs) -> std::expected<bool, CoreError> {
      jobs.push_back(j);
      return true;
    });
  }
  stdfs::path dir_;
};

// The exact form a save produces: two-space indent, known keys in a fixed order, unknown keys
// after them in ascending order, and a final newline. The unknown values are chosen to catch loss:
// 1.50 must not become 1.5, and empty objects and arrays must stay.
constexpr std::string_view kSaved = R"({
  "version": 1,
  "jobs": [
    {
      "jobId": "sync-1",
      "accountContextId": "acc",
      "bucket": "bucket",
      "prefix": "photos/",
      "folder": "/home/u/Photos",
      "direction": "Upload",
      "intervalSecs": 300,
      "enabled": true,
      "createdAt": 1700000000000,
      "aLater": [
        1,
        {
          "x": 1.50
        }
      ],
      "zeta": {}
    }
  ],
  "alpha": "kept",
  "omega": []
}
)";

// The change edits nothing, yet returning true still rewrites the file, so equal bytes show that
// loading and saving lose nothing.
TEST_F(StoreTest, ASavedFileRoundTripsByteForByte) {
  write_file(file(), kSaved);
  auto store = load_sync_job_store(dir_);
  ASSERT_EQ(store->snapshot().size(), 1u);
  ASSERT_TRUE(store->write<bool>([](std::vector<StoredJob>&) -> std::expected<bool, CoreError> { return true; }));
  EXPECT_EQ(read_file(file()), kSaved);
}

TEST_F(StoreTest, UnknownKeysAreWrittenBackSortedAfterTheKnownOnes) {
  std::string unsorted(kSaved);
  // Move the top-level extra keys before the known ones and swap their order.
  unsorted =
      R"({"omega": [], "alpha": "kept", "version": 0, "jobs": [{"zeta": {}, "aLater": [1, {"x": 1.50}], "jobId": "sync-1",
    "accountContextId": "acc", "bucket": "bucket", "prefix": "photos/", "folder": "/home/u/Photos",
    "direction": "Upload", "intervalSecs": 300, "enabled": true, "createdAt": 1700000000000}]})";
  write_file(file(), unsorted);
  auto store = load_sync_job_store(dir_);
  ASSERT_EQ(store->snapshot().size(), 1u);
  ASSERT_TRUE(store->write<bool>([](std::vector<StoredJob>&) -> std::expected<bool, CoreError> { return true; }));
  EXPECT_EQ(read_file(file()), kSaved) << "version 0 is saved as 1, extra keys in ascending order";
}

TEST_F(StoreTest, AWriteCutShortByAKillLeavesNoTemporaryFileAfterTheNextStart) {
  // A kill between writing the temporary sibling and moving it over the file: the old file
  // whole, the new one torn beside it, with no file at all, and with a newer version's file.
  for (const std::string_view saved : {kSaved, std::string_view(), std::string_view(R"({"version": 2, "jobs": []})")}) {
    if (saved.empty())
      stdfs::remove(file());
    else
      write_file(file(), saved);
    // The first 40 bytes of a good file, cut off in the middle of the document. It is deleted, not
    // kept as a corrupt copy, because the real file still holds the last complete save.
    write_file(dir_ / "sync-jobs.json.new", std::string(kSaved).substr(0, 40));
    auto store = load_sync_job_store(dir_);
    EXPECT_FALSE(stdfs::exists(dir_ / "sync-jobs.json.new")) << saved;
    EXPECT_EQ(store->snapshot().size(), saved == kSaved ? 1u : 0u);
    EXPECT_EQ(corrupt_copies(), 0u);
    if (!saved.empty()) {
      EXPECT_EQ(read_file(file()), saved);
    }
  }
}

// Loading alone creates nothing; the file appears with the first save.
TEST_F(StoreTest, NoFileGivesNoJobsAndTheFirstSaveWritesVersionOne) {
  auto store = load_sync_job_store(dir_);
  EXPECT_TRUE(store->snapshot().empty());
  EXPECT_FALSE(stdfs::exists(file()));
  ASSERT_TRUE(add(*store, job("sync-a", "/data/a")));
  const std::string text = read_file(file());
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"jobs\": [\n    {\n      \"jobId\": \"sync-a\""));
  EXPECT_TRUE(text.ends_with("}\n"));
}

TEST_F(StoreTest, DamagedFilesAreSetAsideAndTheStoreStartsEmpty) {
  // The cases cover an empty file, text after the document, a missing or badly typed version, a
  // repeated key, an unknown direction, a negative interval and a missing createdAt. A version
  // given as the string "2" counts as damage, not as a newer file.
  const std::vector<std::string> damaged{
      "",
      "{\"version\":1} trailing",
      "{\"jobs\":[]}",
      "{\"version\":\"2\",\"jobs\":[]}",
      "{\"version\":-1,\"jobs\":[]}",
      "{\"version\":1.5,\"jobs\":[]}",
      "{\"version\":1,\"version\":1}",
      R"({"version":1,"jobs":[{"jobId":"a","accountContextId":"c","bucket":"b","prefix":"","folder":"/f","direction":"Up","intervalSecs":60,"enabled":true,"createdAt":1}]})",
      R"({"version":1,"jobs":[{"jobId":"a","accountContextId":"c","bucket":"b","prefix":"","folder":"/f","direction":"Upload","intervalSecs":-60,"enabled":true,"createdAt":1}]})",
      R"({"version":1,"jobs":[{"jobId":"a","accountContextId":"c","bucket":"b","prefix":"","folder":"/f","direction":"Upload","intervalSecs":60,"enabled":true}]})",
  };
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(bytes);
    // Clears the copy set aside in the previous round, so that exactly one is expected each time.
    for (const auto& e : stdfs::directory_iterator(dir_)) stdfs::remove(e.path());
    write_file(file(), bytes);
    ::testing::internal::CaptureStderr();
    auto store = load_sync_job_store(dir_);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("the sync jobs file is malformed"), std::string::npos);
    EXPECT_NE(log.find("kept the unreadable sync jobs file and started from none"), std::string::npos);
    EXPECT_TRUE(store->snapshot().empty());
    EXPECT_FALSE(stdfs::exists(file()));
    EXPECT_EQ(corrupt_copies(), 1u);
    // Once the damaged file is out of the way nothing on disk is at risk, so the store may save
    // again. Compare the tests below where the file has to stay.
    EXPECT_EQ(store->refusal(), StoreRefusal::None);
    EXPECT_TRUE(add(*store, job("sync-a", "/data/a"))) << "a set-aside file leaves a store that saves";
  }
}

TEST_F(StoreTest, TheSizeCapAcceptsExactly524288Bytes) {
  std::string doc = "{\"version\":1,\"jobs\":[]}";
  // The document is 23 bytes, so 524265 spaces bring it to the cap. Trailing spaces are valid
  // JSON, which leaves size as the only difference between this file and the next, one byte
  // longer.
  std::string at_cap = doc + std::string(kJobsFileSizeCap - doc.size(), ' ');
  write_file(file(), at_cap);
  auto store = load_sync_job_store(dir_);
  EXPECT_TRUE(stdfs::exists(file()));
  EXPECT_EQ(corrupt_copies(), 0u);

  write_file(file(), at_cap + " ");
  ::testing::internal::CaptureStderr();
  store = load_sync_job_store(dir_);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("the sync jobs file is implausibly large"), std::string::npos);
  EXPECT_NE(log.find("len=524289"), std::string::npos) << log;
  EXPECT_FALSE(stdfs::exists(file()));
  EXPECT_EQ(corrupt_copies(), 1u);
}

// Two starts in a row show that the first leaves nothing behind that would change the second.
TEST_F(StoreTest, ANewerFileIsNeitherLoadedNorEverChanged) {
  const std::string newer = R"({"version": 2, "jobs": []})";
  write_file(file(), newer);
  for (int start = 0; start < 2; ++start) {
    ::testing::internal::CaptureStderr();
    auto store = load_sync_job_store(dir_);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("the sync jobs file was written by a newer version; not loading or changing it"),
              std::string::npos);
    EXPECT_NE(log.find("version=2"), std::string::npos);
    auto refused = add(*store, job("sync-a", "/data/a"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), internal_error(kNewerVersionMessage));
    // No job "x" exists, yet the error is the newer-version one and not the missing-job one: the
    // refusal takes precedence over the change's own result.
    auto removed = store->write<bool>([](std::vector<StoredJob>& jobs) { return remove_job_change(jobs, "x"); });
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), internal_error(kNewerVersionMessage));
    EXPECT_EQ(read_file(file()), newer);
  }
}

// A read error says nothing about the content, so unlike a malformed file it is not set aside. The
// store refuses writes instead, because a save would replace something it never saw.
TEST_F(StoreTest, AFileThatCannotBeReadLeavesARefusingStoreAndIsNeverWritten) {
  // A folder in the file's place: its metadata reads, its content does not.
  stdfs::create_directories(file());
  write_file(file() / "inside", "x");
  ::testing::internal::CaptureStderr();
  auto store = load_sync_job_store(dir_);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("cannot read the sync jobs file"), std::string::npos);
  auto refused = add(*store, job("sync-a", "/data/a"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), internal_error(kUnreadableMessage));
  EXPECT_TRUE(stdfs::is_directory(file()));
  EXPECT_EQ(read_file(file() / "inside"), "x");
}

// The base name plus suffixes 1 to 15 make 16 preserved copies, the limit. With no name left to
// move to, the bad file stays and the store refuses to save over it.
TEST_F(StoreTest, WithSixteenPreservedFilesTheSeventeenthBadFileStaysAndTheStoreRefuses) {
  const std::string bad = "not json";
  write_file(file(), bad);
  const std::string base = "sync-jobs.json.corrupt-1700000000000";
  write_file(dir_ / base, "old");
  for (int i = 1; i <= 15; ++i) write_file(dir_ / (base + "-" + std::to_string(i)), "old");
  ::testing::internal::CaptureStderr();
  // The fixed clock makes the base name predictable, so it collides with the files prepared above.
  auto store = load_sync_job_store(dir_, [] { return std::int64_t{1700000000000}; });
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("too many preserved sync job files; left the unreadable one in place"), std::string::npos);
  EXPECT_EQ(read_file(file()), bad);
  auto refused = add(*store, job("sync-a", "/data/a"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), internal_error(kUnreadableMessage));
  EXPECT_EQ(read_file(file()), bad);
}

// With the timestamped name taken, the first free suffix is 1. The content is checked too, which
// shows the file was moved and the older copy not overwritten.
TEST_F(StoreTest, ATakenBaseNameMovesTheFileToTheFirstFreeNumberedName) {
  write_file(file(), "bad");
  write_file(dir_ / "sync-jobs.json.corrupt-1700000000000", "old");
  auto store = load_sync_job_store(dir_, [] { return std::int64_t{1700000000000}; });
  bool found = false;
  for (const auto& e : stdfs::directory_iterator(dir_))
    if (e.path().filename() == "sync-jobs.json.corrupt-1700000000000-1" && read_file(e.path()) == "bad") found = true;
  EXPECT_TRUE(found);
}

// The cap limits growth, not size. A list already above 50 may shrink or be saved unchanged; only
// a change that adds to it is refused. Here 60 jobs become 59 by removal, and the add still fails
// because 59 is over the cap.
TEST_F(StoreTest, AddsStopAtFiftyJobsButChangesOfAnOverfullListPass) {
  auto store = load_sync_job_store(dir_);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(add(*store, job("sync-" + std::to_string(i), "/data/" + std::to_string(i))));
  const std::string before = read_file(file());
  auto refused = add(*store, job("sync-50", "/data/50"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), invalid_input("jobs", "You can have at most 50 sync jobs. Remove one first."));
  EXPECT_EQ(store->snapshot().size(), 50u);
  EXPECT_EQ(read_file(file()), before);

  // A hand-edited file of 60 jobs loads; removals and rewrites pass, an add does not.
  JobsFile sixty;
  for (int i = 0; i < 60; ++i) sixty.jobs.push_back(job("sync-" + std::to_string(i), "/data/" + std::to_string(i)));
  // Written around the store, which would have refused the 51st add.
  write_file(file(), *serialize_sync_jobs_file(sixty));
  store = load_sync_job_store(dir_);
  ASSERT_EQ(store->snapshot().size(), 60u);
  EXPECT_TRUE(store->write<bool>([](std::vector<StoredJob>& jobs) { return remove_job_change(jobs, "sync-3"); }));
  EXPECT_TRUE(store->write<bool>([](std::vector<StoredJob>&) -> std::expected<bool, CoreError> { return true; }));
  EXPECT_FALSE(add(*store, job("sync-new", "/data/new")));
  EXPECT_EQ(store->snapshot().size(), 59u);
}

// The two copies of "dup" sit on either side of "keep", so a removal that stopped at the first
// match would leave one behind. Once they are gone, the same removal is an error and the file is
// not rewritten.
TEST_F(StoreTest, RemovingTakesEveryCopyOfAnIdAndAnAbsentIdChangesNothing) {
  auto store = load_sync_job_store(dir_);
  ASSERT_TRUE(add(*store, job("dup", "/data/a")));
  ASSERT_TRUE(add(*store, job("keep", "/data/b")));
  ASSERT_TRUE(add(*store, job("dup", "/data/c")));
  ASSERT_TRUE(store->write<bool>([](std::vector<StoredJob>& jobs) { return remove_job_change(jobs, "dup"); }));
  ASSERT_EQ(store->snapshot().size(), 1u);
  const std::string before = read_file(file());
  auto missing = store->write<bool>([](std::vector<StoredJob>& jobs) { return remove_job_change(jobs, "dup"); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), invalid_input("jobId", "Sync job dup no longer exists. Reload the sync list."));
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(StoreTest, AFailedWriteLeavesFileAndListAsTheyWere) {
  // Loaded before the temporary name is blocked, because a start clears a leftover file of that
  // name.
  auto store = load_sync_job_store(dir_);
  ASSERT_TRUE(add(*store, job("sync-a", "/data/a")));
  const std::string before = read_file(file());
  // The temporary file's name taken by a folder with content: the write cannot create it.
  stdfs::create_directories(dir_ / "sync-jobs.json.new" / "x");
  ::testing::internal::CaptureStderr();
  auto refused = add(*store, job("sync-b", "/data/b"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), internal_error(kSaveFailedMessage));
  EXPECT_NE(log.find("could not write the sync jobs"), std::string::npos);
  // The new job must not appear in memory either, or the list would show a job that is gone after
  // the next start.
  EXPECT_EQ(store->snapshot().size(), 1u);
  EXPECT_EQ(read_file(file()), before);
}

}  // namespace
}  // namespace qv::core::sync
