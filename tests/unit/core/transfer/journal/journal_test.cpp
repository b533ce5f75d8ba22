/*
 * Exercises the transfer journal on real files: a header line followed by one line per finished
 * part, in a file named by a digest of the transfer's identity. Opening a journal claims its name,
 * then either resumes the stored parts or replaces the file with a fresh header; appends and
 * rewrites change it, and discarding deletes it and frees the name. Most cases build a header,
 * open it, drop that journal, and open a variant to see what was kept. The order matters, since a
 * second open of a name waits until the first holder lets go. Files are compared as exact text,
 * and log lines are read through a shared capture that tests clear first.
 */
#include "core/transfer/journal/journal.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "tests/unit/core/transfer/support/log_capture.hpp"
#include "tests/unit/core/transfer/support/temp_dir.hpp"

namespace qv::core::transfer {
namespace {

using qv::testing::read_file;
using qv::testing::write_file;

// The base for the other headers: 30 bytes in parts of 10, so parts 1 to 3 fit it. A test changes
// one field at a time to see whether it matters.
JournalHeader download_header() {
  JournalHeader h;
  h.direction = TransferDirection::Download;
  h.account_context_id = "acct";
  h.bucket = "bucket";
  h.key = "dir/key.bin";
  h.local_path = "/home/u/key.bin";
  h.total_bytes = 30;
  h.part_size = 10;
  h.etag = "\"etag\"";
  h.created_at = 1000;
  return h;
}

// Has no local file: the destination fields take that place, and the etag is that of the source
// object.
JournalHeader move_header() {
  JournalHeader h = download_header();
  h.direction = TransferDirection::Move;
  h.local_path.clear();
  h.etag = "\"source\"";
  h.destination_account_context_id = "acct-2";
  h.destination_bucket = "dst";
  h.destination_key = "moved";
  return h;
}

// The source is a local file, so it is recognised by modified time and file id instead of an etag.
JournalHeader upload_header() {
  JournalHeader h = download_header();
  h.direction = TransferDirection::Upload;
  h.etag.reset();
  h.source_modified_nanos = 123;
  h.source_file_id = 9;
  return h;
}

class JournalTest : public ::testing::Test {
 protected:
  JournalTest() { qv::testing::log_capture(); }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    // Blocks the test thread until the coroutine has finished on the runtime, so steps written one
    // after another really happen in that order.
    return runtime_.block_on(std::move(task));
  }

  // The caller's variable becomes the holder of the journal's claim. Letting it go out of scope
  // frees the name but keeps the file, which is how the tests stand in for an ended run.
  TransferJournal open(JournalHeader h) {
    auto j = run(open_transfer_journal(std::move(h), folder_));
    EXPECT_TRUE(j) << (j ? "" : display_text(j.error()));
    return std::move(*j);
  }

  // The header text is used as it comes, while a part record needs its line feed added. Joined
  // together, they give the exact bytes expected on disk.
  std::string header_line(const JournalHeader& h) { return *serialize_journal_header(h); }
  std::string part_line(const JournalPart& p) { return *serialize_journal_part(p) + "\n"; }

