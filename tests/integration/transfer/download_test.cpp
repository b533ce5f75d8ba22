// Downloads through the ranged driver against moto and Ceph RGW, with the fault proxy where a
// server must misbehave: the file placed is always the object, or nothing is placed.

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "core/transfer/download/download.hpp"
#include "core/transfer/download/partial.hpp"
#include "tests/integration/transfer/fixture.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/unit/core/transfer/support/log_capture.hpp"

namespace qv::core::transfer::testing {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1024 * 1024;

// Polls `condition` from the test's thread until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

struct Object {
  std::string bucket;
  std::string key;
  fs::path source;
  std::uint64_t size = 0;
  std::string crc32;
};

class DownloadTest : public ::testing::Test {
 protected:
  Fixture f;

  Object put_object(const ClientHandle& c, std::uint64_t size, std::uint64_t seed = 7) {
    Object o;
    o.bucket = test::unique_name("dl");
    o.key = "dir/object.bin";
    o.size = size;
    o.source = f.dir / ("source-" + std::to_string(seed));
    write_pattern(o.source, size, seed);
    o.crc32 = file_checksum(o.source, crypto::ChecksumAlgorithm::Crc32);
    f.create_bucket(c, o.bucket);
    aws::s3::PutObjectInput put;
    put.bucket = o.bucket;
    put.key = o.key;
    put.body = aws::s3::Body::from_file(o.source, 0, size);
    auto stored = f.run(c.client->put_object(put));
    if (!stored) throw std::runtime_error("put failed: " + stored.error().message);
    return o;
  }

  DownloadTarget target_for(const ClientHandle& c, const Object& o, const fs::path& destination) {
    DownloadTarget t;
    t.client = c;
    t.bucket = o.bucket;
    t.key = o.key;
    t.root = f.dir.path();
    t.destination = destination;
    t.size = o.size;
    t.expected_checksum = FullObjectChecksum{o.crc32, ChecksumAlgorithm::Crc32};
    t.part_concurrency = 4;
    return t;
  }

  struct Run {
    std::expected<DownloadOutcome, CoreError> result;
    std::uint64_t progress = 0;
    std::uint64_t found = 0;  // of `progress`, what the run found done before it began
  };

  Run download(const DownloadTarget& t, TransferJournal& journal,
               std::shared_ptr<TransferControl> control = TransferControl::create()) {
    auto progress = std::make_shared<ProgressMeter>();
    auto result = f.run(run_download(t, journal, control, progress, Fixture::quick_retries()));
    return Run{std::move(result), progress->done(), progress->found()};
  }

  TransferJournal journal_for(const Object& o, const fs::path& destination) {
    return f.open_journal(TransferDirection::Download, o.bucket, o.key, destination, o.size);
  }

  fs::path partial_of(const fs::path& destination, const TransferJournal& journal) {
    return *partial_download_path(destination, journal.header);
  }

