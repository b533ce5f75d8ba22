#pragma once
// IAM Identity Center sessions of the running program, their renewal, the reuse of an AWS CLI
// sign-in, and the credentials provider of Sso accounts.
//
// A session belongs to one start URL (compared byte for byte): an access token with its
// expiry in memory only, and, when the service issued them, a refresh token and the OAuth
// client registered for the sign-in, which are also kept in the credential store under
// sso_entry_key(start URL) so that a later run can renew without a new sign-in. No token text
// ever reaches a log line or a debug form.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "core/accounts/credentials/aws_call.hpp"
#include "core/accounts/credentials/providers.hpp"
#include "core/accounts/manager.hpp"
#include "platform/aws/json.hpp"
#include "platform/aws/sso_client.hpp"
#include "platform/credstore/secret_store.hpp"

namespace qv::core::accounts::sso {

namespace asio = boost::asio;
using Clock = std::chrono::system_clock;

inline constexpr std::chrono::seconds kTokenMargin{120};
// Files of the AWS CLI cache larger than this are skipped unread.
inline constexpr std::uintmax_t kMaxCliCacheFileBytes = 1u << 20;

struct SsoEndpoints {
  std::optional<std::string> oidc;    // RegisterClient, StartDeviceAuthorization, CreateToken
  std::optional<std::string> portal;  // GetRoleCredentials, ListAccounts, ListAccountRoles
};

struct CliCachePlatformDefault {};
struct CliCacheExplicit {
  std::filesystem::path folder;
};
struct CliCacheDisabled {};
using CliCacheLocation = std::variant<CliCachePlatformDefault, CliCacheExplicit, CliCacheDisabled>;

struct SsoClient {
  std::string client_id;
  std::string client_secret;
};

struct SsoToken {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<SsoClient> client;
  Clock::time_point expiry;

  // True when more than 120 s are left.
  bool usable(Clock::time_point now = Clock::now()) const { return expiry > now + kTokenMargin; }
  // "SsoToken { expires_in_secs: N, refreshable: B }"
  std::string debug_form(Clock::time_point now = Clock::now()) const;
};

class SsoSessions {
 public:
  struct Config {
    std::shared_ptr<credstore::SecretStore> store;
    CliCacheLocation cache = CliCachePlatformDefault{};
    SsoEndpoints endpoints;
    aws::EnvLookup env;                // AWS_SSO_CACHE_DIR, USERPROFILE, HOME, endpoint variables
    credentials::AwsCallOptions http;  // transport, time-outs, retry; the blocking pool for store calls
  };
  explicit SsoSessions(Config config);

  const Config& config() const noexcept { return config_; }

  std::optional<SsoToken> usable_sso_token(const std::string& start_url) const;
  // Makes the token current and stores its refresh data when it has a refresh token and a
  // client. Never fails (store trouble is logged).
  asio::awaitable<void> remember_sso_session(std::string start_url, SsoToken token);
  // Current in memory only (a token adopted from the AWS CLI cache).
  void put_token(const std::string& start_url, SsoToken token);
  struct Refresh {
    std::string refresh_token;
    SsoClient client;
  };
  asio::awaitable<std::optional<Refresh>> read_sso_refresh(std::string start_url);
  void forget_sso_session(const std::string& start_url);
  asio::awaitable<std::expected<void, credstore::SecretStoreFailure>> remove_sso_session(std::string start_url);

  std::string debug_form() const;

 private:
  asio::awaitable<void> blocking(std::function<void()> fn);

  Config config_;
  mutable std::mutex mutex_;
  struct Tokens {
    std::unordered_map<std::string, SsoToken> map;
  } tokens_;  // guarded by mutex_
};
using SsoSessionsPtr = std::shared_ptr<SsoSessions>;

// The token of a successful CreateToken answer.
std::expected<SsoToken, CoreError> sso_token_from_create_token(const aws::oidc::CreateTokenResult& response,
                                                               std::optional<SsoClient> client,
                                                               const std::string& fallback_refresh_token);

// The AWS CLI's cached sign-in for the start URL, if one has more than 120 s left.
asio::awaitable<std::optional<SsoToken>> reuse_cli_sso_session(SsoSessionsPtr sessions, std::string start_url);
// The folder the lookup searches, nothing when disabled or without a home folder.
std::optional<std::filesystem::path> cli_cache_folder(const CliCacheLocation& location, const aws::EnvLookup& env);

// A usable access token: memory, else renewal from the stored refresh token, else the AWS CLI
// cache; else ExpiredToken "The IAM Identity Center session has expired. Sign in again.".
asio::awaitable<std::expected<SsoToken, CoreError>> refresh_sso_session(SsoSessionsPtr sessions, std::string start_url,
                                                                        std::string sso_region);

// The OIDC and portal clients of a region (the sessions' endpoint settings, else the
// AWS_ENDPOINT_URL_SSO_OIDC / AWS_ENDPOINT_URL_SSO / AWS_ENDPOINT_URL variables, else AWS);
// a client that cannot be built fails through aws_call_error.
std::expected<std::shared_ptr<aws::SsoOidcClient>, CoreError> oidc_client(const SsoSessions& sessions,
                                                                          const std::string& region);
std::expected<std::shared_ptr<aws::SsoPortalClient>, CoreError> portal_client(const SsoSessions& sessions,
                                                                              const std::string& region);

// The provider of an Sso account: a token from refresh_sso_session exchanged through
// GetRoleCredentials on every request ("quorvane-sso"); the cache in front keeps the result.
class SsoCredentialsProvider final : public CredentialsProvider {
 public:
  SsoCredentialsProvider(SsoSessionsPtr sessions, SsoSource source)
      : sessions_(std::move(sessions)), source_(std::move(source)) {}
  asio::awaitable<std::expected<aws::Credentials, ProviderFailure>> resolve() override;

 private:
  SsoSessionsPtr sessions_;
  SsoSource source_;
};

// The factory the connection services use for Sso accounts.
credentials::SsoProviderFactory sso_provider_factory(SsoSessionsPtr sessions);

}  // namespace qv::core::accounts::sso