  // Members are built in this order, and folder_ takes its path from temp_, so temp_ has to come
  // before it.
  qv::rt::Runtime runtime_{{.workers = 2, .blocking_threads = 4}};
  qv::testing::TempDir temp_;
  // Neither "data" nor "transfers" exists yet; the first open is expected to create both.
  std::shared_ptr<JournalFolder> folder_ = std::make_shared<JournalFolder>(temp_ / "data" / "transfers");
};

TEST_F(JournalTest, DigestNamesTheJournalByIdentityOnly) {
  JournalHeader h;
  h.direction = TransferDirection::Upload;
  h.account_context_id = "a";
  h.bucket = "b";
  h.key = "k";
  h.local_path = "p";
  // A pinned name: if the digest changed, journals already on disk under the old names would no
  // longer be found and their transfers would start over.
  EXPECT_EQ(journal_digest(h), "6c982b5dc725e640d04f506a3b9e90e7adea9fdbcca879153cdab07cc712ba97.jsonl");

  // Size, etag and creation time may change between runs. If they altered the name, a changed
  // source would leave its old journal behind instead of finding and replacing it.
  JournalHeader other = h;
  other.total_bytes = 5;
  other.etag = "x";
  other.created_at = 77;
  EXPECT_EQ(journal_digest(other), journal_digest(h)) << "only identity fields count";

  JournalHeader down = h;
  down.direction = TransferDirection::Download;
  EXPECT_NE(journal_digest(down), journal_digest(h));
  JournalHeader elsewhere = h;
  elsewhere.local_path = "q";
  EXPECT_NE(journal_digest(elsewhere), journal_digest(h));

  JournalHeader copy = h;
  copy.direction = TransferDirection::Copy;
  copy.local_path = "";
  copy.destination_account_context_id = "a2";
  copy.destination_bucket = "b2";
  copy.destination_key = "k2";
  // Two headers that differ just in whether the bucket is unset or an empty string must not end up
  // sharing one journal.
  JournalHeader unset = copy;
  unset.destination_bucket.reset();
  JournalHeader empty = copy;
  empty.destination_bucket = "";
  EXPECT_NE(journal_digest(copy), journal_digest(unset));
  EXPECT_NE(journal_digest(unset), journal_digest(empty)) << "an unset field adds no bytes, an empty one eight";
  // 64 hex digits plus the six characters of ".jsonl" make 70.
  EXPECT_EQ(journal_digest(copy).size(), 70u);
}

TEST_F(JournalTest, FreshJournalCreatesTheFolderAndHoldsTheHeader) {
  TransferJournal j = open(download_header());
  EXPECT_TRUE(std::filesystem::is_directory(folder_->dir));
  EXPECT_TRUE(folder_->opened_this_run.load());
  EXPECT_EQ(j.path, folder_->dir / journal_digest(download_header()));
  EXPECT_EQ(read_file(j.path), header_line(download_header()));
  EXPECT_TRUE(j.parts.empty());
  EXPECT_TRUE(j.file);
  // The image written beside the journal must be gone once the open has returned.
  EXPECT_FALSE(std::filesystem::exists(journal_tmp_path(j.path)));
}

// The journal a download opens ahead of its turn, with the look at its destination in the
// same job: whatever stands there (a file, a folder, a dangling link) gets no journal and
// leaves nothing in the journal folder; a free destination gets the same journal as
// open_transfer_journal would make. The journal's claim is let go either way.
TEST_F(JournalTest, AJournalOpenedIfTheDestinationIsFreeIsMadeOnlyForAFreeDestination) {
  namespace fs = std::filesystem;
  // A destination counts as taken if anything stands there, and the outcome has to be told apart
  // from a failed open.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // what stands at the destination
    bool opened;
  };
  const std::vector<Case> cases{
      {"nothing there", [](const fs::path&) {}, true},
      {"a file", [](const fs::path& p) { write_file(p, "x"); }, false},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path destination = temp_ / "destination";
    // Clears what the previous case made. For a link this removes the link itself, not what it
    // points to, and a missing path is no error.
    fs::remove_all(destination);
    fs::remove_all(folder_->dir);
    c.make(destination);
    JournalHeader h = download_header();
    h.local_path = destination.string();
    auto opened = run(open_transfer_journal_if_free(h, folder_, destination));
    EXPECT_TRUE(folder_->opened_this_run.load());
    // Three outcomes are possible: no value for a taken destination, a value holding an error for
    // a failed open, and a value holding a journal. Hence the double dereference further down.
    ASSERT_EQ(opened.has_value(), c.opened);
    const fs::path path = folder_->dir / journal_digest(h);
    if (!c.opened) {
      EXPECT_FALSE(fs::exists(path));
      EXPECT_FALSE(fs::exists(journal_tmp_path(path)));
      // A claim left behind here would make a later open of the same name wait.
      EXPECT_FALSE(JournalRegistry::instance().is_open(path));
      continue;
    }
    ASSERT_TRUE(*opened) << display_text(opened->error());
    EXPECT_EQ((*opened)->path, path);
    EXPECT_EQ(read_file(path), header_line(h));
    EXPECT_TRUE((*opened)->file);
    EXPECT_TRUE(JournalRegistry::instance().is_open(path));
    run(discard_journal(std::move(**opened)));
    EXPECT_FALSE(fs::exists(path));
  }
}

// A journal whose files the finishing step already deleted is only let go of: a file that
// appeared under its name meanwhile (another run of the same identity) is left alone.
TEST_F(JournalTest, DiscardingAJournalWhoseFilesAreGoneOnlyLetsGoOfIt) {
  TransferJournal j = open(download_header());
  const auto path = j.path;
  std::filesystem::remove(path);
  // Set by hand to put the journal in the state it has after its files were deleted elsewhere.
  // Without the flag, the discard below would remove the new file as well.
  j.files_discarded = true;
  write_file(path, "kept");
  run(discard_journal(std::move(j)));
  EXPECT_EQ(read_file(path), "kept");
  EXPECT_FALSE(JournalRegistry::instance().is_open(path));
}

