/*
 * Assembles the account manager's configuration for a run: the options and process environment
 * fill it, the OS keychain becomes its secret store, and blocking work goes through a coroutine
 * that awaits the runtime's spawn_blocking.
 */
#include "core/accounts/service_manager.hpp"

#include "platform/credstore/secret_service_store.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::accounts {

AccountManagerConfig service_account_config(const AccountOptions& options) {
  AccountManagerConfig c;
  c.data_dir = options.data_dir;
  c.default_region = options.default_region;
  c.env = aws::process_environment();
  c.secret_store = std::make_shared<credstore::OsKeychain>(options.keychain_service);
  c.blocking = runtime_blocking_pool();
  return c;
}

BlockingPool runtime_blocking_pool() {
  return [](std::function<void()> fn) -> asio::awaitable<void> {
    auto pending = rt::spawn_blocking(std::move(fn));
    co_await std::move(pending);
  };
}

}  // namespace qv::core::accounts
