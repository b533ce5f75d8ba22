// Connecting an account: resolve its credentials through the pinned provider, prove them
// (GetCallerIdentity for AWS, one ListBuckets for a custom endpoint), record the outcome.

#include <chrono>

#include "core/accounts/manager.hpp"
#include "core/accounts/profiles.hpp"
#include "core/accounts/validation.hpp"
#include "platform/fs/time.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/cancelled.hpp"

namespace qv::core::accounts {
namespace {

constexpr std::string_view kManagerTarget = "quorvane_core::accounts::manager";
constexpr std::string_view kClientTarget = "quorvane_core::accounts::client";

// Also the answer when an account is removed while a connect is under way: each later lock section
// looks the id up again and ends here instead of re-creating the entry.
CoreError unknown_account(const std::string& id) {
  return errors::UnknownAccountContext{.account_context_id = id,
                                       .message = "That account is not configured. Reload the account list."};
}

// Carries what was learned without the lock to the block that records it. An AWS account fills
// identity and leaves owner_id empty; a custom endpoint never fills identity, and sets owner_id
// only when the listing named an owner.
struct ConnectOutcome {
  PinnedProviderPtr provider;
  std::string region;
  std::optional<std::int64_t> expiry;
  std::optional<CallerIdentity> identity;
  std::optional<std::string> owner_id;  // a custom endpoint's bucket-list owner
};

}  // namespace

// Wraps connect_account_once so that after_connect also hears of failures, with false as its
// second argument. The hook runs after every map lock is released and before the caller sees the
// result.
asio::awaitable<std::expected<AccountSummary, CoreError>> AccountManager::connect_account(std::string id) {
  std::expected<AccountSummary, CoreError> outcome = std::unexpected(internal_error(""));
  auto connecting = connect_account_once(id);
  outcome = co_await std::move(connecting);
  // Every road to a connection passes here, whatever its outcome.
  if (config_.after_connect) config_.after_connect(id, outcome && outcome->status == AccountStatus::Connected);
  co_return outcome;
}

// Works in three stages: copy the entry under a shared lock, resolve and prove without a lock,
// then write the result under a unique lock. No lock may span a co_await, because the coroutine
// can resume on another thread and a standard mutex must be unlocked by the thread that locked it.
asio::awaitable<std::expected<AccountSummary, CoreError>> AccountManager::connect_account_once(std::string id) {
  // Copy the record and the pin.
  AccountDef def;
  // The same object the entry holds, not a copy, so a mismatch found during this attempt is seen
  // by the next one.
  AccountPinPtr pin;
  {
    std::shared_lock lock(map_mutex_);
    auto it = map_.map.find(id);
    if (it == map_.map.end()) co_return std::unexpected(unknown_account(id));
    def = it->second.def;
    pin = it->second.pin;
  }
  // A disabled account: record the state, no network call.
  if (pin->pin_poisoned()) {
    // The shared lock is already gone, so the iterator from the first lookup can't be reused.
    std::unique_lock lock(map_mutex_);
    auto it = map_.map.find(id);
    if (it == map_.map.end()) co_return std::unexpected(unknown_account(id));
    auto& e = it->second;
    e.connection_region.reset();
    e.provider.reset();
    e.credentials_expiry.reset();
    e.status = AccountStatus::Error;
    e.provider_generation = next_provider_generation();
    publish_client_directory_locked(map_);
    co_return std::unexpected(errors::AccountMismatch{
        .expected_account_id = pin->pinned_account_id().value_or(""),
        .actual_account_id = "",
        .message = "This account resolved to a different AWS account and was disabled. Remove it and add it "
                   "again if that change was intended."});
  }
  // The connect region.
  std::string region;
  // The order is the stored region, then the profile's own region for a profile account, then the
  // default. A profile account without a stored region whose profile names eu-west-1 connects
  // there; if is_account_region refuses the value, the default applies.
  if (def.region) {
    region = *def.region;
  } else {
    if (const auto* p = std::get_if<ProfileSource>(&def.source)) {
      // The job fills a cell it owns, never the awaiting frame.
      auto cell = std::make_shared<std::optional<std::expected<ProfileSet, CoreError>>>();
      auto env = config_.env;
      try {
        auto pending1 = config_.blocking([cell, env] { *cell = list_shared_profiles(env); });
        co_await std::move(pending1);
      } catch (const std::exception& e) {
        // Cancellation has to travel on to the caller. Other exceptions cost only the region
        // lookup: the cell is emptied and the default region is used.
        qv::rt::rethrow_if_cancelled(e);
        cell->reset();
      }
      std::optional<std::expected<ProfileSet, CoreError>> set = std::move(*cell);
      if (set && *set) {
        if (auto summary = summarize_profile(**set, p->profileName))
          if (summary->region && is_account_region(*summary->region)) region = *summary->region;
      }
    }
    if (region.empty()) region = config_.default_region;
  }

  auto services = config_.services;
  // An account with an endpoint still takes the GetCallerIdentity path when an STS override is
  // configured.
  const bool custom_endpoint = def.endpoint.has_value() && !config_.sts_endpoint_override;
  // A placeholder; each branch below replaces it.
  std::expected<ConnectOutcome, CoreError> outcome = std::unexpected(internal_error(""));
  {
    // The account's provider, wrapped by its pin.
    auto pending2 = services->build_account_client(shared_from_this(), def, region, 0);
    auto built = co_await std::move(pending2);
    if (!built) {
      outcome = std::unexpected(built.error());
    } else {
      IdentitySettings identity_settings{region, config_.sts_endpoint_override};
      auto pinned =
          std::make_shared<PinnedCredentialsProvider>(*built, pin, identity_settings, services, !custom_endpoint);
      // Resolve once.
      auto creds = co_await pinned->resolve();
      if (!creds) {
        // A CoreError carried as the cause comes through unchanged, which lets the recording step
        // below tell ExpiredToken and MfaRequired from other failures.
        outcome = std::unexpected(credential_resolution_error(creds.error()));
      } else {
        ConnectOutcome ok;
        ok.provider = pinned;
        ok.region = region;
        if (creds->expiry) ok.expiry = qv::fs::unix_millis(*creds->expiry);
        // Prove the credentials.
        if (custom_endpoint) {
          auto pending3 = services->probe_list_buckets(pinned, region, *def.endpoint);
          auto listed = co_await std::move(pending3);
          if (listed) ok.owner_id = std::move(*listed);
          // AccessDenied counts as a proof because the endpoint got past the signature to the
          // permission check. A key that may not list buckets therefore connects, only without an
          // owner_id; any other error fails the connection.
          if (!listed && listed.error().kind() == ErrorKind::AccessDenied) {
            QV_DEBUG(
                kClientTarget,
                "the endpoint accepted the signature but refused to list buckets; treating the account as connected");
            outcome = std::move(ok);
          } else if (!listed) {
            QV_INFO(kClientTarget, "the endpoint rejected the credentials", {"kind", error_kind_name(listed.error())});
            outcome = std::unexpected(listed.error());
          } else {
            outcome = std::move(ok);
          }
        } else {
          // The pinned provider's own check keeps a fingerprint but neither returns the identity
          // nor fills an empty pin, so the identity is requested here with the credentials just
          // resolved.
          auto pending4 = services->get_caller_identity(*creds, identity_settings);
          auto identity = co_await std::move(pending4);
          if (!identity) {
            outcome = std::unexpected(identity.error());
          } else if (!identity->account) {
            outcome = std::unexpected(internal_error("The security token service did not return an account ID."));
          } else {
            // Keeps principal_arn set, if only to an empty string, for an AWS account; no value at
            // all is left to custom endpoints.
            if (!identity->arn) identity->arn = std::string();
            // The first successful connection fills an empty pin and later ones must match it.
            // With 111111111111 pinned, an answer of 222222222222 poisons the pin, and the next
            // connect stops at the check near the top without a network call.
            auto pinned_ok = pin->pin_account(*identity->account);
            if (!pinned_ok) {
              outcome = std::unexpected(pinned_ok.error());
            } else {
              ok.identity = std::move(*identity);
              outcome = std::move(ok);
            }
          }
        }
      }
    }
  }

  // Record the outcome.
  bool stored_changed = false;
  AccountSummary summary;
  {
    // The network work may have taken long, so the entry is looked up afresh; if the account was
    // removed meanwhile, the result is dropped.
    std::unique_lock lock(map_mutex_);
    auto it = map_.map.find(id);
    if (it == map_.map.end()) co_return std::unexpected(unknown_account(id));
    auto& e = it->second;
    if (outcome) {
      e.provider = outcome->provider;
      e.provider_generation = next_provider_generation();
      // A new immutable string replaces the old one, so a holder of the earlier pointer keeps a
      // consistent value.
      e.connection_region = std::make_shared<const std::string>(outcome->region);
      e.principal_arn = outcome->identity ? outcome->identity->arn : std::nullopt;
      e.owner_id = outcome->owner_id;
      e.credentials_expiry = outcome->expiry;
      // Only the entry's region is set. def.region stays as it was, so a region taken from the
      // profile or the default is not stored and is chosen again at the next connect.
      e.region = outcome->region;
      e.status = AccountStatus::Connected;
      const std::int64_t now = qv::fs::now_unix_millis();
      const std::optional<std::string> confirmed =
          outcome->identity ? outcome->identity->account : std::optional<std::string>{};
      // Must come before the two assignments below, which would make both comparisons equal. The
      // time is in milliseconds, so a later connection normally counts as a change.
      stored_changed = confirmed != e.def.confirmedAccountId || e.def.lastConnectedAt != now;
      e.def.confirmedAccountId = confirmed;
      e.def.lastConnectedAt = now;
      e.last_connected = now;
      QV_INFO(kManagerTarget, "connected an account context", {"context", id},
              {"account_id", confirmed.value_or("not confirmed")}, {"region", outcome->region});
      summary = account_summary_locked(e);
    } else {
      const ErrorKind kind = outcome.error().kind();
      // Expired and NeedsInteraction are kept for the two kinds named here; everything else, an
      // account mismatch included, becomes Error.
      e.status = kind == ErrorKind::ExpiredToken  ? AccountStatus::Expired
                 : kind == ErrorKind::MfaRequired ? AccountStatus::NeedsInteraction
                                                  : AccountStatus::Error;
      // Drops the provider of an earlier success too, so a failed reconnect leaves no usable
      // client in the entry. The stored record and last_connected keep their values.
      e.connection_region.reset();
      e.provider.reset();
      e.credentials_expiry.reset();
      e.owner_id.reset();
      e.provider_generation = next_provider_generation();
      QV_INFO(kManagerTarget, "could not connect the account", {"context", id},
              {"kind", error_kind_name(outcome.error())});
    }
    // Runs for success and failure alike, under the same lock and after the entry is complete, so
    // the directory is not built from a half-updated entry.
    publish_client_directory_locked(map_);
  }
  if (!outcome) co_return std::unexpected(outcome.error());
  // Save when a stored member changed; a failed save does not fail the connection.
  if (stored_changed) {
    auto saved = co_await save_account_list();
    if (!saved)
      QV_WARN(kManagerTarget, "connected, but could not record the account's confirmed identity", {"context", id},
              {"kind", error_kind_name(saved.error())});
  }
  co_return summary;
}

// Hands the code over through the account's MFA slot and then runs an ordinary connect, which
// resolves the role's credentials with it.
asio::awaitable<std::expected<AccountSummary, CoreError>> AccountManager::submit_mfa_code(
    std::string id, credstore::SecretString code) {
  // A view into code, which lives in the coroutine frame until the end.
  const std::string_view trimmed = trim_white_space(code.view());
  // " 123456 " passes after trimming; "12345" is too short and "123 456" fails on the inner space.
  bool valid = trimmed.size() >= 6 && trimmed.size() <= 8;
  for (char c : trimmed) valid = valid && c >= '0' && c <= '9';
  if (!valid) co_return std::unexpected(invalid_input("tokenCode", "An MFA code is 6 to 8 digits."));
  {
    // Checked before the code is stored, so no code is left in the slot of an account that has no
    // use for it.
    std::shared_lock lock(map_mutex_);
    auto it = map_.map.find(id);
    if (it == map_.map.end()) co_return std::unexpected(unknown_account(id));
    const auto* role = std::get_if<AssumeRoleSource>(&it->second.def.source);
    if (role == nullptr || !role->mfaSerial)
      co_return std::unexpected(invalid_input("accountContextId", "This account does not use an MFA device."));
  }
  mfa_slot_for(id)->set_mfa_code(credstore::SecretString(trimmed));
  auto pending5 = connect_account(id);
  auto connected = co_await std::move(pending5);
  // A code that did not lead to a connection is removed, so that a later attempt does not pick it
  // up again.
  if (!connected) mfa_slot_for(id)->clear_mfa_code();
  co_return connected;
}

}  // namespace qv::core::accounts
