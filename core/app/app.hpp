#pragma once
// The core service's parts assembled from the subsystems: the account manager with every
// credential source and single sign-on, and the client cache that builds the accounts' S3
// clients for every subsystem and serves the browsing commands.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/accounts/credentials/client_cache.hpp"
#include "core/accounts/service_manager.hpp"
#include "core/accounts/sso/flows.hpp"
#include "core/accounts/sso/sessions.hpp"
#include "core/aws/client_source.hpp"
#include "core/service/core.hpp"
#include "platform/aws/transport.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::app {

// How single sign-on reaches the browser.
struct SignInOptions {
  bool open_browser = true;
  bool device_code_only = false;
  accounts::sso::BrowserOpener opener;  // empty: the system browser
};

// The account manager with the sign-in state it owns: the Identity Center sessions, the
// sign-in flows in progress and the switches every sign-in start reads.
class AppAccountManager final : public accounts::ServiceAccountManager {
 public:
  AppAccountManager(AccountOptions options, accounts::AccountManagerConfig config,
                    accounts::sso::SsoSessionsPtr sessions, accounts::sso::SsoSignInSettings sign_in);

  const accounts::sso::SsoSessionsPtr& sessions() const noexcept { return sessions_; }
  const accounts::sso::SsoFlowsPtr& flows() const noexcept { return flows_; }
  const accounts::sso::SsoSignInSettings& sign_in() const noexcept { return sign_in_; }

 private:
  accounts::sso::SsoSessionsPtr sessions_;
  accounts::sso::SsoFlowsPtr flows_ = std::make_shared<accounts::sso::SsoFlows>();
  accounts::sso::SsoSignInSettings sign_in_;
};

// What the assembled parts are built with.
struct AppOptions {
  SignInOptions sign_in;
  // The account manager's configuration; empty: service_account_config (the run's own). Its
  // connection services are replaced by those of every source kind.
  std::function<accounts::AccountManagerConfig(const AccountOptions&)> account_config;
};

// The account manager with the connection services of every source kind and single sign-on;
// their STS, Identity Center and probe calls go through `transport`, the loopback listeners of
// sign-ins run on `executor`.
std::shared_ptr<core::AccountManager> make_app_account_manager(AccountOptions options,
                                                               accounts::AccountManagerConfig config,
                                                               rt::Executor executor,
                                                               std::shared_ptr<aws::Transport> transport,
                                                               SignInOptions sign_in = {});

// The accounts' S3 clients over the account manager: the core service's client cache and the
// browsing commands' client source in one. Thread-safe.
class AppClients final : public core::ClientCache, public core::S3ClientSource {
 public:
  AppClients(std::shared_ptr<accounts::ServiceAccountManager> accounts, std::shared_ptr<aws::Transport> transport);

  // ---- the core service's client cache ----
  void remember_bucket_region(std::string_view account_context_id, std::string_view bucket,
                              std::string_view region) override;
  std::optional<std::string> learned_region(std::string_view account_context_id,
                                            std::string_view bucket) const override;
  void forget_account_clients(std::string_view account_context_id) override;

  // ---- the browsing commands' client source (clients for browsing) ----
  std::expected<core::ClientHandle, CoreError> account_client_lookup(const std::string& account_context_id,
                                                                       const std::string& bucket) override;
  std::expected<core::ClientHandle, CoreError> account_client(const std::string& account_context_id) override;
  std::expected<core::ClientHandle, CoreError> s3_client_for(const std::string& account_context_id,
                                                               const std::string& region) override;
  void remember_bucket_region(const std::string& account_context_id, const std::string& bucket,
                              const std::string& region) override;
  std::optional<std::string> learned_region(const std::string& account_context_id,
                                            const std::string& bucket) override;
  std::optional<std::int64_t> credentials_expire_at_ms(const std::string& account_context_id) override;

  // Clients of either purpose (transfers use Transfer).
  const std::shared_ptr<accounts::credentials::S3ClientCache>& cache() const noexcept { return cache_; }

 private:
  // When each account's last resolved credentials expire (epoch ms; absent: they do not).
  struct ExpiryBook {
    std::mutex mutex;
    std::map<std::string, std::optional<std::int64_t>, std::less<>> by_account;  // guarded by mutex
  };

  std::expected<core::ClientHandle, CoreError> handle_of(
      const std::string& account_context_id,
      std::expected<accounts::credentials::S3ClientPtr, CoreError> client) const;

  std::shared_ptr<accounts::ServiceAccountManager> accounts_;
  std::shared_ptr<ExpiryBook> expiry_ = std::make_shared<ExpiryBook>();
  std::shared_ptr<accounts::credentials::S3ClientCache> cache_;
};

// Fills in the options' account manager and client cache factories and the runtime, so that
// new_core builds the whole backend. Every AWS call (S3, STS, Identity Center) shares one HTTP
// client on the runtime.
void use_app_parts(CoreOptions& options, rt::Runtime& runtime, AppOptions app = {});

}  // namespace qv::core::app
