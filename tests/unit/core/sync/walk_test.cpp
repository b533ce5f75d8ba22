// The folder walk and the name-folding probe on real folders. This machine's file systems fold
// nothing, so a folding folder is the probe's metadata seam, and the walk is given the flags.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/sync/walk.hpp"
#include "tests/support/unprivileged.hpp"
#include "tests/unit/core/transfer/support/temp_dir.hpp"

namespace qv::core::sync {
namespace {

namespace stdfs = std::filesystem;

// A tick is 100 nanoseconds.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
// The walk's reference time: 2024-01-01T00:00:00Z in ticks since 1601.
constexpr std::int64_t kReferenceUnixSeconds = 1'704'067'200;
// Unix seconds are scaled to ticks first and then shifted, because the epoch constant is itself in
// ticks.
constexpr std::int64_t kReference = kReferenceUnixSeconds * kTicksPerSecond + kFileTimeUnixEpoch;

// Writes a file whose modification time lies `age_ticks` before the reference time.
void write_aged(const stdfs::path& p, std::string_view bytes, std::int64_t age_ticks = 60 * kTicksPerSecond) {
  stdfs::create_directories(p.parent_path());
  qv::testing::write_file(p, bytes);
  // A negative age gives a time after the reference.
  const std::int64_t ticks = kReference - age_ticks - kFileTimeUnixEpoch;  // since 1970
  struct timespec times[2];
  times[0].tv_sec = ticks / kTicksPerSecond;
  // What is left over below a second is in units of 100 ns. For an age of 9.9 s the division gives
  // the second 10 s before the reference and a rest of 1,000,000 ticks, so 100,000,000 ns.
  times[0].tv_nsec = (ticks % kTicksPerSecond) * 100;
  times[1] = times[0];
  // An ASSERT that fails in a helper leaves the helper alone, not the test that called it.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::set<std::string> keys_of(const LocalScan& s) {
  std::set<std::string> out;
  for (const auto& [k, v] : s.entries) out.insert(k);
  return out;
}

// The fixed reference_ticks makes file ages independent of the machine's clock.
WalkRequest request_for(const stdfs::path& folder, FoldFlags flags = {false, false}) {
  WalkRequest r;
  r.folder = folder;
  r.prefix = "backup/";
  r.reference_ticks = kReference;
  r.flags = flags;
  return r;
}

TEST(SyncWalk, EntersRegularFilesAndLeavesOutLinksSpecialFilesAndIgnoredNames) {
  qv::testing::TempDir outside;
  write_aged(outside / "secret.txt", "not yours");
  qv::testing::TempDir dir;
  write_aged(dir / "a.txt", "a");
  write_aged(dir / "sub" / "b.txt", "bb");
  write_aged(dir / "sub" / "deeper" / "c.txt", "ccc");
  // Names on the ignore list, files and folders alike, are never entered nor reported.
  for (const char* ignored : {"x.tmp", "~$doc.docx", ".~lock.notes.odt#", "desktop.ini", "THUMBS.DB", "dl.crdownload",
                              ".qv-0123.part", "cache.tmp/inside.txt", "Thumbs.db/inside.txt"})
    write_aged(dir / ignored, "ignored");
  // A link to a file outside and a link to a folder outside are not followed.
  stdfs::create_symlink(outside / "secret.txt", dir / "link.txt");
  stdfs::create_directory_symlink(outside.path(), dir / "linked-folder");
  // A FIFO and a socket: never opened (opening the FIFO would block the walk for ever).
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir / "sock").string();
  // sun_path is a fixed array, so a long temp path would overrun it in the copy below. Strictly
  // less keeps one byte for the closing zero that addr{} has already set.
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  auto scan = walk_sync_folder(request_for(dir.path()));
  ::close(sock);
  ASSERT_TRUE(scan.has_value()) << debug_text(scan.error());
  EXPECT_EQ(keys_of(*scan), (std::set<std::string>{"a.txt", "sub/b.txt", "sub/deeper/c.txt"}));
  // What the walk passes over on purpose is no issue: links, special files and ignored names leave
  // no trace in the result.
  EXPECT_TRUE(scan->issues.empty());
  EXPECT_TRUE(scan->held_back.empty());
  EXPECT_EQ(scan->folder, dir.path());
  const LocalFileRecord b = walked_file_record(scan->folder, "sub/b.txt", scan->entries.at("sub/b.txt"));
  EXPECT_EQ(b.path, dir / "sub" / "b.txt");
  EXPECT_EQ(b.size, 2u);
  struct stat st {};
  ASSERT_EQ(::lstat(b.path.c_str(), &st), 0);
  // modified counts nanoseconds since 1970, unlike the ticks since 1601 in the request.
  EXPECT_EQ(b.modified, std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
  ASSERT_TRUE(b.identity);
  EXPECT_EQ(b.identity->device, std::uint64_t(st.st_dev));
  EXPECT_EQ(b.identity->inode, std::uint64_t(st.st_ino));
}

// The root of the walk is followed when it is a link, although links found below it are not.
TEST(SyncWalk, AFolderThatIsALinkIsWalked) {
  qv::testing::TempDir real;
  write_aged(real / "a.txt", "a");
  qv::testing::TempDir holder;
  stdfs::create_directory_symlink(real.path(), holder / "folder");
  auto scan = walk_sync_folder(request_for(holder / "folder"));
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(keys_of(*scan), (std::set<std::string>{"a.txt"}));
}

TEST(SyncWalk, HoldsBackFilesModifiedMomentsAgoOrInTheFuture) {
  qv::testing::TempDir dir;
  struct Case {
    const char* name;
    std::int64_t age_ticks;
    bool held;
  };
  const std::vector<Case> cases = {
      {"ten-seconds.txt", 10 * kTicksPerSecond, false},
      {"nine-point-nine.txt", 99 * kTicksPerSecond / 10, true},
      {"just-now.txt", 0, true},
      {"future.txt", -3600 * kTicksPerSecond, true},
      {"old.txt", 86400 * kTicksPerSecond, false},
  };
  for (const Case& c : cases) write_aged(dir / c.name, "x", c.age_ticks);
  auto scan = walk_sync_folder(request_for(dir.path()));
  ASSERT_TRUE(scan.has_value());
  const std::set<std::string> held(scan->held_back.begin(), scan->held_back.end());
  for (const Case& c : cases) {
    EXPECT_EQ(held.contains(c.name), c.held) << c.name;
    EXPECT_EQ(scan->entries.contains(c.name), !c.held) << c.name;
  }
}

// The number in a file's name is how many folders named d lie above it. Level 32 is still read and
// level 33 is not, which leaves 32 files.
TEST(SyncWalk, StopsBelowTheDepthLimit) {
  qv::testing::TempDir dir;
  stdfs::path p = dir.path();
  for (int depth = 1; depth <= 33; ++depth) {
    p /= "d";
    write_aged(p / ("at-" + std::to_string(depth) + ".txt"), "x");
  }
  auto scan = walk_sync_folder(request_for(dir.path()));
  ASSERT_TRUE(scan.has_value());
  std::string at32, at33;
  for (int i = 0; i < 32; ++i) at32 += "d/";
  // at33 is built first because the next line turns the shared folder prefix into a file path.
  at33 = at32 + "d/at-33.txt";
  at32 += "at-32.txt";
  EXPECT_TRUE(scan->entries.contains(at32));
  EXPECT_FALSE(scan->entries.contains(at33));
  EXPECT_EQ(scan->entries.size(), 32u);
}

TEST(SyncWalk, ASetCancelFlagStopsTheWalkBeforeItReadsFurther) {
  qv::testing::TempDir dir;
  for (int i = 0; i < 200; ++i)
    write_aged(dir / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".txt"), "x");
  WalkRequest request = request_for(dir.path());
  // The request and the test hold the same flag, so storing true takes effect without touching the
  // request again.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  request.cancel = flag;
  auto whole = walk_sync_folder(request);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->entries.size(), 200u);

