// The start-up sweep of transfer journals, built once against Ceph RGW and once against moto:
// multipart uploads of retired journals are really aborted there, and partial files beside
// download destinations go.

#include "core/transfer/recovery/recovery.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/transfer/download/download.hpp"
#include "core/transfer/journal/registry.hpp"
#include "platform/fs/time.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/unit/core/transfer/support/log_capture.hpp"

#ifndef QV_RECOVERY_SERVER
// The default build runs against RGW. Being primary, it also compiles the tests that need no
// server, which would otherwise run twice.
#define QV_RECOVERY_SERVER "rgw"
#define QV_RECOVERY_SUITE RecoveryTest
#define QV_RECOVERY_SUITE_IS_PRIMARY 1
#else
// Defining QV_RECOVERY_SERVER for the build selects this branch whatever the value is. The
// separate suite name keeps the test names of the two builds apart.
#define QV_RECOVERY_SUITE RecoveryOnMotoTest
#define QV_RECOVERY_SUITE_IS_PRIMARY 0
#endif

namespace qv::core::transfer {
namespace {

using testing::Fixture;
using testing::TestClients;

// The sweep's clock is passed in, so ages are counted back from this fixed moment in milliseconds
// and do not depend on when the test runs.
constexpr std::int64_t kNow = 1'800'000'000'000;
// 24 * 60 * 60 * 1000 milliseconds.
constexpr std::int64_t kDay = 86'400'000;

// Tests write journals into a private folder, run the sweep over it, then check both the files and
// the server's uploads. The client is called rgw in the moto build too. f has to be declared
// first, because rgw and folder are initialised from it.
class QV_RECOVERY_SUITE : public ::testing::Test {
 protected:
  Fixture f;
  ClientHandle rgw = f.client(test::server(QV_RECOVERY_SERVER));
  std::string bucket = test::unique_name("recovery");
  std::shared_ptr<JournalFolder> folder = std::make_shared<JournalFolder>(f.dir.path() / "transfers");
  std::shared_ptr<TestClients> clients = std::make_shared<TestClients>();

  // The sweep finds clients by account, so the client has to be registered before an upload can be
  // aborted. The folder is made here because write() opens its files directly, and an ofstream
  // does not create missing directories.
  void SetUp() override {
    f.create_bucket(rgw, bucket);
    clients->add(rgw);
    std::filesystem::create_directories(folder->dir);
  }

  std::string create_upload(const std::string& key) {
    aws::s3::CreateMultipartUploadInput in;
    in.bucket = bucket;
    in.key = key;
    auto made = f.run(rgw.client->create_multipart_upload(std::move(in)));
    // Throws because the ASSERT macros only work in functions returning void; gtest reports the
    // exception as a failure of the test.
    if (!made) throw std::runtime_error(made.error().message);
    return made->upload_id;
  }

  // Whether RGW still knows the upload (ListParts answers for it).
  bool upload_open(const std::string& key, const std::string& upload_id) {
    auto listed =
        f.run(rgw.client->list_parts(aws::s3::ListPartsInput{bucket, key, upload_id, std::nullopt, std::nullopt}));
    // Any failed call reads as not open, whatever the error was.
    return listed.has_value();
  }

  // Builds a journal header for acct-1 and the test's bucket, aged against kNow. A negative age_ms
  // puts created_at in the future: -kDay gives kNow + 86,400,000.
  JournalHeader header(TransferDirection d, const std::string& key, std::int64_t age_ms,
                       std::optional<std::string> upload_id = std::nullopt, std::string local = "/nowhere/file") {
    JournalHeader h;
    h.direction = d;
    h.account_context_id = "acct-1";
    h.bucket = bucket;
    h.key = key;
    h.local_path = std::move(local);
    h.total_bytes = 100;
    h.part_size = 16 * 1024 * 1024;
    h.upload_id = std::move(upload_id);
    h.created_at = kNow - age_ms;
    return h;
  }

  // The file name is the digest of the header, so headers with the same identity land on the same
  // file. A half-written temporary file is left beside each journal, to show that the sweep
  // removes that as well. Both streams are temporaries, closed at the end of their statements, so
  // the contents are on disk before any sweep.
  std::filesystem::path write(const JournalHeader& h) {
    const std::filesystem::path p = folder->dir / journal_digest(h);
    std::ofstream(p, std::ios::binary) << *serialize_journal_header(h) << R"({"part":1,"bytes":5})"
                                       << "\n";
    std::ofstream(journal_tmp_path(p), std::ios::binary) << "half";
    return p;
  }

