// The verdict on a job's folder, state by state (the table of core/sync/folder_check.hpp), and
// which drives the mount configuration names that are not mounted.

#include "core/sync/folder_check.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/unit/core/service/test_logging.hpp"

namespace qv::core::sync {
namespace {

namespace stdfs = std::filesystem;

// A device number and an inode. The cases reuse this pair for other drives too, since equal
// numbers do not prove that it is the same folder.
constexpr FileIdentity kSynced{2049, 2};
constexpr FileIdentity kOther{2049, 7};  // the bare mount point under the same path
constexpr FileIdentity kRemounted{71, 2};

// Sets only the local size and time, the two values a walked file is compared with.
BaselineEntry synced_file(std::uint64_t size, std::int64_t mtime) {
  BaselineEntry e;
  e.local_size = size;
  e.local_mtime_nanos = mtime;
  return e;
}

// Counts as unchanged when both numbers equal the baseline's: walked(10, 100) matches
// synced_file(10, 100), walked(11, 999) does not.
WalkedFile walked(std::uint64_t size, std::int64_t mtime) {
  WalkedFile f;
  f.size = size;
  f.modified = mtime;
  return f;
}

// Every tree held back has its sentence for the cycle's status (which tree, why, the way on),
// and the status's notice holds them all; none when nothing is held back.
void expect_held_back_said(const FolderVerdict& v, const std::filesystem::path& folder) {
  // Has to stop the helper on a mismatch, because the loop uses one index for both lists.
  ASSERT_EQ(v.held_back.size(), v.away.size());
  for (std::size_t i = 0; i < v.away.size(); ++i) {
    EXPECT_TRUE(v.held_back[i].starts_with(v.away[i] + " is held back: ")) << v.held_back[i];
    EXPECT_TRUE(v.held_back[i].find(". Connect ") != std::string::npos ||
                v.held_back[i].find(". Mount the drive") != std::string::npos)
        << "no way on: " << v.held_back[i];
  }
  const std::optional<CoreError> notice = held_back_notice(folder, v.held_back);
  // No tree held back must give no notice at all, not one with an empty text.
  ASSERT_EQ(notice.has_value(), !v.away.empty());
  if (!notice) return;
  EXPECT_EQ(notice->kind(), ErrorKind::PathRejected);
  for (const std::string& sentence : v.held_back)
    EXPECT_NE(notice->message().find(sentence), std::string::npos) << notice->message();
}

TEST(FolderCheckTest, EveryStateOfTheFolderHasItsVerdict) {
  qv::testing::install_test_logger();
  const stdfs::path folder = "/media/card/Photos";
  // Two files lie in the folder itself and one below "drive", so an absent inner drive takes away
  // just drive/c.jpg.
  const std::map<std::string, BaselineEntry> baseline{
      {"a.jpg", synced_file(10, 100)}, {"d/b.jpg", synced_file(20, 200)}, {"drive/c.jpg", synced_file(30, 300)}};
  // The records differ in the evidence they hold: a marker name, a volume id and the drives
  // inside. That decides which sign is left to go by once the device and inode no longer match.
  const SyncFolderRecord marked{folder, kSynced, ".qv-sync-folder-j", 42, {"drive"}};
  const SyncFolderRecord marked_no_drive{folder, kSynced, ".qv-sync-folder-j", 42, {}};
  const SyncFolderRecord unmarked{folder, kSynced, std::nullopt, 42, {}};
  const SyncFolderRecord unmarked_no_volume{folder, kSynced, std::nullopt, std::nullopt, {}};
  // Names another path than the folder judged, so its marker and numbers are not held against the
  // folder.
  const SyncFolderRecord elsewhere{"/media/card/Old", kSynced, ".qv-sync-folder-j", 42, {}};

  LocalScan as_it_was;
  as_it_was.entries = sorted_path_table<WalkedFile>(
      {{"a.jpg", walked(10, 100)}, {"d/b.jpg", walked(20, 200)}, {"drive/c.jpg", walked(30, 300)}});
  as_it_was.drives = {"drive"};
  as_it_was.bare = false;
  // Left as constructed, which counts as bare; the scans with files in them clear that flag by
  // hand.
  LocalScan bare;  // nothing but ignored names
  LocalScan other_files;
  // a.jpg has the baseline's name but another size and time, so it cannot show that this is the
  // same folder.
  other_files.entries = sorted_path_table<WalkedFile>({{"a.jpg", walked(11, 999)}, {"x.jpg", walked(5, 5)}});
  other_files.bare = false;
  LocalScan unchanged_no_drive = as_it_was;  // the inner drive away: its bare mount point empty
  unchanged_no_drive.entries =
      sorted_path_table<WalkedFile>({{"a.jpg", walked(10, 100)}, {"d/b.jpg", walked(20, 200)}});
  unchanged_no_drive.drives = {};
  // Has the same files as the scan before it, but with the mount present. Both must hold "drive"
  // back, since its baseline file is missing either way.
  LocalScan inner_drive_empty = unchanged_no_drive;  // another, empty file system mounted there
  inner_drive_empty.drives = {"drive"};
  LocalScan renamed;
  // The content of a.jpg under a new path: no baseline path is found, yet the folder is not bare,
  // so it must not be refused as emptied.
  renamed.entries = sorted_path_table<WalkedFile>({{"moved/a.jpg", walked(10, 100)}});
  renamed.bare = false;

  const std::string another = "it is not the folder this job synced but another one in its place";
  const std::string none = "none of the files this job synced are in it";
  struct Case {
    const char* state;
    std::optional<SyncFolderRecord> synced;
    // In order: the device and inode seen, the volume id if there is one, and whether the recorded
    // marker was found.
    FolderLook look;
    const LocalScan* scan;
    SyncDirection direction;
    std::string refusal;  // a part of the refusal's text, "" for none
    std::vector<std::string> away;
  };
  // A marker found settles it even under new numbers. Without a recorded marker, an equal volume
  // id does. If a recorded marker is gone, volume 42 is not enough: the files must be unchanged,
  // so as_it_was passes and other_files is refused. Another volume id, 43, is refused although the
  // numbers match. A bare folder is accepted for Upload only.
  const Case cases[] = {
      {"as it was", marked, {kSynced, 42, true}, &as_it_was, SyncDirection::TwoWay, "", {}},
      {"drive away, bare mount point empty", marked, {kOther, 9, false}, &bare, SyncDirection::TwoWay, another, {}},
      {"drive away, bare mount point with other files",
       marked,
       {kOther, 9, false},
       &other_files,
       SyncDirection::TwoWay,
       another,
       {}},
      {"another drive, same device and root inode",
       marked,
       {kSynced, 43, false},
       &other_files,
       SyncDirection::TwoWay,
       another,
       {}},
      {"another read-only drive, same numbers",
       unmarked,
       {kSynced, 43, false},
       &other_files,
       SyncDirection::Upload,
       another,
       {}},
      {"a drive inside the folder away",
       marked,
       {kSynced, 42, true},
       &unchanged_no_drive,
       SyncDirection::TwoWay,
       "",
       {"drive"}},
      {"a drive inside the folder holding none of its files",
       marked,
       {kSynced, 42, true},
       &inner_drive_empty,
       SyncDirection::TwoWay,
       "",
       {"drive"}},
      {"FAT remounted: new numbers, marker there",
       marked,
       {kRemounted, std::nullopt, true},
       &as_it_was,
       SyncDirection::TwoWay,
       "",
       {}},
      {"read-only, renumbered, same file system id",
       unmarked,
       {kRemounted, 42, false},
       &as_it_was,
       SyncDirection::Upload,
       "",
       {}},
      {"read-only, renumbered, no id: the baseline's files unchanged",
       unmarked_no_volume,
       {kRemounted, std::nullopt, false},
       &as_it_was,
       SyncDirection::Upload,
       "",
       {}},
      {"restored without the marker, files unchanged",
       marked,
       {kRemounted, 42, false},
       &as_it_was,
       SyncDirection::TwoWay,
       "",
       {}},
      {"restored without the marker, a file changed",
       marked,
       {kRemounted, 42, false},
       &other_files,
       SyncDirection::TwoWay,
       another,
       {}},
      {"renamed and the job pointed at it again",
       elsewhere,
       {kOther, 9, false},
       &renamed,
       SyncDirection::TwoWay,
       "",
       {}},
      {"files moved into a sub-folder", marked_no_drive, {kSynced, 42, true}, &renamed, SyncDirection::TwoWay, "", {}},
      {"an Upload inbox cleared", marked_no_drive, {kSynced, 42, true}, &bare, SyncDirection::Upload, "", {}},
      {"emptied on purpose", marked, {kSynced, 42, true}, &bare, SyncDirection::TwoWay, none, {}},
      {"emptied, a Download job", marked, {kSynced, 42, true}, &bare, SyncDirection::Download, none, {}},
      {"no record yet, files there", std::nullopt, {kOther, 9, false}, &other_files, SyncDirection::TwoWay, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    FolderCase in;
    in.folder = folder;
    in.direction = c.direction;
    in.synced = c.synced;
    in.look = c.look;
    // The case only points at the scan and the baseline, so both have to live until the verdict is
    // made.
    in.scan = c.scan;
    in.baseline = &baseline;
    const FolderVerdict v = judge_sync_folder(in);
    if (c.refusal.empty()) {
      EXPECT_FALSE(v.refusal) << (v.refusal ? v.refusal->message() : "");
    } else {
      ASSERT_TRUE(v.refusal);
      EXPECT_EQ(v.refusal->kind(), ErrorKind::PathRejected);
      EXPECT_NE(v.refusal->message().find(c.refusal), std::string::npos) << v.refusal->message();
    }
    // The trees held back and the new record are compared only when the folder is accepted.
    if (!v.refusal) {
      EXPECT_EQ(v.away, c.away);
      // One issue for each tree held back, beside its sentence.
      EXPECT_EQ(v.issues.size(), c.away.size());
      expect_held_back_said(v, folder);
      // The record takes over what was seen now, so a renumbered folder matches by its numbers
      // next time. That includes losing a value: in the FAT row the volume goes from 42 to unset.
      EXPECT_EQ(v.record.identity, c.look.identity);
      EXPECT_EQ(v.record.volume, c.look.volume);
      // A drive away stays in the record until it is back.
      for (const std::string& d : c.away)
        EXPECT_NE(std::find(v.record.drives.begin(), v.record.drives.end(), d), v.record.drives.end());
    }
  }
}

// The states the file system's own identity and the mount table decide: the folder's drive by
// its UUID and the path within it, every mount inside it (bind mounts too) by its mount point.
TEST(FolderCheckTest, TheDrivesIdentityAndTheMountTableDecideWhereTheyKnow) {
  qv::testing::install_test_logger();
  const stdfs::path folder = "/media/card/Photos";
  const std::map<std::string, BaselineEntry> baseline{{"a.jpg", synced_file(10, 100)},
                                                      {"drive/c.jpg", synced_file(30, 300)}};
  // The parts are the UUID, the label, the device, the file system type and the path within the
  // drive. Several drives here share /dev/sdb1, so the device name cannot tell them apart.
  const DriveIdentity card{"1111-AAAA", "CARD_A", "/dev/sdb1", "exfat", "/Photos"};
  // The same drive as card but another path within it, as a bind mount shows; the UUID alone would
  // not separate the two.
  const DriveIdentity bound{"1111-AAAA", "CARD_A", "/dev/sdb1", "exfat", "/store"};
  const DriveIdentity other_card{"2222-BBBB", "CARD_B", "/dev/sdb1", "exfat", "/Photos"};
  const DriveIdentity unlabelled{"3333-CCCC", "", "/dev/sdb1", "exfat", "/Photos"};
  const DriveIdentity system_disk{std::nullopt, "", "overlay", "overlay", "/media/card/Photos"};
  // A device is named but no UUID could be read, so this neither confirms nor rules out the
  // recorded drive, and the check has to use other signs.
  const DriveIdentity unreadable{std::nullopt, "", "/dev/sdb1", "exfat", "/Photos"};
  const DriveIdentity moved_within{"1111-AAAA", "CARD_A", "/dev/sdb1", "exfat", "/Old"};
  // No volume id in the record, so the rows below turn on the drive, the marker and the files.
  SyncFolderRecord marked{folder, kSynced, ".qv-sync-folder-j", std::nullopt, {"drive"}};
  marked.drive = card;
  marked.mounts = {{"drive", bound}};
  SyncFolderRecord unmarked = marked;
  // Keeps the drive and the mounts, so these rows show what the UUID and the path decide without a
  // marker.
  unmarked.marker.reset();

  LocalScan as_it_was;
  // drives stays empty in these scans: the mounts inside the folder come from the look instead.
  as_it_was.entries = sorted_path_table<WalkedFile>({{"a.jpg", walked(10, 100)}, {"drive/c.jpg", walked(30, 300)}});
  as_it_was.bare = false;
  LocalScan edited = as_it_was;  // the marker gone, one file edited
  // The size goes from 10 to 12, which rules out accepting the folder because its files are
  // unchanged.
  edited.entries = sorted_path_table<WalkedFile>({{"a.jpg", walked(12, 999)}, {"drive/c.jpg", walked(30, 300)}});
  LocalScan inner_bare = as_it_was;  // the bind mount away: its bare mount point empty
  // Lacks drive/c.jpg, the one baseline file below the mount point.
  inner_bare.entries = sorted_path_table<WalkedFile>({{"a.jpg", walked(10, 100)}});
  LocalScan bare;

  // The volume id is always unset here, and configured mount points are empty unless a row names
  // some.
  const auto look = [](FileIdentity id, bool marker, std::optional<DriveIdentity> drive,
                       std::map<std::string, DriveIdentity> mounts, std::vector<std::string> configured = {}) {
    FolderLook l{id, std::nullopt, marker};
    l.drive = std::move(drive);
    l.mounts = std::move(mounts);
    l.configured_away = std::move(configured);
    return l;
  };
  const std::string another = "it is not the folder this job synced but another one in its place";
  struct Case {
    const char* state;
    SyncFolderRecord synced;
    FolderLook look;
    const LocalScan* scan;
    SyncDirection direction;
    std::string refusal;  // a part of the refusal's text, "" for none
    std::vector<std::string> away;
    // False only where the files of an inner drive now lie in a plain folder: the tree is then no
    // longer a drive whose absence would hold it back.
    bool drive_recorded;  // "drive" stays in the record
  };
  // The same UUID and path accept a folder even with an edited file and no marker. Another UUID
  // refuses it even when the marker is there and the files match. With no UUID readable, the
  // marker decides. Inside the folder, a missing mount is held back only if its files are missing
  // too, while a different drive on its mount point is held back even though its files match.
  // "ext" is held back on the configuration's word alone.
  const Case cases[] = {
      {"the marker lost, a file edited, same drive and path",
       unmarked,
       look(kSynced, false, card, {{"drive", bound}}),
       &edited,
       SyncDirection::TwoWay,
       "",
       {},
       true},
      {"another card in the same reader, same numbers",
       unmarked,
       look(kSynced, false, other_card, {{"drive", bound}}),
       &as_it_was,
       SyncDirection::Upload,
       "another drive, labelled CARD_B, is mounted where this job's drive was",
       {},
       true},
      {"another drive without a label",
       marked,
       look(kSynced, true, unlabelled, {}),
       &as_it_was,
       SyncDirection::TwoWay,
       "another drive is mounted where this job's drive was",
       {},
       true},
      {"the drive away: the system disk under the path",
       marked,
       look(kOther, false, system_disk, {}),
       &bare,
       SyncDirection::TwoWay,
       "this job's drive is not there: the folder is on another file system (overlay)",
       {},
       true},
      {"the device unreadable: the marker tells",
       marked,
       look(kSynced, true, unreadable, {{"drive", bound}}),
       &as_it_was,
       SyncDirection::TwoWay,
       "",
       {},
       true},
      {"the same drive at another path within it, no marker, a file edited",
       unmarked,
       look(kSynced, false, moved_within, {}),
       &edited,
       SyncDirection::TwoWay,
       another,
       {},
       true},
      {"a bind mount inside away, its bare mount point empty",
       marked,
       look(kSynced, true, card, {}),
       &inner_bare,
       SyncDirection::TwoWay,
       "",
       {"drive"},
       true},
      {"an inner drive retired into a plain folder holding its files",
       marked,
       look(kSynced, true, card, {}),
       &as_it_was,
       SyncDirection::TwoWay,
       "",
       {},
       false},
      {"another drive mounted inside where the job's was",
       marked,
       look(kSynced, true, card, {{"drive", other_card}}),
       &as_it_was,
       SyncDirection::TwoWay,
       "",
       {"drive"},
       true},
      {"a mount point the configuration names below the folder, not mounted",
       marked,
       look(kSynced, true, card, {{"drive", bound}}, {"ext"}),
       &as_it_was,
       SyncDirection::TwoWay,
       "",
       {"ext"},
       true},
      {"emptied, the drive shown: not blamed on a drive not connected",
       marked,
       look(kSynced, true, card, {{"drive", bound}}),
       &bare,
       SyncDirection::TwoWay,
       "none of the files this job synced are in it any more. Nothing",
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    FolderCase in;
    in.folder = folder;
    in.direction = c.direction;
    in.synced = c.synced;
    in.look = c.look;
    in.scan = c.scan;
    in.baseline = &baseline;
    const FolderVerdict v = judge_sync_folder(in);
    if (c.refusal.empty()) {
      EXPECT_FALSE(v.refusal) << (v.refusal ? v.refusal->message() : "");
    } else {
      ASSERT_TRUE(v.refusal);
      EXPECT_NE(v.refusal->message().find(c.refusal), std::string::npos) << v.refusal->message();
      // The hint about a drive not connected belongs to the general refusal only. Where the drive
      // is known to be another one, or is plainly there, the text must not suggest it.
      EXPECT_EQ(v.refusal->message().find("as when its drive is not connected") != std::string::npos,
                c.refusal == another)
          << v.refusal->message();
      // A refused row ends here, so its away and drive_recorded values are not compared.
      continue;
    }
    EXPECT_EQ(v.away, c.away);
    EXPECT_EQ(v.issues.size(), c.away.size());
    expect_held_back_said(v, in.folder);
    // The drive seen now replaces the recorded one, also where its UUID could not be read.
    EXPECT_EQ(v.record.drive, c.look.drive);
    const bool recorded = std::find(v.record.drives.begin(), v.record.drives.end(), "drive") != v.record.drives.end();
    // A mount that is away stays listed, so that a later cycle still expects it.
    EXPECT_EQ(recorded, c.drive_recorded);
  }
}

// The mount a download's folder level must be on: the deepest mount inside the folder at or
// above the level, else the folder's own; a name that only begins as a mount point's is not in it.
TEST(FolderCheckTest, AFolderLevelMustBeOnTheDeepestMountAtOrAboveIt) {
  // Maps a path inside the folder to a mount id. One mount lies inside another here, so
  // photos/2024/june matches both and must get 31, not 30.
  const std::map<std::string, std::uint64_t> mounts = {{"photos", 30}, {"photos/2024", 31}, {"music", 40}};
  struct Case {
    std::optional<std::uint64_t> folder;
    std::string below;
    std::optional<std::uint64_t> wanted;
  };
  // photos2 and photos_old begin with a mount point's letters but are other names, so they stay on
  // the folder's own mount, 20. An unknown mount of the folder remains unknown for docs, while
  // photos/x still gets 30 from the map.
  const std::vector<Case> cases = {
      {20, "", 20},
      {20, "docs", 20},
      {20, "photos", 30},
      {20, "photos/x", 30},
      {20, "photos/2024", 31},
      {20, "photos/2024/june", 31},
      {20, "photos2", 20},
      {20, "photos_old/x", 20},
      {20, "music/a", 40},
      {std::nullopt, "docs", std::nullopt},
      {std::nullopt, "photos/x", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.below);
    EXPECT_EQ(mount_for_level(c.folder, mounts, c.below), c.wanted);
  }
  // With no mounts inside, each level belongs to the folder's own mount.
  EXPECT_EQ(mount_for_level(7, {}, "a/b"), std::optional<std::uint64_t>(7));
}

TEST(FolderCheckTest, ADriveTheMountConfigurationNamesIsAwayUnlessItOrOneBelowItIsMounted) {
  // The tables are written here and passed in by path, so the result does not depend on what this
  // machine has mounted.
  const stdfs::path dir = stdfs::temp_directory_path() / ("qv-folder-check-" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  // Covers what a reader of this format must handle: a comment line, a comment after the fields, a
  // space in a mount point written as \040, and a swap line whose mount point is "none".
  std::ofstream(dir / "fstab") << "# comment\nUUID=1 / ext4 defaults 0 1\n"
                               << "UUID=2 /media/my\\040card vfat noauto 0 0\n"
                               << "/dev/sdc1 /mnt/backup ext4 noauto 0 0  # a backup disk\n"
                               << "/swapfile none swap sw 0 0\n";
  // Lines in the form of the kernel's mountinfo, where the fifth field is the mount point. Only
  // the root is mounted in this one.
  std::ofstream(dir / "none") << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
  // The mount point has the same \040 as in the configuration; both sides must be decoded alike to
  // match.
  std::ofstream(dir / "card") << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                              << "41 22 8:33 / /media/my\\040card rw - vfat /dev/sdc1 rw\n";
  // Here /mnt/backup itself is not mounted, but a drive below it is.
  std::ofstream(dir / "inner") << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                               << "41 22 8:33 / /mnt/backup/inner rw - ext4 /dev/sdd1 rw\n";
  // A running system has at least its root mounted, so a table with no lines means the mounts are
  // unknown, not that every drive is away.
  std::ofstream(dir / "empty") << "";
  struct Case {
    const char* folder;
    const char* mounted;
    std::optional<stdfs::path> away;
  };
  // With "inner", a folder on the mounted inner drive is fine, while its neighbour
  // /mnt/backup/other still lacks /mnt/backup. "my cards" is not inside "my card", as whole names
  // are compared. "missing" names a table that is not written, and it gives the same answer as an
  // empty one: nothing is reported away.
  const Case cases[] = {
      {"/media/my card/DCIM", "none", stdfs::path("/media/my card")},
      {"/media/my card", "none", stdfs::path("/media/my card")},
      {"/media/my card/DCIM", "card", std::nullopt},
      {"/media/my cards", "none", std::nullopt},
      {"/home/u/Sync", "none", std::nullopt},  // under "/" only
      {"/mnt/backup/inner/x", "inner", std::nullopt},
      {"/mnt/backup/other", "inner", stdfs::path("/mnt/backup")},
      {"/mnt/backup/other", "empty", std::nullopt},  // nothing known of the mounts
      {"/mnt/backup/other", "missing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " with " + c.mounted);
    // Gives the mount point that is absent, not the folder asked about: /media/my card for
    // /media/my card/DCIM.
    EXPECT_EQ(unmounted_drive_of(c.folder, MountTables{dir / "fstab", dir / c.mounted}), c.away);
  }
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace qv::core::sync