  flag->store(true);
  auto stopped = walk_sync_folder(request);
  // A stopped walk still returns a value, so has_value does not tell it from a finished one.
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->entries.empty());
  EXPECT_TRUE(stopped->issues.empty());
}

TEST(SyncWalk, NamesThatCannotTakePartBecomeIssues) {
  qv::testing::TempDir dir;
  write_aged(dir / "fine.txt", "ok");
  write_aged(dir / "a\\b.txt", "backslash");
  write_aged(dir / std::string("bad-\xff.txt"), "not text");
  write_aged(dir / std::string("folder-\xfe") / "in.txt", "in a folder that is not text");
  auto scan = walk_sync_folder(request_for(dir.path()));
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(keys_of(*scan), (std::set<std::string>{"fine.txt"}));
  // The folder whose name is not text counts once; the file inside it adds no issue of its own.
  ASSERT_EQ(scan->issues.size(), 3u);
  std::set<std::string> reasons;
  for (const ScanIssue& i : scan->issues) {
    ASSERT_TRUE(i.error);
    const auto* rejected = i.error->get_if<errors::PathRejected>();
    ASSERT_NE(rejected, nullptr) << debug_text(*i.error);
    EXPECT_EQ(rejected->reason, PathRejectReason::InvalidCharacter);
    reasons.insert(rejected->message);
  }
  // The backslash is its own sentence; the two names that are not text share theirs.
  EXPECT_EQ(reasons.size(), 2u);
}

