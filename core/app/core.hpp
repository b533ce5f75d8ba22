#pragma once
// Core: the one service object of the backend. It owns every part of the backend state, one
// typed member per subsystem; each part guards itself, Core is never locked. Built in two
// stages: new_core or new_app_core (core/app/app.hpp; cannot fail, no file or network work)
// and build_core (the start-up load of stored state, can fail).
//
// Between the stages the shell completes the unfinished Core by replacing settings, installing
// its picker in local_files and setting tray_available; once registered those never change,
// except tray_available, which a tray icon that cannot be made clears.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/accounts/manager.hpp"
#include "core/accounts/service_manager.hpp"
#include "core/accounts/sso/flows.hpp"
#include "core/accounts/sso/sessions.hpp"
#include "core/app/clients.hpp"
#include "core/browse/browse.hpp"
#include "core/copy/plan/plan.hpp"
#include "core/copy/store/store.hpp"
#include "core/delete/service.hpp"
#include "core/error/core_error.hpp"
#include "core/legal/legal.hpp"
#include "core/service/journal_prune.hpp"
#include "core/service/subscribers.hpp"
#include "core/service/sync_status.hpp"
#include "core/service/transfer_limit.hpp"
#include "core/settings/settings.hpp"
#include "core/sync/engine.hpp"
#include "core/sync/scheduler.hpp"
#include "core/transfer/grants/picks.hpp"
#include "core/transfer/queue/queue.hpp"
#include "core/transfer/recovery/recovery.hpp"
#include "core/updater/updater.hpp"

namespace qv::core {

struct CoreOptions {
  std::string version;
  accounts::AccountOptions account_options;
  std::shared_ptr<BrowserOpener> browser;
};

// Single sign-on: the Identity Center sessions, the sign-ins in progress and the switches every
// sign-in start reads.
struct SsoParts {
  accounts::sso::SsoSessionsPtr sessions;
  accounts::sso::SsoFlowsPtr flows = std::make_shared<accounts::sso::SsoFlows>();
  accounts::sso::SsoSignInSettings sign_in;
};

class Core {
 public:
  // ---- immutable after registration ----
  std::string version;
  std::filesystem::path data_dir;
  std::shared_ptr<BrowserOpener> browser;
  // app_info's trayAvailable: set by the set-up; cleared for the rest of the run when the tray
  // icon cannot be made.
  std::atomic<bool> tray_available{false};

  // ---- subsystems; null: this core service has none, and its commands answer "not available" ----
  std::shared_ptr<accounts::AccountManager> accounts;
  std::shared_ptr<SsoParts> sso;
  std::shared_ptr<app::AppClients> clients;          // set together with `accounts`
  std::shared_ptr<browse::BrowseState> browse;       // over clients' browse source
  std::shared_ptr<deletion::DeleteService> deletes;  // over clients' browse source
  // The transfer queue and its engine, over clients' transfer source, the transfer limit and
  // the journal folder.
  std::shared_ptr<transfer::TransferQueue> transfers;

  // ---- parts every core service has, each with its own locks ----
  std::shared_ptr<settings::SettingsStore> settings;
  std::shared_ptr<TransferLimit> transfer_limit;
  std::shared_ptr<JournalFolder> journals;  // data_dir / "transfers"
  // The accounts whose waiting journals were swept when they first connected in this run.
  std::shared_ptr<transfer::AccountSweeps> account_sweeps = std::make_shared<transfer::AccountSweeps>();
  // Local files: the grant table, the drop hub, the picker in use and the one-dialog claim.
  std::shared_ptr<transfer::LocalFiles> local_files;
  // The copy plans made by planning, until the copy enqueue takes them.
  std::shared_ptr<copy::CopyPlanStore> copy_plans;
  // The bounds of one copy plan (objects, listing pages).
  copy::CopyPlanLimits copy_plan_limits;
  // The updater: its fixed configuration (replaced once by the set-up with the installation's
  // flavour) and the flag that an installed update waits for a relaunch.
  std::shared_ptr<updater::Updater> updater;
  // The sync status subscribers: the page's (capped) and the tray's resident one.
  std::shared_ptr<SubscriberList<SyncEvent>> sync_subscribers =
      std::make_shared<SubscriberList<SyncEvent>>(kSyncPageSubscriberCap);
  // The sync jobs, their statuses and locks. new_core builds one whose store keeps changes in
  // memory; the set-up replaces it with the one loaded from sync-jobs.json (load_saved_sync_jobs)
  // before the scheduler starts and the core is registered.
  std::shared_ptr<sync::SyncEngine> sync;

  // ---- the scheduler slot ----
  std::mutex scheduler_mutex;
  std::shared_ptr<sync::SyncScheduler> scheduler;  // guarded by scheduler_mutex

  std::atomic<bool> quitting{false};

  // A copy of the three preferences. Cannot fail.
  settings::SettingsSnapshot settings_snapshot() const { return settings->snapshot(); }

  // Applies and saves a settings change on the runtime's blocking pool. Errors: Internal
  // "Could not save settings." (the save failed, or the blocking task failed: ERROR "settings
  // write task failed" {err}). Must run on a runtime thread.
  boost::asio::awaitable<std::expected<settings::SettingsSnapshot, CoreError>> update_settings(
      settings::SettingsChanges changes);

  // Starts the sync scheduler's task on `runtime` unless the core is quitting or one is
  // recorded already.
  void start_sync_scheduler(rt::Runtime& runtime);

  // The core shutdown: sets `quitting`, takes the scheduler out of its slot, tells its cycles
  // to stop and waits up to `grace` for them. Blocks the calling thread (the exit path's; never
  // a runtime worker). A second call finds the slot empty and does nothing.
  void shutdown(std::chrono::nanoseconds grace = std::chrono::seconds(5));
};

// A core service with the parts every core service has and no subsystem. Runs on the calling
// thread.
std::shared_ptr<Core> new_core(CoreOptions options);

// The start-up load: the account list (can fail with Internal) and the learned regions of saved
// locations when the core has accounts, then the prune of journals nothing can read. Must run
// on a runtime thread; its file work runs on the blocking pool.
boost::asio::awaitable<std::expected<void, CoreError>> build_core(std::shared_ptr<Core> core);

// The set-up's load of the saved sync jobs: replaces the provisional engine with one whose store
// reads and writes data_dir/sync-jobs.json, keeping its services. Blocking (one small file);
// called once, before the scheduler starts and before the core is registered.
void load_saved_sync_jobs(Core& core);

}  // namespace qv::core
