// Putting a finished download in place on file systems that lack hard links, or lack
// renameat2's RENAME_NOREPLACE as well: whatever the file system offers, an entry already at
// the destination is never replaced.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/transfer/download/partial.hpp"
#include "tests/unit/core/transfer/support/temp_dir.hpp"

namespace qv::core::transfer::detail {
namespace {

namespace stdfs = std::filesystem;

// What the stand-in calls answer: 0 lets the real call run, anything else fails with that errno.
int g_link_errno = 0;
int g_rename_errno = 0;

// Fails as a system call does, with -1 and the reason in errno, so the code under test picks its
// fallback from the same values a real file system would give.
int link_standin(int from_dir, const char* from, int to_dir, const char* to) {
  if (g_link_errno == 0) return PlaceCalls::system().link(from_dir, from, to_dir, to);
  errno = g_link_errno;
  return -1;
}
int rename_standin(int from_dir, const char* from, int to_dir, const char* to) {
  if (g_rename_errno == 0) return PlaceCalls::system().rename_noreplace(from_dir, from, to_dir, to);
  errno = g_rename_errno;
  return -1;
}

// A file that cannot be opened reads as an empty string, so a match with expected text also proves
// that the file is there.
std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A dangling link is its own case because a check that follows links finds nothing there, yet a
// plain rename would replace the link.
enum class AtTarget { Nothing, File, DanglingLink };

TEST(Placement, WithoutHardLinksOrNoReplaceRenamesAnExistingEntryIsNeverReplaced) {
  struct Case {
    const char* what;
    int link_errno;
    int rename_errno;  // 0: the file system's own RENAME_NOREPLACE
    AtTarget at_target;
    bool placed;
  };
  // Every row makes the hard link fail, so placing falls to the no-replace rename. Where that
  // answers EINVAL or ENOSYS too, the last resort is to look at the target and then rename. In the
  // third row, EOPNOTSUPP and then EINVAL lead to that check, which finds nothing, and the file is
  // placed.
  const std::vector<Case> cases = {
      {"no hard links: the no-replace rename places it", EPERM, 0, AtTarget::Nothing, true},
      {"no hard links: the no-replace rename refuses a file", EXDEV, 0, AtTarget::File, false},
      {"no RENAME_NOREPLACE (EINVAL): checked rename places it", EOPNOTSUPP, EINVAL, AtTarget::Nothing, true},
      {"no RENAME_NOREPLACE (EINVAL): checked rename refuses a file", EPERM, EINVAL, AtTarget::File, false},
      {"no RENAME_NOREPLACE (ENOSYS): checked rename refuses a file", ENOSYS, ENOSYS, AtTarget::File, false},
      {"no RENAME_NOREPLACE (ENOSYS): checked rename refuses a dangling link", EPERM, ENOSYS, AtTarget::DanglingLink,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qv::testing::TempDir dir;
    const stdfs::path target = dir.path() / "report.pdf";
    const std::string partial_name = ".qv-0123456789abcdef0123456789abcdef.part";
    // The temporary stream is destroyed at the end of the statement, so the bytes are written and
    // the file closed before it is placed.
    std::ofstream(dir.path() / partial_name, std::ios::binary) << "downloaded";
    if (c.at_target == AtTarget::File) std::ofstream(target, std::ios::binary) << "the user's own";
    if (c.at_target == AtTarget::DanglingLink) stdfs::create_symlink(dir.path() / "nowhere", target);

    auto folder = std::make_shared<DestinationFolder>();
    folder->path = dir.path();
    // This one open directory serves as the partial file's folder and as the target folder.
    folder->dir = qv::fs::File(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folder->dir.fd(), 0);
    PartialFile partial;
    partial.folder = folder;
    partial.name = partial_name;
    partial.path = dir.path() / partial_name;

    // The globals keep their values after a row, so both are set again for each one.
    g_link_errno = c.link_errno;
    g_rename_errno = c.rename_errno;
    auto placed =
        place_blocking(partial, folder->dir.fd(), "report.pdf", target, PlaceCalls{link_standin, rename_standin});
    if (c.placed) {
      ASSERT_TRUE(placed.has_value()) << debug_text(placed.error());
      EXPECT_EQ(read_all(target), "downloaded");
      EXPECT_FALSE(stdfs::exists(partial.path));
      continue;
    }
    ASSERT_FALSE(placed.has_value());
    const auto* conflict = placed.error().get_if<errors::Conflict>();
    ASSERT_NE(conflict, nullptr) << debug_text(placed.error());
    EXPECT_EQ(conflict->message, "A file appeared at the destination while downloading. Nothing was replaced.");
    // A refusal loses neither side: the finished bytes stay under the partial name and the entry
    // at the target is untouched.
    EXPECT_EQ(read_all(partial.path), "downloaded");
    if (c.at_target == AtTarget::File) {
      EXPECT_EQ(read_all(target), "the user's own");
    }
    // symlink_status looks at the link itself; a status that follows it would report nothing
    // there.
    if (c.at_target == AtTarget::DanglingLink) {
      EXPECT_TRUE(stdfs::is_symlink(stdfs::symlink_status(target)));
    }
  }
}

}  // namespace
}  // namespace qv::core::transfer::detail
