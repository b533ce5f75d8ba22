#pragma once
// Core: the one service object of the backend. It owns every part of the backend state; each
// part guards itself, Core is never locked. Built in two stages: new_core (cannot fail, no file
// or network work) and build_core (the start-up load of stored state, can fail).
//
// Between the stages the shell completes the unfinished Core by replacing updater_config,
// settings and sync, installing its picker and setting tray_available; once registered those
// never change (except tray_available, which a failed tray clears).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/browse/browse.hpp"
#include "core/error/core_error.hpp"
#include "core/service/parts.hpp"
#include "core/service/transfer_limit.hpp"
#include "core/settings/settings.hpp"
#include "core/transfer/grants/picks.hpp"

namespace qv::core {

struct CoreOptions {
  std::string version;
  AccountOptions account_options;
  // Builds the account manager (core/app's make_app_account_manager); empty: the
  // stand-in that holds no accounts.
  std::function<std::shared_ptr<AccountManager>(AccountOptions)> account_manager_factory;
  // Builds the client cache over the account manager (the credentials subsystem's); empty: the
  // stand-in that only keeps learned regions.
  std::function<std::shared_ptr<ClientCache>(std::shared_ptr<AccountManager>)> client_cache_factory;
  // The runtime the browsing commands run their listings on. Browsing is available when this
  // is set and the client cache also serves browse clients (core::S3ClientSource).
  rt::Runtime* runtime = nullptr;
  std::chrono::seconds plan_lifetime{600};
  std::shared_ptr<BrowserOpener> browser;
};

class Core {
 public:
  // ---- immutable after registration ----
  std::string version;
  std::filesystem::path data_dir;
  UpdaterConfig updater_config;
  std::chrono::seconds plan_lifetime{600};
  std::shared_ptr<BrowserOpener> browser;

  // ---- parts, each with its own locks ----
  std::shared_ptr<AccountManager> accounts;
  std::shared_ptr<AccountResolver> account_resolver;  // the same object as `accounts`
  std::shared_ptr<ClientCache> clients;
  std::shared_ptr<Listings> listings;
  std::shared_ptr<browse::BrowseState> browse;  // null: browsing is not available
  std::atomic<std::uint64_t> listing_counter{0};
  std::shared_ptr<DeleteService> delete_service;
  std::shared_ptr<CopyPlanner> copy_planner;
  // Local files: the grant table, the drop hub, the picker and the one-dialog claim.
  std::shared_ptr<transfer::LocalFiles> local_files;
  std::shared_ptr<TransferQueue> transfer_queue;
  std::shared_ptr<SyncEngine> sync;
  std::shared_ptr<settings::SettingsStore> settings;

  // ---- the scheduler slot ----
  std::mutex scheduler_mutex;
  std::shared_ptr<SyncSchedulerState> scheduler;  // guarded by scheduler_mutex

  // ---- flags ----
  std::atomic<bool> update_installed{false};
  // app_info's trayAvailable: set by the set-up, cleared when the tray icon cannot be made.
  std::atomic<bool> tray_available{false};
  std::atomic<bool> quitting{false};

  // A new listing id: "lst-" + Unix time in nanoseconds + "-" + the next counter value.
  std::string next_listing_id();

  // A copy of the three preferences. Cannot fail.
  settings::SettingsSnapshot settings_snapshot() const { return settings->snapshot(); }

  // Applies and saves a settings change on the runtime's blocking pool. Errors: Internal
  // "Could not save settings." (the save failed, or the blocking task failed: ERROR "settings
  // write task failed" {err}). Must run on a runtime thread.
  boost::asio::awaitable<std::expected<settings::SettingsSnapshot, CoreError>> update_settings(
      settings::SettingsChanges changes);

  // Starts the sync scheduler unless the core is quitting or one is recorded already.
  void start_sync_scheduler();

  // The core shutdown: sets `quitting`, stops the recorded scheduler. Idempotent in effect.
  void shutdown();
};

// Creates every part with its initial contents (see core.cpp). Runs on the calling thread.
std::shared_ptr<Core> new_core(CoreOptions options);

// The start-up load: the account list (can fail with Internal), the learned regions of saved
// locations, and the prune of journals nothing can read. Must run on a runtime thread; its
// file work runs on the blocking pool.
boost::asio::awaitable<std::expected<void, CoreError>> build_core(std::shared_ptr<Core> core);

}  // namespace qv::core