  // Builds a new JournalRecovery for each call, so calling it twice acts like two starts of the
  // program over the same folder.
  void sweep(std::int64_t now = kNow) {
    JournalRecovery r{folder, clients,
                      [now] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now)); }};
    f.run(recover_retired_journals(std::move(r)));
  }
};

#if QV_RECOVERY_SUITE_IS_PRIMARY
TEST(JournalRetirement, OlderThanFourteenDaysToTheMillisecond) {
  // An age equal to the limit is still kept; one millisecond more retires the journal.
  EXPECT_FALSE(journal_retired(kNow, kNow - kJournalRetirementMs));
  EXPECT_TRUE(journal_retired(kNow, kNow - kJournalRetirementMs - 1));
  EXPECT_FALSE(journal_retired(kNow, kNow + kDay));
  // The first argument is the present and the second the creation time. Subtracting these extremes
  // directly would overflow a signed 64-bit integer, yet a far-future journal must count as young
  // and, in the next line, a far-past one as retired.
  EXPECT_FALSE(journal_retired(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()));
  EXPECT_TRUE(journal_retired(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()));
  // A journal's name needs something before the suffix, the suffix in lower case, and nothing
  // after it.
  EXPECT_TRUE(is_journal_file_name("ab.jsonl"));
  EXPECT_FALSE(is_journal_file_name("ab.JSONL"));
  EXPECT_FALSE(is_journal_file_name(".jsonl"));
  EXPECT_FALSE(is_journal_file_name("ab.jsonl.tmp"));
}
#endif

TEST_F(QV_RECOVERY_SUITE, RetiredUploadsAreAbortedYoungOnesAndOpenOnesAreKept) {
  const std::string old_id = create_upload("old.bin");
  const std::string edge_id = create_upload("edge.bin");
  const std::string young_id = create_upload("young.bin");
  const std::string open_id = create_upload("open.bin");
  const std::string future_id = create_upload("future.bin");
  // Ages run from one millisecond past the limit, through exactly at it and 13 days, to a day in
  // the future. The 30-day journal is old enough to go and is spared only by the claim taken
  // below.
  const auto old_journal = write(header(TransferDirection::Upload, "old.bin", kJournalRetirementMs + 1, old_id));
  const auto edge = write(header(TransferDirection::Upload, "edge.bin", kJournalRetirementMs, edge_id));
  const auto young = write(header(TransferDirection::Upload, "young.bin", 13 * kDay, young_id));
  const auto open = write(header(TransferDirection::Upload, "open.bin", 30 * kDay, open_id));
  const auto future = write(header(TransferDirection::Upload, "future.bin", -kDay, future_id));
  // A retired upload whose multipart upload RGW no longer knows: counts as gone.
  const auto vanished = write(header(TransferDirection::Upload, "vanished.bin", 20 * kDay, "no-such-upload"));
  // Retired, never created a multipart upload: simply discarded.
  const auto plain = write(header(TransferDirection::Copy, "plain.bin", 20 * kDay));
  // Not journals.
  std::ofstream(folder->dir / "SHOUT.JSONL") << "x";
  std::ofstream(folder->dir / ".jsonl") << "x";

  // Plays the part of a live transfer: while this claim is held, the sweep has to leave the
  // journal and its upload alone.
  std::optional<JournalClaim> held = JournalRegistry::instance().try_claim(open);
  ASSERT_TRUE(held);
  qv::testing::log_capture().clear();
  sweep();
  // Of the retired journals, only old.bin has an upload that can be aborted. vanished.bin gives
  // the "already gone" line, and plain.bin, with no upload id, gives neither.
  EXPECT_EQ(qv::testing::log_capture().count("aborted a multipart upload"), 1u);
  EXPECT_EQ(qv::testing::log_capture().count("the multipart upload was already gone"), 1u);

  EXPECT_FALSE(std::filesystem::exists(old_journal));
  EXPECT_FALSE(std::filesystem::exists(journal_tmp_path(old_journal)));
  EXPECT_FALSE(upload_open("old.bin", old_id));
  EXPECT_FALSE(std::filesystem::exists(vanished));
  EXPECT_FALSE(std::filesystem::exists(plain));
  // For everything kept, the upload is checked along with the file, since a journal left behind
  // with its upload aborted could no longer be resumed.
  for (const auto& [path, key, id] :
       {std::tuple{edge, "edge.bin", edge_id}, std::tuple{young, "young.bin", young_id},
        std::tuple{open, "open.bin", open_id}, std::tuple{future, "future.bin", future_id}}) {
    EXPECT_TRUE(std::filesystem::exists(path)) << key;
    EXPECT_TRUE(upload_open(key, id)) << key;
  }
  EXPECT_TRUE(std::filesystem::exists(folder->dir / "SHOUT.JSONL"));
  EXPECT_TRUE(std::filesystem::exists(folder->dir / ".jsonl"));

  // Once the live transfer lets go, the next start retires it.
  held.reset();
  // The claim was the only obstacle, so the same 30-day journal goes now, at the same clock time.
  sweep();
  EXPECT_FALSE(std::filesystem::exists(open));
  EXPECT_FALSE(upload_open("open.bin", open_id));
}

