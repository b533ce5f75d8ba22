// A resumed ranged download of a 4 GiB object whose ranges but the last are on disk (a sparse
// partial file and its journal) first checks the recorded ranges against the file, then hashes
// them in file order while the last one is fetched. A stop of that download (a failed range, a
// cancel, an abort of its task), during the check or during the hashing, waits for the step in
// flight and no more, and the download never ends while a read of its partial file is still
// running.
//
// Every pread of this process passes through the hook below, which counts the reads of the
// watched partial file and holds one of them until the test lets it go: what is read after that
// is what the stop waited for. The object's size and ETag are the target's; the fault proxy
// answers the one range that is fetched, so no 4 GiB object is stored anywhere.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/transfer/control/control.hpp"
#include "core/transfer/download/download.hpp"
#include "tests/integration/transfer/fixture.hpp"
#include "tests/support/fault_proxy.hpp"

namespace reads {
std::atomic<bool> watching{false};
std::mutex mutex;
std::condition_variable changed;
std::string name;                            // guarded by mutex: the watched file's name
std::uint64_t hold_offset = 0;               // guarded by mutex
int hold_visit = 0;                          // guarded by mutex: the read of hold_offset to hold (from 1)
int visits = 0;                              // guarded by mutex
bool held = false;                           // guarded by mutex
bool let_go = false;                         // guarded by mutex
std::atomic<std::uint64_t> after_let_go{0};  // bytes asked by reads that began after the let-go
std::atomic<int> in_flight{0};

bool watched(int fd) {
  char link[4096] = {};
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
  if (n <= 0) return false;
  std::lock_guard g(mutex);
  return !name.empty() && std::string_view(link, static_cast<std::size_t>(n)).ends_with("/" + name);
}

ssize_t counted(int fd, void* buffer, std::size_t count, off_t offset) {
  if (!watching.load() || !watched(fd)) return static_cast<ssize_t>(::syscall(SYS_pread64, fd, buffer, count, offset));
  ++in_flight;
  {
    std::unique_lock g(mutex);
    if (let_go) after_let_go += count;
    if (static_cast<std::uint64_t>(offset) == hold_offset && ++visits == hold_visit) {
      held = true;
      changed.notify_all();
      changed.wait(g, [] { return let_go; });
    }
  }
  const auto n = static_cast<ssize_t>(::syscall(SYS_pread64, fd, buffer, count, offset));
  --in_flight;
  return n;
}
}  // namespace reads

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  return reads::counted(fd, buffer, count, offset);
}
extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  return reads::counted(fd, buffer, count, offset);
}

namespace qv::core::transfer::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kSize = 4096 * kMiB;
constexpr std::uint64_t kPartSize = 8 * kMiB;  // the ranged download's part size at this size
constexpr std::uint32_t kParts = kSize / kPartSize;
// The most one step reads: a job of the resume check, a step of the hashing.
constexpr std::uint64_t kStep = 16 * kMiB;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

enum class Stop { FailedRange, Cancel, AbortedOwner };

// Which read of the partial file is held: the resume check's (the first read of an offset) or
// the hashing in order's (the second).
enum class Phase { ResumeCheck = 1, Hashing = 2 };

struct Case {
  const char* name;
  Stop stop;
  Phase phase;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class DownloadStopTest : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override {
    reads::watching = false;
    let_go();
  }
  static void let_go() {
    std::lock_guard g(reads::mutex);
    reads::let_go = true;
    reads::changed.notify_all();
  }
  Fixture f;
};

