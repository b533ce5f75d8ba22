#pragma once
// One credentials cache in front of an account's provider. Every user of the account's pinned
// provider (connect, each S3 client, an assumed role signing with it) shares the cache, so the
// underlying source runs once per credential lifetime: an MFA role spends its one-time code
// once, an Identity Center role calls GetRoleCredentials once.
//
// Credentials are reused until `refresh_margin` before their expiry (for ever when they have
// none). When the account's identity pin is given and poisoned, every request is refused with
// AccountMismatch at once, cached credentials included. A refresh is single-flight: while one request asks the inner
// provider, every other request waits for that answer and receives it, failure included. A failed answer is not kept;
// the next request after it asks again.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/accounts/credentials.hpp"

namespace qv::core::accounts::credentials {

inline constexpr std::chrono::seconds kDefaultRefreshMargin{300};

class CachedCredentialsProvider final : public CredentialsProvider {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit CachedCredentialsProvider(CredentialsProviderPtr inner,
                                     std::chrono::seconds refresh_margin = kDefaultRefreshMargin, Clock clock = {},
                                     AccountPinPtr pin = nullptr);
  asio::awaitable<std::expected<aws::Credentials, ProviderFailure>> resolve() override;

  const CredentialsProviderPtr& inner() const noexcept { return inner_; }
  // Drops cached credentials (the next request asks the inner provider).
  void invalidate();

 private:
  struct Flight;
  bool usable_locked(const aws::Credentials& c) const;

  CredentialsProviderPtr inner_;
  std::chrono::seconds margin_;
  Clock clock_;
  AccountPinPtr pin_;
  mutable std::mutex mutex_;
  struct Guarded {
    std::optional<aws::Credentials> cached;
    std::shared_ptr<Flight> flight;  // the refresh in progress, if any
  } guarded_;                        // guarded by mutex_
};

// Wraps a freshly built provider in its cache (one cache per pinned provider).
CredentialsProviderPtr cached(CredentialsProviderPtr inner, AccountPinPtr pin = nullptr);

}  // namespace qv::core::accounts::credentials
