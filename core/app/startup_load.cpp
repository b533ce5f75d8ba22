// The start-up load of stored state (build_core): the account list, the learned regions of
// saved locations, and the prune of transfer journals nothing can read.

#include <exception>

#include "core/app/core.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/cancelled.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core {

namespace {

constexpr std::string_view kConfigTarget = "quorvane_core::accounts::config";

// Reads the account list on the blocking pool and reduces the returned count to plain success. An
// error from the manager passes on unchanged, while an exception becomes a general Internal error.
boost::asio::awaitable<std::expected<void, CoreError>> load_account_list(
    std::shared_ptr<accounts::AccountManager> accounts) {
  std::expected<std::size_t, CoreError> loaded;
  try {
    auto job = [accounts] { return accounts->load_account_list_blocking(); };
    auto task = rt::spawn_blocking(std::move(job));
    loaded = co_await std::move(task);
  } catch (const std::exception& e) {
    // Must come first, or a cancelled start-up would be logged and returned as an unreadable list.
    qv::rt::rethrow_if_cancelled(e);
    QV_WARN(kConfigTarget, "could not read the account list", {"error", "background task failed"});
    co_return std::unexpected(internal_error("The saved account list could not be read."));
  }
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return std::expected<void, CoreError>{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, CoreError>> build_core(std::shared_ptr<Core> core) {
  if (core->accounts) {
    std::expected<void, CoreError> loaded;
    auto load = load_account_list(core->accounts);
    loaded = co_await std::move(load);
    // A failed load ends the start-up here, so the journals are not pruned.
    if (!loaded) co_return loaded;
    // Needs the loaded account list, so it cannot move above the load.
    if (core->clients) core->accounts->remember_location_regions(*core->clients);
  }
  // Runs for a core without accounts too.
  auto prune = prune_unreadable_journals(core->journals);
  co_await std::move(prune);
  co_return std::expected<void, CoreError>{};
}

}  // namespace qv::core
