#pragma once
// Which AWS account a sync job first ran against, and which folder it last synced:
// identity.json in its state folder. Loading never fails (missing, unreadable or malformed:
// nothing recorded); recording writes the account id the first time one is known and refuses a
// different one, and writes the folder's record after a cycle found the folder to be the one
// the job synced. Blocking. Events: "quorvane_core::sync::identity".

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/core_error.hpp"
#include "core/sync/job.hpp"
#include "core/sync/preflight.hpp"

namespace qv::core::sync {

struct SyncJobIdentity {
  std::filesystem::path path;
  std::optional<std::string> recorded;
  // The optional key "folderIdentity"; an earlier build keeps it as a key it does not know.
  std::optional<SyncFolderRecord> folder;
  RetainedKeys retained;
};

SyncJobIdentity load_sync_identity(const std::filesystem::path& state_dir);

// No id: nothing happens. Nothing recorded: the id is recorded and saved (a failed save is
// logged, and the run goes on). Another id recorded: AccountMismatch.
std::expected<void, CoreError> record_sync_identity(SyncJobIdentity& identity,
                                                    const std::optional<std::string>& confirmed);

// ".qv-sync-folder-<job id>": the marker file that tells the job's folder from another one
// where the file system does not keep a folder's numbers across mounts (FAT, exFAT). Its name
// is on the ignore list, so it is neither walked nor sent.
std::string sync_folder_marker_name(std::string_view job_id);

// After a cycle that found its folder to be the job's, as `seen` (its path, identity, file
// system id and inner drives then): puts the marker file in the folder when it has none (a
// folder that cannot take it is known by its other evidence) and saves the record when it
// changed. Nothing is marked or recorded when the path no longer holds the folder of `seen`.
// Never fails: a failed save is logged, and the next confirmed cycle tries again. Blocking.
void record_sync_folder(SyncJobIdentity& identity, SyncFolderRecord seen, std::string_view job_id);

// When a job is made or pointed at its folder again: the folder is recorded afresh as it is
// now (its drive and the mounts inside it), the earlier record dropped; a folder that cannot be
// looked at leaves no record, so the next cycle meets it as a new folder. Makes the state
// folder when it is missing. Blocking.
void record_sync_folder_afresh(const std::filesystem::path& state_dir, const std::filesystem::path& folder,
                               std::string_view job_id);

}  // namespace qv::core::sync
