// The mount table and mount configuration parsers on fixture text, and the readers on this
// machine's own files.

#include "platform/fs/mounts.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::fs {
namespace {

// The number of optional fields before the lone dash varies from none to several, so the type and
// source have to be found from the dash and not by counting from the start. A line with no dash is
// therefore left out even when its other fields look right.
TEST(MountInfo, EachFormOfALineGivesItsFieldsOrIsLeftOut) {
  struct Case {
    std::string name;
    std::string line;
    std::optional<MountEntry> want;
  };
  // Blanks inside a path are written as octal escapes: \040 is a space and \134 a backslash, with
  // the backslash doubled here for C++. The row ending in \134 checks an escape whose last digit
  // is also the last character of its field, giving /mnt/x followed by one backslash.
  const std::vector<Case> cases = {
      {"plain", "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw",
       MountEntry{22, 1, 8, 1, "/", "/", "ext4", "/dev/sda1"}},
      {"bind of a sub-folder", "40 22 8:1 /home/me/store /home/me/F/photos rw,relatime shared:1 - ext4 /dev/sda1 rw",
       MountEntry{40, 22, 8, 1, "/home/me/store", "/home/me/F/photos", "ext4", "/dev/sda1"}},
      {"no optional fields", "41 22 7:0 / /mnt/card ro,nosuid - fuseblk /dev/loop0 ro,user_id=0",
       MountEntry{41, 22, 7, 0, "/", "/mnt/card", "fuseblk", "/dev/loop0"}},
      {"several optional fields", "42 22 0:45 / /mnt/t rw shared:9 master:2 propagate_from:1 - tmpfs tmpfs rw",
       MountEntry{42, 22, 0, 45, "/", "/mnt/t", "tmpfs", "tmpfs"}},
      {"escaped blanks", "43 22 8:17 /a\\040b /mnt/my\\040card rw - vfat /dev/sdb1 rw",
       MountEntry{43, 22, 8, 17, "/a b", "/mnt/my card", "vfat", "/dev/sdb1"}},
      {"escape at the end", "44 22 8:17 / /mnt/x\\134 rw - vfat /dev/sdb1 rw",
       MountEntry{44, 22, 8, 17, "/", "/mnt/x\\", "vfat", "/dev/sdb1"}},
      {"no separator", "45 22 8:1 / /x rw shared:1 ext4 /dev/sda1 rw", std::nullopt},
      {"too short", "46 22 8:1 / /x", std::nullopt},
      {"bad device field", "47 22 81 / /x rw - ext4 /dev/sda1 rw", std::nullopt},
      {"bad id", "x 22 8:1 / /x rw - ext4 /dev/sda1 rw", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto table = parse_mountinfo(c.line + "\n");
    // A row that wants nothing expects an empty table, not an entry with blank fields.
    if (!c.want) {
      EXPECT_TRUE(table.empty());
      continue;
    }
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0], *c.want);
  }
  // Lines in order, the bad ones left out.
  const auto two = parse_mountinfo("1 0 8:1 / / rw - ext4 /dev/a rw\nbroken\n2 1 8:2 / /b rw - ext4 /dev/b rw");
  // The last line of this text has no newline and must still count, unlike the rows above, which
  // are parsed with one added.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].mount_point, "/b");
  // The lookup goes by mount id, the first field, not by position: id 2 is at index 1. The pointer
  // returned leads into the vector passed in, so it is good only while that vector lives
  // unchanged.
  EXPECT_EQ(find_mount(two, 2), &two[1]);
  EXPECT_EQ(find_mount(two, 3), nullptr);
}

