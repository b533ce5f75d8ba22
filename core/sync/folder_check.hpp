#pragma once
// Whether the folder a sync cycle is about to act on is the job's folder, and which parts of
// it are there: the one check of the folder, made by the cycle (core/sync/cycle.cpp) before
// its walk (the path, the mount configuration, the marker) and after it (what the walk found,
// against the record of the folder the job last synced and the baseline). Its verdict either
// refuses the whole folder (PathRejected; the run records it in the job's status and log) or
// holds back the sub-trees of drives that are away, and gives the record a good cycle saves.
// Events: "quorvane_core::sync::preflight".
//
// Every state a job's folder can be found in at a cycle, and what the cycle does:
//
// | state of the folder                               | evidence                                     | cycle          |
// |---------------------------------------------------|----------------------------------------------|----------------|
// | as it was                                         | same numbers; marker there                   | syncs          |
// | drive away, bare mount point empty                | marker missing, or the mount configuration   | unavailable    |
// |                                                   | names a mount point not mounted now          |                |
// | drive away, bare mount point holding other files  | marker missing; no baseline file unchanged   | unavailable    |
// | another drive in its place (same device, same     | marker missing (numbers alike); its files    | unavailable    |
// | root inode: ext4's 2, FAT's 1)                    | are not the baseline's, unchanged            |                |
// | another read-only drive in its place (no marker   | the file system's id differs, or the same    | unavailable    |
// | was ever written)                                 | numbers with none of the baseline unchanged  |                |
// | drive unmounted during the cycle                  | the path is no longer the walked folder,     | stops, ends    |
// |                                                   | looked at before each action and the record  | unavailable    |
// | a drive mounted inside the folder is away         | the sub-folder was another file system's     | that sub-tree  |
// |                                                   | root when last synced; now it is not, is     | held back,     |
// |                                                   | gone, or holds none of its files             | said once      |
// | the drive back (or the inner drive back)          | marker there (its own device again)          | syncs          |
// | FAT/exFAT drive remounted (new numbers)           | marker there                                 | syncs          |
// | read-only folder on a file system that renumbers  | no marker recorded; the same file system id, | syncs          |
// | at each mount (camera card, read-only share)      | or the baseline's files there unchanged      |                |
// | restored from a backup with the marker            | marker there                                 | syncs          |
// | restored from a backup without it                 | the baseline's files there unchanged (a      | syncs, marks   |
// |                                                   | changed one: not shown to be the folder)     | (unavailable)  |
// | renamed or moved, the job pointed at it again     | the record names another path: not compared  | syncs          |
// | files renamed, or moved into a sub-folder         | marker there; the folder holds names         | syncs (new     |
// |                                                   |                                              | names sent)    |
// | Upload job whose sent files were cleared (an      | an Upload job never downloads: no rule       | syncs          |
// | inbox)                                            |                                              |                |
// | folder emptied on purpose (TwoWay, Download)      | nothing but ignored names in it, none of the | unavailable,   |
// |                                                   | baseline's files                             | says a file    |
// |                                                   |                                              | put in it goes |
// |                                                   |                                              | on             |
// | first cycle on a drive that is away               | the mount configuration names a mount point  | unavailable    |
// |                                                   | at or above it that is not mounted now       |                |
// | two jobs on one folder                            | refused when the second is made (overlap);   | each its own   |
// |                                                   | each job's marker is named by its id         |                |
// | no record (first cycle, an earlier build's state) | nothing to compare; mount configuration and  | syncs unless   |
// |                                                   | the empty-folder rule still apply            | those refuse   |
//
// Where the record names the folder's drive by its own identity (UUID / volume serial, read
// from the mount's device) this decides first, and numbers are no evidence:
//
// | state of the folder                               | evidence                                     | cycle          |
// |---------------------------------------------------|----------------------------------------------|----------------|
// | same drive, same path within it (marker lost, a   | UUID and path within equal                   | syncs, marks   |
// | file edited)                                      |                                              | again          |
// | another card in the same reader (same device,     | another UUID                                 | unavailable:   |
// | root inode, no f_fsid)                            |                                              | "another drive,|
// |                                                   |                                              | labelled X"    |
// | drive away: the system disk under the path        | a file system without one (not on a device)  | unavailable    |
// | the device cannot be read (not root)              | not known: the marker, else the files        | as above       |
// | same drive, another path within it                | not known: the marker, else the files        | as above       |
// | a mount inside (bind mounts too) away             | its mount point not in the mount table, its  | that sub-tree  |
// |                                                   | bare folder holding none of its files        | held back      |
// | an inner drive retired into a plain folder        | not mounted; the baseline's files below it   | content: syncs,|
// |                                                   | there unchanged                              | dropped        |
// | another drive mounted inside where one was        | another UUID at that mount point             | held back      |
// | a mount point the configuration names below it,   | fstab names it; the mount table does not     | held back      |
// | not mounted                                       |                                              |                |
// | emptied, the folder shown to be the job's         | drive or marker; none of its files           | unavailable,   |
// |                                                   |                                              | not "not       |
// |                                                   |                                              | connected"     |
// | an inner drive unmounted during the cycle         | its mount id changed, looked at once the     | stops, ends    |
// |                                                   | action's permit is held                      | unavailable    |

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.hpp"
#include "core/sync/baseline.hpp"
#include "core/sync/job.hpp"
#include "core/sync/preflight.hpp"
#include "core/sync/walk.hpp"
#include "core/transfer/destination/destination.hpp"

