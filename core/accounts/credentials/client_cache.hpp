#pragma once
// The S3 clients of the account contexts and the bucket regions that requests learned.
//
// A client belongs to one account, one region and one purpose; it is built on first use from
// the account's current client parameters and handed out again while the account's provider
// generation stays the same. A client or learned region made under another generation was made
// with credentials that are no longer the account's and is dropped when next met.
//
// Two short mutexes (clients, learned regions), never held together, never across the
// resolver or a client build. No operation suspends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/accounts/manager.hpp"
#include "core/aws/client_source.hpp"
#include "core/error/core_error.hpp"
#include "platform/aws/s3_client.hpp"

namespace qv::core::accounts::credentials {

using core::client_purpose_name;
using core::ClientPurpose;

struct RetryConfig {
  unsigned max_attempts = 4;  // the first try and 3 retries
  std::chrono::milliseconds initial_backoff{1000};
  std::chrono::milliseconds max_backoff{20000};
};

// What one S3 client is configured with.
struct S3ClientConfig {
  std::string region;
  CredentialsProviderPtr credentials;
  RetryConfig retry;
  std::chrono::milliseconds connect_timeout{10000};
  std::optional<std::chrono::milliseconds> attempt_timeout;  // Browse: 30 s
  std::optional<std::chrono::milliseconds> read_timeout;     // Transfer: 30 s
  std::optional<aws::Endpoint> endpoint;                     // custom endpoint, as parsed
  bool force_path_style = false;
};

// One client, shared by every request of its account, region and purpose: its configuration
// and, when the cache was given a builder, the service client made from it.
class S3Client {
 public:
  explicit S3Client(S3ClientConfig config, std::shared_ptr<aws::S3Client> service = nullptr)
      : config_(std::move(config)), service_(std::move(service)) {}
  const S3ClientConfig& config() const noexcept { return config_; }
  const std::shared_ptr<aws::S3Client>& service() const noexcept { return service_; }

 private:
  S3ClientConfig config_;
  std::shared_ptr<aws::S3Client> service_;
};
using S3ClientPtr = std::shared_ptr<const S3Client>;

// Makes the service client of a configuration (the account context id names whose
// credentials it resolves). Runs outside the cache's locks.
using ServiceClientBuilder = std::function<std::expected<std::shared_ptr<aws::S3Client>, CoreError>(
    const std::string& account_context_id, const S3ClientConfig& config)>;

// account context id -> client parameters (the accounts manager's account_client_params).
using ClientParamsResolver = std::function<std::expected<AccountClientParams, CoreError>(const std::string&)>;

inline constexpr std::size_t kMaxLearnedRegions = 1024;

class S3ClientCache {
 public:
  explicit S3ClientCache(ClientParamsResolver resolver, ServiceClientBuilder builder = {})
      : resolver_(std::move(resolver)), builder_(std::move(builder)) {}

  // A client for an explicitly named region; the region is checked first.
  std::expected<S3ClientPtr, CoreError> s3_client_for(const std::string& account_context_id, const std::string& region,
                                                      ClientPurpose purpose);
  // A client for a bucket: its learned region, else the account's own.
  std::expected<S3ClientPtr, CoreError> account_client_lookup(const std::string& account_context_id,
                                                              const std::string& bucket, ClientPurpose purpose);
  // The learned region of a bucket for the account's current provider.
  std::optional<std::string> with_account_client(const std::string& account_context_id, const std::string& bucket);
  std::expected<S3ClientPtr, CoreError> client_for_account(const AccountClientParams& params, const std::string& region,
                                                           ClientPurpose purpose);
  std::optional<std::string> learned_bucket_region(const std::string& account_context_id, const std::string& bucket,
                                                   std::uint64_t provider_generation);
  // Never fails: an empty bucket, an invalid region or an unresolvable account change nothing.
  void remember_bucket_region(const std::string& account_context_id, const std::string& bucket,
                              const std::string& region);
  void forget_account_clients(const std::string& account_context_id);

  std::size_t client_count() const;
  std::size_t learned_region_count() const;

 private:
  struct ClientKey {
    std::string account;
    std::string region;
    ClientPurpose purpose;
    bool operator==(const ClientKey&) const = default;
  };
  struct RegionKey {
    std::string account;
    std::string bucket;
    bool operator==(const RegionKey&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const ClientKey& k) const noexcept;
    std::size_t operator()(const RegionKey& k) const noexcept;
  };
  struct CachedClient {
    S3ClientPtr client;
    std::uint64_t generation = 0;
  };
  struct LearnedRegion {
    std::string region;
    std::uint64_t generation = 0;
    std::uint64_t stamp = 0;
  };

  ClientParamsResolver resolver_;
  ServiceClientBuilder builder_;
  mutable std::mutex clients_mutex_;
  struct Clients {
    std::unordered_map<ClientKey, CachedClient, KeyHash> map;
  } clients_;  // guarded by clients_mutex_
  mutable std::mutex regions_mutex_;
  struct Regions {
    std::unordered_map<RegionKey, LearnedRegion, KeyHash> map;
  } regions_;  // guarded by regions_mutex_
  std::atomic<std::uint64_t> next_stamp_{0};
};

}  // namespace qv::core::accounts::credentials
