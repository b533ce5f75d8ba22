/*
 * Runs an IAM Identity Center sign-in from its start to the list of roles. sso_start registers a
 * client, then prepares either a browser redirect to a loopback listener (authorisation code with
 * PKCE) or a device code, and files the flow in SsoFlows under its id. sso_poll is called with
 * that id until it reports completion: it trades the code for a token, hands the session on to be
 * remembered and lists the roles account by account. The flow map is read and changed under its
 * mutex, while a semaphore permit covers the longer steps that suspend.
 */
#include "core/accounts/sso/flows.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "core/accounts/validation.hpp"
#include "platform/aws/sigv4.hpp"
#include "platform/credstore/secret_string.hpp"
#include "platform/crypto/bytes.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/crypto/random.hpp"
#include "platform/fs/time.hpp"
#include "platform/log/log.hpp"

extern char** environ;

namespace qv::core::accounts::sso {

// Lets the free functions here reach the registry's members. The semaphore permit may be held
// across a co_await, the map mutex must not be; where both are needed, the permit is taken first.
struct SsoFlowAccess {
  static rt::Semaphore& lock(SsoFlows& f) { return f.lock_; }
  static std::map<std::string, SsoFlow>& map(SsoFlows& f) { return f.flows_; }
  static std::mutex& map_mutex(SsoFlows& f) { return f.map_mutex_; }
};

namespace {

constexpr std::string_view kTarget = "quorvane_core::accounts::sso";

std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Without the cast, bytes from 0x80 up could be negative and would be taken for control
    // characters.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Accepts 1 to 32 lowercase letters, digits and hyphens, with no hyphen at either end. The region
// later goes into building the service address, so sso_start checks it before any request.
bool region_ok(std::string_view r) {
  if (r.empty() || r.size() > 32 || r.front() == '-' || r.back() == '-') return false;
  for (char c : r)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Form encoding: a space becomes "+", other reserved bytes become %XX. "sso:account:access" gives
// "sso%3Aaccount%3Aaccess".
std::string form(std::string_view v) {
  std::string out;
  for (char c : v) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '*')
      out += c;
    else if (c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

// The OIDC service names its error in x-amzn-ErrorType; the client falls back on the body's
// OAuth "error" value, which is turned into the same name here.
std::string oidc_error_name(std::string code) {
  static constexpr std::pair<std::string_view, std::string_view> kOAuth[] = {
      {"authorization_pending", "AuthorizationPendingException"},
      {"slow_down", "SlowDownException"},
      {"expired_token", "ExpiredTokenException"},
      {"access_denied", "AccessDeniedException"},
      {"invalid_grant", "InvalidGrantException"},
      {"invalid_client", "InvalidClientException"},
      {"invalid_request", "InvalidRequestException"},
      {"unauthorized_client", "UnauthorizedClientException"},
      {"unsupported_grant_type", "UnsupportedGrantTypeException"},
      {"invalid_scope", "InvalidScopeException"}};
  for (const auto& [oauth, name] : kOAuth)
    if (code == oauth) return std::string(name);
  // A code not in the table, including one that is already an exception name, passes unchanged.
  return code;
}

CoreError no_flow() { return invalid_input("ssoFlowId", "That sign-in is no longer in progress. Start again."); }

// The redirect address decides the kind of registration: with one, the client is registered for
// the authorisation code and refresh grants; without one, as for the device flow, those fields
// stay unset.
asio::awaitable<std::expected<SsoClient, CoreError>> register_sso_client(SsoSessionsPtr sessions, std::string region,
                                                                         std::optional<std::string> redirect_uri,
                                                                         std::string start_url) {
  aws::oidc::RegisterClientRequest req;
  req.client_name = "Quorvane";
  req.client_type = "public";
  req.scopes = {"sso:account:access"};
  if (redirect_uri) {
    req.grant_types = {"authorization_code", "refresh_token"};
    req.redirect_uris = {*redirect_uri};
    req.issuer_url = start_url;
  }
  auto client = oidc_client(*sessions, region);
  if (!client) co_return std::unexpected(client.error());
  std::optional<aws::Outcome<aws::oidc::RegisterClientResult>> answer;
  answer = co_await (*client)->register_client(req);
  if (!*answer) co_return std::unexpected(credentials::aws_call_error(answer->error()));
  auto* parsed = &**answer;
  // A successful answer can still lack either field, and both are needed by the later token
  // request.
  if (!parsed->client_id || !parsed->client_secret)
    co_return std::unexpected(internal_error("IAM Identity Center did not return a client registration."));
  co_return SsoClient{*parsed->client_id, *parsed->client_secret};
}

// Drops the flow under the registry's map mutex; its destructor stops the listener.
void remove_flow(SsoFlows& flows, const std::string& id) {
  // Declared outside the locked block so that the flow's destructor, which stops the listener,
  // runs after the mutex is released.
  std::optional<SsoFlow> gone;
  {
    std::lock_guard lock(SsoFlowAccess::map_mutex(flows));
    auto& map = SsoFlowAccess::map(flows);
    auto it = map.find(id);
    if (it == map.end()) return;
    gone.emplace(std::move(it->second));
    map.erase(it);
  }
}

void insert_flow(SsoFlows& flows, SsoFlow flow) {
  // Declared before the lock, and so destroyed after it: a flow replaced under the same id is torn
  // down without the mutex held.
  std::optional<SsoFlow> replaced;
  std::lock_guard lock(SsoFlowAccess::map_mutex(flows));
  auto& map = SsoFlowAccess::map(flows);
  // Copied first, because the flow that owns the id is moved into the map below.
  const std::string id = flow.id;
  auto it = map.find(id);
  if (it != map.end()) {
    replaced.emplace(std::move(it->second));
    map.erase(it);
  }
  map.emplace(id, std::move(flow));
}

void purge_expired_flows(SsoFlows& flows) {
  // Collects the expired flows so that their destructors run once the lock, declared later, is
  // released.
  std::vector<SsoFlow> gone;
  const auto now = Clock::now();
  std::lock_guard lock(SsoFlowAccess::map_mutex(flows));
  auto& map = SsoFlowAccess::map(flows);
  for (auto it = map.begin(); it != map.end();) {
    // A flow exactly kFlowLifetime old is still kept. One whose creation time lies ahead of the
    // clock, as after the clock was set back, is kept too.
    if (now >= it->second.created && now - it->second.created > kFlowLifetime) {
      gone.push_back(std::move(it->second));
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

// Registers a client, asks for a device code and files the flow. Nothing enters the registry until
// the service has returned a device code, a user code and an address, so a failure before that
// leaves no record to clean up.
asio::awaitable<std::expected<SsoStartResponse, CoreError>> start_device_authorization(
    SsoFlowsPtr flows, SsoSessionsPtr sessions, SsoSignInSettings settings, std::string flow_id, std::string start_url,
    std::string region) {
  auto registering = register_sso_client(sessions, region, std::nullopt, start_url);
  auto client = co_await std::move(registering);
  if (!client) co_return std::unexpected(client.error());
  aws::oidc::StartDeviceAuthorizationRequest req{client->client_id, client->client_secret, start_url};
  auto oidc = oidc_client(*sessions, region);
  if (!oidc) {
    // The request holds its own copy of the client secret, which is wiped on this path as well as
    // after the call.
    credstore::wipe_string(req.client_secret);
    co_return std::unexpected(oidc.error());
  }
  std::optional<aws::Outcome<aws::oidc::StartDeviceAuthorizationResult>> answer;
  answer = co_await (*oidc)->start_device_authorization(req);
  credstore::wipe_string(req.client_secret);
  if (!*answer) co_return std::unexpected(credentials::aws_call_error(answer->error()));
  auto* parsed = &**answer;
  if (!parsed->device_code) co_return std::unexpected(internal_error("IAM Identity Center returned no device code."));
  if (!parsed->user_code) co_return std::unexpected(internal_error("IAM Identity Center returned no user code."));
  // The complete address is preferred because it already carries the user code; with the plain one
  // the user has to type it.
  const std::optional<std::string> address =
      parsed->verification_uri_complete ? parsed->verification_uri_complete : parsed->verification_uri;
  if (!address) co_return std::unexpected(internal_error("IAM Identity Center returned no verification URL."));
  // A missing or zero interval becomes 1 second and a negative one 5; a value such as 7 is kept.
  const std::int64_t interval =
      !parsed->interval || *parsed->interval == 0 ? 1 : (*parsed->interval < 0 ? 5 : *parsed->interval);
  // A missing or negative lifetime becomes 600 seconds; zero stays zero.
  const std::int64_t lifetime = parsed->expires_in.value_or(600) < 0 ? 600 : parsed->expires_in.value_or(600);
  SsoFlow flow;
  flow.id = flow_id;
  flow.start_url = start_url;
  flow.client = *client;
  flow.region = region;
  flow.created = Clock::now();
  flow.device_code = *parsed->device_code;
  {
    // The permit is taken only for the insertion; the network calls above run without it and do
    // not hold up other flows.
    auto acquiring = SsoFlowAccess::lock(*flows).acquire();
    auto permit = co_await std::move(acquiring);
    insert_flow(*flows, std::move(flow));
  }
  // The flow is filed before the browser opens, so a poll that follows at once finds it.
  if (settings.open_browser) open_sso_browser(*address, *sessions, settings);
  QV_INFO(kTarget, "started an SSO login (device code)", {"flow", flow_id});
  SsoStartResponse out;
  out.ssoFlowId = flow_id;
  out.flow = SsoFlowKind::DeviceCode;
  out.verificationUri = *address;
  out.userCode = *parsed->user_code;
  out.expiresAt = qv::fs::epoch_millis_after(Clock::now(), std::chrono::seconds(lifetime));
  out.pollIntervalSecs = interval;
  co_return out;
}

// One listing, page by page; a page token seen before ends it with an error. `fetch` asks for
// the page after the given token.
template <class Page, class Fetch>
asio::awaitable<std::expected<std::vector<Page>, CoreError>> all_pages(Fetch fetch) {
  std::vector<Page> pages;
  std::vector<std::string> seen;
  std::optional<std::string> next;
  for (;;) {
    std::optional<aws::Outcome<Page>> answer;
    answer = co_await fetch(next);
    if (!*answer) co_return std::unexpected(credentials::aws_call_error(answer->error()));
    // Copied before the page is moved into the result on the next line.
    next = (*answer)->next_token;
    pages.push_back(std::move(**answer));
    // An empty token ends the listing just as a missing one does.
    if (!next || next->empty()) break;
    // Without this check a service that hands out tokens in a circle would keep the loop running
    // for ever. With tokens A, B, A the third page ends the listing with an error, and the pages
    // gathered so far are dropped.
    for (const auto& s : seen)
      if (s == *next)
        co_return std::unexpected(internal_error("IAM Identity Center repeated a page of the account list."));
    seen.push_back(*next);
  }
  co_return pages;
}

}  // namespace

// Ending a flow comes down to destroying it, so the code that cancels, expires or completes one
// need not stop the listener or wipe secrets itself. A device-code flow has no listener.
SsoFlow::~SsoFlow() {
  if (listener) listener->stop();
  credstore::wipe_string(client.client_secret);
  credstore::wipe_string(code_verifier);
  if (device_code) credstore::wipe_string(*device_code);
}

std::size_t SsoFlows::size() const {
  std::lock_guard lock(map_mutex_);
  return flows_.size();
}

// Doubled braces are the formatter's escape for literal ones. A response without a user code, as
// in the authorisation-code flow, gives null for it.
std::string sso_start_response_to_json(const SsoStartResponse& r) {
  return fmt::format(
      "{{\"ssoFlowId\":{},\"flow\":\"{}\",\"verificationUri\":{},\"userCode\":{},\"expiresAt\":{},"
      "\"pollIntervalSecs\":{}}}",
      json_text(r.ssoFlowId), r.flow == SsoFlowKind::AuthorizationCode ? "AuthorizationCode" : "DeviceCode",
      json_text(r.verificationUri), r.userCode ? json_text(*r.userCode) : std::string("null"), r.expiresAt,
      r.pollIntervalSecs);
}

std::string sso_poll_response_to_json(const SsoPollResponse& r) {
  if (!r.complete) return "{\"state\":\"Pending\"}";
  std::string out = "{\"state\":\"Complete\",\"roles\":[";
  for (std::size_t i = 0; i < r.roles.size(); ++i) {
    const auto& role = r.roles[i];
    // The comma goes in front of each role but the first, so an empty list gives a valid "[]".
    out += fmt::format("{}{{\"accountId\":{},\"accountName\":{},\"roleName\":{}}}", i ? "," : "",
                       json_text(role.accountId), role.accountName ? json_text(*role.accountName) : "null",
                       json_text(role.roleName));
  }
  return out + "]}";
}

BrowserOpener system_browser_opener() {
  return [](const std::string& address) {
    // Started directly: the address is one argument of xdg-open, never shell text.
    std::string program = "xdg-open";
    // The argument array needs writable char pointers, so program name and address are held in
    // local strings that outlive the spawn call.
    std::string arg = address;
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp returns the error number itself, which is why rc and not errno is turned into
    // text.
    const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
    if (rc != 0) {
      QV_WARN(kTarget, "could not open the browser for the SSO login", {"error", std::string(std::strerror(rc))});
      return;
    }
    // Someone has to wait for the child or it stays a zombie once it exits. A detached thread does
    // so without holding up the caller.
    std::thread([pid] {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }).detach();
  };
}

// Checks the address, which comes from a service answer or a configured endpoint, before it
// reaches the opener. A refusal is only logged: the sign-in goes on, and the start response still
// carries the address.
void open_sso_browser(const std::string& address, const SsoSessions& sessions, const SsoSignInSettings& settings) {
  // Query and fragment are cut off for the check only; the opener gets the full address.
  auto parsed = aws::parse_endpoint_url(address.substr(0, address.find_first_of("?#")));
  bool allowed = parsed && parsed->is_https();
  if (parsed && !parsed->is_https() && parsed->is_loopback()) {
    // Plain http only towards a local server the endpoint settings point at.
    const auto& env = sessions.config().env;
    allowed = sessions.config().endpoints.oidc || env("AWS_ENDPOINT_URL_SSO_OIDC") || env("AWS_ENDPOINT_URL");
  }
  if (!allowed) {
    QV_WARN(kTarget, "could not open the browser for the SSO login",
            {"error", std::string("the sign-in address is not an https address")});
    return;
  }
  if (settings.opener)
    settings.opener(address);
  else
    system_browser_opener()(address);
}

// 32 random bytes as URL-safe text, used for both the PKCE verifier and the state. If the random
// source fails the program stops, since a predictable value would defeat both.
std::string random_url_safe_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (!crypto::random_bytes(bytes)) std::abort();  // the system's random source is gone
  return crypto::base64url_encode(crypto::ByteView(bytes.data(), bytes.size()));
}

// The S256 challenge: the hash is taken over the verifier's text as it is later sent, not over the
// bytes it was encoded from.
std::string pkce_challenge(std::string_view verifier) {
  const auto digest = crypto::sha256(crypto::ByteView(verifier.data(), verifier.size()));
  return crypto::base64url_encode(crypto::ByteView(digest.data(), digest.size()));
}

std::expected<std::string, CoreError> build_authorize_url(const SsoEndpoints& endpoints, const std::string& region,
                                                          const std::string& client_id, const std::string& redirect_uri,
                                                          const std::string& state, const std::string& challenge) {
  std::string base =
      endpoints.oidc ? *endpoints.oidc : aws::aws_service_endpoint(aws::Service::SsoOidc, region).origin();
  std::string existing_query;
  if (const auto q = base.find('?'); q != std::string::npos) {
    existing_query = base.substr(q + 1);
    base.resize(q);
  }
  auto parsed = aws::parse_endpoint_url(base);
  if (!parsed) return std::unexpected(internal_error("The SSO endpoint is not a valid URL."));
  std::string url = parsed->origin() + "/authorize?";
  if (!existing_query.empty()) url += existing_query + "&";
  url += "response_type=code&client_id=" + form(client_id) + "&redirect_uri=" + form(redirect_uri) +
         "&state=" + form(state) + "&code_challenge=" + form(challenge) +
         "&code_challenge_method=S256&scopes=" + form("sso:account:access");
  return url;
}

// Checks its input, clears out old flows and then takes one of two routes. The device-code route
// is used when asked for, or when no loopback listener can be bound.
asio::awaitable<std::expected<SsoStartResponse, CoreError>> sso_start(SsoFlowsPtr flows, SsoSessionsPtr sessions,
                                                                      SsoSignInSettings settings, std::string start_url,
                                                                      std::string region, SsoStartMode mode) {
  auto normalised = validate_start_url(start_url);
  if (!normalised) co_return std::unexpected(normalised.error());
  if (!region_ok(region)) co_return std::unexpected(invalid_input("region", "That is not a valid AWS region name."));
  const bool device = settings.device_code_only || mode == SsoStartMode::DeviceCode;
  {
    // The block ends the permit right after the purge, so that it is not held during the network
    // calls that follow.
    auto acquiring = SsoFlowAccess::lock(*flows).acquire();
    auto permit = co_await std::move(acquiring);
    purge_expired_flows(*flows);
  }
  const std::string flow_id = "sso-" + crypto::uuid_v4();
  std::shared_ptr<SsoLoopback> listener;
  if (!device) {
    // The listener is bound before registration because its redirect address is part of what gets
    // registered.
    auto bound = SsoLoopback::bind(settings.executor, SsoLoopback::Options{});
    if (!bound) {
      QV_WARN(kTarget, "could not bind the SSO redirect listener", {"error", bound.error().message()});
      QV_WARN(kTarget, "could not bind a loopback listener; using the device-code flow", {"kind", "Network"});
    } else {
      listener = *bound;
    }
  }
  if (!listener) {
    auto starting = start_device_authorization(flows, sessions, settings, flow_id, *normalised, region);
    co_return co_await std::move(starting);
  }
  const std::string redirect = listener->redirect_uri();
  auto registering = register_sso_client(sessions, region, redirect, *normalised);
  auto client = co_await std::move(registering);
  if (!client) {
    // No SsoFlow owns the listener yet, so the error paths up to that point have to stop it
    // themselves.
    listener->stop();
    co_return std::unexpected(client.error());
  }
  std::string verifier = random_url_safe_token();
  std::string state = random_url_safe_token();
  const std::string challenge = pkce_challenge(verifier);
  auto address =
      build_authorize_url(sessions->config().endpoints, region, client->client_id, redirect, state, challenge);
  if (!address) {
    listener->stop();
    co_return std::unexpected(address.error());
  }
  SsoFlow flow;
  flow.id = flow_id;
  flow.start_url = *normalised;
  flow.client = *client;
  flow.region = region;
  flow.code_verifier = std::move(verifier);
  flow.redirect_uri = redirect;
  // The listener starts only now, when the state it is given exists and the authorisation address
  // has been built. The local copy of the state can be wiped next, as nothing below reads it.
  flow.channel = listener->start(state);
  credstore::wipe_string(state);
  flow.listener = listener;
  flow.created = Clock::now();
  {
    auto acquiring = SsoFlowAccess::lock(*flows).acquire();
    auto permit = co_await std::move(acquiring);
    // Filed before the browser opens, so that the flow is already known when the redirect arrives
    // and the page polls.
    insert_flow(*flows, std::move(flow));
  }
  if (settings.open_browser) open_sso_browser(*address, *sessions, settings);
  QV_INFO(kTarget, "started an SSO login (authorisation code + PKCE)", {"flow", flow_id});
  SsoStartResponse out;
  out.ssoFlowId = flow_id;
  out.flow = SsoFlowKind::AuthorizationCode;
  out.verificationUri = *address;
  out.expiresAt = qv::fs::epoch_millis_after(Clock::now(), kFlowLifetime);
  out.pollIntervalSecs = 1;
  co_return out;
}

// One poll either reports Pending, ends the flow with an error, or carries it through to the
// roles. The first block settles the token under the permit; remembering the session and listing
// the roles follow without it.
asio::awaitable<std::expected<SsoPollResponse, CoreError>> sso_poll(SsoFlowsPtr flows, SsoSessionsPtr sessions,
                                                                    std::string flow_id) {
  std::optional<SsoToken> token;
  std::string start_url, region;
  {
    auto acquiring = SsoFlowAccess::lock(*flows).acquire();
    auto permit = co_await std::move(acquiring);
    aws::oidc::CreateTokenRequest req;
    bool device = false;
    {
      // This mutex covers only the look-up and the copying of what the request needs. It has to be
      // released before the token call, which suspends.
      std::lock_guard lock(SsoFlowAccess::map_mutex(*flows));
      auto& map = SsoFlowAccess::map(*flows);
      auto it = map.find(flow_id);
      if (it == map.end()) co_return std::unexpected(no_flow());
      SsoFlow& f = it->second;
      const auto now = Clock::now();
      if (now >= f.created && now - f.created > kFlowLifetime) {
        // Copied for the log line, because the record is moved out and erased before that line
        // runs.
        start_url = f.start_url;
        std::optional<SsoFlow> gone(std::move(f));
        map.erase(it);
        QV_INFO(kTarget, "the SSO login timed out", {"flow", flow_id}, {"start_url", start_url});
        co_return std::unexpected(errors::ExpiredToken{.message = "The sign-in took too long. Start again."});
      }
      start_url = f.start_url;
      region = f.region;
      req.client_id = f.client.client_id;
      req.client_secret = f.client.client_secret;
      if (f.device_code) {
        device = true;
        req.grant_type = "urn:ietf:params:oauth:grant-type:device_code";
        req.device_code = *f.device_code;
      } else {
        std::optional<LoopbackResult> delivered;
        // The state is read before the result is taken. A delivery that lands between the two is
        // then picked up or left for the next poll, and is not mistaken for a listener that
        // stopped.
        const bool closed = !f.channel || f.channel->state() == LoopbackChannel::State::Closed;
        if (f.channel) delivered = f.channel->take();
        // Nothing has come back and the listener is still open, so the page is told to ask again
        // and the flow stays as it is.
        if (!delivered && !closed) co_return SsoPollResponse{};
        std::optional<SsoFlow> gone;
        std::string verifier = f.code_verifier, redirect = f.redirect_uri;
        // Two endings share this branch: the listener closed without a result, or it delivered an
        // error. Neither can recover, so the flow is removed.
        if (!delivered || !*delivered) {
          gone.emplace(std::move(f));
          map.erase(it);
          if (!delivered)
            co_return std::unexpected(internal_error("The sign-in listener stopped before the browser came back."));
          co_return std::unexpected(delivered->error());
        }
        // The code has been taken and works only once. If this poll is aborted during the
        // exchange, the next one finds no channel, treats it as closed and ends the flow.
        f.channel.reset();
        req.grant_type = "authorization_code";
        req.code = std::string((*delivered)->view());
        req.redirect_uri = redirect;
        req.code_verifier = verifier;
        credstore::wipe_string(verifier);
      }
    }
    // The token exchange, with the registry's lock held (time-outs and the attempt limit bound
    // it; aborting the poll ends it at once).
    auto oidc = oidc_client(*sessions, region);
    std::optional<aws::Outcome<aws::oidc::CreateTokenResult>> answer;
    if (oidc) {
      answer = co_await (*oidc)->create_token(req);
    }
    // Wiped ahead of the outcome checks, so that the error and pending returns below leave no
    // secrets in the request.
    credstore::wipe_string(req.client_secret);
    if (req.code) credstore::wipe_string(*req.code);
    if (req.code_verifier) credstore::wipe_string(*req.code_verifier);
    if (!oidc) {
      remove_flow(*flows, flow_id);
      co_return std::unexpected(oidc.error());
    }
    if (!*answer) {
      aws::CallFailure failure = std::move(answer->error());
      failure.code = oidc_error_name(std::move(failure.code));
      // A device code not yet confirmed in the browser: ask again later, record unchanged.
      if (device && (failure.code == "AuthorizationPendingException" || failure.code == "SlowDownException"))
        co_return SsoPollResponse{};
      // Any other refusal is final for this flow, so the page has to start a new sign-in.
      remove_flow(*flows, flow_id);
      co_return std::unexpected(credentials::aws_call_error(failure));
    }
    auto* parsed = &**answer;
    SsoClient client{req.client_id, ""};
    {
      std::lock_guard lock(SsoFlowAccess::map_mutex(*flows));
      auto& map = SsoFlowAccess::map(*flows);
      // The request's copy of the client secret is already wiped, so it is read again from the
      // record. If the record is gone the secret stays empty.
      if (auto it = map.find(flow_id); it != map.end()) client.client_secret = it->second.client.client_secret;
    }
    auto made = sso_token_from_create_token(*parsed, client, "");
    if (!made) co_return std::unexpected(made.error());
    token = std::move(*made);
    // The flow ends here, before the roles are listed. A further poll with the same id is told
    // that the sign-in is no longer in progress, even if the listing fails.
    remove_flow(*flows, flow_id);
  }
  // The session is handed over before the portal is asked for anything, so an error in the listing
  // does not come before it.
  auto remembering = sessions->remember_sso_session(start_url, *token);
  co_await std::move(remembering);
  SsoPollResponse out;
  out.complete = true;
  auto portal = portal_client(*sessions, region);
  if (!portal) co_return std::unexpected(portal.error());
  std::shared_ptr<aws::SsoPortalClient> client = *portal;
  // Shared ownership keeps the token text alive for the page requests, whose lambdas hold it too.
  auto access = std::make_shared<std::string>(token->access_token);
  // Wipes the shared token text on each way out of the function, the error returns included.
  struct Wipe {
    std::shared_ptr<std::string> s;
    ~Wipe() { credstore::wipe_string(*s); }
  } wipe{access};
  auto listing = all_pages<aws::sso::ListAccountsResult>([client, access](std::optional<std::string> next) {
    return client->list_accounts(*access, std::move(next), std::nullopt);
  });
  auto accounts = co_await std::move(listing);
  if (!accounts) co_return std::unexpected(accounts.error());
  // Roles are fetched one account after another, and a failure on one account fails the whole
  // listing. An account with two named roles gives two entries; one with none gives no entry.
  for (const auto& page : *accounts) {
    for (const auto& account : page.accounts) {
      if (account.account_id.empty()) continue;
      // The lambda below captures this copy of the id, so its page requests do not depend on the
      // account record.
      const std::string id = account.account_id;
      auto roles_listing =
          all_pages<aws::sso::ListAccountRolesResult>([client, access, id](std::optional<std::string> next) {
            return client->list_account_roles(*access, id, std::move(next), std::nullopt);
          });
      auto roles = co_await std::move(roles_listing);
      if (!roles) co_return std::unexpected(roles.error());
      for (const auto& rp : *roles)
        for (const auto& role : rp.roles)
          if (!role.role_name.empty())
            out.roles.push_back(SsoRole{account.account_id, account.account_name, role.role_name});
    }
  }
  credstore::wipe_string(token->access_token);
  QV_INFO(kTarget, "listed Identity Center roles", {"count", out.roles.size()});
  co_return out;
}

// Waits for the permit before it removes the flow. An unknown or already finished id is no error:
// remove_flow returns quietly.
asio::awaitable<void> sso_cancel(SsoFlowsPtr flows, std::string flow_id) {
  auto acquiring = SsoFlowAccess::lock(*flows).acquire();
  auto permit = co_await std::move(acquiring);
  remove_flow(*flows, flow_id);
  QV_INFO(kTarget, "cancelled an SSO login", {"flow", flow_id});
}

}  // namespace qv::core::accounts::sso
