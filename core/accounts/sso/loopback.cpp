/*
 * Runs the local end of a browser sign-in: it binds a loopback port, waits for the redirect to the
 * callback path and passes one outcome to a waiting flow. bind comes first, because redirect_uri
 * needs the bound port, and start then spawns the accept loop on the object's strand. The loop and
 * the flow share only a LoopbackChannel, whose mutex lets the flow read it from another thread.
 * Requests that are not GET or carry the wrong state are dropped and the loop goes on; the first
 * one with the right state ends it.
 */
#include "core/accounts/sso/loopback.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "platform/log/log.hpp"

namespace qv::core::accounts::sso {
namespace {

constexpr std::string_view kTarget = "quorvane_core::accounts::sso";
// Used both as the server's path filter and in redirect_uri, so the address given to the provider
// is the one the server accepts.
constexpr std::string_view kCallbackPath = "/oauth/callback";

// Wipes the code and the state when it goes out of scope; the error is left alone because it is no
// secret and gets logged.
struct Callback {
  std::optional<std::string> code, state, error;
  ~Callback() {
    for (auto* v : {&code, &state})
      if (*v) credstore::wipe_string(**v);
  }
};

// The callback parameters of a query; a later occurrence of a name replaces an earlier one.
Callback read_callback(std::string_view query) {
  Callback cb;
  auto pairs = http::parse_form_query(query);
  for (auto& [name, value] : pairs) {
    if (name == "code") cb.code = value;
    if (name == "state") cb.state = value;
    if (name == "error") cb.error = value;
    // The parsed pairs hold their own copy of each value, so it is wiped once the wanted ones have
    // been copied out.
    credstore::wipe_string(value);
  }
  return cb;
}

}  // namespace

// A waiting value wins over the closed flag. The task closes the channel when it ends, so after a
// normal sign-in both are set and the result must still read as Ready.
LoopbackChannel::State LoopbackChannel::state() const {
  std::lock_guard lock(mutex_);
  if (guarded_.value) return State::Ready;
  return guarded_.closed ? State::Closed : State::Pending;
}

// Marks the channel closed as it hands the value over, so a second take returns nothing and a late
// send is ignored.
std::optional<LoopbackResult> LoopbackChannel::take() {
  std::lock_guard lock(mutex_);
  if (!guarded_.value) return std::nullopt;
  auto v = std::move(guarded_.value);
  guarded_.value.reset();
  guarded_.closed = true;
  return v;
}

// The first result stands: a send after another send, after take or after close is dropped.
void LoopbackChannel::send(LoopbackResult r) {
  std::lock_guard lock(mutex_);
  if (guarded_.closed || guarded_.value) return;
  guarded_.value = std::move(r);
}

void LoopbackChannel::close() {
  std::lock_guard lock(mutex_);
  guarded_.closed = true;
}

std::string loopback_reply(std::string_view message) {
  const std::string body =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Quorvane</title></head><body><p>" +
      std::string(message) + "</p></body></html>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nContent-Security-Policy: default-src 'none'\r\nX-Content-Type-Options: "
         "nosniff\r\nConnection: close\r\n\r\n" +
         body;
}

// Folds every byte difference into diff instead of returning at the first one, so the running time
// does not show how much matched. Starting at 1 for unequal lengths matters because missing bytes
// count as 0: "a" followed by a NUL byte would otherwise equal "a".
bool state_matches(std::string_view received, std::string_view expected) noexcept {
  const std::size_t n = std::max(received.size(), expected.size());
  unsigned char diff = received.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char a = i < received.size() ? static_cast<unsigned char>(received[i]) : 0;
    const unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    diff |= static_cast<unsigned char>(a ^ b);
  }
  return diff == 0;
}

SsoLoopback::SsoLoopback(asio::any_io_executor executor, Options options)
    : executor_(asio::make_strand(executor)), options_(options) {}