TEST_F(JournalTest, AppendsAreDurableLinesAndARepeatedPartWritesNothing) {
  TransferJournal j = open(download_header());
  // Parts 1 and 3 are appended without part 2: parts finish in no fixed order, so a gap is
  // accepted.
  const JournalPart p1{1, 10, "e1", "crc32:AAAAAA=="};
  const JournalPart p3{3, 10, "e3", std::nullopt};
  ASSERT_TRUE(run(append_journal_part(j, p1)));
  ASSERT_TRUE(run(append_journal_part(j, p3)));
  // Part 3 again with another etag: the call succeeds, but the first record wins both in memory
  // and on disk. The file stays at two part lines and the etag at "e3".
  ASSERT_TRUE(run(append_journal_part(j, JournalPart{3, 10, "other", std::nullopt})));
  EXPECT_EQ(read_file(j.path), header_line(download_header()) + part_line(p1) + part_line(p3));
  ASSERT_EQ(j.parts.size(), 2u);
  EXPECT_EQ(j.parts[1].etag, "e3");
}

TEST_F(JournalTest, ResumeTable) {
  // The stored header is written by a first open, and the fresh one is what a later run brings.
  // Both are functions, so each case gets its own copy to change.
  struct Case {
    const char* what;
    std::function<JournalHeader()> stored;
    std::function<JournalHeader()> fresh;
    bool resumes;
  };
  // An upload can be resumed only if its journal holds an upload id; the case without one starts
  // afresh although all else is equal. The fresh headers carry no id, as a new run does not know
  // it yet.
  auto up_with_id = [] {
    JournalHeader h = upload_header();
    h.upload_id = "upload-1";
    return h;
  };
  const std::vector<Case> cases = {
      {"download, all equal", download_header, download_header, true},
      {"download, other size", download_header,
       [] {
         auto h = download_header();
         h.total_bytes = 31;
         return h;
       },
       false},
      {"download, other part size", download_header,
       [] {
         auto h = download_header();
         h.part_size = 11;
         return h;
       },
       false},
      {"download, new header without etag", download_header,
       [] {
         auto h = download_header();
         h.etag.reset();
         return h;
       },
       false},
      {"download, other etag", download_header,
       [] {
         auto h = download_header();
         h.etag = "\"new\"";
         return h;
       },
       false},
      {"download, createdAt and stage play no part", download_header,
       [] {
         auto h = download_header();
         h.created_at = 5;
         h.move_stage = MoveStage::Verify;
         return h;
       },
       true},
      {"upload with id, all equal", up_with_id, upload_header, true},
      {"upload without id", upload_header, upload_header, false},
      {"upload, new header without modified time", up_with_id,
       [] {
         auto h = upload_header();
         h.source_modified_nanos.reset();
         return h;
       },
       false},
      {"upload, other modified time", up_with_id,
       [] {
         auto h = upload_header();
         h.source_modified_nanos = 124;
         return h;
       },
       false},
      {"upload, file id unset in both",
       [] {
         auto h = upload_header();
         h.upload_id = "u";
         h.source_file_id.reset();
         return h;
       },
       [] {
         auto h = upload_header();
         h.source_file_id.reset();
         return h;
       },
       true},
      {"upload, file id unset in one", up_with_id,
       [] {
         auto h = upload_header();
         h.source_file_id.reset();
         return h;
       },
       false},
      {"upload, etag plays no part", up_with_id,
       [] {
         auto h = upload_header();
         h.etag = "z";
         return h;
       },
       true},
      // Copies and moves resume only the source version they started from: a resumed move
      // would otherwise delete a source version that was never copied.
      {"move, the same source etag in both", move_header, move_header, true},
      {"move, stored without etag",
       [] {
         auto h = move_header();
         h.etag.reset();
         return h;
       },
       move_header, false},
      {"move, new header without etag", move_header,
       [] {
         auto h = move_header();
         h.etag.reset();
         return h;
       },
       false},
      {"move, neither with an etag",
       [] {
         auto h = move_header();
         h.etag.reset();
         return h;
       },
       [] {
         auto h = move_header();
         h.etag.reset();
         return h;
       },
       false},
      {"move, other etag", move_header,
       [] {
         auto h = move_header();
         h.etag = "\"other\"";
         return h;
       },
       false},
      {"copy, neither with an etag",
       [] {
         auto h = move_header();
         h.direction = TransferDirection::Copy;
         h.etag.reset();
         return h;
       },
       [] {
         auto h = move_header();
         h.direction = TransferDirection::Copy;
         h.etag.reset();
         return h;
       },
       false},
      {"copy, the same source etag in both",
       [] {
         auto h = move_header();
         h.direction = TransferDirection::Copy;
         return h;
       },
       [] {
         auto h = move_header();
         h.direction = TransferDirection::Copy;
         return h;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JournalHeader stored = c.stored();
    // Differs from the fresh headers' 1000 or 5, so the checks can tell which of the two headers
    // is in force after the reopen.
    stored.created_at = 42;
    {
      // The inner scope drops the first journal before the second open. Were it still held, that
      // open would wait for it and the test would hang.
      TransferJournal first = open(stored);
      if (stored.upload_id) {
        ASSERT_TRUE(run(save_upload_id(first, *stored.upload_id)));
      }
      // One part is enough to tell the outcomes apart: a resume shows one part, a replacement
      // shows none.
      ASSERT_TRUE(run(append_journal_part(first, JournalPart{2, 10, "e2", std::nullopt})));
    }
    qv::testing::log_capture().clear();
    TransferJournal second = open(c.fresh());
    if (c.resumes) {
      EXPECT_EQ(second.header, stored) << "the stored header stays in force";
      ASSERT_EQ(second.parts.size(), 1u);
      EXPECT_EQ(qv::testing::log_capture().count("resuming a transfer from its journal"), 1u);
      EXPECT_EQ(qv::testing::log_capture().count("parts=1"), 1u);
    } else {
      // A replacement leaves nothing of the old journal: the new header is in memory, and the file
      // is that header line alone.
      EXPECT_EQ(second.header, c.fresh());
      EXPECT_TRUE(second.parts.empty());
      EXPECT_EQ(read_file(second.path), header_line(c.fresh()));
    }
    // Many cases share the same identity and so the same file; deleting it lets the next case
    // start from an empty folder.
    run(discard_journal(std::move(second)));
  }
}

TEST_F(JournalTest, AReplacedJournalHandsBackItsUnfinishedUpload) {
  {
    TransferJournal first = open(upload_header());
    ASSERT_TRUE(run(save_upload_id(first, "stale-upload")));
  }
  qv::testing::log_capture().clear();
  JournalHeader changed = upload_header();
  // The modified time goes from 123 to 999. That is no identity field, so the open finds the old
  // journal under the same name but cannot resume it.
  changed.source_modified_nanos = 999;
  TransferJournal second = open(changed);
  ASSERT_TRUE(second.stale_upload);
  // The fields are the account, bucket and key the upload belongs to, its id, and the moments of
  // requests that got no answer, of which there are none here.
  EXPECT_EQ(*second.stale_upload, (StaleUpload{"acct", "bucket", "dir/key.bin", "stale-upload", {}}));
  auto logged = qv::testing::log_capture().matching("replacing a journal whose multipart upload");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(" INFO "), std::string::npos);
  EXPECT_NE(logged[0].find("bucket=bucket"), std::string::npos);
  EXPECT_NE(logged[0].find("key=dir/key.bin"), std::string::npos);
  // The old id must not leak into the new header, or the new run would add parts to the upload it
  // is replacing.
  EXPECT_FALSE(second.header.upload_id);

  // A copy's upload lives at its destination.
  JournalHeader copy = download_header();
  copy.direction = TransferDirection::Copy;
  copy.local_path = "";
  copy.destination_account_context_id = "acct2";
  copy.destination_bucket = "dest";
  copy.destination_key = "dk";
  {
    TransferJournal first = open(copy);
    ASSERT_TRUE(run(save_upload_id(first, "copy-upload")));
  }
  // For a copy the changed etag of the source is what prevents the resume. The stale upload is
  // then reported with the destination's account, bucket and key.
  JournalHeader recopy = copy;
  recopy.etag = "\"changed\"";
  TransferJournal again = open(recopy);
  ASSERT_TRUE(again.stale_upload);
  EXPECT_EQ(*again.stale_upload, (StaleUpload{"acct2", "dest", "dk", "copy-upload", {}}));

  // A matching journal, or one without an upload id, hands back nothing.
  run(discard_journal(std::move(second)));
  TransferJournal fresh = open(download_header());
  EXPECT_FALSE(fresh.stale_upload);

  // A journal that never recorded an upload id but journalled the moment before its
  // CreateMultipartUpload hands back its key and that moment (a stopped run may have created
  // one then); one that never got that far hands back nothing, however many parts it planned.
  JournalHeader unrecorded = upload_header();
  // A new key gives a new digest, so this part of the test does not meet the journals opened
  // above.
  unrecorded.key = "unrecorded.bin";
  unrecorded.created_at = 4242;
  unrecorded.upload_requested_at = 5151;
  { TransferJournal first = open(unrecorded); }
  JournalHeader reopened = unrecorded;
  reopened.source_modified_nanos = 1000;
  TransferJournal third = open(reopened);
  ASSERT_TRUE(third.stale_upload);
  // No id, but the moment 5151. The creation time 4242 is not the one handed back, since the
  // request was made later than the journal.
  EXPECT_EQ(*third.stale_upload, (StaleUpload{"acct", "bucket", "unrecorded.bin", std::nullopt, {5151}}));
  JournalHeader never_sent = unrecorded;
  never_sent.key = "never-sent.bin";
  // Without a request moment no upload can have been started, so replacing this journal leaves
  // nothing to clean up.
  never_sent.upload_requested_at.reset();
  { TransferJournal first = open(never_sent); }
  never_sent.source_modified_nanos = 1000;
  TransferJournal fourth = open(never_sent);
  EXPECT_FALSE(fourth.stale_upload);

  // A journal whose earlier requests went unanswered hands back their moments beside the upload
  // it recorded (the latest request's, answered), or beside the latest when it recorded none.
  JournalHeader lost = unrecorded;
  lost.key = "lost-answer.bin";
  lost.unanswered_upload_requests = {5000, 5100};
  lost.upload_requested_at = 5151;
  {
    TransferJournal first = open(lost);
    ASSERT_TRUE(run(save_upload_id(first, "answered")));
  }
  lost.source_modified_nanos = 1001;
  TransferJournal fifth = open(lost);
  ASSERT_TRUE(fifth.stale_upload);
  // The id answers the latest request, so its moment 5151 is left out and the two earlier ones
  // remain.
  EXPECT_EQ(*fifth.stale_upload, (StaleUpload{"acct", "bucket", "lost-answer.bin", "answered", {5000, 5100}}));
  JournalHeader none_answered = lost;
  none_answered.key = "none-answered.bin";
  { TransferJournal first = open(none_answered); }
  none_answered.source_modified_nanos = 1002;
  TransferJournal sixth = open(none_answered);
  ASSERT_TRUE(sixth.stale_upload);
  // With no id recorded, the latest request is unanswered as well, and 5151 joins 5000 and 5100 at
  // the end of the list.
  EXPECT_EQ(*sixth.stale_upload,
            (StaleUpload{"acct", "bucket", "none-answered.bin", std::nullopt, {5000, 5100, 5151}}));
}

TEST_F(JournalTest, RewriteReplacesTheWholeFileAndKeepsAppending) {
  TransferJournal j = open(download_header());
  ASSERT_TRUE(run(append_journal_part(j, JournalPart{1, 10, "e1", std::nullopt})));
  ASSERT_TRUE(run(append_journal_part(j, JournalPart{2, 10, "e2", std::nullopt})));
  // Part 1 is taken out of memory only; the file still has it. The rewrite has to write what
  // memory holds, so the line disappears from disk as well.
  j.parts.erase(j.parts.begin());
  j.header.move_stage = MoveStage::Verify;
  // An image left by an earlier run must be overwritten, not appended to or treated as an
  // obstacle.
  write_file(journal_tmp_path(j.path), "stale image");
  ASSERT_TRUE(run(rewrite_journal(j)));
  // The rewrite put another file under the journal's name. An append through a handle to the old
  // file would be lost, so this checks that the handle follows the new one.
  ASSERT_TRUE(run(append_journal_part(j, JournalPart{3, 10, "e3", std::nullopt})));
  JournalHeader expected = download_header();
  expected.move_stage = MoveStage::Verify;
  EXPECT_EQ(read_file(j.path), header_line(expected) + part_line(JournalPart{2, 10, "e2", std::nullopt}) +
                                   part_line(JournalPart{3, 10, "e3", std::nullopt}));
  EXPECT_FALSE(std::filesystem::exists(journal_tmp_path(j.path)));

  ASSERT_TRUE(run(save_upload_id(j, "u-9")));
  // Reads the file while j is still open, so reading does not wait for the claim. It shows that
  // saving the id reached the disk and kept parts 2 and 3.
  auto stored = run(read_journal(j.path));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->header.upload_id, "u-9");
  EXPECT_EQ(stored->parts.size(), 2u);
}

