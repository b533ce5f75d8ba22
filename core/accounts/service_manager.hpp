#pragma once
// The account manager as the core service holds it: the service's account seam (start-up
// load, locations, the resolver) implemented over accounts::AccountManager, which the account
// commands reach through manager().

#include <memory>

#include "core/accounts/manager.hpp"
#include "core/service/parts.hpp"

namespace qv::core::accounts {

class ServiceAccountManager : public core::AccountManager {
 public:
  // With its configuration (service_account_config for the run's own).
  ServiceAccountManager(AccountOptions options, AccountManagerConfig config);

  const std::shared_ptr<accounts::AccountManager>& manager() const noexcept { return manager_; }

  bool has_account(std::string_view account_context_id) const override;
  std::expected<std::unique_ptr<StoredAccountList>, std::string> parse_accounts_file(
      std::string_view text) const override;
  std::vector<std::string> refresh_plaintext_flags() override;
  std::size_t install_stored_accounts(const StoredAccountList& list,
                                      const std::vector<std::string>& plaintext_profiles) override;
  std::vector<AccountLocations> saved_locations() const override;

 private:
  std::shared_ptr<accounts::AccountManager> manager_;
};

// The configuration of the run: data directory and default region of `options`, the process
// environment, the Secret Service store named after the keychain's service and the runtime's
// blocking pool. The connection services are the caller's to set (they need the program's
// HTTP transport).
AccountManagerConfig service_account_config(const AccountOptions& options);

// The runtime's blocking pool (platform/runtime's spawn_blocking) as a BlockingPool.
BlockingPool runtime_blocking_pool();

}  // namespace qv::core::accounts