  static std::size_t gets_in(const nlohmann::json& log) {
    std::size_t n = 0;
    for (const auto& e : log) n += e["method"] == "GET";
    return n;
  }
};

TEST_F(DownloadTest, RangedDownloadIsVerifiedAndPlacedOnRgw) {
  const auto& rgw = test::server("rgw");
  auto c = f.client(rgw);
  for (std::uint64_t size : {std::uint64_t{0}, 8 * kMiB, 8 * kMiB + 1, 21 * kMiB + 5}) {
    SCOPED_TRACE(size);
    const Object o = put_object(c, size, size);
    const fs::path dest = f.dir / "out" / ("file-" + std::to_string(size));
    auto journal = journal_for(o, dest);
    auto t = target_for(c, o, dest);
    auto r = download(t, journal);
    ASSERT_TRUE(r.result.has_value()) << fmt::format("{}", r.result.error());
    EXPECT_FALSE(r.result->kept_as_conflict_copy);
    EXPECT_EQ(read_all(dest), read_all(o.source));
    EXPECT_EQ(r.progress, size);
    EXPECT_FALSE(fs::exists(partial_of(dest, journal)));
    const std::size_t expected_parts = size > kSingleGetMaxBytes ? (size + 8 * kMiB - 1) / (8 * kMiB) : 0;
    EXPECT_EQ(journal.parts.size(), expected_parts);
  }
}

// The job that puts a finished download in place also deletes its journal's files (the caller's
// discard then only lets go of the journal); a download that did not reach its destination
// keeps them for the caller to decide.
TEST_F(DownloadTest, AFinishedDownloadDeletesItsJournalFilesOnlyOnceItIsInPlace) {
  const auto& moto = test::server("moto");
  auto c = f.client(moto);
  struct Case {
    const char* name;
    std::uint64_t size;
    bool taken;          // a file stands at the destination
    bool conflict_copy;  // the download may be kept beside it
    bool placed;
  };
  const std::vector<Case> cases{
      {"one GET", 64 * 1024, false, false, true},
      {"ranges", 9 * kMiB, false, false, true},
      {"a taken destination", 64 * 1024, true, false, false},
      {"kept as a conflict copy", 64 * 1024, true, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Object o = put_object(c, k.size);
    const fs::path dest = f.dir / "journalled" / k.name;
    fs::create_directories(dest.parent_path());
    if (k.taken) qv::testing::write_file(dest, "mine");
    auto journal = journal_for(o, dest);
    const fs::path journal_file = journal.path;
    ASSERT_TRUE(fs::exists(journal_file));
    auto t = target_for(c, o, dest);
    if (k.conflict_copy) t.conflict_copy = dest.parent_path() / (std::string(k.name) + " (copy)");
    auto r = download(t, journal);
    EXPECT_EQ(r.result.has_value(), k.placed || k.conflict_copy);
    EXPECT_EQ(journal.files_discarded, k.placed);
    EXPECT_EQ(fs::exists(journal_file), !k.placed);
    if (k.placed) {
      EXPECT_EQ(read_all(dest), read_all(o.source));
    }
    f.run(discard_journal(std::move(journal)));
    EXPECT_FALSE(fs::exists(journal_file));
  }
}

TEST_F(DownloadTest, AChecksumMismatchKeepsNothing) {
  const auto& moto = test::server("moto");
  auto c = f.client(moto);
  for (std::uint64_t size : {3 * kMiB, 17 * kMiB}) {
    SCOPED_TRACE(size);
    const Object o = put_object(c, size);
    const fs::path dest = f.dir / ("mismatch-" + std::to_string(size));
    auto journal = journal_for(o, dest);
    auto t = target_for(c, o, dest);
    t.expected_checksum = FullObjectChecksum{"AAAAAA==", ChecksumAlgorithm::Crc32};
    auto r = download(t, journal);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().kind(), ErrorKind::Conflict);
    EXPECT_EQ(r.result.error().message(), "The downloaded file failed its CRC32 integrity check. It was not kept.");
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(partial_of(dest, journal)));
  }
}

TEST_F(DownloadTest, AFileAtTheDestinationIsNeverReplaced) {
  const auto& moto = test::server("moto");
  auto c = f.client(moto);
  const Object o = put_object(c, 9 * kMiB);
  const fs::path dest = f.dir / "taken";
  qv::testing::write_file(dest, "mine");

  auto journal = journal_for(o, dest);
  auto r = download(target_for(c, o, dest), journal);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().message(), "A file appeared at the destination while downloading. Nothing was replaced.");
  EXPECT_EQ(read_all(dest), "mine");
  EXPECT_FALSE(fs::exists(partial_of(dest, journal)));

  // With a conflict-copy path the download is kept beside it; a dangling link at the
  // destination counts as taken too.
  const fs::path link = f.dir / "dangling";
  fs::create_symlink(f.dir / "nowhere", link);
  auto journal2 = journal_for(o, link);
  auto t = target_for(c, o, link);
  t.conflict_copy = f.dir / "dangling (conflict)";
  auto kept = download(t, journal2);
  ASSERT_TRUE(kept.result.has_value()) << fmt::format("{}", kept.result.error());
  EXPECT_TRUE(kept.result->kept_as_conflict_copy);
  EXPECT_EQ(read_all(*t.conflict_copy), read_all(o.source));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(f.dir / "nowhere"));
}