// The journal holds the upload id needed for the abort. Discarding it while the account is
// unavailable would leave the parts on the server with nothing pointing to them, so it has to stay
// for a later start.
TEST_F(QV_RECOVERY_SUITE, AnUploadWhoseAccountIsNotConnectedKeepsItsJournalAndUploadId) {
  qv::testing::log_capture().clear();
  const std::string id = create_upload("orphan.bin");
  JournalHeader h = header(TransferDirection::Upload, "orphan.bin", 20 * kDay, id);
  // No client is registered under this id, so the lookup of the account fails.
  h.account_context_id = "acct-gone";
  const auto path = write(h);
  sweep();
  // A second start has to find the journal unchanged and try again, which is why each message
  // below is counted twice.
  sweep();
  EXPECT_TRUE(std::filesystem::exists(path));
  auto stored = f.run(read_journal(path));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->header.upload_id, id);
  EXPECT_TRUE(upload_open("orphan.bin", id));
  EXPECT_EQ(
      qv::testing::log_capture().count("cannot abort an abandoned multipart upload yet; its account is not available"),
      2u);
  EXPECT_EQ(qv::testing::log_capture().count("aborted a multipart upload"), 0u);
  EXPECT_EQ(qv::testing::log_capture().count("kind=UnknownAccountContext"), 2u)
      << qv::testing::log_capture().matching("cannot abort").front();
}

// A copy's upload lives at its destination. The sweep goes there only if the account, bucket and
// key of the destination are all recorded, and otherwise uses the source's fields.
TEST_F(QV_RECOVERY_SUITE, CopiesAbortAtTheirDestinationOnlyWithAllThreeFields) {
  const std::string at_destination = create_upload("dst.bin");
  JournalHeader full = header(TransferDirection::Copy, "src-a", 20 * kDay, at_destination, "");
  full.account_context_id = "acct-gone";  // the source account is not needed
  full.destination_account_context_id = "acct-1";
  full.destination_bucket = bucket;
  full.destination_key = "dst.bin";
  const auto full_path = write(full);

  const std::string at_source = create_upload("src-b");
  // The destination account is left unset, so two of the three fields are present. The upload is
  // really under src-b in the test's bucket, so its abort proves that "elsewhere" and "dst-b" were
  // not used.
  JournalHeader partial = header(TransferDirection::Move, "src-b", 20 * kDay, at_source, "");
  partial.destination_bucket = "elsewhere";
  partial.destination_key = "dst-b";
  const auto partial_path = write(partial);

  sweep();
  EXPECT_FALSE(upload_open("dst.bin", at_destination));
  EXPECT_FALSE(std::filesystem::exists(full_path));
  EXPECT_FALSE(upload_open("src-b", at_source));
  EXPECT_FALSE(std::filesystem::exists(partial_path));
}

