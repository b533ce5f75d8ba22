#pragma once
// The saved sync jobs: sync-jobs.json read once at start-up into a SyncJobStore, which from then
// on is the file's only reader and writer. Every change goes through write_sync_jobs(): applied
// to a copy of the list under the store's lock, written whole through write_atomic, and put in
// place of the list only after the write succeeded. Events: "quorvane_core::sync::store".
//
// A store is without a file (changes stay in memory), normal, or refusing: the file on disk was
// written by a newer version, or it exists but could neither be read nor set aside. A refusing
// store holds no jobs, refuses every change with Internal and never writes the file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.hpp"
#include "core/sync/job.hpp"
#include "platform/fs/time.hpp"
#include "platform/json/value.hpp"

namespace qv::core::sync {

inline constexpr std::uint64_t kJobsFileSizeCap = 524288;
inline constexpr std::size_t kMaxSyncJobs = 50;
inline constexpr int kSetAsideNames = 16;
inline constexpr std::string_view kJobsFileName = "sync-jobs.json";

inline constexpr std::string_view kNewerVersionMessage =
    "The saved sync jobs were written by a newer version of Quorvane, so they were not changed. Update Quorvane to "
    "edit them.";
inline constexpr std::string_view kUnreadableMessage =
    "The saved sync jobs could not be read, so they were not changed. Restart Quorvane to try again.";
inline constexpr std::string_view kSaveFailedMessage = "Could not save the sync jobs.";

struct JobsFile {
  std::uint32_t version = 1;
  std::vector<StoredJob> jobs;
  RetainedKeys extra;  // top-level keys other than version and jobs
};

// Strict reader: one object, nothing but white space after it, every required key, no known key
// twice (an unknown key twice keeps its last value). The refusal is the reader's text.
std::expected<JobsFile, std::string> deserialize_sync_jobs_file(std::string_view bytes);
// Two-space pretty form, keys in their fixed order, retained keys after the known ones; no
// final newline. Fails when a folder path is not valid UTF-8.
std::expected<std::string, std::string> serialize_sync_jobs_file(const JobsFile& file);

enum class StoreRefusal : std::uint8_t { None, NewerVersion, Unreadable };

class SyncJobStore {
 public:
  // A store without a file.
  SyncJobStore() = default;
  SyncJobStore(std::optional<std::filesystem::path> path, JobsFile loaded, StoreRefusal refusal);

  const std::optional<std::filesystem::path>& path() const noexcept { return path_; }
  StoreRefusal refusal() const;

  // A copy of the saved list; the lock is held only while copying.
  std::vector<StoredJob> snapshot() const;

  // The common write path. `change` edits the copy of the list it is given and may refuse; its
  // value is handed back after the save. Blocking (the write), so callers run it on the
  // blocking pool. Refusals: the refusing states' Internal, the change's own error, the cap of
  // 50 on a change that adds jobs (InvalidInput "jobs"), Internal "Could not save the sync
  // jobs." when encoding or writing fails.
  template <class R>
  std::expected<R, CoreError> write(const std::function<std::expected<R, CoreError>(std::vector<StoredJob>&)>& change) {
    std::lock_guard lock(mutex_);
    if (auto refused = refusal_locked(); !refused) return std::unexpected(std::move(refused.error()));
    std::vector<StoredJob> copy = guarded_.jobs;
    const std::size_t old_length = copy.size();
    auto result = change(copy);
    if (!result) return result;
    if (auto saved = save_locked(std::move(copy), old_length); !saved) return std::unexpected(std::move(saved.error()));
    return result;
  }

 private:
  std::expected<void, CoreError> refusal_locked() const;
  // Cap, encode, write, then put the copy in place.
  std::expected<void, CoreError> save_locked(std::vector<StoredJob> copy, std::size_t old_length);

  std::optional<std::filesystem::path> path_;
  mutable std::mutex mutex_;
  struct Guarded {
    std::vector<StoredJob> jobs;
    RetainedKeys extra;
    StoreRefusal refusal = StoreRefusal::None;
  } guarded_;  // guarded by mutex_
};

// The wall clock in Unix milliseconds that names set-aside files.
using MillisClock = std::int64_t (*)();

// Reads `folder`/sync-jobs.json (none: a store without a file). Never fails: problems are
// logged and give an empty store, set the file aside, or leave the store refusing.
std::shared_ptr<SyncJobStore> load_sync_job_store(const std::optional<std::filesystem::path>& folder,
                                                  MillisClock now_ms = &qv::fs::now_unix_millis);

// Moves an unreadable jobs file to "<name>.corrupt-<ms>" (or "-1" ... "-15" after it) beside
// it. True when it was moved.
bool set_aside_sync_jobs_file(const std::filesystem::path& path, std::int64_t now_ms);

// The remove change: drops every job of that id; none: the not-found refusal.
std::expected<bool, CoreError> remove_job_change(std::vector<StoredJob>& jobs, const std::string& job_id);

}  // namespace qv::core::sync
