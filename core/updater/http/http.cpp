/*
 * Fetches the updater's files into memory over HTTPS with limits on time, size and redirects.
 * build_updater_clients makes two clients that differ in total time and redirect rule, and
 * download_limited takes either one. Each pass of its loop sends one request, whose head step and
 * sink record what they learn in a Fetch shared with the loop. When the request ends, the loop
 * reads that record to return the body, follow a redirect or pick the error. The first address
 * must have passed validate_update_url, because the loop applies the HTTPS rule only to redirect
 * targets.
 */
#include "core/updater/http/http.hpp"

#include <charconv>

#include <fmt/format.h>

#include "platform/log/log.hpp"

namespace qv::core::updater {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "quorvane_core::updater::http";
// A cap of 1 MiB on memory set aside before any byte arrives, as the declared length is only the
// server's claim. Larger bodies grow as they come in.
constexpr std::uint64_t kLargestReservation = 1u << 20;

CoreError unavailable(std::string message) {
  return errors::UpdateUnavailable{.reason = UpdateUnavailableReason::CheckFailed, .message = std::move(message)};
}

// The detailed cause goes to the log, while the caller's message names only the label.
CoreError unreachable(std::string_view label, std::string_view err) {
  QV_WARN(kLogTarget, "update request failed", {"err", err}, {"label", label});
  return unavailable(fmt::format("Could not reach the update server ({}).", label));
}

CoreError interrupted(std::string_view label, std::string_view err) {
  QV_WARN(kLogTarget, "update download interrupted", {"err", err}, {"label", label});
  return unavailable(fmt::format("The {} download was interrupted.", label));
}

CoreError too_large(std::string_view label) {
  return unavailable(fmt::format("The {} is larger than this app will accept.", label));
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Absent and malformed lengths give the same empty result, which leaves only the running limit in
// the sink to bound the body. The check on end refuses trailing text such as "12abc", and
// from_chars itself refuses a sign, a leading space or a value beyond 64 bits.
std::optional<std::uint64_t> declared_length(const http::Headers& headers) {
  auto value = http::find_header(headers, "Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

// What one fetch learns while the HTTP layer delivers it. Owned jointly by the fetch and the
// request's head step and sink, so a cancelled fetch leaves the client nothing dangling.
struct Fetch {
  std::uint64_t limit = 0;
  ProgressHook hook;
  std::string body;
  std::optional<std::uint64_t> declared;
  std::optional<std::string> location;  // the last answer was a redirect to here
  // Set when the head step or the sink refuses for size, so that the loop can tell this refusal
  // from a failure of the connection.
  bool over_limit = false;
};

}  // namespace

std::expected<url::Url, CoreError> validate_update_url(std::string_view text) {
  auto parsed = url::parse_url(text);
  if (!parsed)
    return std::unexpected(
        CoreError(errors::UpdateVerificationFailed{.message = "The update location is not a valid URL."}));
  if (parsed->scheme != "https")
    return std::unexpected(
        CoreError(errors::UpdateVerificationFailed{.message = "Updates are only accepted over HTTPS."}));
  return std::move(*parsed);
}

std::optional<std::string> updater_redirect_policy(const RedirectRule& rule, const url::Url& next,
                                                   const std::vector<url::Url>& chain) {
  // The chain includes the first request, so its size is the number of this redirect. With a
  // maximum of 2, sizes 1 and 2 pass and size 3 is refused.
  if (chain.size() > rule.max_redirects) return std::string("too many redirects");
  if (next.scheme != "https") return std::string("redirected to a non-HTTPS URL");
  // The comparison is with the first address and not the previous hop, so a series of redirects
  // cannot drift away from the starting host.
  if (rule.same_host && !chain.empty() && chain.front().host) {
    if (!next.host || *next.host != *chain.front().host) return std::string("redirected to another host");
  }
  return std::nullopt;
}

UpdaterHttpClient::UpdaterHttpClient(asio::any_io_executor executor, std::string user_agent, std::chrono::seconds total,
                                     RedirectRule rule)
    : total_(total), rule_(rule) {
  // The total time is not among these options; download_limited reads it from total() and sets a
  // limit on each request.
  http::ClientOptions options;
  options.user_agent = std::move(user_agent);
  options.engines = 1;
  client_ = std::make_shared<http::Client>(std::move(executor), std::move(options));
}

std::expected<std::shared_ptr<UpdaterHttpClient>, CoreError> updater_http_client(asio::any_io_executor executor,
                                                                                 const std::string& user_agent,
                                                                                 std::chrono::seconds total,
                                                                                 RedirectRule rule) {
  // The HTTP layer's client has no failure of its own at construction; this is where one
  // would be reported.
  try {
    return std::make_shared<UpdaterHttpClient>(std::move(executor), user_agent, total, rule);
  } catch (const std::exception& e) {
    QV_ERROR(kLogTarget, "could not build the updater HTTP client", {"err", e.what()});
    return std::unexpected(CoreError(errors::Internal{.message = "Could not start the update check."}));
  }
}

std::expected<UpdaterClients, CoreError> build_updater_clients(asio::any_io_executor executor,
                                                               const UpdaterConfig& config) {
  // The executor is copied because the second client needs it too. If either client fails, the
  // caller gets the error and no clients.
  auto manifest = updater_http_client(executor, config.user_agent, 20s, RedirectRule{2, true});
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto bundle = updater_http_client(executor, config.user_agent, 1800s, RedirectRule{5, false});
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  return UpdaterClients{std::move(*manifest), std::move(*bundle)};
}

// The parameters are taken by value so that the coroutine frame owns them: references could dangle
// while it is suspended.
asio::awaitable<std::expected<std::string, CoreError>> download_limited(std::shared_ptr<UpdaterHttpClient> client,
                                                                        url::Url address, std::string label,
                                                                        std::uint64_t limit, ProgressHook hook) {
  // Taken once, before the loop, so all hops share one allowance: with 20 s in total, a redirect
  // that took 3 s leaves 17 s for the next request.
  const auto deadline = std::chrono::steady_clock::now() + client->total();
  std::vector<url::Url> chain{address};
  url::Url current = std::move(address);
  while (true) {
    // Every hop gets a fresh record; a location or length left from the previous answer would
    // otherwise be taken for this one's.
    auto fetch = std::make_shared<Fetch>();
    fetch->limit = limit;
    fetch->hook = hook;

    http::Request request;
    request.url = url::serialize_url(current);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a whole millisecond left also counts as timed out.
    if (left <= 0ms) co_return std::unexpected(unreachable(label, "the update request timed out"));
    request.timeouts.connect = 10s;
    request.timeouts.attempt = left;
    // An error returned from this step refuses the response before its body is taken. The reason
    // is also stored in the record, because the loop decides by those fields and not by the error
    // text.
    request.on_headers = [fetch](int status, const http::Headers& headers) -> std::expected<void, std::string> {
      if (is_redirect(status)) {
        if (auto location = http::find_header(headers, "Location")) {
          fetch->location = std::string(*location);
          return std::unexpected(std::string("redirect"));
        }
        return {};
      }
      // Other statuses pass without a progress call or a length check; the loop reports them from
      // the failure's class.
      if (status < 200 || status > 299) return {};
      fetch->declared = declared_length(headers);
      // A length equal to the limit is accepted.
      if (fetch->declared && *fetch->declared > fetch->limit) {
        fetch->over_limit = true;
        return std::unexpected(std::string("the declared length is over the limit"));
      }
      if (fetch->hook) fetch->hook(0, fetch->declared);
      fetch->body.reserve(static_cast<std::size_t>(std::min(fetch->declared.value_or(0), kLargestReservation)));
      return {};
    };
    request.sink = [fetch](qv::http::BodyChunk chunk) -> asio::awaitable<std::expected<void, std::string>> {
      // Checked before appending, so the held body never exceeds the limit, even when no length
      // was declared. With a limit of 100 and 90 held, a chunk of 10 fits and one of 11 is
      // refused.
      if (fetch->body.size() + chunk.size() > fetch->limit) {
        fetch->over_limit = true;
        co_return std::unexpected(std::string("the body is over the limit"));
      }
      fetch->body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      if (fetch->hook) fetch->hook(fetch->body.size(), fetch->declared);
      co_return std::expected<void, std::string>{};
    };

    http::Result result;
    auto send = client->client().send(std::move(request));
    result = co_await std::move(send);

    if (result) {
      // A successful result can still be short of the declared length, and a truncated body must
      // not be returned as whole. Without a declared length there is nothing to check against.
      if (fetch->declared && fetch->body.size() != *fetch->declared)
        co_return std::unexpected(interrupted(label, "the body ended before its declared length"));
      co_return std::move(fetch->body);
    }
    const http::Failure& failure = result.error();
    // The record is examined before the failure's class, because refusals made by the head step
    // and the sink also arrive here as failures. In the other order an oversized file or a
    // redirect could be reported as a connection problem.
    if (fetch->over_limit) co_return std::unexpected(too_large(label));
    if (fetch->location) {
      auto next = url::resolve_url(current, *fetch->location);
      if (!next) co_return std::unexpected(unreachable(label, "redirected to an address that does not parse"));
      // The rule runs before the new address joins the chain. Adding it first would count this hop
      // twice and allow one redirect fewer.
      if (auto refused = updater_redirect_policy(client->rule(), *next, chain))
        co_return std::unexpected(unreachable(label, *refused));
      // Copied into the chain first, since the next line moves the address out.
      chain.push_back(*next);
      current = std::move(*next);
      continue;
    }
    if (failure.failure_class == http::FailureClass::Status)
      co_return std::unexpected(
          unavailable(fmt::format("The update server returned HTTP {} for the {}.", failure.status, label)));
    // A failure once the body was under way is reported as an interrupted download, and whatever
    // remains after this as an unreachable server.
    if (failure.mid_body || failure.failure_class == http::FailureClass::Body)
      co_return std::unexpected(interrupted(label, failure.message));
    co_return std::unexpected(unreachable(label, failure.message));
  }
}

}  // namespace qv::core::updater
