#pragma once
// The account manager's configuration for a run of the program.

#include <filesystem>
#include <string>

#include "core/accounts/manager.hpp"

namespace qv::core::accounts {

// What the shell gives the account manager of a run.
struct AccountOptions {
  std::filesystem::path data_dir;
  std::string default_region = "us-east-1";
  std::string keychain_service = "Quorvane";  // the credential store's service name
};

// The configuration of the run: data directory and default region of `options`, the process
// environment, the Secret Service store named after the keychain service and the runtime's
// blocking pool. The connection services are the caller's to set (they need the program's
// HTTP transport).
AccountManagerConfig service_account_config(const AccountOptions& options);

// The runtime's blocking pool (platform/runtime's spawn_blocking) as a BlockingPool.
BlockingPool runtime_blocking_pool();

}  // namespace qv::core::accounts
