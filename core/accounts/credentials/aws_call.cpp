#include "core/accounts/credentials/aws_call.hpp"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "core/aws/errors.hpp"
#include "platform/aws/xml.hpp"
#include "platform/credstore/secret_string.hpp"

namespace qv::core::accounts::credentials {
namespace {

constexpr std::size_t kMaxBody = 4u << 20;

struct Collected {
  std::string body;
  std::optional<std::string> bucket_region;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* out = static_cast<Collected*>(user);
  if (out->body.size() + size * count > kMaxBody) return 0;
  out->body.append(data, size * count);
  return size * count;
}

std::size_t header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* out = static_cast<Collected*>(user);
  std::string_view line(data, size * count);
  constexpr std::string_view kName = "x-amz-bucket-region:";
  if (line.size() > kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
    std::string_view v = line.substr(kName.size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    out->bucket_region = std::string(v);
  }
  return size * count;
}

std::expected<HttpResponse, CallFailure> exchange_blocking(const HttpRequest& req, const HttpOptions& o) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(CallFailure{CallFailureKind::Construction});
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  headers = curl_slist_append(headers, "Expect:");
  Collected got;
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(o.attempt_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_line);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &got);
  if (req.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
  }
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    credstore::wipe_string(got.body);
    return std::unexpected(CallFailure{CallFailureKind::Timeout});
  }
  if (rc == CURLE_WRITE_ERROR) {
    credstore::wipe_string(got.body);
    return std::unexpected(CallFailure{CallFailureKind::Response});
  }
  if (rc != CURLE_OK) {
    credstore::wipe_string(got.body);
    return std::unexpected(CallFailure{CallFailureKind::Dispatch});
  }
  HttpResponse out;
  out.status = status;
  out.body = std::move(got.body);
  out.bucket_region = std::move(got.bucket_region);
  return out;
}

std::string sha256_hex(std::string_view body) {
  Sha256 h;
  h.update(body);
  return h.hex_digest();
}

std::string form_value(std::string_view v) { return aws::uri_encode(v, false); }

std::optional<aws::Endpoint> parsed_endpoint(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  auto e = aws::parse_endpoint_url(*url);
  if (!e) return std::nullopt;
  return *e;
}

// One signed STS query-protocol POST; a non-200 answer is a Service failure.
asio::awaitable<std::expected<HttpResponse, CoreError>> sts_call(aws::Credentials creds, StsFactory sts,
                                                                 aws::EnvLookup env, HttpOptions options,
                                                                 std::string form) {
  if (!sts.region || sts.region->empty()) {
    credstore::wipe_string(form);
    co_return std::unexpected(aws_call_error(CallFailure{CallFailureKind::Construction}));
  }
  if (sts.endpoint && !parsed_endpoint(sts.endpoint)) {
    credstore::wipe_string(form);
    co_return std::unexpected(aws_call_error(CallFailure{CallFailureKind::Construction}));
  }
  auto endpoint = aws::resolve_service_endpoint(aws::Service::Sts, *sts.region, parsed_endpoint(sts.endpoint), env);
  if (!endpoint) {
    credstore::wipe_string(form);
    co_return std::unexpected(aws_call_error(CallFailure{CallFailureKind::Construction}));
  }
  const aws::Endpoint& e = endpoint->endpoint;
  aws::SignableRequest sr;
  sr.method = "POST";
  sr.host = e.authority();
  sr.encoded_path = e.base_path.empty() ? "/" : e.base_path + "/";
  sr.headers = {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"}};
  sr.payload_hash = sha256_hex(form);
  aws::sign_request(sr, creds, aws::SigningScope{*sts.region, "sts", std::chrono::system_clock::now()}, false);
  HttpRequest req{"POST", e.origin() + sr.encoded_path, sr.headers, std::move(form)};
  auto pending = http_exchange(std::move(req), options);
  auto response = co_await std::move(pending);
  if (!response) co_return std::unexpected(aws_call_error(response.error()));
  if (response->status != 200) {
    auto err = aws::sts::parse_error(response->body);
    CallFailure f{CallFailureKind::Service};
    if (err && !err->code.empty()) f.code = err->code;
    f.status = response->status;
    f.bucket_region = response->bucket_region;
    co_return std::unexpected(aws_call_error(f));
  }
  co_return std::move(*response);
}

}  // namespace

HttpResponse::~HttpResponse() { credstore::wipe_string(body); }

