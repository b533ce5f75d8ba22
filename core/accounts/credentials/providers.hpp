#pragma once
// The credential providers of the account sources, and the connection services that build
// them for the account manager:
//  - AccessKey: the stored key pair, provider name "quorvane-keychain";
//  - Environment: the AWS layer's default chain (AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY /
//    AWS_SESSION_TOKEN, else the selected shared-config profile);
//  - Profile: the AWS layer's profile provider (static keys, credential_process run without a
//    shell, the AWS CLI's cached sign-in, role_arn over source_profile / credential_source);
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
#include "platform/aws/provider.hpp"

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
    AwsCallOptions http;
  };
  explicit AssumeRoleProvider(Config c) : c_(std::move(c)) {}
  ~AssumeRoleProvider() override;
  asio::awaitable<std::expected<aws::Credentials, ProviderFailure>> resolve() override;

 private:
  Config c_;
};

// A provider of the AWS layer (the profile provider, the default chain) as an account's
// provider. A refusal that carries a CoreError keeps it; any other refusal becomes
// InvalidToken {fallback}, or the generic no-credentials failure without a fallback.
class LibraryCredentialsProvider final : public CredentialsProvider {
 public:
  LibraryCredentialsProvider(aws::SharedCredentialsProvider inner, std::optional<std::string> fallback)
      : inner_(std::move(inner)), fallback_(std::move(fallback)) {}
  asio::awaitable<std::expected<aws::Credentials, ProviderFailure>> resolve() override;

 private:
  aws::SharedCredentialsProvider inner_;
  std::optional<std::string> fallback_;
};

// Builds the provider of an Sso account (the single sign-on module supplies it).
using SsoProviderFactory = std::function<CredentialsProviderPtr(const SsoSource& source)>;

struct CredentialServicesOptions {
  aws::EnvLookup env;      // credential, profile-file and endpoint variables
  AwsCallOptions http;     // STS, the profile provider and the probe: transport, time-outs, retry
  SsoProviderFactory sso;  // empty: Sso accounts fail with ExpiredToken until signed in
};

// The connection services of the account manager with every source kind.
std::shared_ptr<AccountServices> credential_account_services(CredentialServicesOptions options);

// A provider failure that carries a CoreError.
ProviderFailure provider_failure(CoreError error);

}  // namespace qv::core::accounts::credentials