std::expected<std::shared_ptr<SsoLoopback>, CoreError> SsoLoopback::bind(asio::any_io_executor executor,
                                                                         Options options) {
  std::shared_ptr<SsoLoopback> self(new SsoLoopback(std::move(executor), options));
  http::LoopbackServerOptions o;
  o.path = std::string(kCallbackPath);
  o.max_request_line = kMaxRequestLineBytes;
  o.request_deadline = options.request_line_deadline;
  auto server = http::LoopbackServer::bind(self->executor_, std::move(o));
  if (!server) return std::unexpected(internal_error("Could not open a local port for the sign-in."));
  // The port is read before the server is moved into the object.
  self->port_ = server->port();
  self->server_.emplace(std::move(*server));
  return self;
}

std::string SsoLoopback::redirect_uri() const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(kCallbackPath);
}

std::shared_ptr<LoopbackChannel> SsoLoopback::start(std::string expected_state) {
  auto channel = std::make_shared<LoopbackChannel>();
  auto self = shared_from_this();
  // Posted to the strand because the cancellation slot may only be touched there. The completion
  // handler closes the channel however the task ends, by return, exception or cancellation, so a
  // flow never waits on Pending for a task that is gone.
  asio::post(executor_, [self, channel, expected_state = std::move(expected_state)]() mutable {
    asio::co_spawn(
        self->executor_, run(self, std::move(expected_state), channel),
        asio::bind_cancellation_slot(self->cancel_.slot(), [channel](std::exception_ptr) { channel->close(); }));
  });
  return channel;
}

// Returns at once; the cancellation and the close happen later on the strand, and the captured
// pointer keeps the object alive until then. It uses shared_from_this, so a shared owner must
// still exist at the call.
void SsoLoopback::stop() {
  auto self = shared_from_this();
  asio::post(executor_, [self] {
    self->cancel_.emit(asio::cancellation_type::all);
    if (self->server_) self->server_->close();
  });
}

asio::awaitable<void> SsoLoopback::run(std::shared_ptr<SsoLoopback> self, std::string expected_state,
                                       std::shared_ptr<LoopbackChannel> channel) {
  for (;;) {
    // The next request for the callback path; the server drops every other connection.
    std::optional<std::expected<http::LoopbackConnection, std::string>> next;
    next = co_await self->server_->next();
    // The server can deliver no more requests, so the channel closes without a result and the flow
    // sees Closed.
    if (!*next) {
      channel->close();
      co_return;
    }
    http::LoopbackConnection connection = std::move(**next);
    if (connection.request().method != "GET") {
      connection.close();
      continue;
    }
    Callback callback = read_callback(connection.request().query);
    // Checked before the error and code are looked at, so a stray local request can neither fail
    // nor complete the sign-in. A missing state is compared as an empty string.
    if (!state_matches(callback.state.value_or(""), expected_state)) {
      QV_WARN(kTarget, "discarded a loopback request with a mismatched sign-in state");
      co_await connection.reply(loopback_reply("Sign-in failed. Return to Quorvane and try again."));
      continue;
    }
    std::optional<LoopbackResult> result;
    if (callback.error) {
      QV_INFO(kTarget, "the SSO provider declined the sign-in", {"oauth_error", *callback.error});
      if (*callback.error == "access_denied")
        result =
            std::unexpected(CoreError(errors::AccessDenied{.message = "The sign-in was declined in the browser."}));
      else
        result = std::unexpected(
            CoreError(errors::InvalidToken{.message = "IAM Identity Center could not complete the sign-in."}));
    } else if (callback.code && !callback.code->empty()) {
      // An empty code does not get here; it is treated like a missing one below.
      result = LoopbackResult(credstore::SecretString(*callback.code));
    } else {
      result = std::unexpected(internal_error("The sign-in redirect carried no authorisation code."));
    }
    // The page is sent before the result is published, since a flow that has its result may stop
    // the listener and cut the reply short.
    co_await connection.reply(loopback_reply(*result ? "Signed in. You can close this tab and return to Quorvane."
                                                     : "Sign-in failed. Return to Quorvane and try again."));
    channel->send(std::move(*result));
    self->server_->close();
    co_return;
  }
}

}  // namespace qv::core::accounts::sso
