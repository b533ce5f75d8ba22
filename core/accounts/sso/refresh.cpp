// Access tokens (memory, stored refresh token, AWS CLI cache) and the role credentials of Sso
// accounts.

#include "core/accounts/sso/sessions.hpp"
#include "platform/aws/sigv4.hpp"
#include "platform/aws/time_format.hpp"
#include "platform/credstore/secret_string.hpp"
#include "platform/log/log.hpp"

namespace qv::core::accounts::sso {
namespace {

constexpr std::string_view kTarget = "quorvane_core::accounts::sso";

using credentials::CallFailure;
using credentials::CallFailureKind;
using credentials::HttpResponse;

CoreError expired_session() {
  return errors::ExpiredToken{.message = "The IAM Identity Center session has expired. Sign in again."};
}

asio::awaitable<std::expected<HttpResponse, CoreError>> json_call(SsoSessionsPtr sessions, aws::Service service,
                                                                  std::optional<std::string> override_url,
                                                                  std::string region, credentials::HttpRequest req,
                                                                  std::string path, std::string* service_code) {
  std::optional<aws::Endpoint> configured;
  if (override_url) {
    auto parsed = aws::parse_endpoint_url(*override_url);
    if (!parsed) co_return std::unexpected(credentials::aws_call_error(CallFailure(CallFailureKind::Construction)));
    configured = *parsed;
  }
  auto endpoint = aws::resolve_service_endpoint(service, region, configured, sessions->config().env);
  if (!endpoint || region.empty())
    co_return std::unexpected(credentials::aws_call_error(CallFailure(CallFailureKind::Construction)));
  req.url = endpoint->endpoint.origin() + endpoint->endpoint.base_path + path;
  auto pending = credentials::http_exchange(std::move(req), sessions->config().http);
  auto response = co_await std::move(pending);
  if (!response) co_return std::unexpected(credentials::aws_call_error(response.error()));
  if (response->status < 200 || response->status > 299) {
    const auto err = aws::parse_json_error(response->body, std::nullopt);
    if (service_code) *service_code = err.code;
    CallFailure f(CallFailureKind::Service, std::nullopt,
                  err.code.empty() ? std::nullopt : std::optional<std::string>(err.code), response->status);
    co_return std::unexpected(credentials::aws_call_error(f));
  }
  co_return std::move(*response);
}

}  // namespace

asio::awaitable<std::expected<HttpResponse, CoreError>> oidc_call(SsoSessionsPtr sessions, std::string region,
                                                                  std::string path, std::string body,
                                                                  std::string* service_code) {
  credentials::HttpRequest req{"POST", "", {{"content-type", "application/json"}}, std::move(body)};
  auto override_url = sessions->config().endpoints.oidc;
  auto pending = json_call(sessions, aws::Service::SsoOidc, override_url, std::move(region), std::move(req),
                           std::move(path), service_code);
  co_return co_await std::move(pending);
}

asio::awaitable<std::expected<HttpResponse, CoreError>> portal_call(SsoSessionsPtr sessions, std::string region,
                                                                    std::string path_and_query,
                                                                    std::string access_token) {
  credentials::HttpRequest req{"GET", "", {{"x-amz-sso_bearer_token", access_token}}, {}};
  credstore::wipe_string(access_token);
  auto override_url = sessions->config().endpoints.portal;
  auto pending = json_call(sessions, aws::Service::SsoPortal, override_url, std::move(region), std::move(req),
                           std::move(path_and_query), nullptr);
  auto response = co_await std::move(pending);
  co_return response;
}

asio::awaitable<std::expected<SsoToken, CoreError>> refresh_sso_session(SsoSessionsPtr sessions, std::string start_url,
                                                                       std::string sso_region) {
  // Memory.
  if (auto token = sessions->usable_sso_token(start_url)) co_return std::move(*token);
  // Renewal with the stored refresh token.
  auto reading = sessions->read_sso_refresh(start_url);
  auto stored = co_await std::move(reading);
  if (stored) {
    aws::oidc::CreateTokenRequest req;
    req.client_id = stored->client.client_id;
    req.client_secret = stored->client.client_secret;
    req.grant_type = "refresh_token";
    req.refresh_token = stored->refresh_token;
    std::string body = aws::oidc::create_token_body(req);
    credstore::wipe_string(req.client_secret);
    credstore::wipe_string(*req.refresh_token);
    auto calling = oidc_call(sessions, sso_region, "/token", std::move(body));
    auto response = co_await std::move(calling);
    std::expected<SsoToken, CoreError> renewed = std::unexpected(expired_session());
    if (!response) {
      renewed = std::unexpected(response.error());
    } else {
      auto parsed = aws::oidc::parse_create_token(response->body);
      if (!parsed)
        renewed = std::unexpected(credentials::aws_call_error(CallFailure(CallFailureKind::Response)));
      else
        renewed = sso_token_from_create_token(*parsed, stored->client, stored->refresh_token);
    }
    credstore::wipe_string(stored->refresh_token);
    credstore::wipe_string(stored->client.client_secret);
    if (renewed) {
      auto remembering = sessions->remember_sso_session(start_url, *renewed);
      co_await std::move(remembering);
      QV_INFO(kTarget, "refreshed the IAM Identity Center session");
      co_return std::move(*renewed);
    }
    QV_INFO(kTarget, "the stored SSO refresh token is no longer usable",
            {"kind", std::string(error_kind_name(renewed.error()))});
  }
  // The AWS CLI cache.
  auto looking = reuse_cli_sso_session(sessions, start_url);
  auto cli = co_await std::move(looking);
  if (cli) {
    sessions->put_token(start_url, *cli);
    co_return std::move(*cli);
  }
  co_return std::unexpected(expired_session());
}

asio::awaitable<std::expected<aws::Credentials, ProviderFailure>> SsoCredentialsProvider::resolve() {
  auto refreshing = refresh_sso_session(sessions_, source_.startUrl, source_.ssoRegion);
  auto token = co_await std::move(refreshing);
  if (!token) co_return std::unexpected(credentials::provider_failure(token.error()));
  const std::string query = "/federation/credentials?account_id=" + aws::uri_encode(source_.accountId, false) +
                            "&role_name=" + aws::uri_encode(source_.roleName, false);
  auto calling = portal_call(sessions_, source_.ssoRegion, query, token->access_token);
  auto response = co_await std::move(calling);
  credstore::wipe_string(token->access_token);
  if (!response) co_return std::unexpected(credentials::provider_failure(response.error()));
  auto parsed = aws::sso::parse_get_role_credentials(response->body);
  if (!parsed)
    co_return std::unexpected(
        credentials::provider_failure(credentials::aws_call_error(CallFailure(CallFailureKind::Response))));
  if (!parsed->role_credentials)
    co_return std::unexpected(
        credentials::provider_failure(internal_error("IAM Identity Center returned no role credentials.")));
  auto& rc = *parsed->role_credentials;
  if (!rc.access_key_id || !rc.secret_access_key)
    co_return std::unexpected(
        credentials::provider_failure(internal_error("IAM Identity Center returned an incomplete credential set.")));
  std::optional<Clock::time_point> expiry;
  if (rc.expiration_ms && *rc.expiration_ms >= 0) expiry = aws::from_epoch_millis(*rc.expiration_ms);
  QV_INFO(kTarget, "fetched Identity Center role credentials", {"account_id", source_.accountId},
          {"role_name", source_.roleName});
  aws::Credentials out(*rc.access_key_id, *rc.secret_access_key, rc.session_token, expiry, "quorvane-sso");
  credstore::wipe_string(*rc.secret_access_key);
  if (rc.session_token) credstore::wipe_string(*rc.session_token);
  co_return out;
}

credentials::SsoProviderFactory sso_provider_factory(SsoSessionsPtr sessions) {
  return [sessions](const SsoSource& source) -> CredentialsProviderPtr {
    return std::make_shared<SsoCredentialsProvider>(sessions, source);
  };
}

}  // namespace qv::core::accounts::sso