// Four downloads: a regular partial file, a folder in its place, no partial at all, and a journal
// only a day old. The three retired journals go whatever was found at the partial path; only the
// regular file is deleted with its journal.
TEST_F(QV_RECOVERY_SUITE, StaleDownloadPartialFilesGoOnlyWhenTheyAreRegularFiles) {
  qv::testing::log_capture().clear();
  qv::testing::TempDir local;
  auto download = [&](const std::string& name) {
    return header(TransferDirection::Download, name, 20 * kDay, std::nullopt, (local.path() / name).string());
  };
  const JournalHeader with_file = download("a.bin");
  const JournalHeader with_folder = download("b.bin");
  const JournalHeader missing = download("c.bin");
  const JournalHeader young =
      header(TransferDirection::Download, "d.bin", kDay, std::nullopt, (local.path() / "d.bin").string());
  // The partial path is derived from the destination and the header, so it has to be computed from
  // the same header that is written as the journal.
  const auto partial_file = *partial_download_path(local.path() / "a.bin", with_file);
  const auto partial_folder = *partial_download_path(local.path() / "b.bin", with_folder);
  const auto young_partial = *partial_download_path(local.path() / "d.bin", young);
  std::ofstream(partial_file) << "bytes";
  std::filesystem::create_directory(partial_folder);
  std::ofstream(young_partial) << "bytes";
  const auto j1 = write(with_file);
  const auto j2 = write(with_folder);
  const auto j3 = write(missing);
  const auto j4 = write(young);

  sweep();
  EXPECT_FALSE(std::filesystem::exists(partial_file));
  EXPECT_TRUE(std::filesystem::is_directory(partial_folder));
  EXPECT_TRUE(std::filesystem::exists(young_partial));
  EXPECT_FALSE(std::filesystem::exists(j1));
  EXPECT_FALSE(std::filesystem::exists(j2));
  EXPECT_FALSE(std::filesystem::exists(j3));
  EXPECT_TRUE(std::filesystem::exists(j4));
  EXPECT_EQ(qv::testing::log_capture().count(
                "something that is not a regular file is sitting at a stale download's partial path; leaving it alone"),
            1u);
}

TEST_F(QV_RECOVERY_SUITE, TheSweepActsOnTheJournalAsItIsOnceClaimed) {
  // A retired journal whose transfer started again and rewrote it (a fresh journal of the same
  // identity) after the sweep had read it: the sweep must go by the rewritten one and leave it.
  const std::string id = create_upload("again.bin");
  const JournalHeader retired = header(TransferDirection::Upload, "again.bin", 20 * kDay, id);
  const auto target = write(retired);
  // A journal acted on before it (its path sorts first), whose account lookup is the moment
  // the other one is rewritten.
  JournalHeader trigger;
  // The name is a digest, so its place in the order cannot be chosen. The number changes the key,
  // and with it the digest, until the path sorts before target.
  for (int i = 0;; ++i) {
    trigger = header(TransferDirection::Upload, "trigger-" + std::to_string(i), 20 * kDay, "u-trigger");
    trigger.account_context_id = "acct-trigger";
    if (folder->dir / journal_digest(trigger) < target) break;
  }
  write(trigger);
  // Only created_at differs, so this is still the journal belonging to target's path, now one day
  // old instead of twenty.
  JournalHeader young = retired;
  young.created_at = kNow - kDay;
  // Runs inside the sweep, when it asks for the trigger's account. Truncating the file replaces
  // the retired header while target is still waiting its turn.
  clients->on_lookup([&](const std::string& account) {
    if (account == "acct-trigger")
      std::ofstream(target, std::ios::binary | std::ios::trunc) << *serialize_journal_header(young);
  });
  sweep();
  // The hook refers to locals of this test, while clients belongs to the fixture and outlives
  // them.
  clients->on_lookup(nullptr);
  EXPECT_TRUE(upload_open("again.bin", id));
  auto stored = f.run(read_journal(target));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->header.created_at, young.created_at);
}

TEST_F(QV_RECOVERY_SUITE, APartialFileBehindALinkedFolderIsLeftAlone) {
  // The sweep deletes only what sits in the destination's own folder; a folder name that is now
  // a link leads somewhere the download never wrote.
  qv::testing::TempDir local;
  std::filesystem::create_directory(local.path() / "real");
  std::filesystem::create_directory_symlink(local.path() / "real", local.path() / "linked");
  const JournalHeader h = header(TransferDirection::Download, "l.bin", 20 * kDay, std::nullopt,
                                 (local.path() / "linked" / "l.bin").string());
  const auto partial = *partial_download_path(local.path() / "linked" / "l.bin", h);
  // The same file as partial, reached without the link. It is a regular file of a retired
  // download, so the linked folder is the only reason to spare it.
  const auto behind = local.path() / "real" / partial.filename();
  std::ofstream(behind) << "bytes";
  const auto journal = write(h);
  sweep();
  EXPECT_TRUE(std::filesystem::exists(behind));
  // The journal is discarded even though the partial file was left in place.
  EXPECT_FALSE(std::filesystem::exists(journal));
}

