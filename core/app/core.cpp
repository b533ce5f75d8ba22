/*
 * Builds the bare Core and runs its life cycle: saving settings, starting and stopping the sync
 * scheduler, and switching to the stored sync jobs. new_core installs a provisional sync engine,
 * which load_saved_sync_jobs replaces. That has to happen before start_sync_scheduler, because the
 * scheduler is built on the engine in place at that moment. Start and shutdown meet in the
 * quitting flag and the mutex-guarded scheduler slot.
 */
#include "core/app/core.hpp"

#include <exception>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/runtime/cancelled.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core {

namespace {
constexpr std::string_view kTarget = "quorvane_core::service";
}

std::shared_ptr<Core> new_core(CoreOptions options) {
  auto core = std::make_shared<Core>();
  core->version = std::move(options.version);
  core->data_dir = std::move(options.account_options.data_dir);
  core->browser = std::move(options.browser);
  core->settings = std::make_shared<settings::SettingsStore>();
  core->transfer_limit = std::make_shared<TransferLimit>();
  // Reads core->data_dir, so it must follow the move out of the options above.
  core->journals = std::make_shared<JournalFolder>(core->data_dir / "transfers");
  core->local_files = std::make_shared<transfer::LocalFiles>();
  core->copy_plans = std::make_shared<copy::CopyPlanStore>();
  sync::SyncServices services;
  services.subscribers = core->sync_subscribers;
  core->sync = sync::load_sync_jobs(core->data_dir, std::nullopt, std::move(services));
  core->updater = std::make_shared<updater::Updater>(
      updater::build_updater_config(core->version, updater::InstallFlavour::SelfUpdating));
  return core;
}

boost::asio::awaitable<std::expected<settings::SettingsSnapshot, CoreError>> Core::update_settings(
    settings::SettingsChanges changes) {
  std::shared_ptr<settings::SettingsStore> store = settings;
  std::expected<settings::SettingsSnapshot, qv::fs::IoError> saved;
  try {
    // The job owns a reference to the store and a copy of the changes, so it depends on neither
    // this coroutine's frame nor the Core.
    auto job = [store, changes] { return store->update(changes); };
    auto task = rt::spawn_blocking(std::move(job));
    saved = co_await std::move(task);
  } catch (const std::exception& e) {
    // Cancellation also arrives as an exception; it has to pass through and not be reported as a
    // failed save.
    rt::rethrow_if_cancelled(e);
    QV_ERROR(kTarget, "settings write task failed", {"err", e.what()});
    co_return std::unexpected(internal_error("Could not save settings."));
  }
  if (!saved) co_return std::unexpected(internal_error("Could not save settings."));
  co_return *saved;
}

void Core::start_sync_scheduler(rt::Runtime& runtime) {
  if (quitting.load()) {
    QV_DEBUG(kTarget, "not starting the sync scheduler: the app is quitting");
    return;
  }
  std::lock_guard lock(scheduler_mutex);
  if (scheduler) {
    QV_DEBUG(kTarget, "the sync scheduler is already running");
    return;
  }
  auto started = std::make_shared<sync::SyncScheduler>(sync);
  runtime.spawn(sync::sync_scheduler_loop(started));
  QV_INFO(kTarget, "the sync scheduler started");
  scheduler = std::move(started);
}

void Core::shutdown(std::chrono::nanoseconds grace) {
  quitting.store(true);
  std::shared_ptr<sync::SyncScheduler> taken;
  {
    std::lock_guard lock(scheduler_mutex);
    // Only the exchange needs the lock. The wait below runs without it, so nobody else is held up
    // on the mutex for the grace period.
    taken = std::exchange(scheduler, nullptr);
  }
  if (taken) sync::shutdown_sync_scheduler(taken, grace);
}

void load_saved_sync_jobs(Core& core) {
  // Taken from the old engine before it is replaced, so the existing subscribers go on to the new
  // one.
  sync::SyncServices services = core.sync->services();
  auto pinned = core.accounts;
  core.sync = sync::load_sync_jobs(core.data_dir, core.data_dir, std::move(services));
  if (pinned) {
    // The engine keeps this lookup, and a weak pointer stops it from keeping the account manager
    // alive. Once the manager is gone, the lookup answers none.
    std::weak_ptr<accounts::AccountManager> weak = pinned;
    core.sync->set_pinned_lookup([weak](const std::string& id) -> std::optional<std::string> {
      auto manager = weak.lock();
      if (!manager) return std::nullopt;
      return manager->pinned_account_of(id);
    });
  }
}

}  // namespace qv::core