TEST_F(DownloadTest, AConfirmedReplacementChecksTheRecordedFile) {
  const auto& moto = test::server("moto");
  auto c = f.client(moto);
  const Object o = put_object(c, 1000);
  const fs::path dest = f.dir / "replace-me";
  qv::testing::write_file(dest, "0123456789");
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  const std::int64_t ms = std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000;

  struct Case {
    RecordedFile recorded;
    bool replaced;
  };
  for (const Case& k : {Case{{10, ms + 1}, false}, Case{{10, std::nullopt}, false}, Case{{10, ms}, true}}) {
    auto journal = journal_for(o, dest);
    auto t = target_for(c, o, dest);
    t.replace = true;
    t.recorded = k.recorded;
    auto r = download(t, journal);
    EXPECT_EQ(r.result.has_value(), k.replaced);
    if (!k.replaced) {
      EXPECT_EQ(r.result.error().kind(), ErrorKind::Conflict);
      EXPECT_EQ(read_all(dest), "0123456789");
    } else {
      EXPECT_EQ(read_all(dest), read_all(o.source));
    }
    EXPECT_FALSE(fs::exists(partial_of(dest, journal)));
  }
}

RecordedFile as_it_stands(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + p.string());
  return RecordedFile{static_cast<std::uint64_t>(st.st_size),
                      std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000};
}

TEST_F(DownloadTest, AReplacedFileKeepsItsPermissionBits) {
  for (const char* server : {"moto", "rgw"}) {
    auto c = f.client(test::server(server));
    const Object o = put_object(c, 1000);
    for (const mode_t mode : {mode_t{0755}, mode_t{0444}, mode_t{0600}}) {
      SCOPED_TRACE(fmt::format("{} {:o}", server, mode));
      const fs::path dest = f.dir / fmt::format("script-{}-{:o}", server, mode);
      qv::testing::write_file(dest, "#!/bin/sh\necho old\n");
      ASSERT_EQ(::chmod(dest.c_str(), mode), 0);
      auto journal = journal_for(o, dest);
      auto t = target_for(c, o, dest);
      t.replace = true;
      t.recorded = as_it_stands(dest);
      auto r = download(t, journal);
      ASSERT_TRUE(r.result.has_value()) << fmt::format("{}", r.result.error());
      EXPECT_EQ(read_all(dest), read_all(o.source));
      struct stat st {};
      ASSERT_EQ(::stat(dest.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode);
    }
  }
}

// A program that opens the replaced file for writing the moment the placement has looked at it
// (woken by the close of the placement's own read-only descriptor) never writes into a file that
// is then deleted: its bytes land in the file under the destination's name, whichever that is,
// or the download is kept beside it.
TEST_F(DownloadTest, AWriterWokenByThePlacementsLookLosesNothing) {
  auto c = f.client(test::server("moto"));
  const Object o = put_object(c, 2000);
  constexpr int kRounds = 60;
  int woken = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const fs::path dest = f.dir / fmt::format("edited-{}.txt", round);
    const fs::path copy = f.dir / fmt::format("edited-{} (conflict).txt", round);
    const std::string edit = fmt::format("[edit {}]", round);
    qv::testing::write_file(dest, "the local version\n");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      // Only calls that are safe after a fork of a threaded process.
      ::alarm(20);
      const int watch = ::inotify_init1(IN_CLOEXEC);
      if (watch < 0 || ::inotify_add_watch(watch, dest.c_str(), IN_CLOSE_NOWRITE | IN_DELETE_SELF) < 0) ::_exit(2);
      (void)::write(ready[1], "r", 1);
      alignas(struct inotify_event) char events[4096];
      if (::read(watch, events, sizeof events) <= 0) ::_exit(3);
      const int fd = ::open(dest.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) ::_exit(4);
      ::_exit(::write(fd, edit.data(), edit.size()) == static_cast<ssize_t>(edit.size()) ? 0 : 5);
    }
    ::close(ready[1]);
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    ::close(ready[0]);

    auto journal = journal_for(o, dest);
    auto t = target_for(c, o, dest);
    t.replace = true;
    t.recorded = as_it_stands(dest);
    t.conflict_copy = copy;
    auto done = download(t, journal);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(done.result.has_value()) << fmt::format("{}", done.result.error());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) continue;  // the writer never woke
    ++woken;
    const std::string at_dest = read_all(dest);
    const std::string at_copy = fs::exists(copy) ? read_all(copy) : std::string();
    EXPECT_TRUE(at_dest.find(edit) != std::string::npos || at_copy.find(edit) != std::string::npos)
        << "the writer's bytes are in neither file; destination: " << at_dest.size()
        << " bytes, copy: " << at_copy.size();
    if (done.result->kept_as_conflict_copy) {
      EXPECT_EQ(at_copy, read_all(o.source));
    } else {
      EXPECT_EQ(at_dest.substr(0, o.size), read_all(o.source));
    }
  }
  EXPECT_GT(woken, 0);
}