TEST_F(JournalTest, AStaleImageDoesNotPreventResuming) {
  {
    TransferJournal j = open(download_header());
    ASSERT_TRUE(run(append_journal_part(j, JournalPart{1, 10, "e1", std::nullopt})));
  }
  // Only the journal itself counts on a resume. A half-written image beside it says nothing about
  // the parts already recorded.
  write_file(journal_tmp_path(folder_->dir / journal_digest(download_header())), "garbage");
  TransferJournal j = open(download_header());
  EXPECT_EQ(j.parts.size(), 1u);
}

// A run killed in the middle of an append leaves a torn last line. The run that resumes the
// journal must not append onto it: the glued line would end the part list for every later
// reader, losing the parts appended after it.
TEST_F(JournalTest, AResumedJournalNeverAppendsOntoATornLastLine) {
  const JournalPart p1{1, 10, "e1", std::nullopt};
  const JournalPart p2{2, 10, "e2", std::nullopt};
  const JournalPart p3{3, 10, "e3", std::nullopt};
  const std::string whole = part_line(p2);
  // Each tail stands for bytes found after part 1. The expected count is what can still be read,
  // since reading stops at the first line that is not a valid record.
  struct Case {
    const char* what;
    std::string tail;        // what follows the first part line on disk
    std::size_t parts_read;  // parts the resume reads
  };
  const std::vector<Case> cases = {
      {"cut inside the record", whole.substr(0, whole.size() / 2), 1},
      {"cut right after the opening brace", "{", 1},
      {"cut before its line feed only", whole.substr(0, whole.size() - 1), 2},
      {"a damaged line, then a good one", "{\"part\":x}\n" + whole, 1},
  };
  // All cases must end in the same file. With the line feed alone missing, part 2 is read, its
  // append writes nothing, and part 3 still has to begin a new line. With the damaged line, the
  // good record after it is dropped too, and part 2 is written again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path path = folder_->dir / journal_digest(download_header());
    // Nothing has opened a journal yet in the first round, so the folder has to be made before the
    // file can be planted.
    std::filesystem::create_directories(folder_->dir);
    write_file(path, header_line(download_header()) + part_line(p1) + c.tail);
    {
      TransferJournal j = open(download_header());
      ASSERT_TRUE(j.resumed);
      ASSERT_EQ(j.parts.size(), c.parts_read);
      ASSERT_TRUE(run(append_journal_part(j, p2)));
      ASSERT_TRUE(run(append_journal_part(j, p3)));
    }
    // What a later run reads is everything this one appended, and the file holds only whole
    // lines.
    EXPECT_EQ(read_file(path), header_line(download_header()) + part_line(p1) + part_line(p2) + part_line(p3));
    TransferJournal again = open(download_header());
    EXPECT_EQ(again.parts, (std::vector<JournalPart>{p1, p2, p3}));
    run(discard_journal(std::move(again)));
  }
}

