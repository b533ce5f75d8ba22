#pragma once
// Which AWS account a sync job first ran against: identity.json in its state folder. Loading
// never fails (missing, unreadable or malformed: nothing recorded); recording writes the id
// the first time one is known and refuses a different one. Blocking. Events:
// "quorvane_core::sync::identity".

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error/core_error.hpp"
#include "core/sync/job.hpp"

namespace qv::core::sync {

struct SyncJobIdentity {
  std::filesystem::path path;
  std::optional<std::string> recorded;
  RetainedKeys retained;
};

SyncJobIdentity load_sync_identity(const std::filesystem::path& state_dir);

// No id: nothing happens. Nothing recorded: the id is recorded and saved (a failed save is
// logged, and the run goes on). Another id recorded: AccountMismatch.
std::expected<void, CoreError> record_sync_identity(SyncJobIdentity& identity, const std::optional<std::string>& confirmed);

}  // namespace qv::core::sync
