#pragma once
// The rules every sync job operation shares: new ids, the state folder of a job, which local
// folders a job may sync, overlaps between jobs, the record of the folder a job last synced and
// the text of an unavailable folder (whether a folder is the job's is core/sync/folder_check.hpp).
// Ids and folders log under "quorvane_core::sync". All checks answer refusals as values; the
// folder checks touch the file system and block the calling thread briefly.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.hpp"
#include "core/sync/job.hpp"
#include "core/sync/local_checks.hpp"

namespace qv::core::sync {

// "sync-" and the 32 lower-case hex digits of a random version-4 UUID. Fails (Internal) only
// when the system's random source does.
std::expected<std::string, CoreError> new_sync_job_id();

// InvalidInput "jobId" "Sync job {} no longer exists. Reload the sync list."
CoreError sync_job_not_found(std::string_view job_id);

// True for 1 to 64 bytes of [A-Za-z0-9_-]: the only ids that ever name a folder.
bool is_usable_job_id(std::string_view job_id) noexcept;

// data_dir/sync/<id>, or InvalidInput "jobId" "That is not a sync job this build can read."
// (after WARN "a sync job id is not a usable directory name").
std::expected<std::filesystem::path, CoreError> sync_job_dir(const std::filesystem::path& data_dir,
                                                             std::string_view job_id);

// The path and, when it differs, its resolved form (the canonical path of its nearest
// resolvable ancestor with the rest appended).
std::vector<std::filesystem::path> folder_forms(const std::filesystem::path& folder);

// Whether two folders overlap: some form of one equals or lies inside some form of the other,
// compared component by component after lower-casing.
bool folders_overlap(const std::vector<std::filesystem::path>& a, const std::vector<std::filesystem::path>& b);

// The folder may be synced: valid text, not a drive root, clear of the application's own
// folders.
std::expected<void, CoreError> validate_sync_folder(const std::filesystem::path& folder,
                                                    const std::vector<std::filesystem::path>& own_folders);

// Map from account context id to the AWS account id it is pinned to.
using AccountIdentityMap = std::map<std::string, std::string>;

struct OverlapCandidate {
  std::string account_context_id;
  std::string bucket;
  std::string prefix;
  std::filesystem::path folder;
  std::optional<std::string> excluded_job_id;
};

std::expected<void, CoreError> check_folder_overlap(const std::filesystem::path& folder,
                                                    const std::vector<StoredJob>& jobs,
                                                    const std::optional<std::string>& excluded_job_id);
std::expected<void, CoreError> check_sync_overlap(const OverlapCandidate& candidate, const std::vector<StoredJob>& jobs,
                                                  const AccountIdentityMap& identities);

// PathRejected ReservedLocation "This sync job's folder is unavailable: {reason}. ..."
CoreError sync_folder_unavailable(const std::filesystem::path& folder, std::string_view reason);

// The file system a folder is on, as the system knows it: its own UUID or volume serial (read
// from the mount's device; none when it has none or its device cannot be read), its label, the
// mount's source and type, and the folder's path within that file system (the mount's root
// joined with the path below its mount point). Only the UUID names a drive: sources, types and
// numbers are the same for two cards used in turn in one reader.
struct DriveIdentity {
  std::optional<std::string> uuid;
  std::string label;
  std::string source;
  std::string fs_type;
  std::string within;
  bool operator==(const DriveIdentity&) const = default;
};

// The folder a job last synced: its path, its (st_dev, st_ino) then, the name of the marker
// file put in it when it could take one, its file system's id (statfs f_fsid, when not 0), its
// drive, and the sub-folders (sync keys) that were mount points (another file system's root or
// a bind mount), with the drive of each where it was known (core/sync/folder_check.hpp reads
// them).
struct SyncFolderRecord {
  std::filesystem::path folder;
  FileIdentity identity;
  std::optional<std::string> marker;
  std::optional<std::uint64_t> volume = std::nullopt;
  std::vector<std::string> drives = {};
  std::optional<DriveIdentity> drive = std::nullopt;
  std::map<std::string, DriveIdentity> mounts = {};
  bool operator==(const SyncFolderRecord&) const = default;
};

// The path as text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace qv::core::sync
