#pragma once
// The sync commands' work: list, create, update, remove, run now, the log query and the
// subscription. Each answers its JSON text or a CoreError; none talks to a storage service.
// Blocking steps (the job list's write, the state resets and deletions, the log read) run on
// the runtime's blocking pool, so these run on a runtime thread. Events: "quorvane_core::sync".

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error/core_error.hpp"
#include "core/sync/engine.hpp"
#include "core/sync/job.hpp"
#include "core/transfer/grants/grants.hpp"

namespace qv::core::sync {

struct CreateSyncJobRequest {
  std::string account_context_id;
  std::string bucket;
  std::string prefix;
  std::string folder;  // a grant id from fs_pick_sync_folder
  SyncDirection direction = SyncDirection::Upload;
  std::uint32_t interval_secs = 0;
  bool enabled = false;
};

struct UpdateSyncJobRequest {
  std::string job_id;
  std::optional<std::string> bucket;
  std::optional<std::string> prefix;
  std::optional<std::string> folder;  // a grant id
  std::optional<SyncDirection> direction;
  std::optional<std::uint32_t> interval_secs;
  std::optional<bool> enabled;
};

struct GetSyncLogRequest {
  std::string job_id;
  std::optional<std::uint64_t> before_seq;
  std::uint32_t limit = 0;
};

// The interval when it lies in 60..86400, else InvalidInput "intervalSecs".
std::expected<std::uint32_t, CoreError> sync_interval_error(std::uint32_t interval_secs);

// A job as the page receives it: the saved fields (not the retained keys) and its status.
std::string serialize_sync_job(const SyncEngine& engine, const StoredJob& job);

// "[...]" of every saved job in saved order.
std::string sync_jobs_list(const SyncEngine& engine);

boost::asio::awaitable<std::expected<std::string, CoreError>> sync_jobs_create(
    SyncEnginePtr engine, std::shared_ptr<transfer::GrantStore> grants, CreateSyncJobRequest request);

boost::asio::awaitable<std::expected<std::string, CoreError>> sync_jobs_update(
    SyncEnginePtr engine, std::shared_ptr<transfer::GrantStore> grants, UpdateSyncJobRequest request);

// "null" on success.
boost::asio::awaitable<std::expected<std::string, CoreError>> sync_jobs_remove(SyncEnginePtr engine,
                                                                               std::string job_id);

// "null"; marks an enabled job for the next tick. Synchronous.
std::expected<std::string, CoreError> sync_jobs_run_now(SyncEngine& engine, const std::string& job_id);

boost::asio::awaitable<std::expected<std::string, CoreError>> sync_log_get(SyncEnginePtr engine,
                                                                           GetSyncLogRequest request);

// Registers the page's subscriber and answers the statuses "[...]".
std::string sync_subscribe(SyncEngine& engine, SubscriberList<SyncEvent>::Subscriber subscriber);

}  // namespace qv::core::sync
