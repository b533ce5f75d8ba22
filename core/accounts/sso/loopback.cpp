#include "core/accounts/sso/loopback.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>

#include <tuple>

#include <cerrno>
#include <map>

#include "platform/log/log.hpp"

namespace qv::core::accounts::sso {
namespace {

constexpr std::string_view kTarget = "quorvane_core::accounts::sso";
using tcp = asio::ip::tcp;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Callback {
  std::optional<std::string> code, state, error;
};

// The callback parameters of a request line, or nothing when the request is to be ignored.
std::optional<Callback> parse_request_line(std::string_view line) {
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos || line.substr(0, sp) != "GET") return std::nullopt;
  std::string_view target = line.substr(sp + 1);
  target = target.substr(0, target.find(' '));
  // An absolute target: drop scheme and authority.
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const auto after = target.find("://") + 3;
    const auto slash = target.find_first_of("/?#", after);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target.front() != '/') return std::nullopt;
  target = target.substr(0, target.find('#'));
  const auto q = target.find('?');
  if (target.substr(0, q) != "/oauth/callback") return std::nullopt;
  Callback cb;
  if (q == std::string_view::npos) return cb;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    const std::string name = form_decode(pair.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (name == "code") cb.code = value;
    if (name == "state") cb.state = value;
    if (name == "error") cb.error = value;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return cb;
}

bool transient_accept_error(const boost::system::error_code& ec) {
  const int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == ECONNABORTED || v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == EINTR ||
          v == EAGAIN || v == EPROTO || v == EPERM);
}

}  // namespace

LoopbackChannel::State LoopbackChannel::state() const {
  std::lock_guard lock(mutex_);
  if (guarded_.value) return State::Ready;
  return guarded_.closed ? State::Closed : State::Pending;
}

std::optional<LoopbackResult> LoopbackChannel::take() {
  std::lock_guard lock(mutex_);
  if (!guarded_.value) return std::nullopt;
  auto v = std::move(guarded_.value);
  guarded_.value.reset();
  guarded_.closed = true;
  return v;
}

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
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nContent-Security-Policy: default-src 'none'\r\nX-Content-Type-Options: "
         "nosniff\r\nConnection: close\r\n\r\n" +
         body;
}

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
    : executor_(asio::make_strand(executor)), options_(options), acceptor_(executor_) {}

std::expected<std::shared_ptr<SsoLoopback>, CoreError> SsoLoopback::bind(asio::any_io_executor executor,
                                                                         Options options) {
  std::shared_ptr<SsoLoopback> self(new SsoLoopback(std::move(executor), options));
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  self->acceptor_.open(at.protocol(), ec);
  if (!ec) self->acceptor_.bind(at, ec);
  if (!ec) self->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(internal_error("Could not open a local port for the sign-in."));
  self->port_ = self->acceptor_.local_endpoint(ec).port();
  return self;
}

std::string SsoLoopback::redirect_uri() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/oauth/callback";
}

std::shared_ptr<LoopbackChannel> SsoLoopback::start(std::string expected_state) {
  auto channel = std::make_shared<LoopbackChannel>();
  auto self = shared_from_this();
  asio::post(executor_, [self, channel, expected_state = std::move(expected_state)]() mutable {
    asio::co_spawn(self->executor_, run(self, std::move(expected_state), channel),
                   asio::bind_cancellation_slot(self->cancel_.slot(),
                                                [channel](std::exception_ptr) { channel->close(); }));
  });
  return channel;
}

void SsoLoopback::stop() {
  // On the strand: the signal and the acceptor are only touched there.
  auto self = shared_from_this();
  asio::post(executor_, [self] {
    self->cancel_.emit(asio::cancellation_type::all);
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
}

asio::awaitable<void> SsoLoopback::run(std::shared_ptr<SsoLoopback> self, std::string expected_state,
                                       std::shared_ptr<LoopbackChannel> channel) {
  const auto executor = self->executor_;
  for (;;) {
    // The next connection; transient failures wait and retry.
    auto socket = std::make_shared<tcp::socket>(executor);
    boost::system::error_code ec;
    std::tie(ec) = co_await self->acceptor_.async_accept(*socket, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec != asio::error::operation_aborted && transient_accept_error(ec)) {
        asio::steady_timer pause(executor, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      channel->close();
      co_return;
    }
    // The request line, within its deadline.
    asio::steady_timer deadline(executor, self->options_.request_line_deadline);
    deadline.async_wait([socket](const boost::system::error_code& e) {
      if (!e) {
        boost::system::error_code ignore;
        socket->close(ignore);
      }
    });
    std::string buffer;
    buffer.reserve(1024);
    std::optional<std::string> line;
    for (;;) {
      char chunk[1024];
      boost::system::error_code rec;
      std::size_t n = 0;
      std::tie(rec, n) = co_await socket->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (rec || n == 0) break;
      buffer.append(chunk, n);
      if (const auto at = buffer.find("\r\n"); at != std::string::npos) {
        line = buffer.substr(0, at);
        break;
      }
      if (buffer.size() > kMaxRequestLineBytes) break;
    }
    deadline.cancel();
    credstore::wipe_string(buffer);
    if (!line) continue;  // ignored: closed without an answer
    auto callback = parse_request_line(*line);
    credstore::wipe_string(*line);
    if (!callback) continue;
    // The state.
    if (!state_matches(callback->state.value_or(""), expected_state)) {
      QV_WARN(kTarget, "discarded a loopback request with a mismatched sign-in state");
      const std::string page = loopback_reply("Sign-in failed. Return to Quorvane and try again.");
      co_await asio::async_write(*socket, asio::buffer(page), asio::as_tuple(asio::use_awaitable));
      continue;
    }
    std::optional<LoopbackResult> result;
    if (callback->error) {
      QV_INFO(kTarget, "the SSO provider declined the sign-in", {"oauth_error", *callback->error});
      if (*callback->error == "access_denied")
        result = std::unexpected(CoreError(errors::AccessDenied{.message = "The sign-in was declined in the browser."}));
      else
        result = std::unexpected(
            CoreError(errors::InvalidToken{.message = "IAM Identity Center could not complete the sign-in."}));
    } else if (callback->code && !callback->code->empty()) {
      result = LoopbackResult(credstore::SecretString(*callback->code));
    } else {
      result = std::unexpected(internal_error("The sign-in redirect carried no authorisation code."));
    }
    if (callback->code) credstore::wipe_string(*callback->code);
    const std::string page = loopback_reply(*result ? "Signed in. You can close this tab and return to Quorvane."
                                                    : "Sign-in failed. Return to Quorvane and try again.");
    co_await asio::async_write(*socket, asio::buffer(page), asio::as_tuple(asio::use_awaitable));
    channel->send(std::move(*result));
    boost::system::error_code ignore;
    socket->close(ignore);
    self->acceptor_.close(ignore);
    co_return;
  }
}

}  // namespace qv::core::accounts::sso
