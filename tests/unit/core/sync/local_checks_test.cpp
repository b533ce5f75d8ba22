/*
 * Runs sync's local file checks against real files in a per-test temporary folder: reading a
 * file's state, deciding whether it has rested long enough, probing it for writers under a lock,
 * and hashing it. Asynchronous calls are driven to their end with block_on, while the probe and
 * the part size arithmetic are called directly. State lookups answer in two layers: an outer
 * result that can carry an error, and an inner optional that is empty when there is no usable
 * regular file. Device and inode numbers from lstat tie the checks together, so another file under
 * the same name is told apart.
 */
#include "core/sync/local_checks.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "core/sync/hashing.hpp"
#include "core/transfer/etag/etag.hpp"
#include "platform/crypto/checksum.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/unit/core/service/test_logging.hpp"

namespace qv::core::sync {
namespace {

namespace stdfs = std::filesystem;

// The stream closes on return, so the bytes are on file and no writer is left open for the probe
// to refuse. Truncating keeps the inode of an existing file; a test that needs another identity
// has to rename a second file over the name.
void write_file(const stdfs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Sets the file's modification time (seconds and nanoseconds since 1970).
void set_mtime(const stdfs::path& p, std::int64_t sec, long nsec) {
  // UTIME_OMIT leaves the access time alone. The call itself moves the file's change time to now,
  // so a test that compares change times must run lstat after it.
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class LocalChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::testing::install_test_logger();
    // The process id and the test name keep tests that run at the same time in separate folders.
    dir_ = stdfs::temp_directory_path() / ("qv-local-checks-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a run that never reached TearDown may have left under the same name.
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override {
    if (socket_ >= 0) ::close(socket_);
    stdfs::remove_all(dir_);
  }

  // A regular file, a link to it, a folder, a FIFO and a bound socket in the folder.
  void make_special_entries() {
    write_file(dir_ / "file", "abc");
    stdfs::create_symlink(dir_ / "file", dir_ / "link");
    stdfs::create_directories(dir_ / "folder");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = (dir_ / "socket").string();
    // Strictly less, so that at least one of the zero bytes from addr{} remains behind the copied
    // name as its terminator.
    ASSERT_LT(name.size(), sizeof(addr.sun_path));
    std::copy(name.begin(), name.end(), addr.sun_path);
    // Binding is what creates the entry in the folder. Closing the descriptor does not remove it;
    // remove_all in TearDown does.
    ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }

  qv::rt::Runtime runtime_;
  stdfs::path dir_;
  // Stays -1 in tests that make no socket, which tells TearDown there is nothing to close.
  int socket_ = -1;
};

TEST_F(LocalChecksTest, OnlyRegularFilesHaveAState) {
  make_special_entries();
  set_mtime(dir_ / "file", 1700000000, 123456789);
  auto file = runtime_.block_on(local_file_state(dir_ / "file"));
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->has_value());
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / "file").c_str(), &st), 0);
  // The size is 3 for "abc". The same write time appears twice: in nanoseconds since 1970, and in
  // 100 ns ticks offset by kFileTimeUnixEpoch, where 123456789 ns becomes 1234567 ticks and the
  // last 89 ns are dropped. The final value is the change time in nanoseconds.
  EXPECT_EQ(**file, (LocalFileState{3, 1700000000123456789, 1700000000LL * 10000000 + 1234567 + kFileTimeUnixEpoch,
                                    FileIdentity{st.st_dev, st.st_ino},
                                    std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec}));
  // The link points to a regular file and still has no state, so links are not followed. A missing
  // name and a path below a regular file fail differently in the system, yet both must come back
  // as an empty state and not as an error.
  for (const char* name : {"link", "folder", "fifo", "socket", "missing", "file/below"}) {
    SCOPED_TRACE(name);
    auto state = runtime_.block_on(local_file_state(dir_ / name));
    ASSERT_TRUE(state.has_value());
    EXPECT_FALSE(state->has_value());
  }
}

