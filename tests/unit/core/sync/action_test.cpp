/*
 * Checks how a planned sync action is built from a view of borrowed pointers and a kind. The key
 * comes from the remote listing if there is one, otherwise from the prefix and the relative path,
 * and planning fails if no acceptable key can be formed. Records present in the view are copied
 * into the action; null pointers become empty optionals.
 */
#include "core/sync/action.hpp"

#include <gtest/gtest.h>

namespace qv::core::sync {
namespace {

TEST(SyncActionTest, KeysFromTheListingOrThePrefixAndThePath) {
  const ListedObjectRecord listed{"Photos//2024/A.JPG", "\"e\"", 3, std::nullopt};
  struct Case {
    std::string prefix, relative;
    const ListedObjectRecord* remote;
    std::string key;
  };
  // A prefix ending in two slashes still gives one slash before the path. A listed key is taken
  // exactly as it stands, with its capitals and double slash, because a rebuilt spelling would
  // name a different object.
  const std::vector<Case> cases = {
      {"photos/", "2024/a.jpg", nullptr, "photos/2024/a.jpg"},
      {"photos//", "2024/a.jpg", nullptr, "photos/2024/a.jpg"},
      {"", "2024/a.jpg", nullptr, "2024/a.jpg"},
      {"photos/", "2024/a.jpg", &listed, "Photos//2024/A.JPG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + c.relative);
    auto a = plan_sync_action(SyncActionView{c.remote, c.prefix, c.relative, nullptr, nullptr, nullptr},
                              SyncActionKind::upload(false));
    ASSERT_TRUE(a.has_value()) << debug_text(a.error());
    EXPECT_EQ(a->key, c.key);
  }
}

TEST(SyncActionTest, CopiesOnlyWhatIsThereAndFailsWithoutAKey) {
  const LocalFileRecord local{"/sync/a.txt", 3, 7, FileIdentity{1, 2}};
  const BaselineEntry entry{3, 7, "h", "\"e\"", 3, 9, {}};
  const ContentHashes hashes{"s", "m"};
  const ListedObjectRecord remote{"p/a.txt", "\"e2\"", 4, std::nullopt};
  auto full = plan_sync_action(SyncActionView{&remote, "p/", "a.txt", &local, &entry, &hashes},
                               SyncActionKind::conflict(SyncDirection::Download));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->local, local);
  EXPECT_EQ(full->baseline, entry);
  EXPECT_EQ(full->remote, remote);
  EXPECT_EQ(full->hashes, hashes);
  EXPECT_EQ(full->kind, SyncActionKind::conflict(SyncDirection::Download));

  auto remote_only = plan_sync_action(SyncActionView{&remote, "p/", "a.txt", nullptr, &entry, nullptr},
                                      SyncActionKind::download(true));
  ASSERT_TRUE(remote_only.has_value());
  EXPECT_FALSE(remote_only->local.has_value());
  EXPECT_FALSE(remote_only->hashes.has_value());
  EXPECT_EQ(remote_only->kind, SyncActionKind::download(true));

  struct Bad {
    std::string relative;
    ErrorKind kind;
  };
  // With no remote record the key has to be built, so the path decides. An empty path, a step
  // upwards and invalid UTF-8 are rejected as paths; 1,100 letters or a newline are refused as
  // input instead.
  for (const Bad& b : std::vector<Bad>{{"", ErrorKind::PathRejected},
                                       {"../x", ErrorKind::PathRejected},
                                       {"a/\xff", ErrorKind::PathRejected},
                                       {std::string(1100, 'k'), ErrorKind::InvalidInput},
                                       {"a\nb", ErrorKind::InvalidInput}}) {
    // Shortened so that the row of 1,100 letters does not flood the failure output.
    SCOPED_TRACE(b.relative.substr(0, 20));
    auto refused = plan_sync_action(SyncActionView{nullptr, "p/", b.relative, &local, nullptr, nullptr},
                                    SyncActionKind::upload(false));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), b.kind);
  }
}

}  // namespace
}  // namespace qv::core::sync