// A server that answers a ranged GET with the whole object (200) never gets its bytes into
// the file: the part is retried, and if the server keeps doing it, the download fails.
TEST_F(DownloadTest, AServerThatIgnoresRangeNeverYieldsAWrongFile) {
  const auto& rgw = test::server("rgw");
  test::FaultProxy proxy(rgw);
  auto c = f.client(proxy.server());
  const Object o = put_object(c, 20 * kMiB);

  proxy.add_rule(R"({"match": {"method": "GET", "headers": {"Range": "^bytes=8388608-"}}, "times": 1,
                     "action": {"ignore_range": true}})");
  const fs::path dest = f.dir / "ignored-once";
  auto journal = journal_for(o, dest);
  auto r = download(target_for(c, o, dest), journal);
  ASSERT_TRUE(r.result.has_value()) << fmt::format("{}", r.result.error());
  EXPECT_EQ(read_all(dest), read_all(o.source));
  EXPECT_EQ(r.progress, o.size);

  proxy.clear_rules();
  proxy.add_rule(
      R"({"match": {"method": "GET", "headers": {"Range": "^bytes=8388608-"}}, "action": {"ignore_range": true}})");
  const fs::path dest2 = f.dir / "ignored-always";
  auto journal2 = journal_for(o, dest2);
  auto failed = download(target_for(c, o, dest2), journal2);
  ASSERT_FALSE(failed.result.has_value());
  EXPECT_EQ(failed.result.error().kind(), ErrorKind::Network);
  EXPECT_EQ(failed.result.error().message(), "Part of the download arrived incomplete. Retrying may succeed.");
  EXPECT_FALSE(fs::exists(dest2));
  // The other parts are kept for the next attempt; the refused range is not among them.
  for (const JournalPart& p : journal2.parts) EXPECT_NE(p.part, 2u);
  EXPECT_LE(failed.progress, o.size - 8 * kMiB);
}

TEST_F(DownloadTest, ACutBodyIsRetriedAndProgressIsNotCountedTwice) {
  const auto& moto = test::server("moto");
  test::FaultProxy proxy(moto);
  auto c = f.client(proxy.server());
  for (std::uint64_t size : {5 * kMiB, 20 * kMiB}) {
    SCOPED_TRACE(size);
    const Object o = put_object(c, size);
    proxy.clear_rules();
    proxy.add_rule(R"({"match": {"method": "GET"}, "times": 2, "action": {"cut_body_after": 1000000}})");
    const fs::path dest = f.dir / ("cut-" + std::to_string(size));
    auto journal = journal_for(o, dest);
    auto r = download(target_for(c, o, dest), journal);
    ASSERT_TRUE(r.result.has_value()) << fmt::format("{}", r.result.error());
    EXPECT_EQ(read_all(dest), read_all(o.source));
    EXPECT_EQ(r.progress, size);
  }
}