TEST_F(JournalTest, FailedWritesKeepTheMemoryStateAndReportTheJournalPath) {
  TransferJournal j = open(download_header());
  // A folder in the way of the ".tmp" image: the image cannot be written.
  std::filesystem::create_directories(journal_tmp_path(j.path) / "blocker");
  qv::testing::log_capture().clear();
  // Memory is changed before the write, as callers do. The failed rewrite leaves the new stage in
  // memory and the old header on disk, so a later rewrite can still save it.
  j.header.move_stage = MoveStage::Copy;
  auto r = run(rewrite_journal(j));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), internal_error("Could not save transfer progress to the app data folder."));
  auto logged = qv::testing::log_capture().matching("could not write the transfer journal");
  ASSERT_EQ(logged.size(), 1u);
  // The space after the path makes the match exact: a message naming the ".tmp" image instead
  // would not contain it.
  EXPECT_NE(logged[0].find("path=" + j.path.string() + " "), std::string::npos) << logged[0];
  EXPECT_EQ(j.header.move_stage, MoveStage::Copy);
  EXPECT_EQ(read_file(j.path), header_line(download_header())) << "the previous journal stays";
  ASSERT_TRUE(run(append_journal_part(j, JournalPart{1, 10, std::nullopt, std::nullopt})))
      << "the handle survived the failed rewrite";
}

