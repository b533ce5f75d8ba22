/*
 * Hands out the accounts' S3 clients from one shared cache and keeps a book of when each account's
 * credentials expire. A request enters through a Source, which adds its fixed purpose, asks the
 * cache and wraps the client it gets in a ClientHandle. The cache works through two callbacks set
 * up in the AppClients constructor: one resolves an account's parameters through the account
 * manager, the other builds the service client. The credentials provider of each built client
 * writes to the expiry book, which the sources read under the book's mutex.
 */
#include "core/app/clients.hpp"

#include "core/accounts/credentials/service_provider.hpp"
#include "platform/aws/s3_client.hpp"
#include "platform/fs/time.hpp"
#include "platform/log/log.hpp"

namespace qv::core::app {

namespace credentials = accounts::credentials;

namespace {
constexpr std::string_view kTarget = "quorvane_core::aws::client";
}  // namespace

// The client source of one purpose over the shared cache.
class AppClients::Source final : public S3ClientSource {
 public:
  Source(std::shared_ptr<Shared> shared, ClientPurpose purpose) : shared_(std::move(shared)), purpose_(purpose) {}

  std::expected<ClientHandle, CoreError> account_client_lookup(const std::string& account_context_id,
                                                               const std::string& bucket) override {
    return handle_of(account_context_id, shared_->cache->account_client_lookup(account_context_id, bucket, purpose_));
  }
  std::expected<ClientHandle, CoreError> account_client(const std::string& account_context_id) override {
    // The account's own region is known only from its resolved parameters, so a failed resolve
    // returns its error before the cache is asked.
    auto params = shared_->accounts->account_client_params(account_context_id);
    if (!params) return std::unexpected(std::move(params.error()));
    return handle_of(account_context_id, shared_->cache->client_for_account(*params, params->region, purpose_));
  }
  std::expected<ClientHandle, CoreError> s3_client_for(const std::string& account_context_id,
                                                       const std::string& region) override {
    return handle_of(account_context_id, shared_->cache->s3_client_for(account_context_id, region, purpose_));
  }
  void remember_bucket_region(const std::string& account_context_id, const std::string& bucket,
                              const std::string& region) override {
    shared_->cache->remember_bucket_region(account_context_id, bucket, region);
  }
  std::optional<std::string> learned_region(const std::string& account_context_id, const std::string& bucket) override {
    // Despite its name, this cache call yields the learned region and not a client.
    return shared_->cache->with_account_client(account_context_id, bucket);
  }
  // An account with no entry and an entry without a time both give none, so callers cannot tell
  // credentials that do not expire from ones that were not resolved yet.
  std::optional<std::int64_t> credentials_expire_at_ms(const std::string& account_context_id) override {
    std::lock_guard lock(shared_->expiry->mutex);
    auto it = shared_->expiry->by_account.find(account_context_id);
    if (it == shared_->expiry->by_account.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::expected<ClientHandle, CoreError> handle_of(const std::string& account_context_id,
                                                   std::expected<credentials::S3ClientPtr, CoreError> client) const {
    if (!client) return std::unexpected(std::move(client.error()));
    // A cache entry can lack its service client; this check keeps a null client out of the handle.
    if (!(*client)->service()) return std::unexpected(internal_error("Could not set up the storage client."));
    // The region is the one the client was configured with, which may differ from the account's
    // own. The principal is asked for with each handle and not taken from the cached client.
    return ClientHandle{(*client)->service(), account_context_id, (*client)->config().region,
                        shared_->accounts->account_principal(account_context_id)};
  }

  std::shared_ptr<Shared> shared_;
  ClientPurpose purpose_;
};

AppClients::AppClients(std::shared_ptr<accounts::AccountManager> accounts, std::shared_ptr<aws::Transport> transport) {
  shared_->accounts = std::move(accounts);
  // The callbacks capture the manager and the book, not shared_: Shared owns the cache that
  // receives them, so capturing it could form a reference cycle that is never freed.
  std::shared_ptr<accounts::AccountManager> manager = shared_->accounts;
  aws::EnvLookup env = manager->config().env;
  auto resolver = [manager](const std::string& id) { return manager->account_client_params(id); };

  // The service client of a cached configuration. Its provider reports every expiry into the
  // book, so presigned links can be capped by the credentials that sign them.
  std::shared_ptr<ExpiryBook> book = shared_->expiry;
  auto builder = [transport, env, book](
                     const std::string& account,
                     const credentials::S3ClientConfig& c) -> std::expected<std::shared_ptr<aws::S3Client>, CoreError> {
    aws::S3ClientConfig a;
    a.region = c.region;
    // The latest resolved credentials win. Credentials without an expiry store an empty value over
    // an earlier time, so an outdated time does not linger in the book.
    auto observe = [book, account](const aws::Credentials& creds) {
      std::optional<std::int64_t> ms;
      if (creds.expiry) ms = qv::fs::epoch_millis(*creds.expiry);
      std::lock_guard lock(book->mutex);
      book->by_account.insert_or_assign(account, ms);
    };
    a.credentials = std::make_shared<credentials::ServiceCredentialsProvider>(c.credentials, std::move(observe));
    a.transport = transport;
    if (c.endpoint) a.endpoint_url = c.endpoint->url();
    a.force_path_style = c.force_path_style;
    a.retry = aws::RetryPolicy{c.retry.max_attempts, c.retry.initial_backoff, c.retry.max_backoff};
    a.timeouts.connect = c.connect_timeout;
    // The two time-outs and the endpoint are copied only when set; otherwise the defaults of
    // aws::S3ClientConfig stay in force.
    if (c.attempt_timeout) a.timeouts.attempt = *c.attempt_timeout;
    if (c.read_timeout) a.timeouts.idle = *c.read_timeout;
    a.env = env;
    auto made = aws::S3Client::create(std::move(a));
    if (!made) {
      // The cause goes to the log only; the caller gets the general message.
      QV_ERROR(kTarget, "could not build an S3 client", {"account_context_id", account}, {"region", c.region},
               {"err", made.error().message});
      return std::unexpected(internal_error("Could not set up the storage client."));
    }
    return std::move(*made);
  };
  shared_->cache = std::make_shared<credentials::S3ClientCache>(std::move(resolver), std::move(builder));
  // Both sources share ownership of Shared, so one that a subsystem still holds keeps the cache,
  // the manager and the book alive.
  browse_ = std::make_shared<Source>(shared_, ClientPurpose::Browse);
  transfer_ = std::make_shared<Source>(shared_, ClientPurpose::Transfer);
}

S3ClientSourcePtr AppClients::source(ClientPurpose purpose) const {
  return purpose == ClientPurpose::Browse ? browse_ : transfer_;
}

void AppClients::forget_account_clients(const std::string& account_context_id) {
  // The cache call comes before the lock, so the book's mutex is not held while the cache works.
  shared_->cache->forget_account_clients(account_context_id);
  std::lock_guard lock(shared_->expiry->mutex);
  if (auto it = shared_->expiry->by_account.find(account_context_id); it != shared_->expiry->by_account.end())
    shared_->expiry->by_account.erase(it);
}

void AppClients::remember_bucket_region(const std::string& account_context_id, const std::string& bucket,
                                        const std::string& region) {
  shared_->cache->remember_bucket_region(account_context_id, bucket, region);
}

std::optional<std::string> AppClients::learned_region(const std::string& account_context_id,
                                                      const std::string& bucket) const {
  return shared_->cache->with_account_client(account_context_id, bucket);
}

}  // namespace qv::core::app
