#pragma once
// Identity Center sign-ins in progress: sso_start (authorisation code with PKCE through the
// loopback listener, device code as the fallback), sso_poll (token exchange, then the accounts
// and roles the user may add) and sso_cancel.
//
// The registry is guarded by an asynchronous lock; a poll holds it across one CreateToken
// call, which has finite time-outs and a bounded number of attempts. The browser is only ever
// given https:// addresses (or http:// to a loopback host when an endpoint override points at
// a local server), and it is started directly, never through a shell.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/accounts/sso/loopback.hpp"
#include "core/accounts/sso/sessions.hpp"
#include "platform/runtime/semaphore.hpp"

namespace qv::core::accounts::sso {

inline constexpr std::chrono::seconds kFlowLifetime{600};

enum class SsoStartMode { Auto, DeviceCode };
enum class SsoFlowKind { AuthorizationCode, DeviceCode };

struct SsoStartResponse {
  std::string ssoFlowId;
  SsoFlowKind flow = SsoFlowKind::AuthorizationCode;
  std::string verificationUri;
  std::optional<std::string> userCode;
  std::int64_t expiresAt = 0;  // ms since the epoch
  std::int64_t pollIntervalSecs = 1;
};
std::string sso_start_response_to_json(const SsoStartResponse& r);

struct SsoRole {
  std::string accountId;
  std::optional<std::string> accountName;
  std::string roleName;
};
struct SsoPollResponse {
  bool complete = false;
  std::vector<SsoRole> roles;
};
std::string sso_poll_response_to_json(const SsoPollResponse& r);

struct SsoFlow {
  std::string id;
  std::string start_url;
  SsoClient client;
  std::string region;
  Clock::time_point created;
  // Authorisation code.
  std::string code_verifier;
  std::string redirect_uri;
  std::shared_ptr<LoopbackChannel> channel;
  std::shared_ptr<SsoLoopback> listener;
  // Device code.
  std::optional<std::string> device_code;
  ~SsoFlow();  // stops the listener, wipes the secrets
  SsoFlow() = default;
  SsoFlow(SsoFlow&&) = default;
  SsoFlow& operator=(SsoFlow&&) = default;
};

// Opens an address in the user's browser (tests replace it).
using BrowserOpener = std::function<void(const std::string& address)>;
// The default: xdg-open started directly with the address as its one argument.
BrowserOpener system_browser_opener();

class SsoFlows {
 public:
  SsoFlows() = default;
  std::size_t size() const;

 private:
  friend struct SsoFlowAccess;
  rt::Semaphore lock_{1};
  mutable std::mutex map_mutex_;  // the map itself; only ever taken inside lock_ or for size()
  std::map<std::string, SsoFlow> flows_;
};
using SsoFlowsPtr = std::shared_ptr<SsoFlows>;

struct SsoSignInSettings {
  bool open_browser = true;
  bool device_code_only = false;
  BrowserOpener opener;            // empty: the system browser
  asio::any_io_executor executor;  // where the loopback listener runs
};

// Opens the address when it is safe to (https, or http to loopback with a local endpoint
// override); else logs a warning and leaves it to the page.
void open_sso_browser(const std::string& address, const SsoSessions& sessions, const SsoSignInSettings& settings);

std::string random_url_safe_token();
std::string pkce_challenge(std::string_view verifier);
std::expected<std::string, CoreError> build_authorize_url(const SsoEndpoints& endpoints, const std::string& region,
                                                          const std::string& client_id, const std::string& redirect_uri,
                                                          const std::string& state, const std::string& challenge);

asio::awaitable<std::expected<SsoStartResponse, CoreError>> sso_start(SsoFlowsPtr flows, SsoSessionsPtr sessions,
                                                                      SsoSignInSettings settings, std::string start_url,
                                                                      std::string region, SsoStartMode mode);
asio::awaitable<std::expected<SsoPollResponse, CoreError>> sso_poll(SsoFlowsPtr flows, SsoSessionsPtr sessions,
                                                                    std::string flow_id);
// Removes the flow (stopping its listener); an unknown id is not an error.
asio::awaitable<void> sso_cancel(SsoFlowsPtr flows, std::string flow_id);

}  // namespace qv::core::accounts::sso
