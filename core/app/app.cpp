#include "core/app/app.hpp"

#include <chrono>

#include "core/accounts/credentials/providers.hpp"
#include "core/transfer/move_object/move.hpp"
#include "core/transfer/recovery/recovery.hpp"
#include "platform/aws/http_transport.hpp"
#include "platform/http/client.hpp"

namespace qv::core::app {
namespace {

namespace credentials = accounts::credentials;
namespace sso = accounts::sso;
using namespace std::chrono_literals;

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

std::shared_ptr<Core> new_app_core(CoreOptions options, rt::Runtime& runtime, AppOptions app) {
  const accounts::AccountOptions account_options = options.account_options;
  std::shared_ptr<Core> core = new_core(std::move(options));

  accounts::AccountManagerConfig config =
      app.account_config ? app.account_config(account_options) : accounts::service_account_config(account_options);
  // One HTTP client for every AWS call: S3, STS, Identity Center and the connection probe.
  std::shared_ptr<aws::Transport> transport =
      aws::make_http_transport(std::make_shared<http::Client>(runtime.executor()));

  // Single sign-on: the sessions, and the credential sources that sign in through them.
  sso::SsoSessions::Config sc;
  sc.store = config.secret_store;
  sc.cache = sso::CliCachePlatformDefault{};
  sc.env = config.env;
  sc.http = service_calls(config, transport);
  auto sso_parts = std::make_shared<SsoParts>();
  sso_parts->sessions = std::make_shared<sso::SsoSessions>(std::move(sc));
  sso_parts->sign_in.open_browser = app.sign_in.open_browser;
  sso_parts->sign_in.device_code_only = app.sign_in.device_code_only;
  sso_parts->sign_in.opener = std::move(app.sign_in.opener);
  sso_parts->sign_in.executor = runtime.executor();

  config.services = credentials::credential_account_services(credentials::CredentialServicesOptions{
      config.env, service_calls(config, transport), sso::sso_provider_factory(sso_parts->sessions)});
  std::weak_ptr<sso::SsoSessions> weak = sso_parts->sessions;
  config.forget_sso_session = [weak](const std::string& start_url) {
    if (auto s = weak.lock()) s->forget_sso_session(start_url);
  };

  // After every connection, whatever road it came by: an account connected for the first time
  // in the run has the uploads of old journals that waited for it settled, with the saved
  // locations' regions already known to its new credentials' clients.
  std::weak_ptr<Core> weak_core = core;
  config.after_connect = [weak_core](const std::string& id, bool connected) {
    std::shared_ptr<Core> c = weak_core.lock();
    if (!connected || !c || !c->clients || !c->accounts) return;
    c->accounts->remember_location_regions(*c->clients);
    spawn_account_journal_recovery(c, id);
  };
  core->accounts = std::make_shared<accounts::AccountManager>(std::move(config));
  core->sso = std::move(sso_parts);
  core->clients = std::make_shared<AppClients>(core->accounts, transport);
  core->browse = std::make_shared<browse::BrowseState>(runtime, core->clients->source(ClientPurpose::Browse));
  core->deletes = std::make_shared<deletion::DeleteService>(runtime, core->clients->source(ClientPurpose::Browse));
  // The engine shares the journal folder with the start-up sweep (spawn_journal_recovery), so
  // a journal the sweep holds is never opened by a transfer at the same time.
  auto engine = std::make_shared<transfer::TransferEngine>(std::make_shared<transfer::TransferRecords>(),
                                                           core->clients->source(ClientPurpose::Transfer),
                                                           core->transfer_limit, core->journals);
  engine->move_driver = transfer::make_move_driver();
  auto sync_transfers = transfer::make_sync_transfers(engine);
  core->transfers = std::make_shared<transfer::TransferQueue>(std::move(engine));
  // The provisional sync engine, now with the services its runs use; the set-up loads the saved
  // jobs into an engine with the same services (load_saved_sync_jobs).
  sync::SyncServices sync_services = core->sync->services();
  sync_services.clients = core->clients->source(ClientPurpose::Transfer);
  sync_services.transfers = std::move(sync_transfers);
  sync_services.cycle = sync::sync_cycle_entry();
  std::weak_ptr<accounts::AccountManager> weak_accounts = core->accounts;
  sync_services.account_params = [weak_accounts](const std::string& id) -> std::expected<std::string, CoreError> {
    auto manager = weak_accounts.lock();
    if (!manager) return std::unexpected(internal_error("The account list is not available."));
    auto params = manager->account_client_params(id);
    if (!params) return std::unexpected(std::move(params.error()));
    return params->account_context_id;
  };
  core->sync = sync::load_sync_jobs(core->data_dir, std::nullopt, std::move(sync_services));
  return core;
}

void spawn_journal_recovery(std::shared_ptr<Core> core, rt::Runtime& runtime) {
  if (!core || !core->clients) return;
  transfer::JournalRecovery recovery{core->journals, core->clients->source(ClientPurpose::Transfer)};
  (void)runtime.spawn(transfer::recover_retired_journals(std::move(recovery)));
}

void spawn_account_journal_recovery(std::shared_ptr<Core> core, std::string account) {
  if (!core || !core->clients || !core->account_sweeps->first(account)) return;
  transfer::JournalRecovery recovery{core->journals, core->clients->source(ClientPurpose::Transfer)};
  (void)rt::spawn(transfer::recover_account_journals(std::move(recovery), std::move(account)));
}

void start_background_work(std::shared_ptr<Core> core, rt::Runtime& runtime) {
  if (!core) return;
  spawn_journal_recovery(core, runtime);
  core->start_sync_scheduler(runtime);
}

}  // namespace qv::core::app