TEST_P(DownloadStopTest, AStopOfAResumedDownloadWaitsForOneStep) {
  const Case c = GetParam();
  const auto& moto = test::server("moto");
  test::FaultProxy proxy(moto);
  auto client = f.client(proxy.server());
  const std::string bucket = test::unique_name("stop");
  const std::string key = "big.bin";
  // The one range left to fetch: refused after a while, or held until the stop cuts it off.
  const std::string last_range = "^bytes=" + std::to_string(kSize - kPartSize) + "-";
  if (c.stop == Stop::FailedRange) {
    proxy.add_rule(
        nlohmann::json{{"match", {{"method", "GET"}, {"headers", {{"Range", last_range}}}}},
                       {"action", {{"respond", {{"status", 403}, {"code", "AccessDenied"}, {"delay_headers", 2}}}}}});
  } else {
    proxy.add_rule(nlohmann::json{{"match", {{"method", "GET"}, {"headers", {{"Range", last_range}}}}},
                                  {"action", {{"respond", {{"status", 500}, {"delay_headers", 600}}}}}});
  }

  // On tmpfs, where the holes of the sparse file read as zeros without filling the page cache.
  char pattern[] = "/dev/shm/qv-stop-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  struct Remove {
    fs::path dir;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove{root};
  const fs::path dest = root / "big.bin";
  TransferJournal journal = f.open_journal(TransferDirection::Download, bucket, key, dest, kSize);
  const std::string zeros_crc = crypto::checksum_base64(crypto::ChecksumAlgorithm::Crc32, std::string(kPartSize, '\0'));
  journal.parts.clear();
  for (std::uint32_t k = 1; k < kParts; ++k)
    journal.parts.push_back(JournalPart{k, kPartSize, std::nullopt, "crc32:" + zeros_crc});
  ASSERT_TRUE(f.run(rewrite_journal(journal)));
  const fs::path partial = *partial_download_path(dest, journal.header);
  {
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    ::close(fd);
  }

  DownloadTarget t;
  t.client = client;
  t.bucket = bucket;
  t.key = key;
  t.root = root;
  t.destination = dest;
  t.size = kSize;
  t.etag = "\"0123456789abcdef0123456789abcdef\"";  // a plain MD5: the ranges are hashed in order
  t.part_concurrency = 4;

  // The resume check reads each recorded range once; the hashing in order reads them again.
  // The read 2 MiB into the first range of the phase is held.
  {
    std::lock_guard g(reads::mutex);
    reads::name = partial.filename().string();
    reads::hold_offset = 2 * kMiB;
    reads::hold_visit = static_cast<int>(c.phase);
    reads::visits = 0;
    reads::held = false;
    reads::let_go = false;
  }
  reads::after_let_go = 0;
  reads::watching = true;

  auto control = TransferControl::create();
  auto progress = std::make_shared<ProgressMeter>();
  auto handle = f.runtime.spawn(run_download(t, journal, control, progress, Fixture::quick_retries()));
  {
    std::unique_lock g(reads::mutex);
    ASSERT_TRUE(reads::changed.wait_for(g, 300s, [] { return reads::held; }))
        << "the ranges on disk were read in the phase";
  }

  switch (c.stop) {
    case Stop::FailedRange:
      ASSERT_TRUE(eventually([&] {
        for (const auto& e : proxy.log())
          if (e["status"] == 403) return true;
        return false;
      })) << "the last range was refused";
      break;
    case Stop::Cancel:
      control->cancel();
      break;
    case Stop::AbortedOwner:
      handle.abort();
      break;
  }
  // The stop waits for the step in flight, which the held read keeps going.
  EXPECT_FALSE(eventually([&] { return handle.is_finished(); }, 300ms))
      << "the download ended while a job reading its partial file still ran";
  let_go();
  ASSERT_TRUE(eventually([&] { return handle.is_finished(); }, 300s));
  EXPECT_EQ(reads::in_flight.load(), 0) << "a read of the partial file runs on after the download ended";
  const std::uint64_t after = reads::after_let_go.load();
  RecordProperty("hashed_after_let_go", static_cast<int>(after / 1024));
  EXPECT_LE(after, kStep) << "the stop waited for " << after / kMiB << " MiB of reading";

  auto ended = f.run(handle.join());
  if (c.stop == Stop::AbortedOwner) {
    EXPECT_FALSE(ended.has_value()) << "the aborted download gave a result";
  } else {
    ASSERT_TRUE(ended.has_value()) << ended.error().message;
    ASSERT_FALSE(ended->has_value()) << "the stopped download completed";
    EXPECT_EQ(ended->error().kind(), c.stop == Stop::Cancel ? ErrorKind::Cancelled : ErrorKind::AccessDenied)
        << fmt::format("{}", ended->error());
  }
  EXPECT_FALSE(fs::exists(dest));
}

