/*
 * Exercises the life of a grant: a path is checked and issued into a shared table under a new id,
 * and that id is later looked up together with the direction it is to be used in. Single picks,
 * selections and window drops all fill the same table, and they differ in what a refused item does
 * to the rest. The tests read the table's size, the returned errors and the captured log to see
 * that refusals leave no grant behind. The last tests cover the JSON sent to drop subscribers and
 * how the hub handles a subscriber that has gone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/transfer/grants/drops.hpp"
#include "core/transfer/grants/grants.hpp"
#include "tests/unit/core/transfer/grants/fixture.hpp"

using namespace qv::core;
using namespace qv::core::transfer;
using ::testing::HasSubstr;

namespace {

class GrantsTest : public qv::testing::GrantsFixture {
 protected:
  std::expected<Grant, CoreError> issue(const std::filesystem::path& p, GrantAccess access) {
    return run(issue_grants(store_, p, access));
  }
  std::shared_ptr<GrantStore> store_ = std::make_shared<GrantStore>();
};

// Null both when a grant was issued and when the error is of another kind, so tests assert that it
// is not null before reading the reason.
const errors::PathRejected* rejected(const std::expected<Grant, CoreError>& r) {
  return r ? nullptr : r.error().get_if<errors::PathRejected>();
}

}  // namespace

TEST_F(GrantsTest, IdsHaveTheFixedFormAndCountUpInHex) {
  const auto f = file("a.txt");
  // 32 hex digits in the shape of a random version 4 UUID without its dashes, the fixed 4 and the
  // [89ab] being the version and variant digits, followed by the sequence number in hex.
  const std::regex form("grt-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}-[0-9a-f]+");
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    auto g = issue(f, GrantAccess::Read);
    ASSERT_TRUE(g);
    EXPECT_TRUE(std::regex_match(g->id, form)) << g->id;
    // "grt-" and 32 digits make 36 characters, and the dash with at least one sequence digit
    // brings the shortest id to 38. The first 36 are the part compared below, without the counter.
    EXPECT_GE(g->id.size(), 38u);
    ids.push_back(g->id);
  }
  EXPECT_TRUE(ids[0].ends_with("-0"));
  EXPECT_TRUE(ids[10].ends_with("-a"));
  EXPECT_TRUE(ids[11].ends_with("-b"));
  // The same path twice: two independent grants, both live.
  EXPECT_NE(ids[0].substr(0, 36), ids[1].substr(0, 36));
  EXPECT_TRUE(consume_grant(*store_, ids[0], GrantAccess::Read));
  EXPECT_TRUE(consume_grant(*store_, ids[1], GrantAccess::Read));
}

TEST_F(GrantsTest, FilesAndFoldersAreDescribedWithTheirCanonicalPath) {
  const auto f = file("sub/data.bin", "0123456789");
  const auto d = folder("photos");
  std::filesystem::create_directory_symlink(d, dir_ / "link-to-photos");

  // The detour through ".." must vanish from the granted path, which is compared with the plain
  // path of the file.
  auto fg = issue(dir_ / "sub" / ".." / "sub" / "data.bin", GrantAccess::Read);
  ASSERT_TRUE(fg);
  EXPECT_EQ(fg->path, f);
  EXPECT_FALSE(fg->is_dir);
  EXPECT_EQ(fg->size, 10u);
  EXPECT_EQ(to_json(file_grant_view(*fg)), "{\"grantId\":\"" + fg->id + "\",\"path\":\"" + f.string() +
                                               "\",\"isDir\":false,\"size\":10,\"access\":\"Read\"}");

  auto linked = issue(dir_ / "link-to-photos", GrantAccess::Write);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->path, d);  // the link's target
  EXPECT_TRUE(linked->is_dir);
  // A folder has no size, which becomes null in the JSON and not 0.
  EXPECT_EQ(linked->size, std::nullopt);
  EXPECT_EQ(to_json(file_grant_view(*linked)), "{\"grantId\":\"" + linked->id + "\",\"path\":\"" + d.string() +
                                                   "\",\"isDir\":true,\"size\":null,\"access\":\"Write\"}");
}

// Reading takes files and folders alike, while a download destination and a sync folder must be
// folders. The table may grow only when a grant is issued.
TEST_F(GrantsTest, EachDirectionAcceptsOnlyItsKindOfItem) {
  const auto f = file("f.txt");
  const auto d = folder("d");
  struct Case {
    std::filesystem::path path;
    GrantAccess access;
    std::optional<std::string> field;  // the refusal's field; none: granted
    std::string message;
  } cases[] = {
      {f, GrantAccess::Read, std::nullopt, ""},
      {d, GrantAccess::Read, std::nullopt, ""},
      {d, GrantAccess::Write, std::nullopt, ""},
      {d, GrantAccess::Sync, std::nullopt, ""},
      {f, GrantAccess::Write, "destination", "A download destination must be a folder."},
      {f, GrantAccess::Sync, "folder", "A sync folder must be a folder."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + " " + std::string(access_name(c.access)));
    const std::size_t before = store_->size();
    auto g = issue(c.path, c.access);
    if (!c.field) {
      ASSERT_TRUE(g);
      EXPECT_EQ(g->access, c.access);
      EXPECT_EQ(store_->size(), before + 1);
      continue;
    }
    ASSERT_FALSE(g);
    const auto* e = g.error().get_if<errors::InvalidInput>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->field, *c.field);
    EXPECT_EQ(e->message, c.message);
    EXPECT_EQ(store_->size(), before);
  }
  // A refusal uses up no sequence number: the next grant follows the last one issued.
  auto next = issue(f, GrantAccess::Read);
  ASSERT_TRUE(next);
  // The four granted rows used the numbers 0 to 3, so the next id ends in 4 although two refusals
  // came in between.
  EXPECT_TRUE(next->id.ends_with("-4"));
}

TEST_F(GrantsTest, PathsThatCannotBeGrantedAreRefusedWithTheirReason) {
  // The last byte does not form valid UTF-8. The file is created all the same, so that the refusal
  // comes from its name and not from a missing file.
  const std::string not_utf8 = std::string("caf\xe9");
  file(not_utf8);
  ::testing::internal::CaptureStderr();
  auto missing = issue(dir_ / "gone.txt", GrantAccess::Read);
  auto invalid = issue(dir_ / not_utf8, GrantAccess::Read);
  const std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_NE(rejected(missing), nullptr);
  EXPECT_EQ(rejected(missing)->reason, PathRejectReason::Empty);
  EXPECT_EQ(rejected(missing)->key, (dir_ / "gone.txt").string());
  EXPECT_EQ(rejected(missing)->message, "That file or folder could not be opened.");
  EXPECT_THAT(log, HasSubstr("quorvane_core::transfer::grants: a picked path could not be resolved err="));

  ASSERT_NE(rejected(invalid), nullptr);
  EXPECT_EQ(rejected(invalid)->reason, PathRejectReason::InvalidCharacter);
  // The key is reported with the bad byte replaced by U+FFFD, so the error itself holds valid
  // UTF-8.
  EXPECT_EQ(rejected(invalid)->key, (dir_ / "caf\xef\xbf\xbd").string());
  EXPECT_EQ(store_->size(), 0u);
}

TEST_F(GrantsTest, AGrantOfAnotherDirectionIsRefusedLikeAnUnknownOne) {
  auto read = issue(file("f.txt"), GrantAccess::Read);
  auto write = issue(folder("d"), GrantAccess::Write);
  ASSERT_TRUE(read && write);

  ::testing::internal::CaptureStderr();
  auto as_destination = consume_grant(*store_, read->id, GrantAccess::Write);
  auto as_source = consume_grant(*store_, write->id, GrantAccess::Read);
  // A well-formed id that was never issued; the next one is a live id with its prefix in upper
  // case, since ids must match exactly.
  auto unknown = consume_grant(*store_, "grt-00000000000040008000000000000000-0", GrantAccess::Read);
  auto other_case = consume_grant(*store_, "GRT" + read->id.substr(3), GrantAccess::Read);
  const std::string log = ::testing::internal::GetCapturedStderr();

  for (const auto* r : {&as_destination, &as_source, &unknown, &other_case}) {
    ASSERT_FALSE(*r);
    const auto* e = r->error().get_if<errors::PathRejected>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->reason, PathRejectReason::OutsideGrant);
    EXPECT_EQ(e->message, "That location was not chosen by the user. Pick the file or folder again.");
  }
  // The caller gets the same error as for an unknown id and cannot tell that the grant exists.
  // Only the log names the wrong direction.
  EXPECT_EQ(as_destination.error(), unknown_grant_error(read->id));
  EXPECT_THAT(
      log, HasSubstr("a grant was used in the wrong direction grant_id=" + read->id + " granted=Read requested=Write"));
  EXPECT_THAT(log, HasSubstr("granted=Write requested=Read"));

  // Looking a grant up leaves it live.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(consume_grant(*store_, read->id, GrantAccess::Read));
}

TEST_F(GrantsTest, TheTableKeepsTheNewest4096Grants) {
  auto first = issue(file("f.txt"), GrantAccess::Read);
  auto second = issue(file("g.txt"), GrantAccess::Read);
  ASSERT_TRUE(first && second);
  // Starts at 2 because two grants were already issued. Inserting directly fills the table without
  // touching the disk for each entry.
  for (std::size_t i = 2; i < kMaxGrants; ++i) {
    store_->insert(Grant{make_grant_id(store_->next_sequence()), dir_, true, std::nullopt, GrantAccess::Read});
  }
  EXPECT_EQ(store_->size(), kMaxGrants);
  // This lookup does not save the oldest grant: it is the one dropped by the next insert, so the
  // order of issue decides and not the last use.
  EXPECT_TRUE(consume_grant(*store_, first->id, GrantAccess::Read));
  auto newest = issue(file("h.txt"), GrantAccess::Read);  // the 4097th
  ASSERT_TRUE(newest);
  // Sequence numbers start at 0, so the 4097th grant has number 4096, which is 1000 in hex.
  EXPECT_TRUE(newest->id.ends_with("-1000"));
  EXPECT_EQ(store_->size(), kMaxGrants);
  EXPECT_FALSE(consume_grant(*store_, first->id, GrantAccess::Read));
  EXPECT_TRUE(consume_grant(*store_, second->id, GrantAccess::Read));
  EXPECT_TRUE(consume_grant(*store_, newest->id, GrantAccess::Read));
}

TEST_F(GrantsTest, ASelectionIsGrantedInOrderUpTo1024Items) {
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < 1025; ++i) paths.push_back(file("many/" + std::to_string(i)));

  // One item over the limit refuses the whole selection before anything is granted, so the table
  // stays empty.
  auto too_many = run(grant_selection(store_, paths, GrantAccess::Read));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(),
            invalid_input("selection",
                          "Too many items were selected at once (limit 1024). Select fewer, or pick the containing "
                          "folder instead."));
  EXPECT_EQ(store_->size(), 0u);

  paths.pop_back();
  auto all = run(grant_selection(store_, paths, GrantAccess::Read));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1024u);
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ((*all)[i].path, paths[i]);

  // The first refusal ends the selection; what was granted before it stays live.
  const std::size_t before = store_->size();
  // The first path is granted, the missing one ends the run, and the third is not reached: the
  // table grows by one, not two.
  auto stopped = run(grant_selection(store_, {paths[0], dir_ / "missing", paths[1]}, GrantAccess::Read));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().get_if<errors::PathRejected>()->reason, PathRejectReason::Empty);
  EXPECT_EQ(store_->size(), before + 1);
}

// Unlike a selection, a drop goes on past an item that fails and does not refuse a list that is
// too long: of 1030 files the first 1024 are granted and 6 are counted as rejected.
TEST_F(GrantsTest, ADropGrantsWhatItCanAndCountsTheRest) {
  struct Case {
    std::string name;
    std::size_t files;    // existing files dropped
    std::size_t missing;  // vanished before granting, after the files
    std::size_t granted;
    std::uint32_t rejected;
  } cases[] = {
      {"all exist", 3, 0, 3, 0},
      {"one vanished", 2, 1, 2, 1},
      {"nothing exists", 0, 2, 0, 2},
      {"over the limit", 1030, 0, 1024, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::filesystem::path> paths;
    for (std::size_t i = 0; i < c.files; ++i) paths.push_back(file("drop/" + std::to_string(i)));
    // Added after the existing files, so the granted paths line up with the start of `paths` by
    // index.
    for (std::size_t i = 0; i < c.missing; ++i) paths.push_back(dir_ / ("vanished-" + std::to_string(i)));
    ::testing::internal::CaptureStderr();
    DroppedGrants out = run(grant_dropped(store_, paths, GrantAccess::Read));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.grants.size(), c.granted);
    EXPECT_EQ(out.rejected, c.rejected);
    for (std::size_t i = 0; i < out.grants.size(); ++i) EXPECT_EQ(out.grants[i].path, paths[i]);
    if (c.missing) {
      EXPECT_THAT(log, HasSubstr("a dropped item was not granted kind=PathRejected"));
    }
  }
}

// Two conditions must hold: the grant was issued for Sync, and the check passed in accepts its
// path. An error from the check is handed back unchanged, and the grant remains usable.
TEST_F(GrantsTest, ASyncFolderGrantPassesTheSyncSidesCheck) {
  auto sync = issue(folder("s"), GrantAccess::Sync);
  auto read = issue(folder("r"), GrantAccess::Read);
  ASSERT_TRUE(sync && read);
  auto ok = resolve_sync_folder_grant(*store_, sync->id,
                                      [](const std::filesystem::path&) { return std::expected<void, CoreError>{}; });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, dir_ / "s");
  const CoreError refusal = errors::PathRejected{"k", PathRejectReason::ReservedLocation, "no"};
  auto refused = resolve_sync_folder_grant(*store_, sync->id, [&](const std::filesystem::path&) {
    return std::expected<void, CoreError>(std::unexpected(refusal));
  });
  EXPECT_EQ(refused.error(), refusal);
  EXPECT_TRUE(consume_grant(*store_, sync->id, GrantAccess::Sync));  // still live
  // A Read grant is turned away for its direction before the check matters, so an empty one is
  // passed.
  EXPECT_EQ(resolve_sync_folder_grant(*store_, read->id, {}).error(), unknown_grant_error(read->id));
}

TEST_F(GrantsTest, DropMessagesHaveTheirJsonForm) {
  EXPECT_EQ(to_json(DropEvent(DropHover{})), R"({"event":"Hover"})");
  EXPECT_EQ(to_json(DropEvent(DropCancelled{})), R"({"event":"Cancelled"})");
  EXPECT_EQ(to_json(DropEvent(DropDropped{})), R"({"event":"Dropped","grants":[],"rejected":0})");
  DropDropped one{{FileGrant{"grt-x-0", "/a", false, 3, GrantAccess::Read}}, 2};
  EXPECT_EQ(
      to_json(DropEvent(one)),
      R"({"event":"Dropped","grants":[{"grantId":"grt-x-0","path":"/a","isDir":false,"size":3,"access":"Read"}],"rejected":2})");
}

// A subscriber returns false to say its channel is dead. The hub finds this out only while
// broadcasting, and then removes that subscriber without holding back the message from the other.
TEST_F(GrantsTest, TheDropHubDeliversInOrderAndDropsDeadChannels) {
  auto hub = std::make_shared<DropHub>(store_);
  std::vector<std::string> a, b;
  bool b_alive = true;
  hub->subscribe([&](const std::string& m) {
    a.push_back(m);
    return true;
  });
  hub->subscribe([&](const std::string& m) {
    if (!b_alive) return false;
    b.push_back(m);
    return true;
  });
  hub->broadcast(DropHover{});
  b_alive = false;
  // The second subscriber refuses this message, which brings the count down to 1; its list keeps
  // just the Hover it received earlier.
  hub->broadcast(DropCancelled{});
  EXPECT_EQ(hub->subscriber_count(), 1u);
  const auto f = file("x.txt", "abc");
  const auto d = folder("y");
  // The 2 counts items already rejected before this call. With the missing path added, the message
  // reports 3.
  run(handle_window_drop(hub, {f, dir_ / "gone", d}, 2));
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0], R"({"event":"Hover"})");
  EXPECT_EQ(a[1], R"({"event":"Cancelled"})");
  EXPECT_THAT(a[2], HasSubstr(R"("path":")" + f.string() + R"(","isDir":false,"size":3,"access":"Read"})"));
  EXPECT_THAT(a[2],
              HasSubstr(R"("path":")" + d.string() + R"(","isDir":true,"size":null,"access":"Read"}],"rejected":3})"));
  EXPECT_EQ(b, std::vector<std::string>{R"({"event":"Hover"})"});
  // The dropped grants are upload sources, nothing else.
  auto first = store_->find(a[2].substr(a[2].find("grt-"), a[2].find('"', a[2].find("grt-")) - a[2].find("grt-")));
  ASSERT_TRUE(first);
  EXPECT_TRUE(consume_grant(*store_, first->id, GrantAccess::Read));
  EXPECT_FALSE(consume_grant(*store_, first->id, GrantAccess::Write));
  EXPECT_FALSE(consume_grant(*store_, first->id, GrantAccess::Sync));
}
