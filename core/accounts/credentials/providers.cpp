/*
 * Implements credential sources that can be chained: a fixed refusal, a role assumed with another
 * provider's credentials, and an adapter around a library provider. Failures that carry a
 * CoreError keep it inside the ProviderFailure, so the specific reason, such as a needed MFA code,
 * survives the layers above.
 */
#include "core/accounts/credentials/providers.hpp"

#include "platform/credstore/secret_string.hpp"
#include "platform/log/log.hpp"

namespace qv::core::accounts::credentials {
namespace {

constexpr std::string_view kClientTarget = "quorvane_core::accounts::client";

using Result = std::expected<aws::Credentials, ProviderFailure>;

ProviderFailure no_credentials(std::string message) {
  return provider_failure(errors::InvalidToken{.message = std::move(message)});
}

}  // namespace

ProviderFailure provider_failure(CoreError error) {
  return ProviderFailure{ProviderFailureKind::ProviderError, "the credential source failed", std::move(error)};
}

asio::awaitable<Result> UnavailableProvider::resolve() { co_return std::unexpected(no_credentials(message_)); }

AssumeRoleProvider::~AssumeRoleProvider() {
  // The provider keeps its external id for repeated calls to resolve, so it is wiped only here.
  if (c_.external_id) credstore::wipe_string(*c_.external_id);
}

asio::awaitable<Result> AssumeRoleProvider::resolve() {
  AssumeRoleInput in;
  if (c_.mfa) {
    // Taken before the source is asked: with no code waiting, the caller gets MfaRequired and no
    // credentials are fetched.
    auto code = c_.mfa->slot->take();
    if (!code)
      co_return std::unexpected(provider_failure(
          errors::MfaRequired{.account_context_id = c_.mfa->context_id,
                              .mfa_serial = c_.mfa->serial,
                              .message = "Enter the current code from your MFA device to use this account."}));
    in.serial_number = c_.mfa->serial;
    in.token_code = std::string(code->view());
  }
  in.role_arn = c_.role_arn;
  in.role_session_name = c_.role_session_name;
  in.duration_seconds = c_.duration_seconds;
  in.external_id = c_.external_id;
  QV_INFO(kClientTarget, "assuming role", {"role_arn", c_.role_arn}, {"with_mfa", c_.mfa.has_value()});
  auto source_pending = c_.source->resolve();
  auto base = co_await std::move(source_pending);
  // The source's failure is passed on unchanged, not wrapped again, once the local copies of the
  // secrets are wiped.
  if (!base) {
    if (in.token_code) credstore::wipe_string(*in.token_code);
    if (in.external_id) credstore::wipe_string(*in.external_id);
    co_return std::unexpected(base.error());
  }
  auto pending = sts_assume_role(std::move(*base), std::move(in), c_.sts, c_.env, c_.http);
  auto assumed = co_await std::move(pending);
  if (!assumed) co_return std::unexpected(provider_failure(assumed.error()));
  co_return std::move(*assumed);
}

// On failure a CoreError carried by the library's error wins, then the configured fallback message
// as InvalidToken, and last NoCredentials with the library's own text.
asio::awaitable<Result> LibraryCredentialsProvider::resolve() {
  std::optional<aws::CredentialsOutcome> resolved;
  resolved = co_await inner_->provide_credentials();
  if (*resolved) co_return std::move(**resolved);
  if (auto carried = error_chain_lookup(resolved->error().source))
    co_return std::unexpected(provider_failure(*carried));
  if (fallback_) co_return std::unexpected(no_credentials(*fallback_));
  co_return std::unexpected(ProviderFailure{ProviderFailureKind::NoCredentials, resolved->error().message, {}});
}

}  // namespace qv::core::accounts::credentials