TEST_F(LocalChecksTest, NoSpecialFileIsEverOpened) {
  make_special_entries();
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch starts after the entries are made, so the opens that created them are not counted.
  // Watching a folder reports opens of its entries too.
  ASSERT_GE(::inotify_add_watch(watch, dir_.c_str(), IN_OPEN), 0);
  for (const char* name : {"fifo", "socket", "link", "folder"}) {
    SCOPED_TRACE(name);
    auto probed = probe_file_in_use(dir_ / name, std::nullopt);
    ASSERT_FALSE(probed.has_value());
    // A refusal without an inner error means there is no regular file to probe; a file in use
    // carries a Conflict there instead.
    EXPECT_FALSE(probed.error().error.has_value());
    auto hashed = runtime_.block_on(hash_sync_file(dir_ / name));
    ASSERT_FALSE(hashed.has_value());
    EXPECT_EQ(hashed.error().kind(), ErrorKind::Conflict);
    EXPECT_EQ(hashed.error().message(), kReplacedFileMessage);
    auto settled = runtime_.block_on(settled_local_file_state(dir_ / name));
    ASSERT_TRUE(settled.has_value());
    EXPECT_FALSE(settled->has_value());
  }
  char events[4096];
  // With IN_NONBLOCK an empty queue makes read return -1 at once instead of waiting, so a negative
  // result means no open was seen.
  EXPECT_LT(::read(watch, events, sizeof(events)), 0) << "an entry of the folder was opened";
  ::close(watch);
}

TEST_F(LocalChecksTest, SettledMeansTenSecondsOldAndNotInTheFuture) {
  LocalFileState state;
  state.last_write = 1000000000;
  struct Case {
    std::int64_t now;
    bool settled;
  };
  // Ticks are 100 ns, so 99,000,000 of them are 9.9 s. The limit is inclusive: an age of exactly
  // kSettledTicks is settled, one tick less is not. A negative age counts as unsettled.
  const std::vector<Case> cases = {
      {state.last_write + 99000000, false},  // 9.9 s
      {state.last_write + kSettledTicks - 1, false},
      {state.last_write + kSettledTicks, true},  // 10.0 s
      {state.last_write, false},
      {state.last_write - 1, false},  // written in the future
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now - state.last_write);
    EXPECT_EQ(is_settled(state, c.now), c.settled);
  }

  write_file(dir_ / "f", "x");
  set_mtime(dir_ / "f", 1700000000, 0);
  const std::int64_t written = file_time_ticks(1700000000, 0);
  // The clock is passed in, so the ages are exact and the test does not have to wait ten seconds.
  auto at = [&](std::int64_t now) {
    return runtime_.block_on(settled_local_file_state(dir_ / "f", [now] { return now; }));
  };
  auto young = at(written + kSettledTicks - 1);
  ASSERT_TRUE(young.has_value());
  EXPECT_FALSE(young->has_value());
  auto old = at(written + kSettledTicks);
  ASSERT_TRUE(old.has_value());
  EXPECT_TRUE(old->has_value());
  // A future time: the plain state still answers.
  set_mtime(dir_ / "f", 4000000000, 0);
  // The write time is now in 2096 while the clock given still stands in 2023, which makes the age
  // negative.
  auto future = at(written + kSettledTicks);
  ASSERT_TRUE(future.has_value());
  EXPECT_FALSE(future->has_value());
  // Shows that the empty answer above comes from the settling rule, not from a failure to read the
  // time.
  auto plain = runtime_.block_on(local_file_state(dir_ / "f"));
  ASSERT_TRUE(plain.has_value() && plain->has_value());
}

TEST_F(LocalChecksTest, ATimeBefore1970HasNoModifiedTime) {
  write_file(dir_ / "old", "x");
  set_mtime(dir_ / "old", -86400, 500);
  auto state = runtime_.block_on(local_file_state(dir_ / "old"));
  ASSERT_TRUE(state.has_value() && state->has_value());
  EXPECT_EQ((*state)->modified, std::nullopt);
  // Nanoseconds count forwards even before 1970, so 500 ns adds 5 ticks to the negative seconds.
  // The offset lets last_write hold a time for which modified is empty.
  EXPECT_EQ((*state)->last_write, kFileTimeUnixEpoch - 86400LL * 10000000 + 5);
  EXPECT_EQ((*state)->size, 1u);
}