// A parser that cut each line at the first hash would turn sshfs#me@host:/srv into sshfs and lose
// the mount point. Three fields are enough for an entry, with missing options read as "defaults";
// two are not. The two numbers at the end of a line are not kept.
TEST(Fstab, OnlyALineWhoseFirstNonBlankCharacterIsAHashIsAComment) {
  struct Case {
    std::string name;
    std::string line;
    std::optional<FstabEntry> want;
  };
  const std::vector<Case> cases = {
      {"plain", "UUID=abcd /mnt/card exfat noauto,nofail 0 2",
       FstabEntry{"UUID=abcd", "/mnt/card", "exfat", "noauto,nofail"}},
      {"a hash inside the source field", "sshfs#me@host:/srv /mnt/remote fuse noauto 0 0",
       FstabEntry{"sshfs#me@host:/srv", "/mnt/remote", "fuse", "noauto"}},
      {"a hash inside the options", "/dev/sdb1 /data ext4 defaults,comment=x#y 0 2",
       FstabEntry{"/dev/sdb1", "/data", "ext4", "defaults,comment=x#y"}},
      {"comment", "# /dev/sdb1 /data ext4 defaults 0 2", std::nullopt},
      {"indented comment", "  \t# /dev/sdb1 /data ext4 defaults 0 2", std::nullopt},
      {"tabs", "/dev/sdc1\t/mnt/x\tvfat\tuser", FstabEntry{"/dev/sdc1", "/mnt/x", "vfat", "user"}},
      {"no options", "/dev/sdc1 /mnt/x vfat", FstabEntry{"/dev/sdc1", "/mnt/x", "vfat", "defaults"}},
      {"escaped blank", "/dev/sdd1 /mnt/my\\040card vfat noauto",
       FstabEntry{"/dev/sdd1", "/mnt/my card", "vfat", "noauto"}},
      {"blank", "   ", std::nullopt},
      {"two fields", "/dev/sdc1 /mnt/x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entries = parse_fstab(c.line + "\n");
    if (!c.want) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], *c.want);
  }
}

TEST(MountsOfThisMachine, TheRootFolderIsOnAMountOfTheTableAndAMissingTableIsEmpty) {
  const auto table = read_mountinfo();
  ASSERT_FALSE(table.empty());
  // The id from statx and the first field of the mount table must be the same kind of number, or
  // the lookup below would find nothing or another mount.
  const auto id = mount_id_of("/");
  ASSERT_TRUE(id.has_value()) << "this kernel answers statx with a mount id";
  const MountEntry* root = find_mount(table, *id);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->mount_point, "/");
  // Unreadable sources give an empty result rather than an error. /dev/null is the other case: it
  // exists, but holds no file system to identify.
  EXPECT_TRUE(read_mountinfo("/nonexistent/mountinfo").empty());
  EXPECT_TRUE(read_fstab("/nonexistent/fstab").empty());
  EXPECT_FALSE(read_volume_id("/nonexistent/device").has_value());
  EXPECT_FALSE(read_volume_id("/dev/null").has_value());
}

// Two exFAT images made alike (a card formatted twice) have volume serials of their own, and the
// label is read with them.
TEST(VolumeIds, TwoFileSystemsMadeAlikeHaveIdentitiesOfTheirOwn) {
  // The process id in the name keeps test programs running at the same time out of each other's
  // images.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qv-volume-id-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Makes a 16 MiB image and formats it, giving its path, or nullopt when either command fails.
  // The && keeps mkfs from running if the image could not be sized.
  const auto make = [&](const std::string& name, const std::string& mkfs) {
    const auto image = dir / name;
    const std::string cmd =
        "truncate -s 16M " + image.string() + " && " + mkfs + " " + image.string() + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 ? std::optional(image) : std::nullopt;
  };
  const auto a = make("a.img", "mkfs.exfat -L CARD");
  const auto b = make("b.img", "mkfs.exfat -L CARD");
  const auto c = make("c.img", "mkfs.ext4 -q -F -L disk");
  // GTEST_SKIP returns from the test, so the folder has to be removed first.
  if (!a || !b || !c) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "no mkfs.exfat (exfatprogs) or mkfs.ext4";
  }
  const auto ia = read_volume_id(*a);
  const auto ib = read_volume_id(*b);
  const auto ic = read_volume_id(*c);
  // The identities are already in memory, so the images go before the first assertion; a failing
  // ASSERT returns at once and would leave them behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(ia && ib && ic);
  EXPECT_EQ(ia->type, "exfat");
  EXPECT_EQ(ia->label, "CARD");
  EXPECT_EQ(ib->label, "CARD");
  EXPECT_FALSE(ia->uuid.empty());
  EXPECT_NE(ia->uuid, ib->uuid);
  EXPECT_EQ(ic->type, "ext4");
  EXPECT_EQ(ic->label, "disk");
  // An ext4 identity is a full UUID in text: 32 hexadecimal digits and 4 dashes make 36
  // characters. The exFAT serial is shorter, so above it is only required to be present and
  // different.
  EXPECT_EQ(ic->uuid.size(), 36u);
}

}  // namespace
}  // namespace qv::fs