TEST_F(JournalTest, ARewriteThatCannotReplaceOrReopenLeavesNoHandleAndTheNextAppendReopens) {
  TransferJournal j = open(download_header());
  // A folder where the journal file was: the rename cannot replace it and the reopen fails.
  std::filesystem::remove(j.path);
  std::filesystem::create_directories(j.path / "in-the-way");
  auto r = run(rewrite_journal(j));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), internal_error("Could not save transfer progress to the app data folder."));
  EXPECT_FALSE(j.file) << "no handle until the next append";
  EXPECT_FALSE(std::filesystem::exists(journal_tmp_path(j.path))) << "the image is removed";

  // Now nothing stands at the path. The append tries to reopen the file, fails, and must not add
  // the part to memory, or memory would claim a part that is not on disk.
  std::filesystem::remove_all(j.path);
  auto missing = run(append_journal_part(j, JournalPart{1, 10, std::nullopt, std::nullopt}));
  ASSERT_FALSE(missing) << "appending never creates the journal";
  EXPECT_TRUE(j.parts.empty());

  // With a journal file back in place the same append succeeds: the missing handle is reopened on
  // demand and the part follows the header.
  write_file(j.path, header_line(download_header()));
  ASSERT_TRUE(run(append_journal_part(j, JournalPart{1, 10, std::nullopt, std::nullopt})));
  EXPECT_TRUE(j.file);
  EXPECT_EQ(read_file(j.path),
            header_line(download_header()) + part_line(JournalPart{1, 10, std::nullopt, std::nullopt}));
}

