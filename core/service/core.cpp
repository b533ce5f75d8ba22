#include "core/service/core.hpp"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core {

namespace {
constexpr std::string_view kTarget = "quorvane_core::service";
}

std::shared_ptr<Core> new_core(CoreOptions options) {
  auto core = std::make_shared<Core>();
  core->version = options.version;
  // 1. The data directory, copied out of the account options.
  core->data_dir = options.account_options.data_dir;
  core->plan_lifetime = options.plan_lifetime;
  core->browser = std::move(options.browser);
  // 2-3. The account manager and the client cache over it, seen as the account resolver.
  core->accounts = options.account_manager_factory
                       ? options.account_manager_factory(std::move(options.account_options))
                       : make_basic_account_manager(std::move(options.account_options));
  core->account_resolver = core->accounts;
  core->clients = options.client_cache_factory ? options.client_cache_factory(core->accounts)
                                               : std::make_shared<ClientCache>(core->account_resolver);
  if (auto source = std::dynamic_pointer_cast<core::S3ClientSource>(core->clients); source && options.runtime)
    core->browse = std::make_shared<browse::BrowseState>(*options.runtime, std::move(source));
  // 4-6. Listings, deletes and copy plans.
  core->listings = std::make_shared<Listings>();
  core->delete_service = std::make_shared<DeleteService>(core->clients, core->plan_lifetime);
  core->copy_planner = std::make_shared<CopyPlanner>(100000, core->clients, core->plan_lifetime);
  // 7-11. Grants, the journal folder, the global limit and the transfer queue.
  core->local_files = std::make_shared<transfer::LocalFiles>();
  const std::shared_ptr<GrantStore>& grants = core->local_files->grant_store();
  auto journal = std::make_shared<JournalFolder>(core->data_dir / "transfers");
  auto limit = std::make_shared<TransferLimit>();
  core->transfer_queue =
      std::make_shared<TransferQueue>(core->clients, grants, journal, limit, TransferQueueSettings{});
  // 12. The sync engine without a settings directory: no jobs, no file read.
  core->sync = load_sync_jobs(grants, core->account_resolver, core->data_dir, std::nullopt);
  // 13-16. The settings and the updater configuration (drops and the picker are in local_files).
  core->settings = std::make_shared<settings::SettingsStore>();
  core->updater_config = build_updater_config(core->version, 0);
  return core;
}

std::string Core::next_listing_id() {
  const std::uint64_t n = listing_counter.fetch_add(1);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return fmt::format("lst-{}-{}", nanos, n);
}

boost::asio::awaitable<std::expected<settings::SettingsSnapshot, CoreError>> Core::update_settings(
    settings::SettingsChanges changes) {
  std::shared_ptr<settings::SettingsStore> store = settings;
  std::expected<settings::SettingsSnapshot, qv::fs::IoError> saved;
  try {
    auto job = [store, changes] { return store->update(changes); };
    auto task = rt::spawn_blocking(std::move(job));
    saved = co_await std::move(task);
  } catch (const std::exception& e) {
    QV_ERROR(kTarget, "settings write task failed", {"err", e.what()});
    co_return std::unexpected(internal_error("Could not save settings."));
  }
  if (!saved) co_return std::unexpected(internal_error("Could not save settings."));
  co_return *saved;
}

void Core::start_sync_scheduler() {
  if (quitting.load()) {
    QV_DEBUG(kTarget, "not starting the sync scheduler: the app is quitting");
    return;
  }
  std::lock_guard lock(scheduler_mutex);
  if (scheduler) {
    QV_DEBUG(kTarget, "the sync scheduler is already running");
    return;
  }
  auto state = std::make_shared<SyncSchedulerState>();
  state->engine = sync;
  // The scheduler task itself arrives with the sync subsystem; until then nothing is scheduled,
  // and the recorded state is what the shutdown stops.
  QV_INFO(kTarget, "the sync scheduler started");
  scheduler = std::move(state);
}

void Core::shutdown() {
  quitting.exchange(true);
  std::shared_ptr<SyncSchedulerState> state;
  {
    std::lock_guard lock(scheduler_mutex);
    state = scheduler;
  }
  if (state) {
    state->stopping.store(true);
    if (state->wake) state->wake();
  }
}

}  // namespace qv::core