TEST_F(LocalChecksTest, TheProbeRefusesWritersAndHoldsTheFile) {
  write_file(dir_ / "f", "content");
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / "f").c_str(), &st), 0);
  const FileIdentity walked{st.st_dev, st.st_ino};

  {
    const int writer = ::open((dir_ / "f").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // The other descriptor has written nothing and holds no lock; being open for writing is enough
    // to be refused. It is closed before the asserts, so an early return leaks nothing.
    auto probed = probe_file_in_use(dir_ / "f", walked);
    ::close(writer);
    ASSERT_FALSE(probed.has_value());
    ASSERT_TRUE(probed.error().error.has_value());
    const CoreError& e = *probed.error().error;
    ASSERT_TRUE(e.is<errors::Conflict>());
    EXPECT_EQ(e.get_if<errors::Conflict>()->target, (dir_ / "f").string());
    EXPECT_EQ(e.message(), "That file is open in another program, so sync left it alone and will try again.");
  }
  {
    const int reader = ::open((dir_ / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto probed = probe_file_in_use(dir_ / "f", walked);
    ::close(reader);
    EXPECT_TRUE(probed.has_value());
  }
  {
    // Another holder's write lock on the file.
    const int locker = ::open((dir_ / "f").c_str(), O_RDONLY | O_CLOEXEC);
    // Zeroed start and length cover the whole file, and open file description locks require l_pid
    // to be 0. Such locks belong to the open description, so two of them can conflict even within
    // this one process, which lets the test play both sides.
    struct flock lock {};
    lock.l_type = F_RDLCK;
    ASSERT_EQ(::fcntl(locker, F_OFD_SETLK, &lock), 0);
    auto probed = probe_file_in_use(dir_ / "f", walked);
    EXPECT_TRUE(probed.has_value()) << "read locks share";
    ::close(locker);
  }

  auto guard = probe_file_in_use(dir_ / "f", walked);
  ASSERT_TRUE(guard.has_value());
  // While it is held a writer cannot lock the file, and a rename goes through.
  const int other = ::open((dir_ / "f").c_str(), O_RDWR | O_CLOEXEC);
  struct flock wlock {};
  // A write lock needs a descriptor open for writing, hence O_RDWR on both attempts.
  wlock.l_type = F_WRLCK;
  EXPECT_NE(::fcntl(other, F_OFD_SETLK, &wlock), 0);
  ::close(other);
  stdfs::rename(dir_ / "f", dir_ / "g");
  // A rename changes the name and not the inode, so the guard keeps its identity and its lock.
  EXPECT_EQ((*guard)->state().identity, walked);
  guard->reset();
  const int after = ::open((dir_ / "g").c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(::fcntl(after, F_OFD_SETLK, &wlock), 0) << "the lock ends with the guard";
  ::close(after);
}

TEST_F(LocalChecksTest, TheProbeAndTheHashRefuseAnotherFileThanTheWalkSaw) {
  write_file(dir_ / "f", "walked");
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / "f").c_str(), &st), 0);
  const FileIdentity walked{st.st_dev, st.st_ino};
  write_file(dir_ / "other", "outside");
  // The second file is created while the first still exists, so the two cannot share an inode
  // number, and the rename then puts a different identity under the walked name.
  stdfs::rename(dir_ / "other", dir_ / "f");
  auto probed = probe_file_in_use(dir_ / "f", walked);
  ASSERT_FALSE(probed.has_value());
  EXPECT_FALSE(probed.error().error.has_value());
  auto hashed = runtime_.block_on(hash_sync_file(dir_ / "f", walked));
  ASSERT_FALSE(hashed.has_value());
  EXPECT_EQ(hashed.error().message(), kReplacedFileMessage);
}

