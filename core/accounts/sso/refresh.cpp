// Access tokens (memory, stored refresh token, AWS CLI cache) and the role credentials of Sso
// accounts.

#include "core/accounts/sso/sessions.hpp"
#include "platform/aws/time_format.hpp"
#include "platform/credstore/secret_string.hpp"
#include "platform/log/log.hpp"

namespace qv::core::accounts::sso {
namespace {

constexpr std::string_view kTarget = "quorvane_core::accounts::sso";

// Also what refresh_sso_session returns when no source yields a token, whatever the underlying
// failure was.
CoreError expired_session() {
  return errors::ExpiredToken{.message = "The IAM Identity Center session has expired. Sign in again."};
}

CoreError not_prepared() { return internal_error("The request could not be prepared for this account."); }

}  // namespace

// Builds a new client on each call. An empty region or a missing HTTP transport is refused before
// the client is created.
std::expected<std::shared_ptr<aws::SsoOidcClient>, CoreError> oidc_client(const SsoSessions& sessions,
                                                                          const std::string& region) {
  const auto& c = sessions.config();
  if (region.empty() || !c.http.transport) return std::unexpected(not_prepared());
  auto made = aws::SsoOidcClient::create(credentials::service_client_config(c.http, region, c.endpoints.oidc, c.env));
  if (!made) return std::unexpected(credentials::aws_call_error(made.error()));
  return std::move(*made);
}

// Same preconditions as oidc_client, but with the portal endpoint override, for reading role
// credentials.
std::expected<std::shared_ptr<aws::SsoPortalClient>, CoreError> portal_client(const SsoSessions& sessions,
                                                                              const std::string& region) {
  const auto& c = sessions.config();
  if (region.empty() || !c.http.transport) return std::unexpected(not_prepared());
  auto made =
      aws::SsoPortalClient::create(credentials::service_client_config(c.http, region, c.endpoints.portal, c.env));
  if (!made) return std::unexpected(credentials::aws_call_error(made.error()));
  return std::move(*made);
}

// Tries the cheapest source first and stops at the first that yields a token: memory, then the
// stored refresh token, then the AWS CLI cache. A failed renewal is not returned to the caller; it
// is logged by kind and the CLI cache is tried next. Only when all three fail does the caller get
// the expired-session error.
asio::awaitable<std::expected<SsoToken, CoreError>> refresh_sso_session(SsoSessionsPtr sessions, std::string start_url,
                                                                        std::string sso_region) {
  // Memory.
  if (auto token = sessions->usable_sso_token(start_url)) co_return std::move(*token);
  // Renewal with the stored refresh token.
  auto reading = sessions->read_sso_refresh(start_url);
  auto stored = co_await std::move(reading);
  if (stored) {
    // The request holds copies of the client secret and refresh token, so these exist twice until
    // the wipes below.
    aws::oidc::CreateTokenRequest req;
    req.client_id = stored->client.client_id;
    req.client_secret = stored->client.client_secret;
    req.grant_type = "refresh_token";
    req.refresh_token = stored->refresh_token;
    std::expected<SsoToken, CoreError> renewed = std::unexpected(expired_session());
    auto client = oidc_client(*sessions, sso_region);
    if (!client) {
      renewed = std::unexpected(client.error());
    } else {
      std::optional<aws::Outcome<aws::oidc::CreateTokenResult>> answer;
      answer = co_await (*client)->create_token(req);
      // Two layers are unwrapped here: the optional that holds the awaited answer, then the
      // outcome inside it.
      if (!*answer)
        renewed = std::unexpected(credentials::aws_call_error(answer->error()));
      else
        renewed = sso_token_from_create_token(**answer, stored->client, stored->refresh_token);
    }
    // Runs on success and failure alike, and only after the call and the conversion have read
    // these strings. The refresh token in the request is an optional that was set above, so
    // dereferencing it is valid.
    credstore::wipe_string(req.client_secret);
    credstore::wipe_string(*req.refresh_token);
    credstore::wipe_string(stored->refresh_token);
    credstore::wipe_string(stored->client.client_secret);
    if (renewed) {
      // Awaited to the end before the token is moved out to the caller, because it works from the
      // same object.
      auto remembering = sessions->remember_sso_session(start_url, *renewed);
      co_await std::move(remembering);
      QV_INFO(kTarget, "refreshed the IAM Identity Center session");
      co_return std::move(*renewed);
    }
    // Only the kind of error is logged, then control falls through to the CLI cache.
    QV_INFO(kTarget, "the stored SSO refresh token is no longer usable",
            {"kind", std::string(error_kind_name(renewed.error()))});
  }
  // The AWS CLI cache.
  auto looking = reuse_cli_sso_session(sessions, start_url);
  auto cli = co_await std::move(looking);
  if (cli) {
    // A token found in the CLI cache is put into the sessions under its start URL, without the
    // remember step that a renewed one goes through.
    sessions->put_token(start_url, *cli);
    co_return std::move(*cli);
  }
  co_return std::unexpected(expired_session());
}

// Gets a session token first, then trades it for the credentials of one account and role. Each
// failure is converted with provider_failure, and the local access token is wiped on every path
// once it has been obtained.
asio::awaitable<std::expected<aws::Credentials, ProviderFailure>> SsoCredentialsProvider::resolve() {
  auto refreshing = refresh_sso_session(sessions_, source_.startUrl, source_.ssoRegion);
  auto token = co_await std::move(refreshing);
  if (!token) co_return std::unexpected(credentials::provider_failure(token.error()));
  auto client = portal_client(*sessions_, source_.ssoRegion);
  if (!client) {
    credstore::wipe_string(token->access_token);
    co_return std::unexpected(credentials::provider_failure(client.error()));
  }
  std::optional<aws::Outcome<aws::sso::GetRoleCredentialsResult>> parsed;
  parsed = co_await (*client)->get_role_credentials(token->access_token, source_.accountId, source_.roleName);
  // Wiped before the answer is examined, so the error returns below need no wipe of their own for
  // it.
  credstore::wipe_string(token->access_token);
  if (!*parsed) co_return std::unexpected(credentials::provider_failure(credentials::aws_call_error(parsed->error())));
  auto& result = **parsed;
  if (!result.role_credentials)
    co_return std::unexpected(
        credentials::provider_failure(internal_error("IAM Identity Center returned no role credentials.")));
  auto& rc = *result.role_credentials;
  // The key id and the secret are both required; the session token and the expiry may be absent.
  if (!rc.access_key_id || !rc.secret_access_key)
    co_return std::unexpected(
        credentials::provider_failure(internal_error("IAM Identity Center returned an incomplete credential set.")));
  // Stays empty when the expiration is missing or negative: 1700000000000 becomes a time point, -1
  // leaves the credentials without an expiry.
  std::optional<Clock::time_point> expiry;
  if (rc.expiration_ms && *rc.expiration_ms >= 0) expiry = aws::from_epoch_millis(*rc.expiration_ms);
  QV_INFO(kTarget, "fetched Identity Center role credentials", {"account_id", source_.accountId},
          {"role_name", source_.roleName});
  // Built before the wipes because it reads the strings they clear.
  aws::Credentials out(*rc.access_key_id, *rc.secret_access_key, rc.session_token, expiry, "quorvane-sso");
  credstore::wipe_string(*rc.secret_access_key);
  if (rc.session_token) credstore::wipe_string(*rc.session_token);
  co_return out;
}

// The returned factory holds the sessions pointer and gives it to every provider it makes, so
// accounts with the same start URL look up their token in the same place.
credentials::SsoProviderFactory sso_provider_factory(SsoSessionsPtr sessions) {
  return [sessions](const SsoSource& source) -> CredentialsProviderPtr {
    return std::make_shared<SsoCredentialsProvider>(sessions, source);
  };
}

}  // namespace qv::core::accounts::sso
