#pragma once
// SyncEngine: the core service's sync object. It holds the job store, the per-job locks, the
// status table, the run-now set with its wake signal, the subscribers and the services the runs
// use. Every table has its own short lock, never held across a wait. Events:
// "quorvane_core::sync::engine".

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/aws/client_source.hpp"
#include "core/error/core_error.hpp"
#include "core/service/subscribers.hpp"
#include "core/service/sync_status.hpp"
#include "core/sync/cycle.hpp"
#include "core/sync/status.hpp"
#include "core/sync/store.hpp"
#include "core/transfer/engine/sync.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/semaphore.hpp"

namespace qv::core::sync {

// The clocks and the one wait of the scheduler. system() is the program's: the steady clock,
// the system clock and a runtime timer; tests drive their own.
struct SyncTiming {
  std::function<std::chrono::nanoseconds()> monotonic_now;
  std::function<std::chrono::system_clock::time_point()> wall_now;
  // Returns after `duration`, or earlier when `wake` is notified. Cancellable.
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds duration, std::shared_ptr<rt::Notify> wake)> wait;

  static SyncTiming system();
};

// The account context id that the account's client parameters belong to, or the account
// manager's refusal. Sends nothing.
using AccountParamsLookup = std::function<std::expected<std::string, CoreError>(const std::string&)>;
// The AWS account id pinned to an account context, or none.
using PinnedAccountLookup = std::function<std::optional<std::string>(const std::string&)>;

// What the engine's runs use of the rest of the backend.
struct SyncServices {
  S3ClientSourcePtr clients;  // transfer purpose
  transfer::SyncTransfersPtr transfers;
  AccountParamsLookup account_params;
  SyncCycleEntry cycle = sync_cycle_entry();
  std::shared_ptr<SubscriberList<SyncEvent>> subscribers;
  // The desktop shell's own data folder, when it has one apart from the data directory.
  std::optional<std::filesystem::path> shell_data_dir;
  SyncTiming timing = SyncTiming::system();
};

class SyncEngine {
 public:
  SyncEngine(std::filesystem::path data_dir, std::shared_ptr<SyncJobStore> store, SyncServices services);

  const std::filesystem::path& data_dir() const noexcept { return data_dir_; }
  const std::shared_ptr<SyncJobStore>& store() const noexcept { return store_; }
  const SyncServices& services() const noexcept { return services_; }

  // The account-identity lookup; the default answers none for every account context. Replaced
  // by the set-up before the engine is shared.
  void set_pinned_lookup(PinnedAccountLookup lookup) { pinned_ = std::move(lookup); }
  std::optional<std::string> pinned_account_id(const std::string& account_context_id) const;

  // The application's own folders, data directory first.
  std::vector<std::filesystem::path> sync_folder_paths() const;

  // The job's lock (a semaphore of one permit, waiters served in order), made on first use.
  rt::Semaphore sync_job_lock(const std::string& job_id);
  void forget_job_lock(const std::string& job_id);

  // The stored status, or the default for a job with that flag.
  SyncJobStatus sync_job_status(const std::string& job_id, bool enabled) const;
  // Stores the status and sends StatusChanged, unless it equals the stored one in every field.
  void update_sync_job_status(SyncJobStatus status);
  void forget_status(const std::string& job_id);

  void publish_sync_log_entry(const SyncLogEntry& entry);
  void broadcast_sync_event(const SyncEvent& event);
  // Registers a page subscriber (the oldest page subscriber goes at 16) and answers every
  // saved job's status in saved order.
  std::vector<SyncJobStatus> add_subscriber(SubscriberList<SyncEvent>::Subscriber subscriber);
  SyncTraySummary sync_tray_summary() const;

  // Marks a job for the next tick and wakes the scheduler.
  void request_sync_run(const std::string& job_id);
  bool is_marked(const std::string& job_id) const;
  // Removes the mark; true when there was one.
  bool take_mark(const std::string& job_id);
  const std::shared_ptr<rt::Notify>& wake() const noexcept { return wake_; }

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<SyncJobStore> store_;
  SyncServices services_;
  PinnedAccountLookup pinned_;

  std::mutex locks_mutex_;
  std::unordered_map<std::string, rt::Semaphore> locks_;  // guarded by locks_mutex_
  mutable std::mutex status_mutex_;
  std::unordered_map<std::string, SyncJobStatus> statuses_;  // guarded by status_mutex_
  mutable std::mutex marks_mutex_;
  std::unordered_set<std::string> marks_;  // guarded by marks_mutex_
  std::shared_ptr<rt::Notify> wake_ = std::make_shared<rt::Notify>();
};

using SyncEnginePtr = std::shared_ptr<SyncEngine>;

// Loads the saved jobs (none for `jobs_folder`: a store without a file) into a new engine.
// Never fails.
SyncEnginePtr load_sync_jobs(const std::filesystem::path& data_dir,
                             const std::optional<std::filesystem::path>& jobs_folder, SyncServices services);

}  // namespace qv::core::sync