// An interrupted download keeps its finished parts; the next attempt fetches only the rest.
TEST_F(DownloadTest, AnInterruptedDownloadResumesFromItsJournal) {
  const auto& moto = test::server("moto");
  test::FaultProxy proxy(moto);
  auto c = f.client(proxy.server());
  const Object o = put_object(c, 30 * kMiB);
  const fs::path dest = f.dir / "resumed";
  auto journal = journal_for(o, dest);
  auto t = target_for(c, o, dest);
  t.part_concurrency = 1;
  proxy.add_rule(
      R"({"match": {"method": "GET", "headers": {"Range": "^bytes=16777216-"}}, "action": {"cut_body_after": 100}})");
  auto first = download(t, journal);
  ASSERT_FALSE(first.result.has_value());
  EXPECT_EQ(first.result.error().kind(), ErrorKind::Network);
  ASSERT_EQ(journal.parts.size(), 2u);
  EXPECT_TRUE(fs::exists(partial_of(dest, journal)));
  EXPECT_EQ(first.progress, 16 * kMiB);
  EXPECT_EQ(first.found, 0u);

  proxy.clear_rules();
  proxy.clear_log();
  auto second = download(t, journal);
  ASSERT_TRUE(second.result.has_value()) << fmt::format("{}", second.result.error());
  EXPECT_EQ(read_all(dest), read_all(o.source));
  EXPECT_EQ(second.progress, o.size);
  // The two parts taken over are done but did not move in this run: no rate counts them.
  EXPECT_EQ(second.found, 16 * kMiB);
  EXPECT_EQ(gets_in(proxy.log()), 2u);  // parts 3 and 4 only
}

// An object written by one request and carrying no full-object checksum is checked by the MD5
// its ETag names, the ranges an earlier attempt left on disk included: a byte flipped on the
// wire in a range the first attempt kept fails the resumed download, and the same resume of an
// intact first range completes.
TEST_F(DownloadTest, AResumedDownloadChecksTheRangesItHadByTheEtagsMd5) {
  const auto& moto = test::server("moto");
  test::FaultProxy proxy(moto);
  auto c = f.client(proxy.server());
  for (const bool flipped : {true, false}) {
    SCOPED_TRACE(flipped ? "a byte of the first range flipped" : "intact");
    const Object o = put_object(c, 20 * kMiB, flipped ? 11 : 12);
    const fs::path dest = f.dir / (flipped ? "md5-flipped" : "md5-intact");
    auto journal = journal_for(o, dest);
    auto t = target_for(c, o, dest);
    t.expected_checksum.reset();
    aws::s3::HeadObjectInput in;
    in.bucket = o.bucket;
    in.key = o.key;
    auto head = f.run(c.client->head_object(in));
    ASSERT_TRUE(head && head->etag) << "no ETag";
    t.etag = head->etag;
    t.part_concurrency = 1;
    proxy.clear_rules();
    if (flipped)
      proxy.add_rule(
          R"({"match": {"method": "GET", "headers": {"Range": "^bytes=0-"}}, "action": {"corrupt": {"offset": 10}}})");
    proxy.add_rule(
        R"({"match": {"method": "GET", "headers": {"Range": "^bytes=16777216-"}}, "action": {"cut_body_after": 100}})");
    auto first = download(t, journal);
    ASSERT_FALSE(first.result.has_value());
    EXPECT_EQ(first.result.error().kind(), ErrorKind::Network);
    ASSERT_EQ(journal.parts.size(), 2u);

    proxy.clear_rules();
    auto second = download(t, journal);
    if (flipped) {
      ASSERT_FALSE(second.result.has_value());
      EXPECT_EQ(second.result.error().kind(), ErrorKind::Conflict);
      EXPECT_EQ(second.result.error().message(),
                "The downloaded file failed its MD5 integrity check. It was not kept.");
      EXPECT_FALSE(fs::exists(dest));
      EXPECT_FALSE(fs::exists(partial_of(dest, journal)));
    } else {
      ASSERT_TRUE(second.result.has_value()) << fmt::format("{}", second.result.error());
      EXPECT_EQ(read_all(dest), read_all(o.source));
    }
  }
}

// A partial file removed while the download runs is refused, never re-created with holes.
TEST_F(DownloadTest, APartialFileDeletedMidDownloadIsRefused) {
  const auto& moto = test::server("moto");
  test::FaultProxy proxy(moto);
  auto c = f.client(proxy.server());
  const Object o = put_object(c, 20 * kMiB);
  const fs::path dest = f.dir / "vanishing";
  auto journal = journal_for(o, dest);
  const fs::path partial = partial_of(dest, journal);
  auto t = target_for(c, o, dest);
  t.part_concurrency = 1;
  proxy.add_rule(
      R"({"match": {"method": "GET", "headers": {"Range": "^bytes=8388608-"}}, "action": {"delay_headers": 2}})");

  // The journal file on disk gains a line when part 1 is recorded.
  const fs::path journal_file = journal.path;
  const auto parts_on_disk = [&] {
    const std::string text = read_all(journal_file);
    return std::count(text.begin(), text.end(), '\n') - 1;
  };
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !removed && std::chrono::steady_clock::now() < until;) {
      if (parts_on_disk() >= 1 && fs::remove(partial)) removed = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto r = download(t, journal);
  remover.join();
  ASSERT_TRUE(removed.load());
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(r.result.error().message(), "The partial download file could not be checked.");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(dest));
}