TEST_F(JournalTest, AFolderThatCannotBeCreatedFailsTheOpen) {
  // A plain file takes the place of "data", the parent of the journal folder, so creating the
  // folder fails whatever the user's rights are.
  write_file(temp_ / "data", "a file where the data folder should be");
  qv::testing::log_capture().clear();
  auto j = run(open_transfer_journal(download_header(), folder_));
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error(), internal_error("Could not use the app data folder for transfer progress."));
  EXPECT_EQ(qv::testing::log_capture().count("could not create the journal dir"), 1u);
  EXPECT_TRUE(folder_->opened_this_run.load()) << "marked before anything can fail";
}

TEST_F(JournalTest, AFreshDownloadJournalFlushesItsFolderOnlyWhenThePartialIsOnAnotherDevice) {
  // The journal folder is on the disk of the temporary folder; /dev/shm is a memory file system.
  struct ::stat disk {};
  // The struct keyword is needed because stat names both a type and a function.
  struct ::stat shm {};
  ASSERT_EQ(::stat(temp_.path().c_str(), &disk), 0);
  // Without a second device the first case could not be told from the second, so the test is
  // skipped rather than passed without checking anything.
  if (::stat("/dev/shm", &shm) != 0 || shm.st_dev == disk.st_dev) {
    GTEST_SKIP() << "no folder on another device than " << temp_.path();
  }
  // mkdtemp writes the chosen name into this buffer, so it has to be a writable array and not a
  // string literal.
  char pattern[] = "/dev/shm/qv-journal-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path other_device(pattern);
  std::filesystem::create_directories(temp_ / "same");
  struct Case {
    std::string name;
    TransferDirection direction;
    // The folder of the header's local path: the destination for a download, the source for an
    // upload.
    std::filesystem::path destination_dir;
    std::uint64_t flushes;
  };
  // Each of the last two cases changes one condition of the first, the device or the direction,
  // and either change is enough to bring the flush count to zero.
  const std::vector<Case> cases = {
      {"download onto another device", TransferDirection::Download, other_device, 1},
      {"download onto the journal's device", TransferDirection::Download, temp_ / "same", 0},
      {"upload from another device", TransferDirection::Upload, other_device, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalHeader h = c.direction == TransferDirection::Download ? download_header() : upload_header();
    // The key is part of the identity, so each case gets a journal of its own and is opened fresh.
    // A resumed journal would not test the flush of a new one.
    h.key = c.name;
    h.local_path = (c.destination_dir / "file.bin").string();
    // The counter may already have been raised by earlier opens, so the difference is compared and
    // not the total.
    const std::uint64_t before = fresh_journal_folder_flushes();
    TransferJournal j = open(h);
    EXPECT_EQ(fresh_journal_folder_flushes() - before, c.flushes);
    EXPECT_EQ(read_file(j.path), header_line(h));
    run(discard_journal(std::move(j)));
  }
  // This folder lies outside temp_, so it has to be removed here.
  std::filesystem::remove_all(other_device);
}

TEST_F(JournalTest, DiscardRemovesBothFilesAndNeverFails) {
  TransferJournal j = open(download_header());
  const auto path = j.path;
  // Plants an image next to the journal, as an interrupted rewrite could leave it, so that there
  // are two files to remove.
  write_file(journal_tmp_path(path), "x");
  run(discard_journal(std::move(j)));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(journal_tmp_path(path)));

  TransferJournal gone = open(download_header());
  // The file is deleted behind the journal's back. Discarding returns no result to check: the test
  // is that it completes even with nothing to delete.
  std::filesystem::remove(gone.path);
  run(discard_journal(std::move(gone)));
}

