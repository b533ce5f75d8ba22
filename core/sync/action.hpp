#pragma once
// One decided transfer of a sync pass, packed with independent copies of everything it needs
// (the walk's record, the baseline entry, the listing's record, the digests) so the task that
// runs it shares nothing with the pass; and the read-only context every action of a pass
// shares.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/aws/client_source.hpp"
#include "core/error/core_error.hpp"
#include "core/sync/baseline.hpp"
#include "core/sync/hashing.hpp"
#include "core/sync/job.hpp"
#include "core/sync/local_checks.hpp"
#include "core/transfer/engine/sync.hpp"

namespace qv::core::sync {

// The walk's record of one local file (lstat, never following a link).
struct LocalFileRecord {
  std::filesystem::path path;  // full path
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;  // st_mtim in ns since 1970; none before 1970
  std::optional<FileIdentity> identity;  // (st_dev, st_ino); none when the walk did not read it
  bool operator==(const LocalFileRecord&) const = default;
};

// What the walk keeps of one local file, under its sync key: the file's full path is the walked
// folder joined with the key, so it is not kept for every file (walked_file_record makes it).
struct WalkedFile {
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;  // as LocalFileRecord
  std::optional<FileIdentity> identity;
  bool operator==(const WalkedFile&) const = default;
};

// The record of the file walked under `key` below `folder`.
LocalFileRecord walked_file_record(const std::filesystem::path& folder, std::string_view key, const WalkedFile& file);

// The listing's record of one object.
struct ListedObjectRecord {
  std::string key;                  // full object key
  std::optional<std::string> etag;  // as listed
  std::uint64_t size = 0;
  std::optional<std::chrono::system_clock::time_point> last_modified;
  bool operator==(const ListedObjectRecord&) const = default;
};

enum class SyncActionType : std::uint8_t { Upload = 0, Download = 1, Conflict = 2 };

// What to do with its one argument: `replace` for an upload (an object is listed under the
// key) or a download (a local file exists), the job's direction for a conflict.
struct SyncActionKind {
  SyncActionType type = SyncActionType::Upload;
  bool replace = false;                             // Upload, Download
  SyncDirection direction = SyncDirection::TwoWay;  // Conflict
  static SyncActionKind upload(bool replace) { return {SyncActionType::Upload, replace, SyncDirection::TwoWay}; }
  static SyncActionKind download(bool replace) { return {SyncActionType::Download, replace, SyncDirection::TwoWay}; }
  static SyncActionKind conflict(SyncDirection d) { return {SyncActionType::Conflict, false, d}; }
  bool operator==(const SyncActionKind&) const = default;
};

struct SyncAction {
  std::optional<LocalFileRecord> local;
  std::optional<BaselineEntry> baseline;
  std::string key;  // full object key
  std::optional<ListedObjectRecord> remote;
  std::optional<ContentHashes> hashes;  // when the pass hashed the file in this cycle
  SyncActionKind kind;
};

// What the pass knows of one path, borrowed for plan_sync_action.
struct SyncActionView {
  const ListedObjectRecord* remote = nullptr;
  std::string_view prefix;
  std::string_view relative_key;
  const LocalFileRecord* local = nullptr;
  const BaselineEntry* baseline = nullptr;
  const ContentHashes* hashes = nullptr;
};

// The record for one path: its key is the listed one, else key_from_local_path of the prefix
// and the relative key, whose error is returned.
std::expected<SyncAction, CoreError> plan_sync_action(const SyncActionView& view, SyncActionKind kind);

// Test hooks of the upload source and the download, called at fixed points of each transfer
// when set.
struct SyncSourceHooks {
  std::function<void(const std::filesystem::path&)> before_hold;   // after the check before sending
  std::function<void(const std::filesystem::path&)> before_send;   // with the file held
  std::function<void(const std::filesystem::path&)> after_placed;  // a download just put in place
};

// The read-only context of one pass, shared by every action task.
struct SyncActionShared {
  ClientHandle client;
  std::string bucket;
  std::string prefix;
  std::filesystem::path folder;
  transfer::SyncTransfersPtr transfers;
  std::int64_t started_at_ms = 0;  // ms since 1970, 0 before it
  FileTimeClock clock = system_file_time_now;
  std::shared_ptr<const SyncSourceHooks> hooks;  // none outside tests
  // Holds every folder a download goes through to the drive the walk found it on (the job's
  // folder's, or an inner drive's), and to its path still showing that drive: none, no hold.
  transfer::LevelCheck placement = {};
};
using SyncActionSharedPtr = std::shared_ptr<const SyncActionShared>;

}  // namespace qv::core::sync