TEST_F(QV_RECOVERY_SUITE, AnUploadNoJournalRecordedIsFoundAndAborted) {
  // A run stopped between sending its CreateMultipartUpload and recording the upload's id: the
  // retired journal names no upload, but the one made for its key right after the journalled
  // moment is found and aborted. An upload of another key, or made before the moment, is not
  // its.
  if (std::string(QV_RECOVERY_SERVER) == "moto") GTEST_SKIP() << "moto lists every upload as initiated in 2010";
  // The server stamps uploads with its own clock, so this test has to use real time instead of
  // kNow.
  const std::int64_t real_now = qv::fs::now_unix_millis();
  const std::string made_after = create_upload("unnamed.bin");
  // Begins with the whole of the other key, so a match by prefix alone would abort it too.
  const std::string other_key = create_upload("unnamed.bin.other");
  const std::string made_before = create_upload("earlier.bin");
  JournalHeader unnamed = header(TransferDirection::Upload, "unnamed.bin", 0);
  // 40 MiB in 16 MiB parts makes three parts; the default 100 bytes would fit in one.
  unnamed.total_bytes = 40 * 1024 * 1024;
  unnamed.created_at = real_now - 60'000;
  // Read before the uploads were made, so unnamed.bin's upload comes after the recorded request.
  unnamed.upload_requested_at = real_now;
  JournalHeader earlier = header(TransferDirection::Upload, "earlier.bin", 0);
  earlier.total_bytes = 40 * 1024 * 1024;
  earlier.created_at = real_now - 60'000;
  // Puts the request an hour after the upload was made, so that upload cannot be the result of it.
  earlier.upload_requested_at = real_now + 3'600'000;
  const auto unnamed_path = write(unnamed);
  const auto earlier_path = write(earlier);
  // Moves the sweep's clock forward so that both journals, created a minute before real_now, are
  // just over 20 days old and retired.
  sweep(real_now + 20 * kDay);
  EXPECT_FALSE(upload_open("unnamed.bin", made_after));
  EXPECT_TRUE(upload_open("unnamed.bin.other", other_key));
  EXPECT_TRUE(upload_open("earlier.bin", made_before));
  EXPECT_FALSE(std::filesystem::exists(unnamed_path));
  // Finding no matching upload does not keep the journal; it is discarded like the other.
  EXPECT_FALSE(std::filesystem::exists(earlier_path));
}

TEST_F(QV_RECOVERY_SUITE, AnUnrecordedUploadIsFoundOnTheServicesClock) {
  // The run that journalled the request had a clock 20 minutes ahead of the service's, and its
  // journal says so: the upload the service lists as initiated now is the request's.
  if (std::string(QV_RECOVERY_SERVER) == "moto") GTEST_SKIP() << "moto lists every upload as initiated in 2010";
  const std::int64_t real_now = qv::fs::now_unix_millis();
  constexpr std::int64_t kAhead = 20 * 60'000;
  const std::string made = create_upload("ahead.bin");
  JournalHeader ahead = header(TransferDirection::Upload, "ahead.bin", 0);
  ahead.total_bytes = 40 * 1024 * 1024;
  ahead.created_at = real_now + kAhead - 60'000;
  ahead.upload_requested_at = real_now + kAhead - 500;
  // Added to the local request time, this gives the service's time: real_now + 20 min - 500 ms -
  // 20 min = real_now - 500 ms, just before the upload. Without the correction the upload would
  // seem to be almost 20 minutes older than its own request.
  ahead.server_clock_offset_ms = -kAhead;
  const auto path = write(ahead);
  sweep(real_now + 20 * kDay);
  EXPECT_FALSE(upload_open("ahead.bin", made)) << "the request's upload was not recognised";
  EXPECT_FALSE(std::filesystem::exists(path));
}

// SetUp has made the folder, so it is removed first. The sweep has to finish without failing and
// without creating it again.
TEST_F(QV_RECOVERY_SUITE, AMissingFolderEndsTheSweepQuietly) {
  std::filesystem::remove_all(folder->dir);
  sweep();
  EXPECT_FALSE(std::filesystem::exists(folder->dir));
}

}  // namespace
}  // namespace qv::core::transfer