INSTANTIATE_TEST_SUITE_P(Stops, DownloadStopTest,
                         ::testing::Values(Case{"FailedRangeWhileHashing", Stop::FailedRange, Phase::Hashing},
                                           Case{"CancelWhileHashing", Stop::Cancel, Phase::Hashing},
                                           Case{"AbortedOwnerWhileHashing", Stop::AbortedOwner, Phase::Hashing},
                                           Case{"CancelWhileChecking", Stop::Cancel, Phase::ResumeCheck},
                                           Case{"AbortedOwnerWhileChecking", Stop::AbortedOwner, Phase::ResumeCheck}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A multipart object whose layout the service does not state, with every range on disk: the
// ranges are hashed in file order on the likeliest part size, and when that one does not make the
// ETag, the other sizes tried go over the finished file in bounded steps. A cancel during that
// pass waits for the step in flight and no more, however large the file.
class LaterLayoutsStopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    reads::watching = false;
    std::lock_guard g(reads::mutex);
    reads::let_go = true;
    reads::changed.notify_all();
  }
  Fixture f;
};

TEST_F(LaterLayoutsStopTest, ACancelDuringThePassOverGuessedLayoutsWaitsForOneStep) {
  const auto& moto = test::server("moto");
  test::FaultProxy proxy(moto);
  auto client = f.client(proxy.server());
  const std::string bucket = test::unique_name("stop");
  const std::string key = "parts.bin";
  const std::string etag = "\"0123456789abcdef0123456789abcdef-64\"";
  // The object's head, for part 1 too (no part count: the layout is not stated, as on RGW).
  proxy.add_rule(nlohmann::json{
      {"match", {{"method", "HEAD"}}},
      {"action",
       {{"respond", {{"status", 200}, {"headers", {{"ETag", etag}, {"Content-Length", std::to_string(kSize)}}}}}}}});

  char pattern[] = "/dev/shm/qv-stop-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  struct Remove {
    fs::path dir;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove{root};
  const fs::path dest = root / "parts.bin";
  TransferJournal journal = f.open_journal(TransferDirection::Download, bucket, key, dest, kSize);
  const std::string zeros_crc = crypto::checksum_base64(crypto::ChecksumAlgorithm::Crc32, std::string(kPartSize, '\0'));
  journal.parts.clear();
  for (std::uint32_t k = 1; k <= kParts; ++k)
    journal.parts.push_back(JournalPart{k, kPartSize, std::nullopt, "crc32:" + zeros_crc});
  ASSERT_TRUE(f.run(rewrite_journal(journal)));
  const fs::path partial = *partial_download_path(dest, journal.header);
  {
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    ::close(fd);
  }

  DownloadTarget t;
  t.client = client;
  t.bucket = bucket;
  t.key = key;
  t.root = root;
  t.destination = dest;
  t.size = kSize;
  t.etag = etag;
  t.part_concurrency = 4;

  // The resume check reads each range once, the hashing in order again, the pass over the other
  // part sizes a third time: its read 2 MiB into the file is held.
  {
    std::lock_guard g(reads::mutex);
    reads::name = partial.filename().string();
    reads::hold_offset = 2 * kMiB;
    reads::hold_visit = 3;
    reads::visits = 0;
    reads::held = false;
    reads::let_go = false;
  }
  reads::after_let_go = 0;
  reads::watching = true;

  auto control = TransferControl::create();
  auto progress = std::make_shared<ProgressMeter>();
  auto handle = f.runtime.spawn(run_download(t, journal, control, progress, Fixture::quick_retries()));
  {
    std::unique_lock g(reads::mutex);
    ASSERT_TRUE(reads::changed.wait_for(g, 300s, [] { return reads::held; }))
        << "the finished file was read for the other part sizes";
  }
  control->cancel();
  EXPECT_FALSE(eventually([&] { return handle.is_finished(); }, 300ms))
      << "the download ended while a job reading its partial file still ran";
  {
    std::lock_guard g(reads::mutex);
    reads::let_go = true;
    reads::changed.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return handle.is_finished(); }, 300s));
  EXPECT_EQ(reads::in_flight.load(), 0) << "a read of the partial file runs on after the download ended";
  const std::uint64_t after = reads::after_let_go.load();
  EXPECT_LE(after, kStep) << "the cancel waited for " << after / kMiB << " MiB of reading";
  auto ended = f.run(handle.join());
  ASSERT_TRUE(ended.has_value()) << ended.error().message;
  ASSERT_FALSE(ended->has_value()) << "the cancelled download completed";
  EXPECT_EQ(ended->error().kind(), ErrorKind::Cancelled) << fmt::format("{}", ended->error());
  EXPECT_FALSE(fs::exists(dest));
}

}  // namespace
}  // namespace qv::core::transfer::testing
