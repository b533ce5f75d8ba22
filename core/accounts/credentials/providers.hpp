#pragma once
// The credential providers of the account sources, and the connection services that build
// them for the account manager:
//  - AccessKey: the stored key pair, provider name "quorvane-keychain";
//  - Environment: AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN, else the
//    selected shared-config profile (AWS_PROFILE, else "default");
//  - Profile: a shared-config profile with static keys, credential_process (run without a
//    shell) or role_arn over source_profile / credential_source;
//  - AssumeRole: STS AssumeRole signed by the source account's own pinned provider, with the
//    waiting MFA code of the account's slot ("quorvane-assume-role");
//  - Sso: left to the single sign-on module through a factory hook.
// Every provider handed out sits behind one CachedCredentialsProvider, so that connect and
// every client of one connection share its credentials.

#include <functional>
#include <memory>

#include "core/accounts/credentials/aws_call.hpp"
#include "core/accounts/credentials/cache.hpp"
#include "core/accounts/manager.hpp"

namespace qv::core::accounts::credentials {

// Fails every request with InvalidToken {message}.
class UnavailableProvider final : public CredentialsProvider {
 public:
  explicit UnavailableProvider(std::string message) : message_(std::move(message)) {}
  asio::awaitable<std::expected<aws::Credentials, ProviderFailure>> resolve() override;

 private:
  std::string message_;
};

struct MfaConfig {
  AccountContextId context_id;
  std::string serial;
  MfaSlotPtr slot;
};

// One AssumeRole call per request (or MfaRequired when the slot holds no code). The code taken
// from the slot is never put back, whatever the call's outcome.
class AssumeRoleProvider final : public CredentialsProvider {
 public:
  struct Config {
    CredentialsProviderPtr source;
    StsFactory sts;
    std::string role_arn;
    std::string role_session_name;
    std::uint32_t duration_seconds = 3600;
    std::optional<std::string> external_id;
    std::optional<MfaConfig> mfa;
    aws::EnvLookup env;
    HttpOptions http;
  };
  explicit AssumeRoleProvider(Config c) : c_(std::move(c)) {}
  ~AssumeRoleProvider() override;
  asio::awaitable<std::expected<aws::Credentials, ProviderFailure>> resolve() override;

 private:
  Config c_;
};

// A shared-config profile resolved on every request (the cache in front keeps the result).
class ProfileCredentialsProvider final : public CredentialsProvider {
 public:
  ProfileCredentialsProvider(std::string profile, std::optional<std::string> region, aws::EnvLookup env,
                             HttpOptions http);
  asio::awaitable<std::expected<aws::Credentials, ProviderFailure>> resolve() override;

 private:
  std::string profile_;
  std::optional<std::string> region_;
  aws::EnvLookup env_;
  HttpOptions http_;
};

// The environment's chain: the three variables, else the selected profile.
class EnvironmentCredentialsProvider final : public CredentialsProvider {
 public:
  EnvironmentCredentialsProvider(std::optional<std::string> region, aws::EnvLookup env, HttpOptions http);
  asio::awaitable<std::expected<aws::Credentials, ProviderFailure>> resolve() override;

 private:
  std::optional<std::string> region_;
  aws::EnvLookup env_;
  HttpOptions http_;
};

// Builds the provider of an Sso account (the single sign-on module supplies it).
using SsoProviderFactory = std::function<CredentialsProviderPtr(const SsoSource& source)>;

struct CredentialServicesOptions {
  aws::EnvLookup env;  // credential, profile-file and endpoint variables
  HttpOptions http;    // STS: finite connect and per-attempt time-outs
  SsoProviderFactory sso;  // empty: Sso accounts fail with ExpiredToken until signed in
};

// The connection services of the account manager with every source kind.
std::shared_ptr<AccountServices> credential_account_services(CredentialServicesOptions options);

// A provider failure that carries a CoreError.
ProviderFailure provider_failure(CoreError error);

}  // namespace qv::core::accounts::credentials