TEST(SyncWalk, NameCollisionsOnlyUnderTheFlagsThatFoldThem) {
  qv::testing::TempDir dir;
  write_aged(dir / "Report.txt", "1");
  write_aged(dir / "report.txt", "2");
  write_aged(dir / "caf\xc3\xa9.txt", "composed");
  write_aged(dir / "cafe\xcc\x81.txt", "decomposed");
  struct Case {
    FoldFlags flags;
    std::size_t entries;
    std::size_t collisions;
  };
  // Each flag merges one pair of the four names: case folding joins Report.txt and report.txt,
  // normalization joins the two spellings of café. With both on, two entries and two collisions
  // remain.
  for (const Case& c :
       std::vector<Case>{{{false, false}, 4, 0}, {{true, false}, 3, 1}, {{false, true}, 3, 1}, {{true, true}, 2, 2}}) {
    auto scan = walk_sync_folder(request_for(dir.path(), c.flags));
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(scan->entries.size(), c.entries) << c.flags.folds_case << c.flags.folds_normalization;
    ASSERT_EQ(scan->issues.size(), c.collisions);
    for (const ScanIssue& i : scan->issues) {
      // A collision carries the other spelling and no error, whereas a rejected name carries an
      // error. The order in which a folder is read is not fixed, so the test follows
      // other_spelling instead of naming the winner.
      ASSERT_TRUE(i.other_spelling);
      EXPECT_FALSE(i.error);
      // The spelling seen first stays in the sync; the issue names it.
      EXPECT_TRUE(scan->entries.contains(*i.other_spelling));
      EXPECT_FALSE(scan->entries.contains(i.path));
    }
  }
}

TEST(SyncWalk, TheFolderItselfMustBeAFolder) {
  qv::testing::TempDir dir;
  write_aged(dir / "file", "x");
  auto not_dir = walk_sync_folder(request_for(dir / "file"));
  ASSERT_FALSE(not_dir.has_value());
  const auto* rejected = not_dir.error().get_if<errors::PathRejected>();
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->reason, PathRejectReason::OutsideGrant);
  EXPECT_EQ(rejected->message, "The folder this job syncs is not a folder any more.");
  auto missing = walk_sync_folder(request_for(dir / "gone"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::PathRejected);
}