// What is placed is what was checked: a byte of the partial file changed after its range was
// received and recorded (by anything else on the machine) ends in the integrity refusal.
TEST_F(DownloadTest, AByteChangedInThePartialFileBeforePlacementIsRefused) {
  const auto& moto = test::server("moto");
  test::FaultProxy proxy(moto);
  auto c = f.client(proxy.server());
  const Object o = put_object(c, 20 * kMiB);
  const fs::path dest = f.dir / "tampered";
  auto journal = journal_for(o, dest);
  const fs::path partial = partial_of(dest, journal);
  auto t = target_for(c, o, dest);
  t.part_concurrency = 1;
  // The last range waits while the first, already recorded, is changed on disk.
  proxy.add_rule(
      R"({"match": {"method": "GET", "headers": {"Range": "^bytes=16777216-"}}, "action": {"delay_headers": 2}})");
  const fs::path journal_file = journal.path;
  const auto parts_on_disk = [&] {
    const std::string text = read_all(journal_file);
    return std::count(text.begin(), text.end(), '\n') - 1;
  };
  std::atomic<bool> changed{false};
  std::thread changer([&] {
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !changed && std::chrono::steady_clock::now() < until;) {
      if (parts_on_disk() >= 1) {
        const int fd = ::open(partial.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
          const char flipped = static_cast<char>(~byte_at(100, 7));
          changed = ::pwrite(fd, &flipped, 1, 100) == 1;
          ::close(fd);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto r = download(t, journal);
  changer.join();
  ASSERT_TRUE(changed.load());
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(r.result.error().message(), "The downloaded file failed its CRC32 integrity check. It was not kept.");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(partial));
}

// Every range is pinned to the version the download started from: by its ETag (If-Match) or,
// for an object listed without one, by the listing's LastModified (If-Unmodified-Since). An
// answer of another version from a service that ignores the condition is refused, never mixed
// into the file.
TEST_F(DownloadTest, EveryRangeIsPinnedAndAnAnswerOfAnotherVersionIsRefused) {
  const auto& moto = test::server("moto");
  struct Case {
    const char* name;
    bool by_etag;
    const char* rewritten;  // the answer header the proxy changes on the second range, or none
    const char* value;
  };
  const std::vector<Case> cases = {
      {"etag pin kept", true, nullptr, nullptr},
      {"time pin kept", false, nullptr, nullptr},
      {"etag pin, other ETag", true, "ETag", "\"0123456789abcdef0123456789abcdef\""},
      {"time pin, later Last-Modified", false, "Last-Modified", "Wed, 01 Jan 2098 00:00:00 GMT"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::FaultProxy proxy(moto);
    auto c = f.client(proxy.server());
    const Object o = put_object(c, 20 * kMiB);
    aws::s3::HeadObjectInput in;
    in.bucket = o.bucket;
    in.key = o.key;
    auto head = f.run(c.client->head_object(in));
    ASSERT_TRUE(head.has_value());
    const fs::path dest = f.dir / ("pinned-" + std::string(k.by_etag ? "etag" : "time") + (k.rewritten ? "-x" : ""));
    auto journal = journal_for(o, dest);
    auto t = target_for(c, o, dest);
    t.part_concurrency = 1;
    if (k.by_etag) {
      t.etag = head->etag;
    } else {
      t.unmodified_since = head->last_modified;
    }
    if (k.rewritten) {
      proxy.add_rule(nlohmann::json{{"match", {{"method", "GET"}, {"headers", {{"Range", "^bytes=8388608-"}}}}},
                                    {"action", {{"response_headers", {{k.rewritten, k.value}}}}}});
    }
    proxy.clear_log();
    auto r = download(t, journal);
    std::size_t gets = 0;
    for (const auto& e : proxy.log()) {
      if (e["method"] != "GET") continue;
      ++gets;
      const auto& h = e["headers"];
      if (k.by_etag) {
        EXPECT_EQ(h.value("if-match", ""), *head->etag);
        EXPECT_FALSE(h.contains("if-unmodified-since"));
      } else {
        EXPECT_TRUE(h.contains("if-unmodified-since")) << e.dump();
        EXPECT_FALSE(h.contains("if-match"));
      }
    }
    EXPECT_GE(gets, 2u);
    if (!k.rewritten) {
      ASSERT_TRUE(r.result.has_value()) << fmt::format("{}", r.result.error());
      EXPECT_EQ(read_all(dest), read_all(o.source));
      continue;
    }
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().kind(), ErrorKind::Conflict);
    EXPECT_EQ(r.result.error().message(), "The object changed on the server during the operation.");
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(partial_of(dest, journal)));
  }
}

// A time pin the server itself checks: the object was replaced after the listing that pinned
// it (its LastModified is later than the pin), so the server refuses the first range with 412
// and nothing of the newer version is received. moto and RGW both check If-Unmodified-Since on
// a ranged GET.
TEST_F(DownloadTest, AServerRefusesARangePinnedByTimeToAnObjectReplacedSince) {
  for (const char* server : {"moto", "rgw"}) {
    SCOPED_TRACE(server);
    test::FaultProxy proxy(test::server(server));
    auto c = f.client(proxy.server());
    const Object o = put_object(c, 20 * kMiB);
    aws::s3::HeadObjectInput in;
    in.bucket = o.bucket;
    in.key = o.key;
    auto head = f.run(c.client->head_object(in));
    ASSERT_TRUE(head.has_value());
    ASSERT_TRUE(head->last_modified.has_value());
    const fs::path dest = f.dir / (std::string("replaced-") + server);
    auto journal = journal_for(o, dest);
    auto t = target_for(c, o, dest);
    t.part_concurrency = 1;
    t.unmodified_since = *head->last_modified - std::chrono::seconds(10);
    proxy.clear_log();
    auto r = download(t, journal);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().kind(), ErrorKind::Conflict);
    EXPECT_EQ(r.result.error().message(), "The object changed on the server during the operation.");
    std::vector<int> statuses;
    for (const auto& e : proxy.log()) {
      if (e["method"] == "GET" && e["headers"].contains("if-unmodified-since"))
        statuses.push_back(e.value("status", 0));
    }
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), 412) << "the server did not check the time pin";
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(partial_of(dest, journal)));
  }
}

