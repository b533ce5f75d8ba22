// The one comparison of local paths: which spellings name the same folder, and which lie inside
// another.

#include "platform/fs/path_compare.hpp"

#include <gtest/gtest.h>

namespace qv::fs {
namespace {

TEST(PathCompareTest, SpellingsOfOneFolderAreTheSameAndDotDotIsNeverResolved) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/home/u/Sync", "/home/u/Sync", true},
      {"/home/u/Sync", "/home/u/Sync/", true},
      {"/home/u/Sync", "//home///u//Sync//", true},
      {"/home/u/Sync", "/home/u/./Sync/.", true},
      {"./Sync", "Sync", true},
      {"/home/u/Sync", "home/u/Sync", false},        // absolute against relative
      {"/home/u/x/../Sync", "/home/u/Sync", false},  // through a link, x/.. is elsewhere
      {"/home/u/x/../Sync", "/home/u/x/../Sync/", true},
      {"/home/u/Sync", "/home/u/sync", false},  // byte for byte
      {"/", "//", true},
      {"", ".", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(same_path(c.a, c.b), c.same);
    EXPECT_EQ(same_path(c.b, c.a), c.same);
  }
}

TEST(PathCompareTest, APathWithinAnotherByComponents) {
  EXPECT_TRUE(path_within("/media/card/DCIM", "/media/card"));
  EXPECT_TRUE(path_within("/media/card/", "/media/card"));
  EXPECT_TRUE(path_within("/media/card", "/"));
  EXPECT_FALSE(path_within("/media/cards", "/media/card"));
  EXPECT_FALSE(path_within("/media", "/media/card"));
  EXPECT_FALSE(path_within("/media/card/../x", "/media/x"));
  EXPECT_EQ(path_components("//a/./b//"), (std::vector<std::string>{"/", "a", "b"}));
}

}  // namespace
}  // namespace qv::fs
