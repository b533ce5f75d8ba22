/*
 * Builds credentials providers for account definitions and makes the signed STS and S3 calls that
 * check or exchange credentials. Stored keys are read when the provider is built, while
 * environment, profile and role credentials are fetched at each resolve. Signed requests go
 * through one send path, which runs a blocking curl exchange as a job on the caller's pool.
 * Transport failures come back as network errors, and answers other than 200 are classified by
 * service code or HTTP status. A role's provider resolves its source account's provider first, so
 * chains of roles unwind from the innermost account outwards.
 */
#include "core/accounts/basic_services.hpp"

#include <curl/curl.h>

#include <mutex>

#include "core/accounts/profiles.hpp"
#include "core/accounts/validation.hpp"
#include "core/aws/errors.hpp"
#include "platform/aws/endpoint.hpp"
#include "platform/aws/s3_requests.hpp"
#include "platform/aws/sigv4.hpp"
#include "platform/aws/xml.hpp"
#include "platform/log/log.hpp"

namespace qv::core::accounts {
namespace {

constexpr std::string_view kClientTarget = "quorvane_core::accounts::client";

// The body is sent for POST only; exchange ignores it for other methods.
struct HttpRequest {
  std::string method;
  std::string url;
  aws::HeaderList headers;
  std::string body;
};

// The status stays 0 when no HTTP answer arrived.
struct HttpResponse {
  long status = 0;
  std::string body;
};

// Unreachable stands for every curl failure other than a timeout, including a failed setup and a
// body that collect refused.
enum class HttpFailure { TimedOut, Unreachable };

// Curl's write callback. Returning fewer bytes than offered makes curl abort the transfer, so a
// body above 8388608 bytes ends as Unreachable; one of exactly that size still passes.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  // A connection proof needs a small answer only; refuse runaway bodies.
  if (out->size() + size * count > (8u << 20)) return 0;
  out->append(data, size * count);
  return size * count;
}

// One blocking exchange; runs on the blocking pool.
std::expected<HttpResponse, HttpFailure> exchange(const HttpRequest& req, std::chrono::milliseconds connect_timeout,
                                                  std::chrono::milliseconds timeout) {
  static std::once_flag init;
  // Curl's global setup must happen once per process, and exchanges may start on several pool
  // threads at the same time.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(HttpFailure::Unreachable);
  curl_slist* headers = nullptr;
  // Curl copies the text into its list, so the temporary string may go away after the call.
  for (const auto& [name, value] : req.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // An empty value removes the header, so curl does not wait for a 100 Continue before sending a
  // larger body.
  headers = curl_slist_append(headers, "Expect:");
  HttpResponse out;
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Keeps curl from rewriting dot segments in the path. The signature covers the path as given, so
  // a changed one would be refused.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // Timeouts must not rely on signals here, because this runs on pool threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A redirect comes back as a plain 3xx answer. The signature is bound to the original host and
  // path, so it would not fit the new place.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Limits curl to web addresses; it can otherwise open other schemes such as file.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  if (req.method == "POST") {
    // Curl keeps this pointer without copying the data, so the request has to stay alive until the
    // transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    // The explicit length keeps curl from measuring the body as a null-terminated string.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
  }
  const CURLcode rc = curl_easy_perform(curl);
  // Read before the handle is freed, as the status belongs to it.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Covers the connect timeout as well as the total one; curl reports both with this code.
  if (rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(HttpFailure::TimedOut);
  if (rc != CURLE_OK) return std::unexpected(HttpFailure::Unreachable);
  // Any HTTP status counts as a completed exchange; judging it is left to the callers.
  return out;
}

std::string sha256_hex(std::string_view body) {
  Sha256 h;
  h.update(body);
  return h.hex_digest();
}

// An error answer of a service as a CoreError: by its code, else by the HTTP status.
// Only the code table decides: an answer without a code is looked up by its status as text
// ("403"), so a bare refusal never passes for a named one.
CoreError classify_service_error(std::string_view code, long status) {
  return core::classify_service_error_code(code.empty() ? std::to_string(status) : std::string(code), {});
}

// Both cases become a Network error and differ only in the message.
CoreError transport_error(HttpFailure f) {
  if (f == HttpFailure::TimedOut) return errors::Network{.message = "The request to AWS timed out."};
  return errors::Network{.message = "Could not reach the AWS endpoint. Check the network connection."};
}

class BasicServices;

// Credentials read when asked (environment, profile) or fixed at build time.
class DeferredProvider final : public CredentialsProvider {
 public:
  using Fn = std::function<asio::awaitable<std::expected<aws::Credentials, ProviderFailure>>()>;
  explicit DeferredProvider(Fn fn) : fn_(std::move(fn)) {}
  asio::awaitable<std::expected<aws::Credentials, ProviderFailure>> resolve() override {
    // The function is a coroutine lambda whose captures live in fn_, not in its own frame. The
    // provider therefore has to stay alive until the resolve is done.
    auto pending = fn_();
    co_return co_await std::move(pending);
  }

 private:
  Fn fn_;
};

// Wraps an account error as a provider failure and keeps the original inside, so details such as
// the MFA serial are not lost.
ProviderFailure failure_of(CoreError e) {
  return ProviderFailure{ProviderFailureKind::ProviderError, "the credential source failed", std::move(e)};
}

// Shared ownership matters here: the providers built for roles hold on to this object, because
// they call sts_call long after build_account_client has returned.
class BasicServices final : public AccountServices, public std::enable_shared_from_this<BasicServices> {
 public:
  explicit BasicServices(BasicServicesOptions o) : options_(std::move(o)) {}

  // Runs one exchange as a blocking job and sorts the outcome in three: no result is an internal
  // error, a curl failure is a network error, and an answer of any status is handed back for the
  // caller to judge.
  asio::awaitable<std::expected<HttpResponse, CoreError>> send(HttpRequest req) {
    std::optional<std::expected<HttpResponse, HttpFailure>> result;
    const auto connect = options_.connect_timeout;
    const auto total = options_.request_timeout;
    try {
      auto pending = options_.blocking([&result, &req, connect, total] { result = exchange(req, connect, total); });
      co_await std::move(pending);
    } catch (const std::exception&) {
      result.reset();
    }
    if (!result) co_return std::unexpected(internal_error("The request could not be prepared for this account."));
    if (!*result) co_return std::unexpected(transport_error(result->error()));
    co_return std::move(**result);
  }

  // A signed STS query-protocol POST ("Action=...&Version=2011-06-15&...").
  asio::awaitable<std::expected<HttpResponse, CoreError>> sts_call(aws::Credentials creds, std::string region,
                                                                   std::string form) {
    auto endpoint = aws::resolve_service_endpoint(aws::Service::Sts, region, std::nullopt, options_.env);
    if (!endpoint)
      co_return std::unexpected(internal_error("The request could not be prepared for this account."));
    const aws::Endpoint& e = endpoint->endpoint;
    aws::SignableRequest sr;
    sr.method = "POST";
    sr.host = e.authority();
    // An empty base path becomes a single slash, and a base path of /sts becomes /sts/. The URL
    // below is built from the same value, so the signed path and the sent path agree.
    sr.encoded_path = e.base_path.empty() ? "/" : e.base_path + "/";
    sr.headers = {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"}};
    // Hashes the exact bytes of the body, and has to come before the form is moved into the
    // request.
    sr.payload_hash = sha256_hex(form);
    aws::sign_request(sr, creds, aws::SigningScope{region, "sts", std::chrono::system_clock::now()}, false);
    // The headers are taken after signing, because they carry the signature along with the content
    // type.
    HttpRequest req{"POST", e.origin() + sr.encoded_path, sr.headers, std::move(form)};
    auto pending = send(std::move(req));
    auto response = co_await std::move(pending);
    if (!response) co_return std::unexpected(response.error());
    if (response->status != 200) {
      // An unreadable error body gives an empty code, and the answer is then classified by its
      // status alone.
      auto err = aws::sts::parse_error(response->body);
      co_return std::unexpected(classify_service_error(err ? err->code : "", response->status));
    }
    co_return std::move(*response);
  }

  asio::awaitable<std::expected<CallerIdentity, CoreError>> get_caller_identity(aws::Credentials credentials,
                                                                                IdentitySettings settings) override {
    auto pending = sts_call(std::move(credentials), settings.region, "Action=GetCallerIdentity&Version=2011-06-15");
    auto response = co_await std::move(pending);
    if (!response) co_return std::unexpected(response.error());
    auto parsed = aws::sts::parse_get_caller_identity(response->body);
    // A 200 answer that is not the expected document counts as a network error, since the endpoint
    // is not behaving like STS.
    if (!parsed)
      co_return std::unexpected(errors::Network{.message = "The AWS endpoint returned a response that could not be parsed."});
    CallerIdentity out;
    // Empty fields stay unset, so a caller can tell a missing value from an empty text.
    if (!parsed->account.empty()) out.account = parsed->account;
    if (!parsed->arn.empty()) out.arn = parsed->arn;
    co_return out;
  }

  asio::awaitable<std::expected<void, CoreError>> probe_list_buckets(CredentialsProviderPtr provider, std::string region,
                                                                     EndpointConfig endpoint) override {
    // The stored URL goes through the same parser that accepted it; the request is built from
    // the parsed host and port only.
    auto parsed = validate_endpoint_url(endpoint.url);
    // A bad URL ends the probe before the credentials are resolved or anything is sent.
    if (!parsed) co_return std::unexpected(parsed.error());
    auto creds_pending = provider->resolve();
    auto creds = co_await std::move(creds_pending);
    if (!creds) co_return std::unexpected(credential_resolution_error(creds.error()));
    const aws::s3::OperationRequest op = aws::s3::list_buckets(aws::s3::ListBucketsInput{});
    // With no bucket and no key, the target is the root of the service, where the bucket list
    // lives.
    const aws::S3Target target = aws::s3_target(*parsed, endpoint.forcePathStyle, "", "");
    aws::SignableRequest sr;
    sr.method = op.method;
    sr.host = target.authority;
    sr.encoded_path = target.encoded_path.empty() ? "/" : target.encoded_path;
    sr.query = op.query;
    sr.headers = op.headers;
    // The request has no body, so the fixed hash of empty content is signed.
    sr.payload_hash = std::string(aws::kEmptyPayloadHash);
    aws::sign_request(sr, *creds, aws::SigningScope{region, "s3", std::chrono::system_clock::now()}, true);
    // The URL is put together from the same authority and path that were signed; a difference in
    // either would break the signature.
    std::string url = target.scheme + "://" + target.authority + sr.encoded_path;
    if (const std::string q = aws::canonical_query_string(op.query); !q.empty()) url += "?" + q;
    HttpRequest req{op.method, std::move(url), sr.headers, {}};
    auto pending = send(std::move(req));
    auto response = co_await std::move(pending);
    if (!response) co_return std::unexpected(response.error());
    // The probe succeeds on status 200 alone. The list of buckets in the body is not read.
    if (response->status != 200) {
      auto err = aws::s3::parse_error(response->body);
      co_return std::unexpected(classify_service_error(err ? err->code : "", response->status));
    }
    co_return std::expected<void, CoreError>{};
  }

  // Returns a provider suited to the account's source. Stored keys and role settings are read now,
  // so their errors show up here; environment and profile lookups wait for resolve. Role accounts
  // call this method again for their source account, with depth counting the hops.
  asio::awaitable<std::expected<CredentialsProviderPtr, CoreError>> build_account_client(
      std::shared_ptr<AccountManager> manager, AccountDef def, std::string region, unsigned depth) override {
    // Counting from 0, sources at depth 1 to 5 are accepted and the sixth hop is refused. The
    // limit also ends the recursion when accounts refer to each other in a circle.
    if (depth > 5)
      co_return std::unexpected(invalid_input("sourceAccountContextId",
                                              "This account chains more than 5 assume-role hops. Shorten the chain."));
    auto env = options_.env;
    if (std::holds_alternative<AccessKeySource>(def.source)) {
      auto pending = manager->read_stored_secret(def.id);
      auto secret = co_await std::move(pending);
      if (!secret) co_return std::unexpected(secret.error());
      // Both halves of the key pair must be there, since they are dereferenced below. The session
      // token is optional.
      if (!*secret || !(*secret)->accessKeyId || !(*secret)->secretAccessKey) {
        QV_INFO(kClientTarget, "no stored key pair for this account context", {"context", def.id});
        co_return std::unexpected(
            errors::InvalidToken{.message = "The stored access key for this account is missing. Re-enter it."});
      }
      const auto& s = **secret;
      aws::Credentials c(std::string(s.accessKeyId->view()), std::string(s.secretAccessKey->view()),
                         s.sessionToken ? std::optional<std::string>(std::string(s.sessionToken->view())) : std::nullopt,
                         std::nullopt, "stored");
      // The keys are copied into the provider, so a stored key that changes later takes effect
      // only in a newly built one.
      co_return std::make_shared<StaticCredentialsProvider>(std::move(c));
    }
    if (std::holds_alternative<EnvironmentSource>(def.source)) {
      // The variables are read at each resolve, so a changed environment is picked up without
      // building the provider again.
      co_return std::make_shared<DeferredProvider>(
          [env]() -> asio::awaitable<std::expected<aws::Credentials, ProviderFailure>> {
            auto id = env("AWS_ACCESS_KEY_ID");
            auto secret = env("AWS_SECRET_ACCESS_KEY");
            // Both variables are required; a missing session token is fine and is passed on as
            // absent.
            if (!id || !secret)
              co_return std::unexpected(ProviderFailure{ProviderFailureKind::NoCredentials, "no environment credentials", {}});
            co_return aws::Credentials(*id, *secret, env("AWS_SESSION_TOKEN"), std::nullopt, "environment");
          });
    }
    if (const auto* p = std::get_if<ProfileSource>(&def.source)) {
      // Copied because the definition belongs to this coroutine and is gone by the time the
      // provider resolves.
      const std::string name = p->profileName;
      auto blocking = options_.blocking;
      co_return std::make_shared<DeferredProvider>(
          [env, name, blocking]() -> asio::awaitable<std::expected<aws::Credentials, ProviderFailure>> {
            std::optional<std::expected<ProfileSet, CoreError>> set;
            // The profiles are listed anew at each resolve, on the blocking pool because that
            // reads files.
            auto pending = blocking([&set, env] { set = list_shared_profiles(env); });
            co_await std::move(pending);
            if (!*set) co_return std::unexpected(failure_of(set->error()));
            const aws::ConfigSection* section = (*set)->profile(name);
            // Only profiles with both static keys work here. One that gets its credentials some
            // other way ends as NoCredentials.
            if (section == nullptr || !profile_key_set(*section, "aws_access_key_id") ||
                !profile_key_set(*section, "aws_secret_access_key"))
              co_return std::unexpected(ProviderFailure{ProviderFailureKind::NoCredentials, "no static keys", {}});
            std::optional<std::string> token;
            // The key is checked before the lookup because at() throws when it is missing.
            if (profile_key_set(*section, "aws_session_token")) token = section->properties.at("aws_session_token");
            co_return aws::Credentials(section->properties.at("aws_access_key_id"),
                                       section->properties.at("aws_secret_access_key"), token, std::nullopt, "profile");
          });
    }
    if (const auto* r = std::get_if<AssumeRoleSource>(&def.source)) {
      auto source_def = manager->clone_account_def(r->sourceAccountContextId);
      if (!source_def) co_return std::unexpected(source_def.error());
      // Checked for the direct source; the recursive call below repeats it for each further role
      // in the chain.
      if (source_def->endpoint)
        co_return std::unexpected(invalid_input(
            "sourceAccountContextId",
            "This account assumes a role through an account that uses a custom S3 endpoint. Assuming a role needs "
            "AWS, so pick a source account that uses AWS."));
      // The source is built with the region of the account first asked for, not its own. For a
      // role A over a role B over a key account C, B is built at depth 1 and C at depth 2.
      auto pending = build_account_client(manager, *source_def, region, depth + 1);
      auto source = co_await std::move(pending);
      if (!source) co_return std::unexpected(source.error());
      std::optional<credstore::SecretString> external;
      if (r->hasExternalId) {
        // The external id is stored under this role's own account id, not under that of the source
        // account.
        auto secret_pending = manager->read_stored_secret(def.id);
        auto secret = co_await std::move(secret_pending);
        if (!secret) co_return std::unexpected(secret.error());
        if (*secret && (*secret)->externalId) external = *(*secret)->externalId;
      }
      auto self = shared_from_this();
      // The slot is set exactly when the role has an MFA serial, the same condition under which
      // the provider uses it.
      MfaSlotPtr slot = r->mfaSerial ? manager->mfa_slot_for(def.id) : nullptr;
      // The provider outlives this coroutine, so it gets copies of the role and the id instead of
      // pointers into the definition.
      AssumeRoleSource role = *r;
      const std::string id = def.id;
      CredentialsProviderPtr source_provider = *source;
      co_return std::make_shared<DeferredProvider>(
          [self, role, id, slot, external, source_provider,
           region]() -> asio::awaitable<std::expected<aws::Credentials, ProviderFailure>> {
            // The values are percent-encoded so that a character such as & or = inside one cannot
            // start a new form field.
            std::string form = "Action=AssumeRole&Version=2011-06-15&RoleArn=" + aws::uri_encode(role.roleArn, false) +
                               "&RoleSessionName=" + aws::uri_encode(role.roleSessionName, false) +
                               "&DurationSeconds=" + std::to_string(role.durationSeconds);
            if (external) form += "&ExternalId=" + aws::uri_encode(external->view(), false);
            if (role.mfaSerial) {
              // The code is taken before the source is resolved, so a missing one is reported
              // without any network call. The error carries the account id and serial, which tell
              // the caller whose code to ask for.
              auto code = slot->take();
              if (!code)
                co_return std::unexpected(failure_of(errors::MfaRequired{
                    .account_context_id = id,
                    .mfa_serial = *role.mfaSerial,
                    .message = "Enter the current code from your MFA device to use this account."}));
              form += "&SerialNumber=" + aws::uri_encode(*role.mfaSerial, false) + "&TokenCode=" + std::string(code->view());
            }
            // For a chain of roles this runs the source's own AssumeRole call first, and its
            // result signs the call below.
            auto source_pending = source_provider->resolve();
            auto base = co_await std::move(source_pending);
            if (!base) co_return std::unexpected(base.error());
            auto call = self->sts_call(*base, region, std::move(form));
            auto response = co_await std::move(call);
            credstore::wipe_string(form);
            if (!response) co_return std::unexpected(failure_of(response.error()));
            auto parsed = aws::sts::parse_assume_role(response->body);
            // The answer contains the new secret key, so its text is wiped once it has been
            // parsed.
            credstore::wipe_string(response->body);
            if (!parsed || !parsed->has_credentials)
              co_return std::unexpected(ProviderFailure{ProviderFailureKind::ProviderError, "unreadable AssumeRole answer", {}});
            // The expiry travels with the keys. Nothing is cached here: another resolve makes
            // another STS call and, with MFA, asks the slot for a code again.
            co_return aws::Credentials(parsed->access_key_id, parsed->secret_access_key, parsed->session_token,
                                       parsed->expiration, "assume-role");
          });
    }
    // Sso: the IAM Identity Center sign-in belongs to the credentials subsystem.
    co_return std::make_shared<DeferredProvider>([]() -> asio::awaitable<std::expected<aws::Credentials, ProviderFailure>> {
      // Building such an account still succeeds; the lack of a session shows only when credentials
      // are asked for.
      co_return std::unexpected(ProviderFailure{ProviderFailureKind::NoCredentials, "no identity center session", {}});
    });
  }

 private:
  BasicServicesOptions options_;
};

}  // namespace

// The options must bring a blocking runner, since all requests and profile reads go through it.
// Only the environment reader has a default, the one of the current process.
std::shared_ptr<AccountServices> basic_account_services(BasicServicesOptions options) {
  if (!options.env) options.env = aws::process_environment();
  return std::make_shared<BasicServices>(std::move(options));
}

}  // namespace qv::core::accounts
