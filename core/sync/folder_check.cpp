#include "core/sync/folder_check.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "platform/fs/mounts.hpp"
#include "platform/fs/path_compare.hpp"
#include "platform/log/log.hpp"

namespace qv::core::sync {

namespace {

constexpr std::string_view kPreflightTarget = "quorvane_core::sync::preflight";

// The mount points fstab names (swap and entries that mount nowhere left out).
std::vector<std::filesystem::path> configured_mount_points(const std::filesystem::path& fstab) {
  std::vector<std::filesystem::path> points;
  for (const qv::fs::FstabEntry& e : qv::fs::read_fstab(fstab)) {
    if (e.file.empty() || e.file.front() != '/' || e.type == "swap") continue;
    points.emplace_back(e.file);
  }
  return points;
}

// The mount points of this moment.
std::vector<std::filesystem::path> current_mount_points(const std::filesystem::path& mountinfo) {
  std::vector<std::filesystem::path> points;
  for (const qv::fs::MountEntry& e : qv::fs::read_mountinfo(mountinfo)) points.emplace_back(e.mount_point);
  return points;
}

// `inner` below `outer` as a relative path of components joined by '/', or none when it is not
// strictly below it.
std::optional<std::string> key_below(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  const auto in = qv::fs::path_components(inner);
  const auto out = qv::fs::path_components(outer);
  if (in.size() <= out.size() || !std::equal(out.begin(), out.end(), in.begin())) return std::nullopt;
  std::string key;
  for (std::size_t i = out.size(); i < in.size(); ++i) {
    if (!key.empty()) key += '/';
    key += in[i];
  }
  return key;
}

// The drive of one mount, for a path `below` its mount point ("" for the mount point itself).
DriveIdentity drive_of(const qv::fs::MountEntry& e, const std::string& below) {
  DriveIdentity d;
  if (e.source.starts_with("/dev/")) {
    if (auto id = qv::fs::read_volume_id(e.source)) {
      d.uuid = id->uuid;
      d.label = id->label;
    }
  }
  d.source = e.source;
  d.fs_type = e.fs_type;
  d.within = e.root;
  if (!below.empty()) {
    if (d.within.empty() || d.within.back() != '/') d.within += '/';
    d.within += below;
  }
  return d;
}

bool holds_marker(const std::filesystem::path& folder, const std::optional<std::string>& name) {
  if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..") return false;
  struct stat st {};
  return ::lstat((folder / *name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::uint64_t> volume_of(const std::filesystem::path& folder) {
  struct statfs sf {};
  if (::statfs(folder.c_str(), &sf) != 0) return std::nullopt;
  std::uint64_t id = 0;
  static_assert(sizeof(sf.f_fsid) == sizeof(id));
  std::memcpy(&id, &sf.f_fsid, sizeof(id));
  if (id == 0) return std::nullopt;
  return id;
}

// The record applies to this folder: it was made under the same path.
bool record_applies(const std::filesystem::path& folder, const std::optional<SyncFolderRecord>& synced) {
  return synced && qv::fs::same_path(synced->folder, folder);
}

// What the look's evidence says of a folder under the record's path.
enum class Shown { Synced, Other, Unknown };

// What the file system's own identity says: the same drive at the same path within it is the
// folder; another drive (another UUID, or a file system without one where a drive with one was)
// is not; anything else is not known from it.
Shown shown_by_drive(const SyncFolderRecord& synced, const FolderLook& look) {
  if (!synced.drive || !synced.drive->uuid || !look.drive) return Shown::Unknown;
  const DriveIdentity& was = *synced.drive;
  const DriveIdentity& now = *look.drive;
  if (now.uuid) {
    if (*now.uuid != *was.uuid) return Shown::Other;
    return now.within == was.within ? Shown::Synced : Shown::Unknown;
  }
  // No identity read: a file system that is not on a device has none (the system disk's
  // overlay, a tmpfs, a share), so it is another one; a device that could not be read says
  // nothing.
  return now.source.starts_with("/dev/") ? Shown::Unknown : Shown::Other;
}

Shown shown_by_look(const SyncFolderRecord& synced, const FolderLook& look) {
  if (const Shown by_drive = shown_by_drive(synced, look); by_drive != Shown::Unknown) return by_drive;
  // A drive known by its own identity is not shown by numbers: only its marker (or its files)
  // can tell it where the identity does not.
  if (synced.drive && synced.drive->uuid) return look.holds_marker ? Shown::Synced : Shown::Unknown;
  if (synced.marker) return look.holds_marker ? Shown::Synced : Shown::Unknown;
  const bool other_volume = synced.volume && look.volume && *synced.volume != *look.volume;
  if (synced.identity == look.identity && !other_volume) return Shown::Synced;
  if (!other_volume && synced.volume && look.volume && synced.identity.inode == look.identity.inode)
    return Shown::Synced;  // the same file system (by its own id), renumbered by a remount
  return Shown::Unknown;
}

// The baseline's files there, unchanged: at least one of them as it was synced, none of those
// there changed.
bool content_shows_synced(const LocalScan& scan, const std::map<std::string, BaselineEntry>& baseline) {
  std::size_t same = 0;
  for (const auto& [path, entry] : baseline) {
    if (!entry.local_mtime_nanos) continue;
    auto it = scan.entries.find(std::string_view(path));
    if (it == scan.entries.end()) continue;
    if (it->second.size != entry.local_size || it->second.modified != entry.local_mtime_nanos) return false;
    ++same;
  }
  return same > 0;
}

constexpr std::string_view kPointAgain =
    "If it is the folder to sync now, point the job at it again (edit the job and choose the folder): it is then "
    "synced as a new folder, and a file on both sides is kept as a conflict copy, never overwritten";

CoreError another_folder(const std::filesystem::path& folder, const std::optional<DriveIdentity>& now = std::nullopt) {
  QV_WARN(kPreflightTarget, "a sync job's folder is another folder than the one it synced; not syncing it",
          {"folder", path_text(folder)});
  std::string what;
  if (now && now->uuid && !now->label.empty())
    what = fmt::format("another drive, labelled {}, is mounted where this job's drive was", now->label);
  else if (now && now->uuid)
    what = "another drive is mounted where this job's drive was";
  else if (now && !now->source.starts_with("/dev/"))
    what = fmt::format(
        "this job's drive is not there: the folder is on another file system ({}), as when the drive "
        "is not connected",
        now->fs_type.empty() ? now->source : now->fs_type);
  else
    what = "it is not the folder this job synced but another one in its place, as when its drive is not connected";
  return sync_folder_unavailable(folder, fmt::format("{}. {}", what, kPointAgain));
}

// Whether anything the walk found lies at or below `key`.
bool walk_found_below(const LocalScan& scan, const std::string& key) {
  const auto below = [&key](std::string_view p) {
    return p.size() >= key.size() && p.substr(0, key.size()) == key && (p.size() == key.size() || p[key.size()] == '/');
  };
  auto it = scan.entries.lower_bound(key);
  if (it != scan.entries.end() && below(it->first)) return true;
  for (const auto& p : scan.held_back)
    if (below(p)) return true;
  for (const auto& p : scan.held_back_trees)
    if (below(p)) return true;
  for (const auto& i : scan.issues)
    if (below(i.path)) return true;
  return false;
}

ScanIssue drive_away_issue(const std::string& key) {
  return ScanIssue{
      key,
      CoreError(errors::PathRejected{
          .key = key,
          .reason = PathRejectReason::ReservedLocation,
          .message = "Another drive was mounted on this folder when the job last synced it, and it is not "
                     "there now, so sync leaves everything in the folder alone until that drive is back."}),
      std::nullopt};
}

}  // namespace

std::optional<std::filesystem::path> unmounted_drive_of(const std::filesystem::path& folder,
                                                        const MountTables& tables) {
  std::optional<std::filesystem::path> deepest;
  for (const auto& point : configured_mount_points(tables.configured)) {
    if (qv::fs::path_components(point).size() < 2 || !qv::fs::path_within(folder, point)) continue;
    if (!deepest || qv::fs::path_components(point).size() > qv::fs::path_components(*deepest).size()) deepest = point;
  }
  if (!deepest) return std::nullopt;
  const auto mounted = current_mount_points(tables.mounted);
  if (mounted.empty()) return std::nullopt;  // unreadable: nothing is known
  for (const auto& point : mounted)
    if (qv::fs::path_within(point, *deepest) && qv::fs::path_within(folder, point)) return std::nullopt;
  return deepest;
}

std::expected<FolderLook, CoreError> look_at_sync_folder(const std::filesystem::path& folder,
                                                         const std::optional<SyncFolderRecord>& synced,
                                                         const MountTables& tables) {
  if (auto drive = unmounted_drive_of(folder, tables)) {
    QV_WARN(kPreflightTarget, "a sync job's folder is on a drive that is not mounted; not syncing it",
            {"folder", path_text(folder)}, {"mount_point", path_text(*drive)});
    return std::unexpected(sync_folder_unavailable(
        folder,
        fmt::format("the drive that is mounted at {} is not there, as when it is not connected", path_text(*drive))));
  }
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  if (ec) {
    return std::unexpected(
        sync_folder_unavailable(folder, fmt::format("it could not be opened ({})", std::strerror(ec.value()))));
  }
  if (!qv::fs::same_path(canonical, folder)) {
    QV_WARN(kPreflightTarget, "a sync job's folder no longer resolves to the path it was granted; not following it",
            {"folder", path_text(folder)});
    return std::unexpected(
        sync_folder_unavailable(folder, "it now points somewhere else. Quorvane will not follow it"));
  }
  struct stat st {};
  if (::lstat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(sync_folder_unavailable(folder, "it is not a folder any more"));
  }
  FolderLook look;
  look.identity = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  look.volume = volume_of(canonical);
  if (synced) look.holds_marker = holds_marker(canonical, synced->marker);
  look_at_mounts(canonical, tables, look);
  return look;
}

void look_at_mounts(const std::filesystem::path& folder, const MountTables& tables, FolderLook& look) {
  const std::vector<qv::fs::MountEntry> table = qv::fs::read_mountinfo(tables.mounted);
  if (const auto id = qv::fs::mount_id_of(folder)) {
    if (const qv::fs::MountEntry* e = qv::fs::find_mount(table, *id)) {
      look.drive = drive_of(*e, key_below(folder, e->mount_point).value_or(""));
    }
  }
  // Later lines are later mounts: the last one at a point is the one seen there.
  for (const qv::fs::MountEntry& e : table) {
    auto key = key_below(e.mount_point, folder);
    if (!key) continue;
    look.mounts[*key] = drive_of(e, "");
    look.mount_ids[*key] = e.id;
  }
  if (table.empty()) return;  // nothing is known of what is mounted
  for (const std::filesystem::path& point : configured_mount_points(tables.configured)) {
    auto key = key_below(point, folder);
    if (key && !look.mounts.contains(*key)) look.configured_away.push_back(std::move(*key));
  }
}

std::expected<SyncFolderRecord, CoreError> sync_folder_record_now(const std::filesystem::path& folder,
                                                                  const MountTables& tables) {
  auto look = look_at_sync_folder(folder, std::nullopt, tables);
  if (!look) return std::unexpected(std::move(look.error()));
  SyncFolderRecord record;
  record.folder = folder;
  record.identity = look->identity;
  record.volume = look->volume;
  record.drive = look->drive;
  record.mounts = look->mounts;
  for (const auto& [key, d] : look->mounts) record.drives.push_back(key);
  return record;
}

std::expected<FileIdentity, CoreError> check_folder_still_granted(const std::filesystem::path& folder,
                                                                  const std::optional<SyncFolderRecord>& synced) {
  // The mount configuration is not read here: this is the check of the path and the marker.
  MountTables none{"/dev/null", "/dev/null"};
  auto look = look_at_sync_folder(folder, synced, none);
  if (!look) return std::unexpected(std::move(look.error()));
  if (record_applies(folder, synced)) {
    const Shown shown = shown_by_look(*synced, *look);
    if (shown == Shown::Other) return std::unexpected(another_folder(folder, look->drive));
    if (shown != Shown::Synced) return std::unexpected(another_folder(folder));
  }
  return look->identity;
}

CoreError sync_folder_holds_none(const std::filesystem::path& folder) {
  const CoreError refused = sync_folder_unavailable(
      folder, "none of the files this job synced are in it, as when its drive is not connected");
  return errors::PathRejected{
      .key = path_text(folder),
      .reason = PathRejectReason::ReservedLocation,
      .message =
          refused.message() + " If you emptied it on purpose, put a file in it and the job will go on from there."};
}

CoreError sync_folder_emptied(const std::filesystem::path& folder) {
  const CoreError refused = sync_folder_unavailable(folder, "none of the files this job synced are in it any more");
  return errors::PathRejected{
      .key = path_text(folder),
      .reason = PathRejectReason::ReservedLocation,
      .message =
          refused.message() + " If you emptied it on purpose, put a file in it and the job will go on from there."};
}

CoreError sync_folder_went_away(const std::filesystem::path& folder) {
  return sync_folder_unavailable(folder,
                                 "it went away while this job was syncing it, as when its drive is disconnected");
}

std::optional<std::uint64_t> mount_for_level(const std::optional<std::uint64_t>& folder_mount,
                                             const std::map<std::string, std::uint64_t>& mounts,
                                             std::string_view below) {
  std::optional<std::uint64_t> found = folder_mount;
  std::size_t deepest = 0;
  for (const auto& [key, id] : mounts) {
    if (key.empty() || key.size() < deepest) continue;
    const bool covers =
        below == key || (below.size() > key.size() && below.starts_with(key) && below[key.size()] == '/');
    if (!covers) continue;
    found = id;
    deepest = key.size();
  }
  return found;
}

transfer::LevelCheck placement_hold(std::filesystem::path folder, std::optional<std::uint64_t> folder_mount,
                                    std::map<std::string, std::uint64_t> mounts) {
  return [folder = std::move(folder), folder_mount, mounts = std::move(mounts)](
             int level_fd, const std::filesystem::path& below) -> std::expected<void, CoreError> {
    const std::string key = below.generic_string();
    const std::optional<std::uint64_t> wanted = mount_for_level(folder_mount, mounts, key);
    const std::optional<std::uint64_t> opened = qv::fs::mount_id_at(level_fd);
    const std::optional<std::uint64_t> shown = qv::fs::mount_id_of(key.empty() ? folder : folder / below);
    const bool elsewhere = wanted && opened && *opened != *wanted;
    const bool pulled = opened && shown && *shown != *opened;
    if (!elsewhere && !pulled) return {};
    QV_WARN(kPreflightTarget, "a sync download's folder is not on the drive the walk found there; placing nothing",
            {"folder", path_text(folder)}, {"level", key});
    return std::unexpected(sync_folder_went_away(folder));
  };
}

namespace {

// The baseline's files below `key` there, unchanged: at least one as it was synced, none changed.
bool content_below_shows_synced(const LocalScan& scan, const std::map<std::string, BaselineEntry>& baseline,
                                const std::string& key) {
  std::size_t same = 0;
  const std::string below = key + "/";
  for (auto it = baseline.lower_bound(below); it != baseline.end() && it->first.starts_with(below); ++it) {
    if (!it->second.local_mtime_nanos) continue;
    auto found = scan.entries.find(std::string_view(it->first));
    if (found == scan.entries.end()) continue;
    if (found->second.size != it->second.local_size || found->second.modified != it->second.local_mtime_nanos)
      return false;
    ++same;
  }
  return same > 0;
}

ScanIssue another_drive_inside_issue(const std::string& key, const DriveIdentity& now) {
  return ScanIssue{
      key,
      CoreError(errors::PathRejected{
          .key = key,
          .reason = PathRejectReason::ReservedLocation,
          .message = fmt::format(
              "Another drive{} is mounted on this folder where the drive the job last synced there was, so sync "
              "leaves everything in the folder alone until that drive is back. If this drive is the one to sync now, "
              "point the job at its folder again (edit the job and choose the folder).",
              now.label.empty() ? std::string() : fmt::format(", labelled {},", now.label))}),
      std::nullopt};
}

ScanIssue configured_away_issue(const std::string& key) {
  return ScanIssue{
      key,
      CoreError(errors::PathRejected{
          .key = key,
          .reason = PathRejectReason::ReservedLocation,
          .message = "The system's mount configuration (/etc/fstab) mounts a drive on this folder, and it is not "
                     "mounted now, so sync leaves everything in the folder alone until it is. Mount the drive, or take "
                     "its line out of the mount configuration if the folder is to be synced as it is."}),
      std::nullopt};
}

// The sentences a cycle's status carries for a tree held back, one per cause, each with its
// way on; the wording follows the refusals of the whole folder above.
std::string drive_away_notice(const std::string& key) {
  return fmt::format(
      "{} is held back: its drive is not connected. Connect it, or point the job at the folder again (edit the job "
      "and choose the folder) to sync it without that drive.",
      key);
}

std::string another_drive_inside_notice(const std::string& key, const DriveIdentity& now) {
  return fmt::format(
      "{} is held back: another drive{} is mounted there in place of the one this job synced. Connect that drive "
      "again, or point the job at the folder again (edit the job and choose the folder) to sync the drive there now.",
      key, now.label.empty() ? std::string() : fmt::format(", labelled {},", now.label));
}

std::string configured_away_notice(const std::string& key) {
  return fmt::format(
      "{} is held back: the system's mount configuration (/etc/fstab) mounts a drive there, and it is not mounted. "
      "Mount the drive, or take its line out of the mount configuration to sync the folder as it is.",
      key);
}

}  // namespace

std::optional<CoreError> held_back_notice(const std::filesystem::path& folder,
                                          const std::vector<std::string>& held_back) {
  if (held_back.empty()) return std::nullopt;
  std::string text;
  for (const std::string& sentence : held_back) text += sentence + " ";
  text += "The rest of the folder is synced.";
  return CoreError(
      errors::PathRejected{.key = path_text(folder), .reason = PathRejectReason::ReservedLocation, .message = text});
}

FolderVerdict judge_sync_folder(const FolderCase& c) {
  FolderVerdict v;
  const LocalScan& scan = *c.scan;
  const auto& baseline = *c.baseline;
  v.record.folder = c.folder;
  v.record.identity = c.look.identity;
  v.record.volume = c.look.volume;
  v.record.drive = c.look.drive;
  v.record.mounts = c.look.mounts;
  v.record.drives = scan.drives;
  for (const auto& [key, d] : c.look.mounts) v.record.drives.push_back(key);

  // The whole folder: its drive, its marker or numbers, else its files.
  const bool applies = record_applies(c.folder, c.synced);
  const Shown shown = applies ? shown_by_look(*c.synced, c.look) : Shown::Unknown;
  if (shown == Shown::Other) {
    v.refusal = another_folder(c.folder, c.look.drive);
    return v;
  }
  if (applies && shown != Shown::Synced && !content_shows_synced(scan, baseline)) {
    v.refusal = another_folder(c.folder);
    return v;
  }

  // A folder with nothing but ignored names in it, none of the baseline's files there: a drive
  // that is not connected is as likely as a folder emptied on purpose, unless the folder is
  // shown to be the job's. An Upload job never brings anything into it, so it goes on.
  if (c.direction != SyncDirection::Upload && !baseline.empty() && scan.bare) {
    QV_WARN(kPreflightTarget, "a sync folder holds none of the files its job synced; not syncing it",
            {"files", static_cast<std::uint64_t>(baseline.size())});
    v.refusal = applies && (shown == Shown::Synced || c.look.holds_marker) ? sync_folder_emptied(c.folder)
                                                                           : sync_folder_holds_none(c.folder);
    return v;
  }

  // Mount points the configuration names below the folder that are not mounted now.
  for (const std::string& key : c.look.configured_away) {
    if (in_held_back_tree(key, scan.held_back_trees)) continue;
    v.away.push_back(key);
    v.issues.push_back(configured_away_issue(key));
    v.held_back.push_back(configured_away_notice(key));
  }

  // The drives mounted inside it when it was last synced.
  if (applies) {
    std::set<std::string, std::less<>> now(scan.drives.begin(), scan.drives.end());
    for (const auto& [key, d] : c.look.mounts) now.insert(key);
    std::set<std::string> recorded(c.synced->drives.begin(), c.synced->drives.end());
    for (const auto& [key, d] : c.synced->mounts) recorded.insert(key);
    for (const std::string& key : recorded) {
      if (in_held_back_tree(key, v.away)) continue;
      const bool held = in_held_back_tree(key, scan.held_back_trees);
      const auto was = c.synced->mounts.find(key);
      const auto is = c.look.mounts.find(key);
      const auto keep_record = [&] {
        v.record.drives.push_back(key);
        if (was != c.synced->mounts.end() && !v.record.mounts.contains(key)) v.record.mounts.emplace(key, was->second);
      };
      if (held) {
        keep_record();
        continue;
      }
      if (now.contains(key)) {
        // Another drive mounted there (another UUID): its tree is not the one synced there.
        if (was != c.synced->mounts.end() && is != c.look.mounts.end() && was->second.uuid && is->second.uuid &&
            *was->second.uuid != *is->second.uuid) {
          QV_WARN(kPreflightTarget, "another drive is mounted inside a sync folder; holding its folder back",
                  {"folder", path_text(c.folder)});
          v.away.push_back(key);
          v.issues.push_back(another_drive_inside_issue(key, is->second));
          v.held_back.push_back(another_drive_inside_notice(key, is->second));
          v.record.mounts[key] = was->second;
          continue;
        }
        if (walk_found_below(scan, key)) continue;
        // Mounted, but holding none of its files: as away, while the baseline knows files there.
        const auto it = baseline.lower_bound(key + "/");
        if (it == baseline.end() || !it->first.starts_with(key + "/")) continue;
      } else if (content_below_shows_synced(scan, baseline, key)) {
        // No longer a mount point, and a plain folder of the parent holding the files synced
        // there unchanged: the drive was retired into it, so it is content, and no drive now.
        QV_INFO(kPreflightTarget, "a drive inside a sync folder is a plain folder now; syncing it as one",
                {"folder", path_text(c.folder)});
        continue;
      }
      QV_WARN(kPreflightTarget, "a drive mounted inside a sync folder is away; holding its folder back",
              {"folder", path_text(c.folder)});
      v.away.push_back(key);
      v.issues.push_back(drive_away_issue(key));
      v.held_back.push_back(drive_away_notice(key));
      if (!now.contains(key)) keep_record();
    }
  }
  std::sort(v.record.drives.begin(), v.record.drives.end());
  v.record.drives.erase(std::unique(v.record.drives.begin(), v.record.drives.end()), v.record.drives.end());
  return v;
}

}  // namespace qv::core::sync
