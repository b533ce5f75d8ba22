/*
 * Sends STS calls as signed form posts and turns the XML answers into typed results. The factory
 * settles endpoint and signing region before a client exists, so the calls need not check for a
 * missing transport, credentials provider or region. An operation lists its parameters, hands them
 * to one shared posting coroutine and passes the reply through one reader to its parser. The
 * posting coroutine runs under the common retry loop and gives it hooks that read error bodies,
 * drop the cached identity and build a signed request. The calls of one client share that identity
 * cache and one retry quota.
 */
#include "platform/aws/sts_client.hpp"

#include "platform/aws/s3_client.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/encoding.hpp"

namespace qv::aws {

using boost::asio::awaitable;

// Pairs keep the order of the list, so {"A","1"},{"B","2"} gives "A=1&B=2"; an empty list gives an
// empty body.
std::string form_body(const QueryList& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += uri_encode(k, false);
    out += '=';
    out += uri_encode(v, false);
  }
  return out;
}

namespace {
CallFailure construction(std::string op, std::string message) {
  CallFailure f;
  f.failure_class = FailureClass::Construction;
  f.operation = std::move(op);
  f.message = std::move(message);
  return f;
}
}  // namespace

Outcome<std::shared_ptr<StsClient>> StsClient::create(ServiceClientConfig config,
                                                      SharedCredentialsProvider credentials) {
  if (!config.transport || !credentials)
    return std::unexpected(construction("STS", "a transport and a credentials provider are required"));
  std::optional<Endpoint> configured;
  // A configured URL that does not parse ends the creation here; it does not fall back to the
  // environment.
  if (config.endpoint_url) {
    auto e = parse_endpoint_url(*config.endpoint_url);
    if (!e) return std::unexpected(construction("STS", std::string(endpoint_problem_text(e.error()))));
    configured = std::move(*e);
  }
  // This test has to come before the default region is filled in, since afterwards a missing
  // region could no longer be told from a chosen one. An endpoint from the environment is enough
  // to go on.
  if (!configured && config.region.empty()) {
    auto env = environment_endpoint(Service::Sts, config.env);
    if (!env || !*env) return std::unexpected(construction("STS", "no region is set for the STS client"));
  }
  // Signing needs a region even for a custom endpoint; us-east-1 is what STS's global
  // endpoint signs with.
  if (config.region.empty()) config.region = "us-east-1";
  auto resolved = resolve_service_endpoint(Service::Sts, config.region, configured, config.env);
  if (!resolved)
    return std::unexpected(construction(
        "STS", "AWS_ENDPOINT_URL_STS or AWS_ENDPOINT_URL: " + std::string(endpoint_problem_text(resolved.error()))));
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<StsClient>(new StsClient(std::move(config), std::move(credentials), resolved->endpoint));
}

StsClient::StsClient(ServiceClientConfig config, SharedCredentialsProvider credentials, Endpoint endpoint)
    : config_(std::move(config)),
      identity_(std::make_shared<IdentityCache>(std::move(credentials))),
      endpoint_(std::move(endpoint)),
      quota_(std::make_shared<RetryQuota>()) {}

awaitable<Outcome<http::Response>> StsClient::post(std::string operation, QueryList params) {
  // Keeps the client alive while the coroutine is suspended, even if the caller drops its own
  // pointer; the hooks below hold it too.
  auto self = shared_from_this();
  // Both go in at the front, so the later insert wins the first place and the body starts with
  // Action, then Version.
  params.insert(params.begin(), {"Version", "2011-06-15"});
  params.insert(params.begin(), {"Action", operation});
  const std::string body = form_body(params);
  // The path ends in a slash either way: an empty base path gives "/", and "/sts" gives "/sts/".
  // The same string goes into the URL and the signature.
  const std::string path = endpoint_.base_path.empty() ? "/" : endpoint_.base_path + "/";
  const std::string url = endpoint_.origin() + path;

  CallSpec spec;
  spec.operation = operation;
  // A body that is no STS error document leaves the failure's fields as they were.
  spec.read_error = [](CallFailure& f, std::string_view body) {
    if (auto e = sts::parse_error(body)) {
      f.code = e->code;
      f.service_message = e->message;
      f.request_id = e->request_id;
    }
  };
  spec.on_credentials_refused = [self] { self->identity_->invalidate(); };
  // Credentials are fetched and the clock is read inside the hook, so a request built for a later
  // attempt carries its own signing time and the identity held at that moment.
  spec.prepare = [self, operation, body, path, url]() -> awaitable<Outcome<http::Request>> {
    std::optional<CredentialsOutcome> creds;
    creds = co_await self->identity_->get();
    if (!*creds) co_return std::unexpected(credentials_failure(operation, std::move(creds->error())));
    // The signature covers the hash of `body`, so the bytes sent below must be this same string.
    SignableRequest sr{"POST",
                       self->endpoint_.authority(),
                       path,
                       {},
                       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                       crypto::hex_encode(crypto::sha256(body))};
    sign_request(sr, **creds, {self->config_.region, "sts", std::chrono::system_clock::now()}, false);
    http::Request t;
    t.method = "POST";
    t.url = url;
    t.headers = std::move(sr.headers);
    t.body = http::RequestBody::from_memory(body);
    t.timeouts = self->config_.timeouts;
    co_return t;
  };
  std::optional<Outcome<http::Response>> r;
  r = co_await call_with_retry(*config_.transport, config_.retry, *quota_, std::move(spec));
  co_return std::move(*r);
}

namespace {
// A failed call passes through unchanged. An answer that arrived but cannot be parsed becomes a
// Response failure that keeps the status and headers for diagnosis.
template <class T>
Outcome<T> read(const std::string& op, Outcome<http::Response>& r, XmlResult<T> (*parse)(std::string_view)) {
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

awaitable<Outcome<sts::AssumeRoleResult>> StsClient::assume_role(AssumeRoleInput in) {
  QueryList p{{"RoleArn", in.role_arn}, {"RoleSessionName", in.role_session_name}};
  if (in.duration_seconds) p.emplace_back("DurationSeconds", std::to_string(*in.duration_seconds));
  if (in.external_id) p.emplace_back("ExternalId", *in.external_id);
  if (in.serial_number) p.emplace_back("SerialNumber", *in.serial_number);
  if (in.token_code) p.emplace_back("TokenCode", *in.token_code);
  std::optional<Outcome<http::Response>> r;
  r = co_await post("AssumeRole", std::move(p));
  co_return read<sts::AssumeRoleResult>("AssumeRole", *r, sts::parse_assume_role);
}

awaitable<Outcome<sts::CallerIdentity>> StsClient::get_caller_identity() {
  std::optional<Outcome<http::Response>> r;
  r = co_await post("GetCallerIdentity", {});
  co_return read<sts::CallerIdentity>("GetCallerIdentity", *r, sts::parse_get_caller_identity);
}

}  // namespace qv::aws
