/*
 * Calls the IAM Identity Center portal and OIDC services over HTTP and turns their JSON answers
 * into typed results or a CallFailure. create() settles the endpoint once, and each public method
 * then builds a query or body, passes it to get() or post(), and hands the outcome to read().
 * Those two helpers wrap the request in a CallSpec for call_with_retry, which receives the
 * client's transport, retry settings and quota. Clients must be owned by a shared_ptr, because a
 * running call takes shared ownership of its client.
 */
#include "platform/aws/sso_client.hpp"

#include "platform/aws/s3_requests.hpp"

namespace qv::aws {

using boost::asio::awaitable;

namespace {

// Describes a client that could not be set up. No request has been sent at this point, so status
// and headers stay unset.
CallFailure construction(std::string op, std::string message) {
  CallFailure f;
  f.failure_class = FailureClass::Construction;
  f.operation = std::move(op);
  f.message = std::move(message);
  return f;
}

// Checks the settings in a fixed order: a malformed endpoint_url fails first, then a null
// transport, then a missing region. `name` becomes the operation of the failure.
Outcome<Endpoint> resolve(Service service, const char* name, ServiceClientConfig& config) {
  std::optional<Endpoint> configured;
  if (config.endpoint_url) {
    auto e = parse_endpoint_url(*config.endpoint_url);
    if (!e) return std::unexpected(construction(name, std::string(endpoint_problem_text(e.error()))));
    configured = std::move(*e);
  }
  if (!config.transport) return std::unexpected(construction(name, "a transport is required"));
  // The default host name contains the region, so an empty region is accepted only when the
  // settings or the environment supply an endpoint.
  if (config.region.empty() && !configured) {
    auto env = environment_endpoint(service, config.env);
    if (!env || !*env) return std::unexpected(construction(name, "no region is set"));
  }
  auto r = resolve_service_endpoint(service, config.region, configured, config.env);
  if (!r)
    return std::unexpected(construction(name, "endpoint override: " + std::string(endpoint_problem_text(r.error()))));
  return r->endpoint;
}

// Reads the error type and request id through f.header(), so the response headers must be in `f`
// before this runs. `type` has to outlive the parse call, which gets only a view of it.
void read_json_error(CallFailure& f, std::string_view body) {
  const auto type = f.header("x-amzn-ErrorType");
  const JsonErrorBody e = parse_json_error(body, type ? std::optional<std::string_view>(*type) : std::nullopt);
  f.code = e.code;
  f.service_message = e.message;
  f.request_id = f.header("x-amzn-RequestId");
}

// Passes an earlier failure on unchanged. An answer that arrived but does not parse becomes a
// Response failure that keeps the status and headers, so the caller can tell it from a call that
// failed.
template <class T>
Outcome<T> read(const std::string& op, Outcome<http::Response>& r, JsonResult<T> (*parse)(std::string_view)) {
  if (!r) return std::unexpected(std::move(r.error()));
  auto v = parse(r->body);
  if (!v) {
    CallFailure f;
    f.failure_class = FailureClass::Response;
    f.operation = op;
    f.status = r->status;
    f.headers = r->headers;
    f.message = "the answer could not be read: " + v.error().detail;
    return std::unexpected(std::move(f));
  }
  return std::move(*v);
}

}  // namespace

Outcome<std::shared_ptr<SsoPortalClient>> SsoPortalClient::create(ServiceClientConfig config) {
  auto e = resolve(Service::SsoPortal, "SSO", config);
  if (!e) return std::unexpected(std::move(e.error()));
  // The constructor is private, which rules out make_shared; ownership by shared_ptr is what makes
  // shared_from_this() in get() work. resolve() has finished reading `config` by the time it is
  // moved.
  return std::shared_ptr<SsoPortalClient>(new SsoPortalClient(std::move(config), std::move(*e)));
}

// The quota is created once per client, so concurrent and successive calls of one client are all
// given the same RetryQuota.
SsoPortalClient::SsoPortalClient(ServiceClientConfig c, Endpoint e)
    : config_(std::move(c)), endpoint_(std::move(e)), quota_(std::make_shared<RetryQuota>()) {}

awaitable<Outcome<http::Response>> SsoPortalClient::get(std::string operation, std::string path, QueryList query,
                                                        std::string token) {
  // Keeps the client alive while the call is suspended, since transport and quota are passed on by
  // reference. An awaitable starts only when awaited or spawned, so until then the caller must
  // hold the client.
  auto self = shared_from_this();
  std::string url = endpoint_.origin() + endpoint_.base_path + path;
  // Reuses the signer's query builder for its encoding, although nothing is signed here. It also
  // sorts: role_name and account_id go out as "?account_id=123456789012&role_name=Dev". An empty
  // list adds no '?'.
  const std::string q = canonical_query_string(query);
  if (!q.empty()) url += "?" + q;
  CallSpec spec;
  spec.operation = operation;
  spec.read_error = read_json_error;
  // Builds a new request on each call from captured copies. The coroutine reads those captures
  // through the lambda object, so that object must stay alive until the awaitable has finished.
  spec.prepare = [self, url, token]() -> awaitable<Outcome<http::Request>> {
    http::Request t;
    t.method = "GET";
    t.url = url;
    // The token travels in a header and so stays out of the URL.
    t.headers = {{"x-amz-sso_bearer_token", token}, {"Accept", "application/json"}};
    t.timeouts = self->config_.timeouts;
    co_return t;
  };
  std::optional<Outcome<http::Response>> r;
  r = co_await call_with_retry(*config_.transport, config_.retry, *quota_, std::move(spec));
  co_return std::move(*r);
}

awaitable<Outcome<sso::GetRoleCredentialsResult>> SsoPortalClient::get_role_credentials(std::string access_token,
                                                                                        std::string account_id,
                                                                                        std::string role_name) {
  QueryList q;
  q.emplace_back("role_name", role_name);
  q.emplace_back("account_id", account_id);
  std::optional<Outcome<http::Response>> r;
  r = co_await get("GetRoleCredentials", "/federation/credentials", std::move(q), access_token);
  // Nothing after the await touches the client, so it is no problem that get() has released its
  // shared ownership by now.
  co_return read<sso::GetRoleCredentialsResult>("GetRoleCredentials", *r, sso::parse_get_role_credentials);
}

// Fetches a single page; going on to the next one is up to the caller, who passes the token in.
// Absent options are left out of the query rather than sent empty.
awaitable<Outcome<sso::ListAccountsResult>> SsoPortalClient::list_accounts(std::string access_token,
                                                                           std::optional<std::string> next_token,
                                                                           std::optional<int> max_results) {
  QueryList q;
  if (next_token) q.emplace_back("next_token", *next_token);
  // The query name is the singular "max_result", unlike the parameter.
  if (max_results) q.emplace_back("max_result", std::to_string(*max_results));
  std::optional<Outcome<http::Response>> r;
  r = co_await get("ListAccounts", "/assignment/accounts", std::move(q), access_token);
  co_return read<sso::ListAccountsResult>("ListAccounts", *r, sso::parse_list_accounts);
}

awaitable<Outcome<sso::ListAccountRolesResult>> SsoPortalClient::list_account_roles(
    std::string access_token, std::string account_id, std::optional<std::string> next_token,
    std::optional<int> max_results) {
  QueryList q;
  q.emplace_back("account_id", account_id);
  // get() percent-encodes the value, so a token containing '+' or '=' arrives intact, as "%2B" or
  // "%3D".
  if (next_token) q.emplace_back("next_token", *next_token);
  if (max_results) q.emplace_back("max_result", std::to_string(*max_results));
  std::optional<Outcome<http::Response>> r;
  r = co_await get("ListAccountRoles", "/assignment/roles", std::move(q), access_token);
  co_return read<sso::ListAccountRolesResult>("ListAccountRoles", *r, sso::parse_list_account_roles);
}

// Same steps as the portal client, but resolved as a separate service, so the two can have
// different endpoints.
Outcome<std::shared_ptr<SsoOidcClient>> SsoOidcClient::create(ServiceClientConfig config) {
  auto e = resolve(Service::SsoOidc, "SSO-OIDC", config);
  if (!e) return std::unexpected(std::move(e.error()));
  return std::shared_ptr<SsoOidcClient>(new SsoOidcClient(std::move(config), std::move(*e)));
}

SsoOidcClient::SsoOidcClient(ServiceClientConfig c, Endpoint e)
    : config_(std::move(c)), endpoint_(std::move(e)), quota_(std::make_shared<RetryQuota>()) {}

// Counterpart of get() for JSON bodies. It adds no token header: whatever identifies the caller
// has to be in the body.
awaitable<Outcome<http::Response>> SsoOidcClient::post(std::string operation, std::string path, std::string body) {
  auto self = shared_from_this();
  const std::string url = endpoint_.origin() + endpoint_.base_path + path;
  CallSpec spec;
  spec.operation = operation;
  spec.read_error = read_json_error;
  spec.prepare = [self, url, body]() -> awaitable<Outcome<http::Request>> {
    http::Request t;
    t.method = "POST";
    t.url = url;
    t.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    // Made from the captured copy of the body, which stays in the lambda, so a further call of
    // prepare can send the same bytes again.
    t.body = http::RequestBody::from_memory(body);
    t.timeouts = self->config_.timeouts;
    co_return t;
  };
  std::optional<Outcome<http::Response>> r;
  r = co_await call_with_retry(*config_.transport, config_.retry, *quota_, std::move(spec));
  co_return std::move(*r);
}

// The request is taken by value so that it lives in the coroutine frame; a reference could dangle
// if the awaitable is started after the caller's object is gone.
awaitable<Outcome<oidc::RegisterClientResult>> SsoOidcClient::register_client(oidc::RegisterClientRequest in) {
  std::optional<Outcome<http::Response>> r;
  r = co_await post("RegisterClient", "/client/register", oidc::register_client_body(in));
  co_return read<oidc::RegisterClientResult>("RegisterClient", *r, oidc::parse_register_client);
}

awaitable<Outcome<oidc::StartDeviceAuthorizationResult>> SsoOidcClient::start_device_authorization(
    oidc::StartDeviceAuthorizationRequest in) {
  std::optional<Outcome<http::Response>> r;
  r = co_await post("StartDeviceAuthorization", "/device_authorization", oidc::start_device_authorization_body(in));
  co_return read<oidc::StartDeviceAuthorizationResult>("StartDeviceAuthorization", *r,
                                                       oidc::parse_start_device_authorization);
}

// Makes one attempt to obtain a token and does not poll. While the user has not yet approved,
// read() hands back the service failure as it came, so a polling caller must look at its code and
// wait before calling again.
awaitable<Outcome<oidc::CreateTokenResult>> SsoOidcClient::create_token(oidc::CreateTokenRequest in) {
  std::optional<Outcome<http::Response>> r;
  r = co_await post("CreateToken", "/token", oidc::create_token_body(in));
  co_return read<oidc::CreateTokenResult>("CreateToken", *r, oidc::parse_create_token);
}

}  // namespace qv::aws
