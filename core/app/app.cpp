#include "core/app/app.hpp"

#include <chrono>

#include "core/accounts/credentials/providers.hpp"
#include "core/accounts/credentials/service_provider.hpp"
#include "platform/aws/http_transport.hpp"
#include "platform/aws/s3_client.hpp"
#include "platform/http/client.hpp"
#include "platform/log/log.hpp"

namespace qv::core::app {
namespace {

namespace credentials = accounts::credentials;
namespace sso = accounts::sso;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "quorvane_core::aws::client";

// The STS, OIDC and portal calls share the program's transport and never wait without end.
credentials::AwsCallOptions service_calls(const accounts::AccountManagerConfig& config,
                                          std::shared_ptr<aws::Transport> transport) {
  credentials::AwsCallOptions o;
  o.transport = std::move(transport);
  o.timeouts = http::Timeouts{10s, 30s, 0ms};
  o.blocking = config.blocking;
  return o;
}

}  // namespace

AppAccountManager::AppAccountManager(AccountOptions options, accounts::AccountManagerConfig config,
                                     sso::SsoSessionsPtr sessions, sso::SsoSignInSettings sign_in)
    : accounts::ServiceAccountManager(std::move(options), std::move(config)),
      sessions_(std::move(sessions)),
      sign_in_(std::move(sign_in)) {}

std::shared_ptr<core::AccountManager> make_app_account_manager(AccountOptions options,
                                                               accounts::AccountManagerConfig config,
                                                               rt::Executor executor,
                                                               std::shared_ptr<aws::Transport> transport,
                                                               SignInOptions sign_in) {
  sso::SsoSessions::Config sc;
  sc.store = config.secret_store;
  sc.cache = sso::CliCachePlatformDefault{};
  sc.env = config.env;
  sc.http = service_calls(config, transport);
  auto sessions = std::make_shared<sso::SsoSessions>(std::move(sc));

  config.services = credentials::credential_account_services(
      credentials::CredentialServicesOptions{config.env, service_calls(config, transport), sso::sso_provider_factory(sessions)});
  std::weak_ptr<sso::SsoSessions> weak = sessions;
  config.forget_sso_session = [weak](const std::string& start_url) {
    if (auto s = weak.lock()) s->forget_sso_session(start_url);
  };

  sso::SsoSignInSettings settings;
  settings.open_browser = sign_in.open_browser;
  settings.device_code_only = sign_in.device_code_only;
  settings.opener = std::move(sign_in.opener);
  settings.executor = std::move(executor);
  return std::make_shared<AppAccountManager>(std::move(options), std::move(config), std::move(sessions),
                                             std::move(settings));
}

// ---- clients ----------------------------------------------------------------------------------

AppClients::AppClients(std::shared_ptr<accounts::ServiceAccountManager> accounts,
                       std::shared_ptr<aws::Transport> transport)
    : core::ClientCache(accounts), accounts_(std::move(accounts)) {
  std::shared_ptr<accounts::AccountManager> manager = accounts_->manager();
  aws::EnvLookup env = manager->config().env;
  auto resolver = [manager](const std::string& id) { return manager->account_client_params(id); };

  // The service client of a cached configuration. Its provider reports every expiry into the
  // book, so presigned links can be capped by the credentials that sign them.
  std::shared_ptr<ExpiryBook> book = expiry_;
  auto builder = [transport, env, book](const std::string& account, const credentials::S3ClientConfig& c)
      -> std::expected<std::shared_ptr<aws::S3Client>, CoreError> {
    aws::S3ClientConfig a;
    a.region = c.region;
    auto observe = [book, account](const aws::Credentials& creds) {
      std::optional<std::int64_t> ms;
      if (creds.expiry)
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(creds.expiry->time_since_epoch()).count();
      std::lock_guard lock(book->mutex);
      book->by_account.insert_or_assign(account, ms);
    };
    a.credentials = std::make_shared<credentials::ServiceCredentialsProvider>(c.credentials, std::move(observe));
    a.transport = transport;
    a.endpoint_url = c.endpoint_url;
    a.force_path_style = c.force_path_style;
    a.retry = aws::RetryPolicy{c.retry.max_attempts, c.retry.initial_backoff, c.retry.max_backoff};
    a.timeouts.connect = c.connect_timeout;
    if (c.attempt_timeout) a.timeouts.attempt = *c.attempt_timeout;
    if (c.read_timeout) a.timeouts.idle = *c.read_timeout;
    a.env = env;
    auto made = aws::S3Client::create(std::move(a));
    if (!made) {
      QV_ERROR(kTarget, "could not build an S3 client", {"account_context_id", account}, {"region", c.region},
               {"err", made.error().message});
      return std::unexpected(internal_error("Could not set up the storage client."));
    }
    return std::move(*made);
  };
  cache_ = std::make_shared<credentials::S3ClientCache>(std::move(resolver), std::move(builder));
}

void AppClients::remember_bucket_region(std::string_view account_context_id, std::string_view bucket,
                                        std::string_view region) {
  cache_->remember_bucket_region(std::string(account_context_id), std::string(bucket), std::string(region));
}

std::optional<std::string> AppClients::learned_region(std::string_view account_context_id,
                                                      std::string_view bucket) const {
  return cache_->with_account_client(std::string(account_context_id), std::string(bucket));
}

void AppClients::forget_account_clients(std::string_view account_context_id) {
  cache_->forget_account_clients(std::string(account_context_id));
  std::lock_guard lock(expiry_->mutex);
  if (auto it = expiry_->by_account.find(account_context_id); it != expiry_->by_account.end())
    expiry_->by_account.erase(it);
}

std::expected<core::ClientHandle, CoreError> AppClients::handle_of(
    const std::string& account_context_id, std::expected<credentials::S3ClientPtr, CoreError> client) const {
  if (!client) return std::unexpected(std::move(client.error()));
  if (!(*client)->service()) return std::unexpected(internal_error("Could not set up the storage client."));
  return core::ClientHandle{(*client)->service(), account_context_id, (*client)->config().region};
}

std::expected<core::ClientHandle, CoreError> AppClients::account_client_lookup(const std::string& account_context_id,
                                                                                 const std::string& bucket) {
  return handle_of(account_context_id,
                   cache_->account_client_lookup(account_context_id, bucket, ClientPurpose::Browse));
}

std::expected<core::ClientHandle, CoreError> AppClients::account_client(const std::string& account_context_id) {
  auto params = accounts_->manager()->account_client_params(account_context_id);
  if (!params) return std::unexpected(std::move(params.error()));
  return handle_of(account_context_id,
                   cache_->client_for_account(*params, params->region, ClientPurpose::Browse));
}

std::expected<core::ClientHandle, CoreError> AppClients::s3_client_for(const std::string& account_context_id,
                                                                         const std::string& region) {
  return handle_of(account_context_id,
                   cache_->s3_client_for(account_context_id, region, ClientPurpose::Browse));
}

void AppClients::remember_bucket_region(const std::string& account_context_id, const std::string& bucket,
                                        const std::string& region) {
  cache_->remember_bucket_region(account_context_id, bucket, region);
}

std::optional<std::string> AppClients::learned_region(const std::string& account_context_id,
                                                      const std::string& bucket) {
  return cache_->with_account_client(account_context_id, bucket);
}

std::optional<std::int64_t> AppClients::credentials_expire_at_ms(const std::string& account_context_id) {
  std::lock_guard lock(expiry_->mutex);
  auto it = expiry_->by_account.find(account_context_id);
  if (it == expiry_->by_account.end()) return std::nullopt;
  return it->second;
}

void use_app_parts(CoreOptions& options, rt::Runtime& runtime, AppOptions app) {
  options.runtime = &runtime;
  rt::Executor executor = runtime.executor();
  auto http = std::make_shared<http::Client>(runtime.executor());
  std::shared_ptr<aws::Transport> transport = aws::make_http_transport(std::move(http));
  options.account_manager_factory = [executor, transport, app](AccountOptions account_options) {
    accounts::AccountManagerConfig config = app.account_config ? app.account_config(account_options)
                                                               : accounts::service_account_config(account_options);
    return make_app_account_manager(std::move(account_options), std::move(config), executor, transport,
                                    app.sign_in);
  };
  options.client_cache_factory =
      [transport](std::shared_ptr<core::AccountManager> manager) -> std::shared_ptr<core::ClientCache> {
    auto service = std::dynamic_pointer_cast<accounts::ServiceAccountManager>(manager);
    if (!service) return std::make_shared<core::ClientCache>(std::move(manager));
    return std::make_shared<AppClients>(std::move(service), transport);
  };
}

}  // namespace qv::core::app
