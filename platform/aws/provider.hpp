#pragma once
// The credentials-provider interface of the service clients, a static provider, and the
// identity cache a client keeps in front of its provider.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/aws/credentials.hpp"
#include "platform/runtime/notify.hpp"

namespace qv::aws {

using CredentialsOutcome = std::expected<Credentials, CredentialsError>;

// Runs on any worker thread of the runtime; may suspend. Implementations are shared by many
// clients and requests at once and must be thread-safe.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual boost::asio::awaitable<CredentialsOutcome> provide_credentials() = 0;
};
using SharedCredentialsProvider = std::shared_ptr<CredentialsProvider>;

// Always yields the same credentials.
class StaticCredentialsProvider final : public CredentialsProvider {
 public:
  explicit StaticCredentialsProvider(Credentials c) : credentials_(std::move(c)) {}
  boost::asio::awaitable<CredentialsOutcome> provide_credentials() override;

 private:
  Credentials credentials_;
};

// Always refuses with the given error.
class FailingCredentialsProvider final : public CredentialsProvider {
 public:
  explicit FailingCredentialsProvider(CredentialsError e) : error_(std::move(e)) {}
  boost::asio::awaitable<CredentialsOutcome> provide_credentials() override;

 private:
  CredentialsError error_;
};

// Reuses resolved credentials until five minutes before their expiry (forever without one), and
// lets only one resolution run at a time: requests arriving meanwhile wait for it and share its
// credentials. A one-time MFA code is therefore spent on one resolution, not on every request.
// A failed resolution is not cached.
class IdentityCache {
 public:
  explicit IdentityCache(SharedCredentialsProvider provider,
                         std::chrono::seconds refresh_before_expiry = std::chrono::minutes(5));
  boost::asio::awaitable<CredentialsOutcome> get();
  void invalidate();  // e.g. after the service refused the credentials as expired

 private:
  SharedCredentialsProvider provider_;
  std::chrono::seconds margin_;
  rt::Notify resolved_;
  struct Locked {
    std::optional<Credentials> credentials;
    bool resolving = false;
  };
  std::mutex mutex_;
  Locked locked_;
  bool usable_locked(std::chrono::system_clock::time_point now) const;
};

}  // namespace qv::aws
