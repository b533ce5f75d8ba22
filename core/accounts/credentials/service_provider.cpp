/*
 * Awaits the wrapped provider once per request, with nothing cached here, and hands back its
 * credentials or a refusal in the AWS layer's error type; a null wrapped provider is answered with
 * a refusal as well.
 */
#include "core/accounts/credentials/service_provider.hpp"

namespace qv::core::accounts::credentials {

boost::asio::awaitable<aws::CredentialsOutcome> ServiceCredentialsProvider::provide_credentials() {
  if (!inner_) {
    aws::CredentialsError e;
    e.message = "no credentials provider";
    e.source = std::make_any<CoreError>(internal_error("The account has no credentials."));
    co_return std::unexpected(std::move(e));
  }
  std::expected<aws::Credentials, ProviderFailure> resolved;
  auto pending = inner_->resolve();
  resolved = co_await std::move(pending);
  if (!resolved) {
    aws::CredentialsError e;
    e.message = resolved.error().message;
    e.source = std::make_any<CoreError>(credential_resolution_error(resolved.error()));
    co_return std::unexpected(std::move(e));
  }
  // The observer runs only on success, and before the move below empties the credentials.
  if (on_resolved_) on_resolved_(*resolved);
  co_return std::move(*resolved);
}

}  // namespace qv::core::accounts::credentials