TEST_F(LocalChecksTest, HashesAreOnePassSha256AndMd5) {
  // Up to and across one piece, and across what one blocking job reads (8 pieces).
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, kHashBufferBytes, kHashBufferBytes + 1,
                           3 * kHashBufferBytes - 7, 8 * kHashBufferBytes, 8 * kHashBufferBytes + 1}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // The pattern repeats every 251 bytes, so pieces read twice or in the wrong order change the
    // hash unless their length is a multiple of 251.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) % 251);
    write_file(dir_ / "f", bytes);
    const qv::crypto::ByteView view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    qv::crypto::Checksum sha(qv::crypto::ChecksumAlgorithm::Sha256);
    sha.update(view);
    qv::crypto::Md5 md5;
    md5.update(view);
    const auto md5_digest = md5.finish();
    const ContentHashes want{sha.finish_base64(),
                             qv::crypto::hex_encode(qv::crypto::ByteView(md5_digest.data(), md5_digest.size()))};
    auto got = runtime_.block_on(hash_sync_file(dir_ / "f"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
    // 32 digest bytes make 44 base64 characters, the last one padding.
    EXPECT_EQ(got->sha256.size(), 44u);
    EXPECT_EQ(got->sha256.back(), '=');
    EXPECT_EQ(got->md5.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto guard = probe_file_in_use(dir_ / "f", std::nullopt);
    ASSERT_TRUE(guard.has_value());
    // Hashing through the held guard must give the same result as hashing by path.
    auto held = runtime_.block_on(hash_guarded_file(*guard));
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(*held, want);
    if (size == 0) {
      // The known digests of empty input, a check that does not depend on the crypto helpers that
      // computed the wanted values.
      EXPECT_EQ(got->sha256, "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
      EXPECT_EQ(got->md5, "d41d8cd98f00b204e9800998ecf8427e");
    }
  }
  auto missing = runtime_.block_on(hash_sync_file(dir_ / "missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::PathRejected);
  EXPECT_EQ(missing.error().message(), "That folder no longer exists.");
}

// The part sizes tried for an object of a given size and part count: each gives that count,
// none twice, at most the cap, and the sizes tools send in are among them, however large the
// parts or however few (300 MiB in 128 MiB parts), and also when they are not whole MiB.
TEST(MultipartPartSizesTest, TheSizesToolsSendInThatGiveTheListedPartCountOwnFirst) {
  constexpr std::uint64_t M = 1024 * 1024;
  struct Case {
    std::string name;
    std::uint64_t size;
    std::uint64_t parts;
    std::vector<std::uint64_t> among;  // sizes that must be tried
    std::optional<std::uint64_t> first = std::nullopt;
  };
  // A part size fits when the object size divided by it, rounded up, is the part count. For 19 MiB
  // in 3 parts, 7, 8 and 9 MiB all fit, while 10 MiB would give 2.
  const std::vector<Case> cases = {
      {"the AWS CLI's 8 MiB parts, 3 of them", 19 * M, 3, {8 * M, 7 * M, 9 * M}},
      {"rclone's 5 MiB parts, 40 of them", 39 * 5 * M + 1, 40, {5 * M}},
      {"last part exactly full", 40 * M, 5, {8 * M}},
      {"this program's own 16 MiB parts first", 40 * M, 3, {16 * M}, 16 * M},
      {"300 MiB in 128 MiB parts", 300 * M, 3, {128 * M}},
      {"41 MiB in 40 MiB parts", 41 * M, 2, {40 * M, 32 * M}},
      {"129 MiB in 64 MiB parts", 129 * M, 3, {64 * M}},
      {"7.5 MiB parts", 20 * M, 3, {15 * M / 2}},
      {"10,000,000 byte parts", 25 * M, 3, {10'000'000}},
      {"5 GiB in 1 GiB parts", 5 * 1024 * M + 1, 6, {1024 * M}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sizes = multipart_part_size_candidates(c.size, c.parts);
    ASSERT_FALSE(sizes.empty());
    EXPECT_LE(sizes.size(), kMaxPartSizeCandidates);
    EXPECT_EQ(std::set<std::uint64_t>(sizes.begin(), sizes.end()).size(), sizes.size());
    for (std::uint64_t p : sizes) {
      // Rounds up in integers: 19 MiB in 8 MiB parts is two full parts and a rest of 3 MiB, so 3.
      EXPECT_EQ((c.size + p - 1) / p, c.parts) << p;
    }
    for (std::uint64_t p : c.among) EXPECT_NE(std::find(sizes.begin(), sizes.end(), p), sizes.end()) << p;
    if (c.first) {
      EXPECT_EQ(sizes.front(), *c.first);
    }
  }
  // A wide range (two parts of a large object) is cut at the cap, the roundest sizes kept.
  const auto wide = multipart_part_size_candidates(1000 * M, 2);
  // Every size from 500 MiB to just under 1000 MiB gives two parts, far more than the cap admits.
  ASSERT_EQ(wide.size(), kMaxPartSizeCandidates);
  EXPECT_NE(std::find(wide.begin(), wide.end(), 512 * M), wide.end());
  EXPECT_NE(std::find(wide.begin(), wide.end(), 504 * M), wide.end());

  struct Edge {
    std::string name;
    std::uint64_t size;
    std::uint64_t parts;
    std::vector<std::uint64_t> sizes;
  };
  // An empty object has no bytes to fill even one part. At UINT64_MAX the rounding sum used above
  // would wrap around, so the expected answer is an empty list.
  for (const Edge& e : std::vector<Edge>{{"one part: the whole object", 3 * M + 5, 1, {3 * M + 5}},
                                         {"more parts than bytes", 3, 4, {}},
                                         {"empty", 0, 1, {}},
                                         {"no parts", 5 * M, 0, {}},
                                         {"2^63 + 1 in two parts: no service holds it", (1ULL << 63) + 1, 2, {}},
                                         {"2^64 - 1 in two parts", UINT64_MAX, 2, {}}}) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(multipart_part_size_candidates(e.size, e.parts), e.sizes);
  }
}

TEST_F(LocalChecksTest, MultipartEtagsOfSeveralPartSizesComeFromOneRead) {
  // Part sizes that are and are not multiples of the read piece, and a file that ends on a part
  // boundary for one of them.
  const std::size_t size = 3 * 1048576 + 4096;
  std::string bytes(size, '\0');
  // The i / 977 term shifts the 251-byte pattern as the file goes on, so parts at different
  // offsets differ in content.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) % 251);
  write_file(dir_ / "f", bytes);
  // The 3149824 bytes make 4, 3, 1, 1 and 5 parts in this order; the third size is larger than the
  // whole file.
  const std::vector<std::uint64_t> part_sizes = {1048576, 1048576 + 2048, 5 * 1048576, size, 700000};
  std::vector<std::string> want;
  for (std::uint64_t p : part_sizes) {
    std::vector<qv::crypto::Md5Digest> parts;
    for (std::size_t at = 0; at < size; at += p)
      parts.push_back(qv::crypto::md5(std::string_view(bytes).substr(at, p)));
    // A multipart ETag is built from the MD5 digests of the parts in order and ends with a dash
    // and their count.
    want.push_back(*transfer::etag::of_part_md5s(parts));
  }
  auto got = runtime_.block_on(multipart_etags_of_file(dir_ / "f", std::nullopt, part_sizes));
  ASSERT_TRUE(got.has_value()) << debug_text(got.error());
  EXPECT_EQ(*got, want);
  EXPECT_TRUE((*got)[0].ends_with("-4"));
  EXPECT_TRUE((*got)[3].ends_with("-1"));
  auto none = runtime_.block_on(multipart_etags_of_file(dir_ / "f", std::nullopt, {}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // A part of zero bytes would never advance through the file, so it is an error, whereas an empty
  // list of sizes succeeds with an empty result.
  auto zero = runtime_.block_on(multipart_etags_of_file(dir_ / "f", std::nullopt, {0}));
  EXPECT_FALSE(zero.has_value());
}

}  // namespace
}  // namespace qv::core::sync
