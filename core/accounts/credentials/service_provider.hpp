#pragma once
// An account's credentials provider in the form the service clients ask for credentials.
//
// A refusal carries the account's CoreError (not connected, MFA code needed, mismatch, ...) as
// the failure's source, so that the request's failure reaches the page as that error.

#include <functional>
#include <memory>

#include "core/accounts/credentials.hpp"
#include "platform/aws/provider.hpp"

namespace qv::core::accounts::credentials {

class ServiceCredentialsProvider final : public aws::CredentialsProvider {
 public:
  // Called with every set of credentials resolved (on the resolving task).
  using Observer = std::function<void(const aws::Credentials&)>;
  explicit ServiceCredentialsProvider(CredentialsProviderPtr inner, Observer on_resolved = {})
      : inner_(std::move(inner)), on_resolved_(std::move(on_resolved)) {}

  boost::asio::awaitable<aws::CredentialsOutcome> provide_credentials() override;

 private:
  CredentialsProviderPtr inner_;
  Observer on_resolved_;
};

}  // namespace qv::core::accounts::credentials
