/*
 * Checks, on real temporary directories, how the folders leading to a download's file are opened
 * or made. The check takes the chosen folder and the file's full path, goes through the levels
 * between them from the top, creates what is missing and hands back the parent as a path with an
 * open descriptor. A path outside the folder, a symlink, a file in the way or a refusal by the
 * caller's LevelCheck ends it with an error. Most tests run the asynchronous form to completion on
 * the fixture's runtime; the LevelCheck test calls the blocking form directly.
 */
#include "core/transfer/destination/destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "core/transfer/paths/paths.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/unit/core/transfer/support/log_capture.hpp"
#include "tests/unit/core/transfer/support/temp_dir.hpp"

namespace qv::core::transfer {
namespace {

namespace fs = std::filesystem;

class DestinationTest : public ::testing::Test {
 protected:
  // The captured log is reached through a function and not owned by the fixture, so records left
  // by an earlier test would otherwise be counted in this one.
  DestinationTest() {
    qv::testing::log_capture();
    qv::testing::log_capture().clear();
  }
  std::expected<DestinationFolder, CoreError> check(const fs::path& folder, const fs::path& destination) {
    return runtime_.block_on(check_download_destination(folder, destination));
  }
  // The error names the level that is a link and not the file asked for, so comparing it also
  // proves where the walk stopped.
  CoreError link_error(const fs::path& level) {
    return path_rejected_error(level.string(), PathRejectReason::OutsideGrant,
                               "A link inside the destination folder could lead outside it. Remove it or choose "
                               "another folder.");
  }

