/*
 * Builds the self-contained SyncAction of one path from the borrowed pointers of a SyncActionView,
 * copying each record that is present, and restores a walked file's full path from its folder and
 * sync key.
 */
#include "core/sync/action.hpp"

// The headers the pass codes against, compiled here so each stands on its own.
#include "core/sync/conflict_names.hpp"
#include "core/sync/executor.hpp"
#include "core/sync/failures.hpp"
#include "core/sync/upload_source.hpp"
#include "core/sync/walk_entry.hpp"
#include "core/transfer/paths/paths.hpp"

namespace qv::core::sync {

LocalFileRecord walked_file_record(const std::filesystem::path& folder, std::string_view key, const WalkedFile& file) {
  return LocalFileRecord{folder / std::string(key), file.size, file.modified, file.identity};
}

std::expected<SyncAction, CoreError> plan_sync_action(const SyncActionView& view, SyncActionKind kind) {
  SyncAction action;
  if (view.remote != nullptr) {
    action.key = view.remote->key;
  } else {
    // Without a listed object, as for a first upload, there is no object key to copy, so one is
    // derived from the prefix and the relative key. This is the one step that can return an error.
    auto key = transfer::key_from_local_path(view.prefix, std::filesystem::path(std::string(view.relative_key)));
    if (!key) return std::unexpected(std::move(key.error()));
    action.key = std::move(*key);
  }
  if (view.local != nullptr) action.local = *view.local;
  if (view.baseline != nullptr) action.baseline = *view.baseline;
  if (view.remote != nullptr) action.remote = *view.remote;
  if (view.hashes != nullptr) action.hashes = *view.hashes;
  action.kind = kind;
  return action;
}

}  // namespace qv::core::sync
