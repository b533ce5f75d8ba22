/*
 * Keeps each sign-in's token in a mutex-guarded map keyed by start URL and copies the data needed
 * for renewal into the credential store. Remembering a session updates memory first and then
 * writes the store entry, and reading the refresh data goes to the store alone. Removing a session
 * deletes the store entry and then drops the token from memory. Store calls run through one helper
 * that can move them to a blocking pool, and the mutex is not held while they run.
 */
#include "core/accounts/sso/sessions.hpp"

#include <fmt/format.h>

#include "platform/aws/time_format.hpp"
#include "platform/credstore/secret_string.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/cancelled.hpp"

namespace qv::core::accounts::sso {
namespace {

constexpr std::string_view kTarget = "quorvane_core::accounts::sso";

std::string_view failure_kind_text(credstore::SecretStoreFailure f) {
  switch (f) {
    case credstore::SecretStoreFailure::NoStore:
      return "NoStore";
    case credstore::SecretStoreFailure::Refused:
      return "Refused";
    case credstore::SecretStoreFailure::Unreadable:
      return "Unreadable";
  }
  return "Unknown";
}

}  // namespace

std::string SsoToken::debug_form(Clock::time_point now) const {
  // Compared before subtracting: an expiry clamped to the far past or future must not overflow.
  const auto left = expiry <= now ? 0 : std::chrono::duration_cast<std::chrono::seconds>(expiry - now).count();
  return fmt::format("SsoToken {{ expires_in_secs: {}, refreshable: {} }}", left, refresh_token.has_value());
}

// An empty environment lookup is replaced by the process environment. The store and the blocking
// pool may stay empty, and the methods below test for both.
SsoSessions::SsoSessions(Config config) : config_(std::move(config)) {
  if (!config_.env) config_.env = aws::process_environment();
}

// Without a configured pool the function runs inline, so the awaiting coroutine's thread waits for
// the store call to finish.
asio::awaitable<void> SsoSessions::blocking(std::function<void()> fn) {
  if (config_.http.blocking) {
    auto pending = config_.http.blocking(std::move(fn));
    co_await std::move(pending);
  } else {
    fn();
  }
}

std::optional<SsoToken> SsoSessions::usable_sso_token(const std::string& start_url) const {
  std::lock_guard lock(mutex_);
  auto it = tokens_.map.find(start_url);
  // A token inside the 120 s margin stays in the map but is not handed out: with 100 s left the
  // caller gets nothing. The caller receives a copy, so no reference into the map outlives the
  // lock.
  if (it == tokens_.map.end() || !it->second.usable()) return std::nullopt;
  return it->second;
}

void SsoSessions::put_token(const std::string& start_url, SsoToken token) {
  std::lock_guard lock(mutex_);
  // Replaces the whole entry, so a new token without a refresh token or client also drops those of
  // the old one from memory.
  tokens_.map.insert_or_assign(start_url, std::move(token));
}

asio::awaitable<void> SsoSessions::remember_sso_session(std::string start_url, SsoToken token) {
  // Passes a copy, because the refresh data is still needed below. This comes before the store
  // work so that the session is usable even when the store fails.
  put_token(start_url, token);
  if (!token.refresh_token || !token.client || !config_.store) co_return;
  credstore::SecretBlob blob;
  blob.ssoRefreshToken = credstore::SecretString(*token.refresh_token);
  blob.ssoClientId = credstore::SecretString(token.client->client_id);
  blob.ssoClientSecret = credstore::SecretString(token.client->client_secret);
  // Wipes this coroutine's own copies once the blob has been filled from them. The map holds a
  // separate copy, which is unaffected.
  credstore::wipe_string(*token.refresh_token);
  credstore::wipe_string(token.client->client_secret);
  const std::string key = sso_entry_key(start_url);
  // The outer optional stays empty until the store call has returned, and the expected inside it
  // is the store's own answer. The lambda shares ownership of the cell, blob and store, so they
  // outlive this coroutine's frame if the work is still running when it is destroyed.
  auto cell = std::make_shared<std::optional<std::expected<void, credstore::SecretStoreFailure>>>();
  auto shared_blob = std::make_shared<credstore::SecretBlob>(std::move(blob));
  auto store = config_.store;
  try {
    auto pending = blocking([cell, shared_blob, key, store] { *cell = store->store_secret(key, *shared_blob); });
    co_await std::move(pending);
  } catch (const std::exception& e) {
    // Cancellation must keep propagating. Any other standard exception leaves the cell empty,
    // which is reported below as a task that did not complete.
    qv::rt::rethrow_if_cancelled(e);
    cell->reset();
  }
  const std::optional<std::expected<void, credstore::SecretStoreFailure>> written = std::move(*cell);
  const std::string backend(store->backend_name());
  if (!written) {
    QV_WARN(kTarget, "the credential store task did not complete");
  } else if (*written) {
    QV_INFO(kTarget, "stored the SSO refresh token", {"backend", backend});
  } else if (written->error() == credstore::SecretStoreFailure::Unreadable) {
    QV_WARN(kTarget, "could not store the SSO refresh token", {"error", failure_kind_text(written->error())});
  } else {
    QV_WARN(kTarget,
            "no OS credential store: the SSO session is kept in memory for this session only and nothing was "
            "written to disk",
            {"backend", backend});
  }
}

asio::awaitable<std::optional<SsoSessions::Refresh>> SsoSessions::read_sso_refresh(std::string start_url) {
  if (!config_.store) co_return std::nullopt;
  const std::string key = sso_entry_key(start_url);
  using Read = std::optional<std::expected<std::optional<credstore::SecretBlob>, credstore::SecretStoreFailure>>;
  auto cell = std::make_shared<Read>();
  auto store = config_.store;
  try {
    auto pending = blocking([cell, key, store] { *cell = store->read_secret(key); });
    co_await std::move(pending);
  } catch (const std::exception& e) {
    qv::rt::rethrow_if_cancelled(e);
    cell->reset();
  }
  const Read read = std::move(*cell);
  // Three layers are peeled in order: the call did not complete, the store reported a failure, or
  // it holds no entry. The caller sees the same empty result for each.
  if (!read || !*read || !**read) co_return std::nullopt;
  const auto& blob = ***read;
  // Renewal needs the refresh token together with the client it was issued to, so a partial entry
  // counts as none.
  if (!blob.ssoRefreshToken || !blob.ssoClientId || !blob.ssoClientSecret) co_return std::nullopt;
  co_return Refresh{std::string(blob.ssoRefreshToken->view()),
                    SsoClient{std::string(blob.ssoClientId->view()), std::string(blob.ssoClientSecret->view())}};
}

// Drops the in-memory token only. The store entry remains and read_sso_refresh can still return
// it; remove_sso_session clears both.
void SsoSessions::forget_sso_session(const std::string& start_url) {
  std::lock_guard lock(mutex_);
  tokens_.map.erase(start_url);
}

asio::awaitable<std::expected<void, credstore::SecretStoreFailure>> SsoSessions::remove_sso_session(
    std::string start_url) {
  const std::string key = sso_entry_key(start_url);
  auto store = config_.store;
  bool existed = false;
  std::optional<std::expected<void, credstore::SecretStoreFailure>> deleted;
  if (store) {
    auto existed_cell = std::make_shared<bool>(false);
    try {
      // Reads before deleting, because afterwards it could no longer be told whether a failed
      // delete left a real entry behind.
      auto reading = blocking([existed_cell, key, store] {
        auto r = store->read_secret(key);
        *existed_cell = r && r->has_value();
      });
      co_await std::move(reading);
      existed = *existed_cell;
    } catch (const std::exception& e) {
      qv::rt::rethrow_if_cancelled(e);
      existed = false;
    }
    auto deleted_cell = std::make_shared<std::optional<std::expected<void, credstore::SecretStoreFailure>>>();
    try {
      auto deleting = blocking([deleted_cell, key, store] { *deleted_cell = store->delete_secret(key); });
      co_await std::move(deleting);
      deleted = std::move(*deleted_cell);
    } catch (const std::exception& e) {
      qv::rt::rethrow_if_cancelled(e);
      deleted.reset();
    }
    // A delete that threw has no answer of its own, so it is given a failure here and the
    // dereferences below are valid.
    if (!deleted) deleted = std::unexpected(credstore::SecretStoreFailure::NoStore);
  } else {
    deleted = std::expected<void, credstore::SecretStoreFailure>{};
  }
  // Runs whether or not the store deletion succeeded, so a store failure does not keep the token
  // current in memory.
  forget_sso_session(start_url);
  if (*deleted) co_return std::expected<void, credstore::SecretStoreFailure>{};
  // A failed delete is returned as an error only when the earlier read found an entry. If that
  // read failed or found nothing, the failure is logged and the removal counts as done.
  if (existed) co_return std::unexpected(deleted->error());
  QV_WARN(kTarget, "the credential store would not delete an SSO entry it cannot show exists",
          {"e", failure_kind_text(deleted->error())});
  co_return std::expected<void, credstore::SecretStoreFailure>{};
}

std::string SsoSessions::debug_form() const {
  std::string out = "SsoSessions { tokens: {";
  {
    // The lock covers just the walk over the map; the configuration printed afterwards is not
    // guarded by it.
    std::lock_guard lock(mutex_);
    bool first = true;
    for (const auto& [url, token] : tokens_.map) {
      out += fmt::format("{}\"{}\": {}", first ? "" : ", ", url, token.debug_form());
      first = false;
    }
  }
  out += "}, store: ";
  out += config_.store ? config_.store->debug_form() : std::string("none");
  out += ", cache: ";
  out += std::holds_alternative<CliCachePlatformDefault>(config_.cache) ? "PlatformDefault"
         : std::holds_alternative<CliCacheDisabled>(config_.cache)      ? "Disabled"
                                                                        : "Explicit";
  out += fmt::format(", endpoints: SsoEndpoints {{ oidc: {}, portal: {} }} }}", config_.endpoints.oidc.value_or("None"),
                     config_.endpoints.portal.value_or("None"));
  return out;
}

std::expected<SsoToken, CoreError> sso_token_from_create_token(const aws::oidc::CreateTokenResult& response,
                                                               std::optional<SsoClient> client,
                                                               const std::string& fallback_refresh_token) {
  if (!response.access_token || response.access_token->empty())
    return std::unexpected(internal_error("IAM Identity Center returned no access token."));
  SsoToken t;
  t.access_token = *response.access_token;
  // A missing or negative lifetime becomes 0, which gives a token that expires at once and that
  // usable() rejects.
  std::int64_t expires_in = response.expires_in.value_or(0);
  if (expires_in < 0) expires_in = 0;
  t.expiry = aws::add_seconds_clamped(Clock::now(), expires_in);
  // An answer without a refresh token keeps the caller's fallback, so a renewal does not lose the
  // one it used. An empty result is kept as no refresh token, which stops remember_sso_session
  // from writing it to the store.
  std::string refresh = response.refresh_token ? *response.refresh_token : fallback_refresh_token;
  if (!refresh.empty()) t.refresh_token = std::move(refresh);
  t.client = std::move(client);
  return t;
}

}  // namespace qv::core::accounts::sso