  qv::rt::Runtime runtime_{{.workers = 2, .blocking_threads = 2}};
  qv::testing::TempDir temp_;
  // Built from temp_, so it has to be declared after it: members are initialised in declaration
  // order. The folder is not created here; each test decides whether it exists.
  fs::path data_ = temp_ / "data";
};

TEST_F(DestinationTest, PathsOutsideTheFolderAreRefusedByComponents) {
  fs::create_directories(data_);
  // "data2" begins with the text of the chosen folder but is another component, so comparing
  // string prefixes would let it in. "data/a/../../f" starts inside and climbs out to "f" beside
  // the folder. The last path is relative.
  for (const fs::path& dest :
       {temp_ / "data2" / "f", temp_ / "f", data_ / "a" / ".." / ".." / "f", fs::path("data/f")}) {
    auto r = check(data_, dest);
    ASSERT_FALSE(r) << dest;
    EXPECT_EQ(r.error(), path_rejected_error(dest.string(), PathRejectReason::OutsideGrant,
                                             "That path is outside the chosen folder."));
  }
  EXPECT_FALSE(fs::exists(data_ / "a")) << "nothing is created for a refused path";
}

TEST_F(DestinationTest, LevelsAreCreatedTopDownAndTheParentIsHandedBack) {
  fs::create_directories(data_ / "a");
  auto direct = check(data_, data_ / "f");
  ASSERT_TRUE(direct) << display_text(direct.error());
  EXPECT_EQ(direct->path, data_);

  // A trailing slash gives the chosen folder an empty last path component, which must not make the
  // destination look as if it were outside.
  auto nested = check(data_.string() + "/", data_ / "a" / "b" / "c" / "f");
  ASSERT_TRUE(nested) << display_text(nested.error());
  EXPECT_EQ(nested->path, data_ / "a" / "b" / "c");
  EXPECT_TRUE(fs::is_directory(data_ / "a" / "b" / "c"));
  // The handed-back descriptor is the folder itself: a file made relative to it lands there.
  const int fd = ::openat(nested->dir.fd(), "made", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(fs::exists(data_ / "a" / "b" / "c" / "made"));
}

// The level check is asked of every level as it is opened, top down, before anything is made
// inside it: a refused level gets nothing created in it, and its refusal is the answer.
TEST_F(DestinationTest, ALevelTheCheckRefusesGetsNothingMadeInsideIt) {
  fs::create_directories(data_ / "a");
  struct Case {
    fs::path refused;                // the level refused ("" for none)
    std::vector<fs::path> asked;     // the levels asked, in order
    std::vector<fs::path> made;      // the levels that exist after
    std::vector<fs::path> not_made;  // the levels that do not
  };
  // Levels are relative to the chosen folder: an empty path is that folder itself. "-" equals no
  // level, so that row refuses nothing and shows the full order of questions.
  const std::vector<Case> cases = {
      {"-", {"", "a", "a/b"}, {"a/b"}, {}},
      {"", {""}, {}, {"a/b"}},
      {"a", {"", "a"}, {}, {"a/b"}},
      {"a/b", {"", "a", "a/b"}, {"a/b"}, {"a/b/c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    // Only "a/b" is removed between rows, so each row starts with "a" present and "b" missing.
    fs::remove_all(data_ / "a" / "b");
    std::vector<fs::path> asked;
    const CoreError no = path_rejected_error("x", PathRejectReason::ReservedLocation, "not here");
    // Records each level before answering, so a refused level still appears in the order compared
    // below. The name hides the fixture's check() within the loop.
    LevelCheck check = [&](int fd, const fs::path& below) -> std::expected<void, CoreError> {
      EXPECT_GE(fd, 0);
      asked.push_back(below);
      if (below == c.refused) return std::unexpected(no);
      return {};
    };
    // Showing that nothing is made inside "a/b" takes a path that goes deeper. The walk makes
    // "a/b", opens it and only then asks, so the refused folder itself remains while "c" does not
    // appear.
    const fs::path dest = c.refused == "a/b" ? data_ / "a" / "b" / "c" / "f" : data_ / "a" / "b" / "f";
    auto r = check_download_destination_blocking(data_, dest, check);
    std::vector<fs::path> expected_asked = c.asked;
    if (c.refused == "-") {
      ASSERT_TRUE(r) << display_text(r.error());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), no);
    }
    EXPECT_EQ(asked, expected_asked);
    for (const fs::path& m : c.made) EXPECT_TRUE(fs::is_directory(data_ / m)) << m;
    for (const fs::path& m : c.not_made) EXPECT_FALSE(fs::exists(data_ / m)) << m;
  }
}

TEST_F(DestinationTest, AChosenFolderThatIsGoneIsMadeAgainWhenItsParentExists) {
  // The chosen folder was not created in this test, so the walk makes it first and then "x" inside
  // it.
  auto again = check(data_, data_ / "x" / "f");
  ASSERT_TRUE(again);
  EXPECT_TRUE(fs::is_directory(data_ / "x"));

  // Here the parent, "gone", is missing too. Only the last component of the chosen folder may be
  // created, so this fails and the error names the chosen folder, not the file.
  const fs::path orphan = temp_ / "gone" / "data";
  auto r = check(orphan, orphan / "f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), path_rejected_error(orphan.string(), PathRejectReason::Empty, "That folder no longer exists."));
  EXPECT_EQ(qv::testing::log_capture().count("could not create a destination folder"), 1u);
}

TEST_F(DestinationTest, AFileWhereAFolderIsNeededIsAConflict) {
  fs::create_directories(data_);
  qv::testing::write_file(data_ / "a", "file");
  auto r = check(data_, data_ / "a" / "b" / "f");
  ASSERT_FALSE(r);
  // The conflict names the file that blocks the way, "data/a", and not the download's own path.
  EXPECT_EQ(r.error(), CoreError(errors::Conflict{.target = (data_ / "a").string(),
                                                  .message = "A file already exists where a folder is needed."}));
  EXPECT_FALSE(fs::exists(data_ / "a" / "b"));
}

TEST_F(DestinationTest, ALinkIsRefusedAtEveryLevel) {
  // Links at level 0 (the chosen folder), 1 and 2, each pointing at a real folder inside the
  // chosen one; and a dangling link.
  const std::vector<fs::path> levels = {data_, data_ / "a", data_ / "a" / "b"};
  for (std::size_t at = 0; at < levels.size(); ++at) {
    SCOPED_TRACE(at);
    // remove_all does not follow symlinks: after round 0 it removes the link and leaves "real" in
    // place, which is why that is removed separately.
    fs::remove_all(data_);
    fs::remove_all(temp_ / "real");
    fs::create_directories(temp_ / "real");
    for (std::size_t i = 0; i < at; ++i) fs::create_directory(levels[i]);
    // Levels above this one are real folders; in round 2, for example, "data/a/b" links back to
    // "data". The target exists, so following the link would work and the refusal can rest only on
    // its being a link. At level 0 the target has to be elsewhere, since the link takes the chosen
    // folder's own place.
    fs::create_directory_symlink(at == 0 ? temp_ / "real" : data_, levels[at]);
    qv::testing::log_capture().clear();
    auto r = check(data_, data_ / "a" / "b" / "c" / "f");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), link_error(levels[at]));
    EXPECT_EQ(qv::testing::log_capture().count("refused to download through a symlink inside the destination"), 1u);
    for (std::size_t i = 0; i < at; ++i)
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(levels[i]))) << "made levels stay";
  }
  fs::remove_all(data_);
  fs::create_directories(data_);
  // A test that follows links reports nothing here, so a walk relying on one would take the level
  // for missing and try to create it.
  fs::create_symlink(temp_ / "nowhere", data_ / "a");
  auto dangling = check(data_, data_ / "a" / "f");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error(), link_error(data_ / "a"));
  // A link to a file is refused as a link, not as a file.
  qv::testing::write_file(temp_ / "file", "x");
  fs::remove(data_ / "a");
  fs::create_symlink(temp_ / "file", data_ / "a");
  EXPECT_EQ(check(data_, data_ / "a" / "f").error(), link_error(data_ / "a"));
  EXPECT_EQ(runtime_.block_on(prepare_destination_path(data_ / "a")).error(), link_error(data_ / "a"));
}

TEST_F(DestinationTest, OneLevelByPath) {
  fs::create_directories(data_);
  // An existing folder is accepted as it is, and a missing one is created if its parent exists.
  EXPECT_TRUE(runtime_.block_on(prepare_destination_path(data_)));
  EXPECT_TRUE(runtime_.block_on(prepare_destination_path(data_ / "n")));
  EXPECT_TRUE(fs::is_directory(data_ / "n"));
  auto deep = runtime_.block_on(prepare_destination_path(data_ / "p" / "q"));
  ASSERT_FALSE(deep) << "one level only: the parent is not created";
  EXPECT_EQ(deep.error().kind(), ErrorKind::PathRejected);
}

}  // namespace
}  // namespace qv::core::transfer
