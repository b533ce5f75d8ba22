#include "core/app/app.hpp"

#include <chrono>

#include "core/accounts/credentials/providers.hpp"
#include "platform/aws/http_transport.hpp"
#include "platform/http/client.hpp"

namespace qv::core::app {
namespace {

namespace credentials = accounts::credentials;
namespace sso = accounts::sso;
using namespace std::chrono_literals;

// The STS, OIDC and portal calls never wait without end.
credentials::HttpOptions service_http(const accounts::AccountManagerConfig& config) {
  return credentials::HttpOptions{10s, 30s, config.blocking};
}

}  // namespace

std::shared_ptr<Core> new_app_core(CoreOptions options, rt::Runtime& runtime, AppOptions app) {
  const accounts::AccountOptions account_options = options.account_options;
  std::shared_ptr<Core> core = new_core(std::move(options));

  accounts::AccountManagerConfig config =
      app.account_config ? app.account_config(account_options) : accounts::service_account_config(account_options);

  // Single sign-on: the sessions, and the credential sources that sign in through them.
  sso::SsoSessions::Config sc;
  sc.store = config.secret_store;
  sc.cache = sso::CliCachePlatformDefault{};
  sc.env = config.env;
  sc.http = service_http(config);
  auto sso_parts = std::make_shared<SsoParts>();
  sso_parts->sessions = std::make_shared<sso::SsoSessions>(std::move(sc));
  sso_parts->sign_in.open_browser = app.sign_in.open_browser;
  sso_parts->sign_in.device_code_only = app.sign_in.device_code_only;
  sso_parts->sign_in.opener = std::move(app.sign_in.opener);
  sso_parts->sign_in.executor = runtime.executor();

  config.services = credentials::credential_account_services(credentials::CredentialServicesOptions{
      config.env, service_http(config), sso::sso_provider_factory(sso_parts->sessions)});
  std::weak_ptr<sso::SsoSessions> weak = sso_parts->sessions;
  config.forget_sso_session = [weak](const std::string& start_url) {
    if (auto s = weak.lock()) s->forget_sso_session(start_url);
  };

  core->accounts = std::make_shared<accounts::AccountManager>(std::move(config));
  core->sso = std::move(sso_parts);
  auto http = std::make_shared<http::Client>(runtime.executor());
  core->clients = std::make_shared<AppClients>(core->accounts, aws::make_http_transport(std::move(http)));
  core->browse = std::make_shared<browse::BrowseState>(runtime, core->clients->source(ClientPurpose::Browse));
  core->deletes = std::make_shared<deletion::DeleteService>(runtime, core->clients->source(ClientPurpose::Browse));
  return core;
}

}  // namespace qv::core::app
