#pragma once
// IAM Identity Center: the portal (GetRoleCredentials, ListAccounts, ListAccountRoles; bearer
// access token, no SigV4) and OIDC (RegisterClient, StartDeviceAuthorization, CreateToken;
// unsigned JSON). Endpoints: the configured one, else AWS_ENDPOINT_URL_SSO /
// AWS_ENDPOINT_URL_SSO_OIDC / AWS_ENDPOINT_URL, else https://portal.sso.{region}.{suffix} and
// https://oidc.{region}.{suffix}. Finite connect and per-attempt time-outs (ServiceClientConfig).
// OIDC's "pending" answers of CreateToken (AuthorizationPendingException, SlowDownException)
// come back as Service failures with those codes and are not retried here.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "platform/aws/json.hpp"
#include "platform/aws/sts_client.hpp"

namespace qv::aws {

class SsoPortalClient : public std::enable_shared_from_this<SsoPortalClient> {
 public:
  static Outcome<std::shared_ptr<SsoPortalClient>> create(ServiceClientConfig config);

  // The access token is sent in x-amz-sso_bearer_token and never logged.
  boost::asio::awaitable<Outcome<sso::GetRoleCredentialsResult>> get_role_credentials(std::string access_token,
                                                                                      std::string account_id,
                                                                                      std::string role_name);
  boost::asio::awaitable<Outcome<sso::ListAccountsResult>> list_accounts(std::string access_token,
                                                                         std::optional<std::string> next_token,
                                                                         std::optional<int> max_results);
  boost::asio::awaitable<Outcome<sso::ListAccountRolesResult>> list_account_roles(std::string access_token,
                                                                                  std::string account_id,
                                                                                  std::optional<std::string> next_token,
                                                                                  std::optional<int> max_results);
  const Endpoint& endpoint() const { return endpoint_; }

 private:
  SsoPortalClient(ServiceClientConfig c, Endpoint e);
  boost::asio::awaitable<Outcome<http::Response>> get(std::string operation, std::string path, QueryList query,
                                                      std::string token);
  ServiceClientConfig config_;
  Endpoint endpoint_;
  std::shared_ptr<RetryQuota> quota_;
};

class SsoOidcClient : public std::enable_shared_from_this<SsoOidcClient> {
 public:
  static Outcome<std::shared_ptr<SsoOidcClient>> create(ServiceClientConfig config);

  boost::asio::awaitable<Outcome<oidc::RegisterClientResult>> register_client(oidc::RegisterClientRequest in);
  boost::asio::awaitable<Outcome<oidc::StartDeviceAuthorizationResult>> start_device_authorization(
      oidc::StartDeviceAuthorizationRequest in);
  boost::asio::awaitable<Outcome<oidc::CreateTokenResult>> create_token(oidc::CreateTokenRequest in);
  // The origin of the OIDC service (its /authorize address is origin + "/authorize").
  const Endpoint& endpoint() const { return endpoint_; }

 private:
  SsoOidcClient(ServiceClientConfig c, Endpoint e);
  boost::asio::awaitable<Outcome<http::Response>> post(std::string operation, std::string path, std::string body);
  ServiceClientConfig config_;
  Endpoint endpoint_;
  std::shared_ptr<RetryQuota> quota_;
};

}  // namespace qv::aws
