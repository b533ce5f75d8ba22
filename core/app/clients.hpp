#pragma once
// The accounts' S3 clients over the account manager: one client source per purpose (browsing,
// transfers), the learned regions the account commands feed, and when each account's
// credentials expire. Thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/accounts/credentials/client_cache.hpp"
#include "core/accounts/manager.hpp"
#include "core/aws/client_source.hpp"
#include "platform/aws/transport.hpp"

namespace qv::core::app {

class AppClients final : public accounts::RegionCache {
 public:
  // The S3 clients share `transport`.
  AppClients(std::shared_ptr<accounts::AccountManager> accounts, std::shared_ptr<aws::Transport> transport);

  // The clients of one purpose, for the subsystem that works with them.
  S3ClientSourcePtr source(ClientPurpose purpose) const;

  // Drops the account's clients and its credentials' expiry (after a connect or a removal).
  void forget_account_clients(const std::string& account_context_id) override;
  void remember_bucket_region(const std::string& account_context_id, const std::string& bucket,
                              const std::string& region) override;
  std::optional<std::string> learned_region(const std::string& account_context_id, const std::string& bucket) const;

  const std::shared_ptr<accounts::credentials::S3ClientCache>& cache() const noexcept { return shared_->cache; }

 private:
  // When each account's last resolved credentials expire (epoch ms; absent: they do not).
  struct ExpiryBook {
    std::mutex mutex;
    std::map<std::string, std::optional<std::int64_t>, std::less<>> by_account;  // guarded by mutex
  };
  struct Shared {
    std::shared_ptr<accounts::AccountManager> accounts;
    std::shared_ptr<ExpiryBook> expiry = std::make_shared<ExpiryBook>();
    std::shared_ptr<accounts::credentials::S3ClientCache> cache;
  };
  class Source;

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  S3ClientSourcePtr browse_;
  S3ClientSourcePtr transfer_;
};

}  // namespace qv::core::app
