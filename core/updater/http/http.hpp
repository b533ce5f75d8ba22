#pragma once
// The updater's HTTPS clients: the address rule, the two clients with their time limits and
// redirect rules, and the bounded download every updater fetch goes through.
//
// Redirects are followed here, one request at a time, never by the HTTP layer: every hop is
// checked against the client's rule (count, HTTPS, and for the manifest client the first
// request's host) before it is requested.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error/core_error.hpp"
#include "core/updater/config/config.hpp"
#include "platform/http/client.hpp"
#include "platform/url/url.hpp"

namespace qv::core::updater {

// Parses an address and requires the scheme https. Refusals (UpdateVerificationFailed): "The
// update location is not a valid URL.", "Updates are only accepted over HTTPS.".
std::expected<url::Url, CoreError> validate_update_url(std::string_view text);

struct RedirectRule {
  unsigned max_redirects = 0;
  bool same_host = false;
};

// One hop: nothing to follow it, or the refusal ("too many redirects", "redirected to a
// non-HTTPS URL", "redirected to another host"). `chain` holds the addresses requested so far,
// the first request's first.
std::optional<std::string> updater_redirect_policy(const RedirectRule& rule, const url::Url& next,
                                                   const std::vector<url::Url>& chain);

// One updater client: the HTTP client with the user agent, a 10 s connect limit, the total
// time of one fetch (redirects included, until the last body byte) and its redirect rule.
class UpdaterHttpClient {
 public:
  UpdaterHttpClient(boost::asio::any_io_executor executor, std::string user_agent, std::chrono::seconds total,
                    RedirectRule rule);

  http::Client& client() { return *client_; }
  std::chrono::seconds total() const { return total_; }
  const RedirectRule& rule() const { return rule_; }

 private:
  std::shared_ptr<http::Client> client_;
  std::chrono::seconds total_;
  RedirectRule rule_;
};

// Builds one client. Failure: ERROR "could not build the updater HTTP client" {err} and
// Internal "Could not start the update check.".
std::expected<std::shared_ptr<UpdaterHttpClient>, CoreError> updater_http_client(boost::asio::any_io_executor executor,
                                                                                 const std::string& user_agent,
                                                                                 std::chrono::seconds total,
                                                                                 RedirectRule rule);

struct UpdaterClients {
  std::shared_ptr<UpdaterHttpClient> manifest_client;  // 20 s, 2 redirects, same host
  std::shared_ptr<UpdaterHttpClient> bundle_client;    // 1800 s, 5 redirects, any host
};

std::expected<UpdaterClients, CoreError> build_updater_clients(boost::asio::any_io_executor executor,
                                                               const UpdaterConfig& config);

// Called with the bytes held so far and the declared body length: once when the response has
// been accepted (0 bytes), then after each chunk.
using ProgressHook = std::function<void(std::uint64_t held, std::optional<std::uint64_t> declared)>;

// GET `address` (already accepted by validate_update_url) through `client`, following its
// redirect rule, and returns the whole body, at most `limit` bytes. Failures, all
// UpdateUnavailable / CheckFailed with `label` in the text: no response (WARN "update request
// failed" {err, label}) "Could not reach the update server (<label>)."; a status outside
// 200-299 "The update server returned HTTP <status> for the <label>."; a declared or received
// length over the limit "The <label> is larger than this app will accept." (a declared one
// before any body byte); a broken body (WARN "update download interrupted" {err, label}) "The
// <label> download was interrupted.". Cancelling the caller stops the download.
boost::asio::awaitable<std::expected<std::string, CoreError>> download_limited(
    std::shared_ptr<UpdaterHttpClient> client, url::Url address, std::string label, std::uint64_t limit,
    ProgressHook hook);

}  // namespace qv::core::updater
