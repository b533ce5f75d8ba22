// Removing an account: out of the map, the directory, the file, the MFA table, and what the
// program stored for it in the credential store.

#include <algorithm>

#include "core/accounts/manager.hpp"
#include "core/accounts/secrets.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/cancelled.hpp"

namespace qv::core::accounts {
namespace {
// The manager target takes all messages of the removal but one; the sso target is for a failed
// delete of an entry that may never have existed.
constexpr std::string_view kManagerTarget = "quorvane_core::accounts::manager";
constexpr std::string_view kSsoTarget = "quorvane_core::accounts::sso";
using credstore::SecretStoreFailure;
}  // namespace

// The key depends only on the bytes of the start URL, so accounts with the same URL share one
// entry. It is "sso:" and the first 32 of the digest's 64 hex digits, 36 characters in all. URLs
// that differ by as little as a final slash get different keys.
std::string sso_entry_key(std::string_view start_url) {
  Sha256 h;
  h.update(start_url);
  return "sso:" + h.hex_digest().substr(0, 32);
}

// The id is taken by value because the coroutine still needs it after it has been suspended, when
// a caller's string might be gone.
asio::awaitable<std::expected<RemoveAccountResult, CoreError>> AccountManager::remove_account(std::string id) {
  // Out of the map, the order and the directory.
  std::optional<AccountEntry> removed;
  {
    // The lock ends with this block, before the first co_await, so it is never held while the
    // coroutine is suspended.
    std::unique_lock lock(map_mutex_);
    map_.order.erase(std::remove(map_.order.begin(), map_.order.end(), id), map_.order.end());
    auto it = map_.map.find(id);
    if (it != map_.map.end()) {
      // The entry is moved out and not just erased, because the later steps still need its
      // definition and session_only flag.
      removed = std::move(it->second);
      map_.map.erase(it);
      publish_client_directory_locked(map_);
    }
  }
  if (!removed)
    co_return std::unexpected(errors::UnknownAccountContext{
        .account_context_id = id, .message = "That account is not configured. Reload the account list."});
  // The file.
  auto saved = co_await save_account_list();
  // The credential store is touched only after the list has been saved, so a failed save leaves
  // the stored secrets where they are.
  if (!saved) co_return std::unexpected(saved.error());
  // The MFA slot.
  {
    std::lock_guard lock(mfa_mutex_);
    auto it = mfa_.slots.find(id);
    if (it != mfa_.slots.end()) {
      it->second->clear_mfa_code();
      mfa_.slots.erase(it);
    }
  }
  std::optional<std::string> warning;
  const auto* role = std::get_if<AssumeRoleSource>(&removed->def.source);
  // Only an access key, or a role with an external ID, has a secret stored under the account's own
  // id. `role` points into `removed`, which therefore has to stay alive until the end.
  const bool has_secret =
      std::holds_alternative<AccessKeySource>(removed->def.source) || (role != nullptr && role->hasExternalId);
  auto store = config_.secret_store;
  // The secret record.
  if (has_secret) {
    // Shared between this coroutine and the blocking task, so the place for the result lives as
    // long as either needs it. Empty means the task did not complete; otherwise it holds the
    // store's success or failure.
    auto cell = std::make_shared<std::optional<std::expected<void, SecretStoreFailure>>>();
    try {
      auto pending11 = config_.blocking([store, id, cell] { *cell = store->delete_secret(id); });
      co_await std::move(pending11);
    } catch (const std::exception& e) {
      // Cancellation has to travel on; any other exception is treated as a task that gave no
      // result.
      qv::rt::rethrow_if_cancelled(e);
      cell->reset();
    }
    std::optional<std::expected<void, SecretStoreFailure>> deleted = std::move(*cell);
    if (!deleted || !*deleted) {
      // A blocking task that did not complete counts as an unavailable store.
      const SecretStoreFailure failure = deleted ? deleted->error() : SecretStoreFailure::NoStore;
      QV_WARN(kManagerTarget, "the credential store would not delete the stored credential",
              {"e", secret_failure_log_text(failure)}, {"session_only", removed->session_only},
              {"backend", store->backend_name()});
      // For a session-only account the failure is logged but not reported to the caller.
      if (!removed->session_only) warning = cleanup_warning_text(failure);
    }
  }
  // The single sign-on session, once no other account uses its start URL.
  if (const auto* sso = std::get_if<SsoSource>(&removed->def.source)) {
    bool shared = false;
    {
      // The removed account is already out of the map, so a match here always belongs to another
      // one.
      std::shared_lock lock(map_mutex_);
      for (const auto& [other_id, e] : map_.map) {
        const auto* other = std::get_if<SsoSource>(&e.def.source);
        if (other != nullptr && other->startUrl == sso->startUrl) shared = true;
      }
    }
    if (!shared) {
      const std::string key = sso_entry_key(sso->startUrl);
      auto sso_store = config_.sso_secret_store ? config_.sso_secret_store : store;
      // The entry is read before it is deleted, because after a failed delete this is the only
      // evidence of whether there was a token to leave behind.
      auto read_cell =
          std::make_shared<std::optional<std::expected<std::optional<credstore::SecretBlob>, SecretStoreFailure>>>();
      auto deleted_cell = std::make_shared<std::optional<std::expected<void, SecretStoreFailure>>>();
      try {
        auto pending12 = config_.blocking([sso_store, key, read_cell] { *read_cell = sso_store->read_secret(key); });
        co_await std::move(pending12);
      } catch (const std::exception& e) {
        qv::rt::rethrow_if_cancelled(e);
        read_cell->reset();
      }
      try {
        auto pending13 =
            config_.blocking([sso_store, key, deleted_cell] { *deleted_cell = sso_store->delete_secret(key); });
        co_await std::move(pending13);
      } catch (const std::exception& e) {
        qv::rt::rethrow_if_cancelled(e);
        deleted_cell->reset();
      }
      const auto read = std::move(*read_cell);
      const auto deleted = std::move(*deleted_cell);
      // Runs whether or not the delete worked, and only when no remaining account uses the URL.
      if (config_.forget_sso_session) config_.forget_sso_session(sso->startUrl);
      if (!deleted || !*deleted) {
        const SecretStoreFailure failure = deleted ? deleted->error() : SecretStoreFailure::NoStore;
        // All three must hold: the read task completed, the store answered without an error, and
        // it returned an entry.
        const bool existed = read && *read && read->value().has_value();
        if (existed) {
          QV_WARN(kManagerTarget, "the credential store would not delete the stored SSO refresh token",
                  {"e", secret_failure_log_text(failure)}, {"backend", store->backend_name()});
          warning = cleanup_warning_text(failure);
        } else {
          QV_WARN(kSsoTarget, "the credential store would not delete an SSO entry it cannot show exists",
                  {"e", secret_failure_log_text(failure)});
        }
      }
    }
  }
  // Drop the entry (its session secrets are wiped with it).
  removed.reset();
  QV_INFO(kManagerTarget, "removed an account context", {"context", id},
          {"credential_left_behind", warning.has_value()});
  // A credential left behind does not turn the removal into an error; it only fills the warning.
  co_return RemoveAccountResult{std::move(warning)};
}

}  // namespace qv::core::accounts