// One file name tests both foldings: it has letters that change case and an e followed by a
// combining accent. The first upper-case spelling leaves the accent apart, the second composes it.
// The name itself must be on the ignore list so that a walk passes it over.
TEST(FoldProbe, NameFormAndItsTwoSpellings) {
  const std::string name = fold_probe_name("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(name, ".qv-fold-probe-0123456789abcdef0123456789abcdef-cafe\xcc\x81.part");
  EXPECT_TRUE(is_ignored_sync_name(name));
  EXPECT_EQ(fold_probe_upper(name), ".QV-FOLD-PROBE-0123456789ABCDEF0123456789ABCDEF-CAFE\xcc\x81.PART");
  EXPECT_EQ(fold_probe_upper_nfc(name), ".QV-FOLD-PROBE-0123456789ABCDEF0123456789ABCDEF-CAF\xc3\x89.PART");
}

TEST(FoldProbe, LearnsTheFlagsAndLeavesNothingBehind) {
  qv::testing::TempDir dir;
  // This machine's folder folds nothing.
  EXPECT_EQ(probe_name_folding(dir.path()), (FoldFlags{false, false}));
  EXPECT_TRUE(stdfs::is_empty(dir.path()));

  // A case-folding folder answers the upper-case spelling; one that folds both answers both.
  struct Case {
    bool upper;
    bool upper_nfc;
    FoldFlags expected;
  };
  // The answer for the decomposed upper-case spelling decides folds_case and the one for the
  // composed spelling decides folds_normalization, as the third row shows.
  for (const Case& c :
       std::vector<Case>{{true, false, {true, false}}, {true, true, {true, true}}, {false, true, {false, true}}}) {
    std::vector<stdfs::path> asked;
    // The callback replaces the look-up of a spelling on disk and says whether it exists.
    auto flags = probe_name_folding(dir.path(), [&](const stdfs::path& p) {
      asked.push_back(p);
      const std::string n = p.filename().string();
      // The bytes C3 89 are the composed É, which the decomposed spelling does not contain.
      const bool nfc = n.find("\xc3\x89") != std::string::npos;
      return nfc ? c.upper_nfc : c.upper;
    });
    EXPECT_EQ(flags, c.expected);
    // Both spellings are asked for, even when the first is answered with no.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].parent_path(), dir.path());
    EXPECT_TRUE(stdfs::is_empty(dir.path()));
  }
  // A folder the probe cannot write to: the platform default.
  EXPECT_EQ(probe_name_folding(dir / "missing"), (FoldFlags{false, false}));
}

TEST(FoldProbe, AFolderItCannotWriteToFoldsNothingOnThisPlatform) {
  // What backup jobs read: a folder of another user, a read-only mount, a snapshot. Report.txt
  // and report.txt in it are two files.
  qv::testing::TempDir dir;
  const stdfs::path folder = dir / "theirs";
  stdfs::create_directory(folder);
  write_aged(folder / "Report.txt", "upper");
  write_aged(folder / "report.txt", "lower");
  // The folder is closed to writing after the two files are in it; any earlier and they could not
  // be created without privileges.
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  struct Probed {
    FoldFlags flags;
    int write_errno = 0;
  };
  // A process with root's privileges ignores the mode bits, so the probe has to run without them.
  const Probed probed = qv::test::without_file_privileges([&] {
    Probed p;
    const stdfs::path tried = folder / "written";
    // This trial write proves that the folder refuses. Without it the test could pass for the
    // wrong reason, since a probe that succeeds on this file system also reports no folding.
    const int fd = ::open(tried.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // errno is saved at once, before another call can change it.
    p.write_errno = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    p.flags = probe_name_folding(folder);
    return p;
  });
  ASSERT_EQ(probed.write_errno, EACCES) << "the folder must refuse the probe's write";
  EXPECT_EQ(probed.flags, (FoldFlags{false, false}));
  // Two entries mean that neither the trial write nor the probe left a file.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(folder), {}), 2);

  auto scan = walk_sync_folder(request_for(folder, probed.flags));
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(keys_of(*scan), (std::set<std::string>{"Report.txt", "report.txt"}));
  EXPECT_TRUE(scan->issues.empty());
}

}  // namespace
}  // namespace qv::core::sync