TEST_F(JournalTest, ASecondOpenerOfOneJournalWaitsForTheFirst) {
  // Held in an optional so that reset() can drop the journal halfway through the test.
  std::optional<TransferJournal> first = open(download_header());
  EXPECT_TRUE(JournalRegistry::instance().is_open(first->path));
  EXPECT_FALSE(JournalRegistry::instance().try_claim(first->path)) << "the sweep skips an open journal";

  // Spawned rather than run: this open cannot finish while the first journal is held, and waiting
  // for it here would block the test for good.
  auto second = runtime_.spawn(open_transfer_journal(download_header(), folder_));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second.is_finished()) << "the second opener must wait";
  ASSERT_TRUE(run(append_journal_part(*first, JournalPart{1, 10, "e1", std::nullopt})));
  first.reset();  // dropped, not discarded: the file stays and the name is free

  auto joined = runtime_.block_on(second.join());
  // The outer value says the task was joined, the inner one that its open succeeded.
  ASSERT_TRUE(joined && *joined);
  TransferJournal& j = **joined;
  EXPECT_EQ(j.parts.size(), 1u) << "the second sees everything the first wrote";
  EXPECT_FALSE(JournalRegistry::instance().try_claim(j.path));
  // The path is copied first because the journal is moved into the discard and must not be used
  // afterwards.
  const auto path = j.path;
  run(discard_journal(std::move(j)));
  EXPECT_FALSE(JournalRegistry::instance().is_open(path));
  EXPECT_TRUE(JournalRegistry::instance().try_claim(path)) << "free again once discarded";
}

TEST_F(JournalTest, ConcurrentOpenersOfOneJournalNeverOverlap) {
  // Counts the holders at this moment, while "most" keeps the highest count seen. Two overlapping
  // holders would raise it to 2.
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  // The coroutines use the lambda and the counters it refers to after the call has returned, so
  // these must live until the tasks are joined.
  auto worker = [&](int n) -> boost::asio::awaitable<bool> {
    std::expected<TransferJournal, CoreError> j = std::unexpected(internal_error(""));
    auto opening = open_transfer_journal(download_header(), folder_);
    j = co_await std::move(opening);
    if (!j) co_return false;
    const int now = ++inside;
    int seen = most.load();
    // A failed exchange reloads "seen" with the current maximum, so the loop ends either when this
    // count is stored or when another task has stored one at least as high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {}
    std::expected<void, CoreError> appended;
    auto append = append_journal_part(*j, JournalPart{static_cast<std::uint32_t>(n), 10, std::nullopt, std::nullopt});
    appended = co_await std::move(append);
    // Lowered while j still holds the claim. Were the journal dropped first, the next opener could
    // count itself in before this one counted out, and the test would report an overlap that never
    // happened.
    --inside;
    co_return appended.has_value();
  };
  std::vector<qv::rt::JoinHandle<bool>> tasks;
  // Each task appends a different part number, because a repeated one would write nothing and the
  // final count would fall short of 16.
  for (int n = 1; n <= 16; ++n) tasks.push_back(runtime_.spawn(worker(n)));
  for (auto& t : tasks) {
    auto r = runtime_.block_on(t.join());
    ASSERT_TRUE(r && *r);
  }
  // Exactly 1: tasks did get inside, and no two of them held the journal at the same time.
  EXPECT_EQ(most.load(), 1);
  auto stored = run(read_journal(folder_->dir / journal_digest(download_header())));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->parts.size(), 16u) << "every run resumed the one before and added its part";
}

}  // namespace
}  // namespace qv::core::transfer
