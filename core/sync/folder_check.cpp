#include "core/sync/folder_check.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "platform/fs/path_compare.hpp"
#include "platform/log/log.hpp"

namespace qv::core::sync {

namespace {

constexpr std::string_view kPreflightTarget = "quorvane_core::sync::preflight";

// A field of fstab or mountinfo with its octal escapes ("\040" for a space) undone.
std::string unescape_octal(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto digit = [](char c) { return c >= '0' && c <= '7'; };
      if (digit(field[i + 1]) && digit(field[i + 2]) && digit(field[i + 3])) {
        out.push_back(
            static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  std::string f;
  while (in >> f) fields.push_back(std::move(f));
  return fields;
}

// The mount points fstab names (swap and entries that mount nowhere left out).
std::vector<std::filesystem::path> configured_mount_points(const std::filesystem::path& fstab) {
  std::vector<std::filesystem::path> points;
  std::ifstream in(fstab);
  std::string line;
  while (std::getline(in, line)) {
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    const auto f = fields_of(line);
    if (f.size() < 3) continue;
    const std::string point = unescape_octal(f[1]);
    if (point.empty() || point.front() != '/' || f[2] == "swap") continue;
    points.emplace_back(point);
  }
  return points;
}

// The mount points of this moment (mountinfo's fifth field).
std::vector<std::filesystem::path> current_mount_points(const std::filesystem::path& mountinfo) {
  std::vector<std::filesystem::path> points;
  std::ifstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    const auto f = fields_of(line);
    if (f.size() < 5) continue;
    points.emplace_back(unescape_octal(f[4]));
  }
  return points;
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

Shown shown_by_look(const SyncFolderRecord& synced, const FolderLook& look) {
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

CoreError another_folder(const std::filesystem::path& folder) {
  QV_WARN(kPreflightTarget, "a sync job's folder is another folder than the one it synced; not syncing it",
          {"folder", path_text(folder)});
  return sync_folder_unavailable(
      folder, "it is not the folder this job synced but another one in its place, as when its drive is not connected");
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
  return look;
}

std::expected<FileIdentity, CoreError> check_folder_still_granted(const std::filesystem::path& folder,
                                                                  const std::optional<SyncFolderRecord>& synced) {
  // The mount configuration is not read here: this is the check of the path and the marker.
  MountTables none{"/dev/null", "/dev/null"};
  auto look = look_at_sync_folder(folder, synced, none);
  if (!look) return std::unexpected(std::move(look.error()));
  if (record_applies(folder, synced) && shown_by_look(*synced, *look) != Shown::Synced)
    return std::unexpected(another_folder(folder));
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

CoreError sync_folder_went_away(const std::filesystem::path& folder) {
  return sync_folder_unavailable(folder,
                                 "it went away while this job was syncing it, as when its drive is disconnected");
}

FolderVerdict judge_sync_folder(const FolderCase& c) {
  FolderVerdict v;
  const LocalScan& scan = *c.scan;
  const auto& baseline = *c.baseline;
  v.record.folder = c.folder;
  v.record.identity = c.look.identity;
  v.record.volume = c.look.volume;
  v.record.drives = scan.drives;

  // The whole folder: its marker or numbers, else its files.
  if (record_applies(c.folder, c.synced) && shown_by_look(*c.synced, c.look) != Shown::Synced &&
      !content_shows_synced(scan, baseline)) {
    v.refusal = another_folder(c.folder);
    return v;
  }

  // A folder with nothing but ignored names in it, none of the baseline's files there: a drive
  // that is not connected is as likely as a folder emptied on purpose. An Upload job never
  // brings anything into it, so it goes on.
  if (c.direction != SyncDirection::Upload && !baseline.empty() && scan.bare) {
    QV_WARN(kPreflightTarget, "a sync folder holds none of the files its job synced; not syncing it",
            {"files", static_cast<std::uint64_t>(baseline.size())});
    v.refusal = sync_folder_holds_none(c.folder);
    return v;
  }

  // The drives mounted inside it when it was last synced.
  if (record_applies(c.folder, c.synced)) {
    const std::set<std::string, std::less<>> now(scan.drives.begin(), scan.drives.end());
    for (const std::string& key : c.synced->drives) {
      const bool held = in_held_back_tree(key, scan.held_back_trees);
      bool away = !now.contains(key);
      if (!away && !walk_found_below(scan, key)) {
        // Mounted, but holding none of its files: as away, while the baseline knows files there.
        const auto it = baseline.lower_bound(key + "/");
        away = it != baseline.end() && it->first.starts_with(key + "/");
      }
      if (!away || held) {
        if (held) v.record.drives.push_back(key);
        continue;
      }
      QV_WARN(kPreflightTarget, "a drive mounted inside a sync folder is away; holding its folder back",
              {"folder", path_text(c.folder)});
      v.away.push_back(key);
      v.issues.push_back(drive_away_issue(key));
      if (!now.contains(key)) v.record.drives.push_back(key);
    }
  }
  std::sort(v.record.drives.begin(), v.record.drives.end());
  v.record.drives.erase(std::unique(v.record.drives.begin(), v.record.drives.end()), v.record.drives.end());
  return v;
}

}  // namespace qv::core::sync