// A download dropped while its write jobs wait for the blocking pool (the only stop of a sync
// transfer) unwinds only after those jobs have ended: they hold the partial file and the bytes
// they write, so no descriptor number the task gave back can be written through by them.
TEST_F(DownloadTest, ADroppedDownloadNeverWritesThroughAReusedDescriptor) {
  const auto& rgw = test::server("rgw");
  auto c = f.client(rgw);
  const Object o = put_object(c, 64 * kMiB);
  const fs::path dest = f.dir / "dropped";
  auto journal = journal_for(o, dest);
  auto t = target_for(c, o, dest);
  auto control = TransferControl::create();
  auto progress = std::make_shared<ProgressMeter>();
  auto handle = f.runtime.spawn(run_download(t, journal, control, progress, Fixture::quick_retries()));
  ASSERT_TRUE(eventually([&] { return progress->done() > 0 || handle.is_finished(); }));
  ASSERT_FALSE(handle.is_finished()) << "the download ended before the pool was filled";

  // Every thread of the blocking pool is taken: the download's next write jobs wait behind.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto holding = std::make_shared<std::atomic<int>>(0);
  std::vector<rt::JoinHandle<void>> blockers;
  for (int i = 0; i < 4; ++i) {
    blockers.push_back(f.runtime.spawn(f.runtime.spawn_blocking([release, holding] {
      ++*holding;
      while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    })));
  }
  ASSERT_TRUE(eventually([&] { return holding->load() == 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the ranges' next writes queue up
  handle.abort();
  // A task that did not wait for its jobs is gone by now; its descriptors are free for others.
  eventually([&] { return handle.is_finished(); }, std::chrono::milliseconds(300));
  std::vector<int> decoys;
  for (int i = 0; i < 16; ++i) {
    const fs::path decoy = f.dir / ("decoy-" + std::to_string(i));
    decoys.push_back(::open(decoy.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(decoys.back(), 0);
  }
  release->store(true);
  ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
  // Every job queued before these has ended once all four run at the same time.
  auto gate = std::make_shared<std::latch>(4);
  std::vector<rt::JoinHandle<void>> drains;
  for (int i = 0; i < 4; ++i) {
    drains.push_back(f.runtime.spawn(f.runtime.spawn_blocking([gate] { gate->arrive_and_wait(); })));
  }
  ASSERT_TRUE(eventually(
      [&] { return std::all_of(drains.begin(), drains.end(), [](const auto& d) { return d.is_finished(); }); }));
  for (std::size_t i = 0; i < decoys.size(); ++i) {
    struct stat st {};
    ASSERT_EQ(::fstat(decoys[i], &st), 0);
    EXPECT_EQ(st.st_size, 0) << "decoy " << i << " was written by a job of the dropped download";
    ::close(decoys[i]);
  }
}

// A preparation made before the attempt (the queue's turn makes one with its look at the
// destination) is taken as it is when the attempt would have made the same one; a cancelled
// attempt, or one that plans another partial file, deletes it; a failed one is the attempt's
// failure.
TEST_F(DownloadTest, APreparationMadeBeforeTheAttemptIsTakenOrLeavesNothingBehind) {
  const auto& moto = test::server("moto");
  auto c = f.client(moto);
  const Object o = put_object(c, 70 * 1024);
  enum class Kind { Taken, Cancelled, OtherPartial, Failed };
  struct Case {
    const char* name;
    Kind kind;
  };
  for (const Case& k : {Case{"taken", Kind::Taken}, Case{"cancelled", Kind::Cancelled},
                        Case{"other partial", Kind::OtherPartial}, Case{"failed", Kind::Failed}}) {
    SCOPED_TRACE(k.name);
    const fs::path dest = f.dir / "early" / k.name / "object.bin";
    auto journal = journal_for(o, dest);
    const fs::path partial = partial_of(dest, journal);
    auto other_journal = journal_for(o, dest.parent_path() / "other.bin");
    const fs::path other = dest.parent_path() / partial_of(dest.parent_path() / "other.bin", other_journal).filename();
    auto t = target_for(c, o, dest);
    auto control = TransferControl::create();
    detail::FileId made;
    if (k.kind == Kind::Failed) {
      t.prepared = std::unexpected(internal_error("prepared badly"));
    } else {
      auto prepared = prepare_download_blocking(f.dir.path(), dest, k.kind == Kind::OtherPartial ? other : partial);
      ASSERT_TRUE(prepared.has_value()) << fmt::format("{}", prepared.error());
      made = prepared->partial->id;
      t.prepared = std::move(*prepared);
    }
    if (k.kind == Kind::Cancelled) control->cancel();
    auto r = download(t, journal, control);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(other));
    switch (k.kind) {
      case Kind::Taken: {
        ASSERT_TRUE(r.result.has_value()) << fmt::format("{}", r.result.error());
        EXPECT_EQ(read_all(dest), read_all(o.source));
        struct stat st {};
        ASSERT_EQ(::stat(dest.c_str(), &st), 0);
        EXPECT_EQ((detail::FileId{st.st_dev, st.st_ino}), made);  // the very file made before the attempt
        break;
      }
      case Kind::OtherPartial:
        ASSERT_TRUE(r.result.has_value()) << fmt::format("{}", r.result.error());
        EXPECT_EQ(read_all(dest), read_all(o.source));
        break;
      case Kind::Cancelled:
        ASSERT_FALSE(r.result.has_value());
        EXPECT_EQ(r.result.error().kind(), ErrorKind::Cancelled);
        EXPECT_FALSE(fs::exists(dest));
        break;
      case Kind::Failed:
        ASSERT_FALSE(r.result.has_value());
        EXPECT_EQ(r.result.error().message(), "prepared badly");
        EXPECT_FALSE(fs::exists(dest));
        break;
    }
  }
}

}  // namespace
}  // namespace qv::core::transfer::testing
