/*
 * Exercises the files a sync job keeps on disk (its log, retry table and identity record) and the
 * checks on ids, folders and overlaps made around them. The file tests share a fixture that gives
 * each one an empty folder; most write a file by hand or through the code, load it again and
 * compare exact bytes, so a change of key order or spacing fails them. Loaded values remember
 * where they came from, which is why later append, save and record calls take no path. Warnings
 * are checked by capturing stderr around the one call that should give them.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/sync/folder_check.hpp"
#include "core/sync/identity.hpp"
#include "core/sync/log.hpp"
#include "core/sync/preflight.hpp"
#include "core/sync/retry.hpp"
#include "tests/unit/core/service/test_logging.hpp"

namespace qv::core::sync {
namespace {

// The way on that every refusal of a folder in the place of the job's gives.
constexpr std::string_view kPointAgainText =
    "If it is the folder to sync now, point the job at it again (edit the job and choose the folder): it is then "
    "synced as a new folder, and a file on both sides is kept as a conflict copy, never overwritten";

namespace stdfs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Replaces the whole content. The parent folder must exist already, since a stream creates none,
// and the file is closed on return, so the next load sees all of it.
void write_file(const stdfs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The process id and the test's name are part of the folder's name, so tests running side by side
// do not share files.
class SyncFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::testing::install_test_logger();
    dir_ = stdfs::temp_directory_path() / ("qv-sync-files-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a run that ended before TearDown may have left under the same name; a missing
    // folder is no error here.
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  stdfs::path dir_;
};

// An empty path leaves the field unset, which is written as null and is not the same as an empty
// text.
SyncLogEntry entry(SyncLogKind kind, std::string path = {}) {
  SyncLogEntry e;
  e.at = 1700000000000;
  e.kind = kind;
  if (!path.empty()) e.path = std::move(path);
  return e;
}

TEST_F(SyncFilesTest, LogNumbersEntriesAcrossOpensAndPagesNewestFirst) {
  // Neither this folder nor its parent exists yet, so opening has to cope with a log that was not
  // written before.
  const stdfs::path state = dir_ / "sync" / "sync-a";
  SyncLog log = open_sync_log(state, "sync-a");
  EXPECT_EQ(log.next_seq, 1u);
  EXPECT_EQ(log.size, 0u);
  for (int i = 0; i < 5; ++i) {
    SyncLogEntry e = entry(SyncLogKind::Uploaded, "f" + std::to_string(i));
    // Append stamps the log's own job id and the next number over whatever the caller put in the
    // entry.
    e.job_id = "someone else";
    const SyncLogEntry stored = append_sync_log(log, e);
    EXPECT_EQ(stored.seq, static_cast<std::uint64_t>(i + 1));
    EXPECT_EQ(stored.job_id, "sync-a");
  }
  SyncLog again = open_sync_log(state, "sync-a");
  EXPECT_EQ(again.next_seq, 6u);
  // The size counted up while appending must equal the size found on opening, as rotation is
  // decided from it.
  EXPECT_EQ(again.size, log.size);

  auto page = read_sync_log(again.path, std::nullopt, 2);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].seq, 5u);
  EXPECT_EQ(page[1].seq, 4u);
  // The bound is exclusive: the first page ended at 4, so passing 4 gives 3, 2 and 1 with no entry
  // repeated.
  page = read_sync_log(again.path, page.back().seq, 10);
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].seq, 3u);
  // Numbers start at 1, so there is nothing before 1 or 0. A bound past the newest entry gives all
  // five, and a missing file gives an empty page instead of an error.
  EXPECT_TRUE(read_sync_log(again.path, 1, 10).empty());
  EXPECT_TRUE(read_sync_log(again.path, 0, 10).empty());
  EXPECT_EQ(read_sync_log(again.path, 100, 500).size(), 5u);
  EXPECT_TRUE(read_sync_log(dir_ / "none" / "log.jsonl", std::nullopt, 10).empty());
}

TEST_F(SyncFilesTest, LogLineFormIsFixedAndReadsBack) {
  SyncLogEntry e = entry(SyncLogKind::CycleFinished);
  e.seq = 7;
  e.job_id = "sync-a";
  e.counts = SyncCycleCounts{1, 2, 3, 4, 5, 6};
  e.error = invalid_input("prefix", "bad \"one\"");
  const std::string line = serialize_sync_log_entry(e);
  // Every key is written in a fixed order, and unset fields appear as null instead of being left
  // out.
  EXPECT_EQ(line, R"({"seq":7,"at":1700000000000,"jobId":"sync-a","level":"Info","kind":"CycleFinished","path":null,)"
                  R"("conflictPath":null,"bytes":null,"attempt":null,"nextRetryAt":null,)"
                  R"("error":{"kind":"InvalidInput","field":"prefix","message":"bad \"one\""},)"
                  R"("counts":{"uploaded":1,"downloaded":2,"conflicts":3,"skipped":4,"failed":5,"bytes":6}})");
  // A carriage return at the end, as a line with Windows line ends has, must not make the entry
  // unreadable.
  auto back = deserialize_sync_log_entry(line + "\r");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, e);
}

TEST_F(SyncFilesTest, UnreadableLinesAreSkippedAndCountedOnce) {
  const stdfs::path state = dir_ / "s";
  SyncLog log = open_sync_log(state, "s");
  append_sync_log(log, entry(SyncLogKind::CycleStarted));
  // The first line fails on the lower-case level, the second on the negative number. The third is
  // blank and is not counted, hence skipped=2 below.
  std::ofstream(log.path, std::ios::app) << R"({"seq":2,"at":1,"jobId":"s","level":"info","kind":"Skipped"})"
                                         << "\n"
                                         << R"({"seq":-3,"at":1,"jobId":"s","level":"Info","kind":"Skipped"})"
                                         << "\n"
                                         << "\n";
  SyncLog reopened = open_sync_log(state, "s");
  EXPECT_EQ(reopened.next_seq, 2u) << "numbering goes on from the last readable line";
  // This entry takes number 2, which the unreadable line also claims; only readable lines count
  // for numbering.
  append_sync_log(reopened, entry(SyncLogKind::CycleFinished));
  ::testing::internal::CaptureStderr();
  auto all = read_sync_log(log.path, std::nullopt, 10);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(err.find("skipped unreadable lines in a sync job's log"), std::string::npos);
  EXPECT_NE(err.find("skipped=2"), std::string::npos) << err;
}

TEST_F(SyncFilesTest, LogRotatesOnlyWhenTheLineWouldPassTwoMebibytes) {
  const stdfs::path state = dir_ / "s";
  SyncLog log = open_sync_log(state, "s");
  // Must be as long as the lines appended below: same path length, same job id and a number of one
  // digit. Otherwise the sum with the filler misses the threshold.
  const std::string line = serialize_sync_log_entry([] {
                             SyncLogEntry e = entry(SyncLogKind::Uploaded, std::string(100, 'p'));
                             e.seq = 1;
                             e.job_id = "s";
                             return e;
                           }()) +
                           "\n";
  // Fill the file so that exactly one more line reaches the threshold.
  stdfs::create_directories(state);
  const std::uint64_t filler = kLogRotateAbove - line.size();
  // The filler ends in a line break so that the next entry starts a line of its own. Being one
  // unreadable line, it leaves numbering at 1.
  write_file(log.path, std::string(filler - 1, 'x') + "\n");
  // Opened again because the file was written behind the log's back and the size it holds would be
  // out of date.
  log = open_sync_log(state, "s");
  append_sync_log(log, entry(SyncLogKind::Uploaded, std::string(100, 'p')));
  EXPECT_EQ(stdfs::file_size(log.path), kLogRotateAbove) << "equal to the threshold: no rotation";
  append_sync_log(log, entry(SyncLogKind::Uploaded, std::string(100, 'p')));
  // The second line would pass the threshold, so the old content is cut down first. What is left
  // may exceed kLogRotateKeep by less than two lines.
  EXPECT_LT(stdfs::file_size(log.path), kLogRotateKeep + 2 * line.size());
  // The counted size has to follow the cut, or later appends would decide on rotation from the old
  // size.
  EXPECT_EQ(log.size, stdfs::file_size(log.path));
  auto entries = read_sync_log(log.path, std::nullopt, 10);
  // The entry written just before the rotation survives it, and numbering goes on.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].seq, 2u);
}

TEST_F(SyncFilesTest, RetryTableKeepsUnknownKeysAndWritesOnlyWhenChanged) {
  EXPECT_TRUE(load_retry_table(dir_).files.empty());
  const std::string text =
      R"({"version":1,"files":{"a/b.txt":{"attempts":2,"nextAttemptAt":-5,"lastError":{"kind":"Network","message":"m"},"z":1,"y":[]}},"top":true}
)";
  // Keys in another order and a line break between them: loading accepts both, and serializing
  // puts the known keys first, in fixed order, with the unknown ones after them by name.
  write_file(dir_ / "retry.json", R"({"top": true, "version": 1, "files": {"a/b.txt": {"z": 1, "y": [], "attempts": 2,
    "nextAttemptAt": -5, "lastError": {"kind": "Network", "message": "m"}}}})");
  SyncRetryTable table = load_retry_table(dir_);
  ASSERT_EQ(table.files.size(), 1u);
  EXPECT_FALSE(table.changed);
  EXPECT_EQ(
      serialize_retry_table(table),
      R"({"version":1,"files":{"a/b.txt":{"attempts":2,"nextAttemptAt":-5,"lastError":{"kind":"Network","message":"m"},"y":[],"z":1}},"top":true}
)");
  // Forgetting a path that is not in the table must not mark it as changed.
  forget_retry_entry(table, "other");
  EXPECT_FALSE(table.changed);
  forget_retry_entry(table, "a/b.txt");
  // The unknown key at the top level stays in the file, while the entry's own unknown keys go with
  // the entry.
  save_retry_table(table);
  EXPECT_EQ(read_file(dir_ / "retry.json"), "{\"version\":1,\"files\":{},\"top\":true}\n");
  (void)text;

  // One entry without lastError makes the whole table count as malformed. The load still succeeds,
  // with an empty table and a warning.
  write_file(dir_ / "retry.json", R"({"version":1,"files":{"a":{"attempts":1,"nextAttemptAt":1}}})");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(load_retry_table(dir_).files.empty());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("a sync retry table is malformed; starting with no backoffs"),
            std::string::npos);
}

TEST_F(SyncFilesTest, IdentityRecordsTheFirstAccountAndRefusesAnother) {
  SyncJobIdentity none = load_sync_identity(dir_);
  // With no account known there is nothing to record, so the call succeeds without creating a
  // file.
  EXPECT_TRUE(record_sync_identity(none, std::nullopt));
  EXPECT_FALSE(stdfs::exists(dir_ / "identity.json"));

  // A null account counts as not yet confirmed. Saving writes version 1 whatever was read, and
  // puts the unknown keys after the known ones, sorted: a before b.
  write_file(dir_ / "identity.json", R"({"version":7,"confirmedAccountId":null,"b":2,"a":1})");
  SyncJobIdentity identity = load_sync_identity(dir_);
  ASSERT_TRUE(record_sync_identity(identity, "111122223333"));
  EXPECT_EQ(read_file(dir_ / "identity.json"),
            "{\"version\":1,\"confirmedAccountId\":\"111122223333\",\"a\":1,\"b\":2}\n");

  SyncJobIdentity later = load_sync_identity(dir_);
  EXPECT_TRUE(record_sync_identity(later, "111122223333"));
  // A second account is an error that carries both ids, and the file keeps the first one byte for
  // byte.
  auto refused = record_sync_identity(later, "999988887777");
  ASSERT_FALSE(refused);
  const auto* mismatch = refused.error().get_if<errors::AccountMismatch>();
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->expected_account_id, "111122223333");
  EXPECT_EQ(mismatch->actual_account_id, "999988887777");
  EXPECT_EQ(read_file(dir_ / "identity.json"),
            "{\"version\":1,\"confirmedAccountId\":\"111122223333\",\"a\":1,\"b\":2}\n");
}

TEST_F(SyncFilesTest, AFolderInThePlaceOfTheOneTheJobSyncedIsRefusedUnlessItHoldsTheMarker) {
  // Resolved first because the temporary folder may itself lie behind a link, and the check
  // refuses a path that leads somewhere else.
  const stdfs::path folder = stdfs::canonical(dir_) / "f";
  stdfs::create_directories(folder);
  auto seen = check_folder_still_granted(folder);
  ASSERT_TRUE(seen);

  // The record of a cycle that found the folder: the identity and the marker file, kept with
  // the account id and the keys an earlier build does not know.
  write_file(dir_ / "identity.json", R"({"version":1,"confirmedAccountId":"111122223333","zz":1})");
  SyncJobIdentity identity = load_sync_identity(dir_);
  // The file system's own id, where it gives one, and a drive mounted inside the folder.
  auto looked = look_at_sync_folder(folder, std::nullopt);
  ASSERT_TRUE(looked);
  // The record goes in without a marker. The call creates the marker file, named after the job id,
  // and fills its name into the record that it saves.
  record_sync_folder(identity, SyncFolderRecord{folder, *seen, std::nullopt, looked->volume, {"card"}}, "sync-job1");
  const std::string marker = ".qv-sync-folder-sync-job1";
  EXPECT_TRUE(stdfs::is_regular_file(folder / marker));
  // The volume id is optional, so its key is left out entirely when the file system gives none.
  const std::string volume = looked->volume ? fmt::format(R"(,"volume":{})", *looked->volume) : "";
  EXPECT_EQ(
      read_file(dir_ / "identity.json"),
      fmt::format(R"({{"version":1,"confirmedAccountId":"111122223333","folderIdentity":{{"path":"{}","device":{},)"
                  R"("inode":{},"marker":"{}"{},"drives":["card"]}},"zz":1}})"
                  "\n",
                  folder.string(), seen->device, seen->inode, marker, volume));
  SyncJobIdentity loaded = load_sync_identity(dir_);
  ASSERT_TRUE(loaded.folder);
  // What was saved loads back equal to the record in memory, marker name included.
  EXPECT_EQ(*loaded.folder, *identity.folder);
  EXPECT_EQ(loaded.recorded, "111122223333");
  EXPECT_TRUE(check_folder_still_granted(folder, loaded.folder));

  // The same folder under numbers of another mount (FAT keeps none): its marker tells it.
  SyncFolderRecord renumbered = *loaded.folder;
  // Only the inode is made wrong, so the numbers no longer match and the marker file in the folder
  // has to decide.
  renumbered.identity.inode += 1000;
  EXPECT_TRUE(check_folder_still_granted(folder, renumbered));

  // Another folder in its place, as an empty mount point is: refused, and said so.
  stdfs::rename(folder, dir_ / "away");
  stdfs::create_directories(folder);
  ::testing::internal::CaptureStderr();
  auto other = check_folder_still_granted(folder, loaded.folder);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "a sync job's folder is another folder than the one it synced; not syncing it"),
            std::string::npos);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), ErrorKind::PathRejected);
  EXPECT_EQ(other.error().message(),
            "This sync job's folder is unavailable: it is not the folder this job synced but another one in its "
            "place, as when its drive is not connected. " +
                std::string(kPointAgainText) +
                ". Nothing has been changed on either side, and the job will "
                "run again once the folder is back.");
  // A record of another path (the job's folder was changed) compares nothing.
  SyncFolderRecord elsewhere = *loaded.folder;
  // The folder on disk is still the empty one just refused; only the differing path in the record
  // lets it pass.
  elsewhere.folder = dir_ / "away";
  EXPECT_TRUE(check_folder_still_granted(folder, elsewhere));

  // A record this build cannot read is dropped, not the whole file.
  write_file(dir_ / "identity.json", R"({"version":1,"confirmedAccountId":"1","folderIdentity":{"path":7}})");
  // A path that is a number makes only the folder record unreadable. The account id is kept, and
  // the bad record is not carried along as an unknown key.
  SyncJobIdentity odd = load_sync_identity(dir_);
  EXPECT_EQ(odd.recorded, "1");
  EXPECT_FALSE(odd.folder);
  EXPECT_TRUE(odd.retained.empty());
}

TEST(SyncPreflightTest, IdsAndStateFolders) {
  qv::testing::install_test_logger();
  // The ids are random, so several are drawn. Each is "sync-" and 32 characters without dashes, 37
  // in all, and the 4 at position 12 of those is the version digit of a random UUID.
  for (int i = 0; i < 20; ++i) {
    auto id = new_sync_job_id();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 37u);
    EXPECT_TRUE(id->starts_with("sync-"));
    EXPECT_EQ(id->find('-', 5), std::string::npos);
    EXPECT_EQ((*id)[5 + 12], '4');
    EXPECT_TRUE(is_usable_job_id(*id));
  }
  struct Case {
    std::string id;
    bool usable;
  };
  // Up to 64 letters, digits, dashes and underscores are accepted. The id becomes a folder name
  // under the data folder, so dots and slashes, which could lead elsewhere, are refused.
  const std::vector<Case> cases{{std::string(64, 'a'), true},
                                {std::string(65, 'a'), false},
                                {"", false},
                                {"a.b", false},
                                {"a/b", false},
                                {"A-z_0", true},
                                {"..", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto dir = sync_job_dir("/data", c.id);
    EXPECT_EQ(dir.has_value(), c.usable);
    if (!c.usable) {
      EXPECT_EQ(dir.error(), invalid_input("jobId", "That is not a sync job this build can read."));
    }
  }
}

TEST_F(SyncFilesTest, FolderRulesAndOverlaps) {
  const stdfs::path data = dir_ / "data";
  stdfs::create_directories(data);
  stdfs::create_directories(dir_ / "Photos" / "2024");
  const std::vector<stdfs::path> own{data};
  // Turns success and failure into one text, so that a table row can expect either "ok" or the
  // exact message.
  auto reason = [](const std::expected<void, CoreError>& r) { return r ? std::string("ok") : r.error().message(); };
  EXPECT_EQ(reason(validate_sync_folder("/", own)), "Choose a folder inside the drive rather than the whole drive.");
  // The link is resolved before the rule is applied, so the root is recognised under another name.
  stdfs::create_directory_symlink("/", dir_ / "root-link");
  EXPECT_EQ(reason(validate_sync_folder(dir_ / "root-link", own)),
            "Choose a folder inside the drive rather than the whole drive.");
  // Refused in both directions: a folder inside the data folder, even one that does not exist, and
  // a folder that contains it.
  EXPECT_EQ(reason(validate_sync_folder(data / "inside", own)),
            "That folder holds Quorvane's own data. Choose a different folder.");
  EXPECT_EQ(reason(validate_sync_folder(dir_, own)),
            "That folder holds Quorvane's own data. Choose a different folder.");
  EXPECT_EQ(reason(validate_sync_folder(dir_ / "Photos", own)), "ok");

  StoredJob saved;
  saved.job_id = "sync-1";
  saved.account_context_id = "acc";
  saved.bucket = "b";
  // No slash at the end: a prefix is plain leading text of a key, so "a" also covers keys under
  // "ab/".
  saved.prefix = "a";
  saved.folder = dir_ / "Photos";
  const std::vector<StoredJob> jobs{saved};
  struct Case {
    OverlapCandidate candidate;
    std::string expect;
  };
  const std::string folder_msg =
      "Another sync job already covers that folder, or a folder inside it. Choose a folder outside it, or edit that "
      "job instead.";
  const std::string prefix_msg =
      "Another sync job already covers that location in the bucket. Choose a different prefix, or edit that job "
      "instead.";
  // Rows with the prefix x/ can clash only by folder, rows with the folder Other only by prefix.
  // Folders are compared without regard to case and by whole names, so Photo does not cover
  // Photos. An empty prefix covers the whole bucket. A candidate carrying the saved job's own id
  // is not compared with that job.
  const std::vector<Case> cases{
      {{"acc", "b", "x/", dir_ / "photos" / "2024", std::nullopt}, folder_msg},
      {{"acc", "b", "x/", dir_ / "PHOTOS", std::nullopt}, folder_msg},
      {{"acc", "b", "x/", dir_ / "Photos", "sync-1"}, "ok"},
      {{"acc", "b", "ab/", dir_ / "Other", std::nullopt}, prefix_msg},
      {{"acc", "b", "", dir_ / "Other", std::nullopt}, prefix_msg},
      {{"acc", "b", "b/", dir_ / "Other", std::nullopt}, "ok"},
      {{"acc", "c", "a", dir_ / "Other", std::nullopt}, "ok"},
      {{"acc2", "b", "a", dir_ / "Other", std::nullopt}, "ok"},
      {{"acc", "b", "x/", dir_ / "Photo", std::nullopt}, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate.folder.string() + " " + c.candidate.prefix);
    EXPECT_EQ(reason(check_sync_overlap(c.candidate, jobs, {})), c.expect);
  }
  // Two account contexts pinned to one AWS account are one account.
  const AccountIdentityMap pinned{{"acc", "1111"}, {"acc2", "1111"}};
  // The same candidate passed in the table above with an empty map; the shared account number
  // alone makes it clash.
  EXPECT_EQ(reason(check_sync_overlap({"acc2", "b", "a", dir_ / "Other", std::nullopt}, jobs, pinned)), prefix_msg);
}

TEST_F(SyncFilesTest, StillGrantedFolder) {
  const stdfs::path folder = dir_ / "f";
  stdfs::create_directories(folder);
  // Taken while the folder is real and kept as the granted path for all the checks below, whatever
  // then stands in its place.
  const stdfs::path canonical = stdfs::canonical(folder);
  EXPECT_TRUE(check_folder_still_granted(canonical));
  stdfs::create_directories(dir_ / "elsewhere");
  stdfs::remove(folder);
  // The path now resolves to elsewhere, which is an existing folder, yet it is refused because it
  // is not the one granted.
  stdfs::create_directory_symlink(dir_ / "elsewhere", folder);
  auto moved = check_folder_still_granted(canonical);
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().message().find("it now points somewhere else. Quorvane will not follow it"),
            std::string::npos);
  // Removes the link itself, not the folder it points to, so that a plain file can take the name.
  stdfs::remove(folder);
  write_file(folder, "x");
  auto file = check_folder_still_granted(canonical);
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().message().find("it is not a folder any more"), std::string::npos);
  stdfs::remove(folder);
  auto gone = check_folder_still_granted(canonical);
  ASSERT_FALSE(gone);
  // The reason in brackets is the system's own text for a missing path. The error is still
  // PathRejected, as for the other refusals.
  EXPECT_NE(gone.error().message().find("it could not be opened (No such file or directory)"), std::string::npos);
  EXPECT_EQ(gone.error().kind(), ErrorKind::PathRejected);
}

}  // namespace
}  // namespace qv::core::sync