namespace qv::core::sync {

// Where the system's mount configuration and the mounts of this moment are read (fstab and
// mountinfo forms); tests give files of their own.
struct MountTables {
  std::filesystem::path configured = "/etc/fstab";
  std::filesystem::path mounted = "/proc/self/mountinfo";
};

// The mount point that the configuration names at or above `folder` (the deepest one, "/"
// aside) when neither it nor any mount point between it and the folder is mounted now: the
// folder's drive is not there. Unreadable tables name none. Blocking.
std::optional<std::filesystem::path> unmounted_drive_of(const std::filesystem::path& folder, const MountTables& tables);

// What a look at the folder before its walk found.
struct FolderLook {
  FileIdentity identity;
  std::optional<std::uint64_t> volume;  // statfs f_fsid, none when the file system gives 0
  bool holds_marker = false;            // the record's marker is in it
  // The drive the folder is on (none when the mount table does not show its mount), the
  // mounts inside it by sync key (bind mounts included) with their mount ids, and the mount
  // points below it that the mount configuration names but that are not mounted now.
  std::optional<DriveIdentity> drive = std::nullopt;
  std::map<std::string, DriveIdentity> mounts = {};
  std::map<std::string, std::uint64_t> mount_ids = {};
  std::vector<std::string> configured_away = {};
};

// The drive of a folder and the mounts inside it as the mount table shows them now. Blocking.
void look_at_mounts(const std::filesystem::path& folder, const MountTables& tables, FolderLook& look);

// The record a job's folder gets when the job is made or pointed at it again: the folder as it
// is now, with its drive and mounts. Blocking.
std::expected<SyncFolderRecord, CoreError> sync_folder_record_now(const std::filesystem::path& folder,
                                                                  const MountTables& tables = {});

// The folder still resolves to itself, is a folder (not a link), and its drive is not one the
// mount configuration names but that is not mounted; then its identity, its file system's id
// and whether it holds the record's marker. Refusals: the unavailable folder's. Blocking.
std::expected<FolderLook, CoreError> look_at_sync_folder(const std::filesystem::path& folder,
                                                         const std::optional<SyncFolderRecord>& synced,
                                                         const MountTables& tables = {});

// The look's path checks and, given the record of the folder the job last synced under that
// path, whether the evidence the look has (the marker, the numbers, the file system's id)
// shows it to be that folder; evidence from its files is left to judge_sync_folder. Refusal:
// "another one in its place" (WARN). Gives the folder's identity. Blocking.
std::expected<FileIdentity, CoreError> check_folder_still_granted(
    const std::filesystem::path& folder, const std::optional<SyncFolderRecord>& synced = std::nullopt);

// The refusal for a folder whose walk found none of the files the baseline holds and nothing
// else but ignored names.
CoreError sync_folder_holds_none(const std::filesystem::path& folder);
// The same for a folder shown to be the job's (its drive, its marker): emptied, not away.
CoreError sync_folder_emptied(const std::filesystem::path& folder);
// The refusal for a folder that went away during the cycle.
CoreError sync_folder_went_away(const std::filesystem::path& folder);

// The mount a folder level `below` the job's folder (a sync key's folders, "" for the folder
// itself) must be on: the deepest mount inside the folder (`mounts`, by sync key) at or above
// it, else the folder's own (`folder_mount`). None: not known.
std::optional<std::uint64_t> mount_for_level(const std::optional<std::uint64_t>& folder_mount,
                                             const std::map<std::string, std::uint64_t>& mounts,
                                             std::string_view below);

// What a download into the folder is held to at every level it goes through, as the level is
// opened and again right before the file is put in place: the opened level is on the mount
// mount_for_level names, and the level's path still shows that mount (a drive lazily unmounted
// keeps its mount for what was opened on it, while its path shows the bare mount point).
// Either not known passes. Refusal: sync_folder_went_away(folder). Blocking when called.
transfer::LevelCheck placement_hold(std::filesystem::path folder, std::optional<std::uint64_t> folder_mount,
                                    std::map<std::string, std::uint64_t> mounts);

// What the walk and the look found, for the verdict.
struct FolderCase {
  std::filesystem::path folder;
  SyncDirection direction = SyncDirection::TwoWay;
  std::optional<SyncFolderRecord> synced;
  FolderLook look;
  const LocalScan* scan = nullptr;
  const std::map<std::string, BaselineEntry>* baseline = nullptr;
};

struct FolderVerdict {
  std::optional<CoreError> refusal;  // the whole folder is not to be synced this cycle
  // Sub-trees (sync keys) on a drive that is away, one issue for each, and for each the
  // sentence the cycle's status carries while it is held back (why, and the way on).
  std::vector<std::string> away;
  std::vector<ScanIssue> issues;
  std::vector<std::string> held_back;
  // What a good cycle records of the folder (the marker is left to record_sync_folder).
  SyncFolderRecord record;
};

// The verdict of the table above for the walked folder.
FolderVerdict judge_sync_folder(const FolderCase& c);

// What the status of a cycle that held trees back says, in every cycle until they are
// released: one sentence per tree (FolderVerdict::held_back) under the folder's refusal kind;
// none when nothing was held back.
std::optional<CoreError> held_back_notice(const std::filesystem::path& folder,
                                          const std::vector<std::string>& held_back);

}  // namespace qv::core::sync