CoreError aws_call_error(const CallFailure& f) {
  switch (f.kind) {
    case CallFailureKind::Construction:
      if (f.source) return *f.source;
      return internal_error("The request could not be prepared for this account.");
    case CallFailureKind::Timeout:
      return errors::Network{.message = "The request to AWS timed out."};
    case CallFailureKind::Dispatch:
      if (f.source) return *f.source;
      return errors::Network{.message = "Could not reach the AWS endpoint. Check the network connection."};
    case CallFailureKind::Response:
      return errors::Network{.message = "The AWS endpoint returned a response that could not be parsed."};
    case CallFailureKind::Service:
      break;
  }
  ServiceErrorContext context;
  context.region = f.bucket_region;
  // Only the code table decides; without a code the status as text ("403") stands in for it.
  const std::string code = f.code && !f.code->empty() ? *f.code : std::to_string(f.status);
  return classify_service_error_code(code, context);
}

asio::awaitable<std::expected<HttpResponse, CallFailure>> http_exchange(HttpRequest request, HttpOptions options) {
  std::optional<std::expected<HttpResponse, CallFailure>> result;
  if (options.blocking) {
    try {
      auto pending = options.blocking([&result, &request, &options] { result = exchange_blocking(request, options); });
      co_await std::move(pending);
    } catch (const std::exception&) {
      result.reset();
    }
  } else {
    result = exchange_blocking(request, options);
  }
  credstore::wipe_string(request.body);
  if (!result) co_return std::unexpected(CallFailure{CallFailureKind::Construction});
  co_return std::move(*result);
}

std::string assume_role_form(const AssumeRoleInput& in) {
  const std::int32_t duration =
      in.duration_seconds > 2147483647u ? 3600 : static_cast<std::int32_t>(in.duration_seconds);
  std::string form = "Action=AssumeRole&Version=2011-06-15&RoleArn=" + form_value(in.role_arn) +
                     "&RoleSessionName=" + form_value(in.role_session_name) +
                     "&DurationSeconds=" + std::to_string(duration);
  if (in.external_id) form += "&ExternalId=" + form_value(*in.external_id);
  if (in.serial_number && in.token_code)
    form += "&SerialNumber=" + form_value(*in.serial_number) + "&TokenCode=" + form_value(*in.token_code);
  return form;
}

asio::awaitable<std::expected<CallerIdentity, CoreError>> sts_get_caller_identity(aws::Credentials credentials,
                                                                                  StsFactory sts, aws::EnvLookup env,
                                                                                  HttpOptions options) {
  auto pending = sts_call(std::move(credentials), std::move(sts), std::move(env), std::move(options),
                          "Action=GetCallerIdentity&Version=2011-06-15");
  auto response = co_await std::move(pending);
  if (!response) co_return std::unexpected(response.error());
  auto parsed = aws::sts::parse_get_caller_identity(response->body);
  if (!parsed) co_return std::unexpected(aws_call_error(CallFailure{CallFailureKind::Response}));
  CallerIdentity out;
  if (!parsed->account.empty()) out.account = parsed->account;
  if (!parsed->arn.empty()) out.arn = parsed->arn;
  co_return out;
}

asio::awaitable<std::expected<aws::Credentials, CoreError>> sts_assume_role(aws::Credentials credentials,
                                                                            AssumeRoleInput input, StsFactory sts,
                                                                            aws::EnvLookup env, HttpOptions options) {
  std::string form = assume_role_form(input);
  if (input.token_code) credstore::wipe_string(*input.token_code);
  auto pending = sts_call(std::move(credentials), std::move(sts), std::move(env), std::move(options), std::move(form));
  auto response = co_await std::move(pending);
  if (!response) co_return std::unexpected(response.error());
  auto parsed = aws::sts::parse_assume_role(response->body);
  if (!parsed) co_return std::unexpected(aws_call_error(CallFailure{CallFailureKind::Response}));
  if (!parsed->has_credentials)
    co_return std::unexpected(internal_error("The security token service returned no credentials for this role."));
  aws::Credentials out(parsed->access_key_id, parsed->secret_access_key, parsed->session_token, parsed->expiration,
                       "quorvane-assume-role");
  credstore::wipe_string(parsed->secret_access_key);
  credstore::wipe_string(parsed->session_token);
  co_return out;
}

}  // namespace qv::core::accounts::credentials
