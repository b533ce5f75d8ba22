#include "platform/http/server.hpp"

// g++ 12 reports a false -Wmismatched-new-delete on asio's coroutine frames combined with
// awaitable operators (the frame's own operator new/delete are paired).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <curl/curl.h>

#include <variant>

namespace qv::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so output is not decoded again: "%252F" becomes "%2F", not "/".
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the slash. An escape cut off by the end of the input,
      // such as "%2", falls to the last branch and is copied as it stands.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Reads until the first CR LF; nothing when the peer closes, a read fails or the line does
// not end within `limit` bytes.
asio::awaitable<std::optional<std::string>> read_request_line(tcp::socket* socket, std::size_t limit) {
  std::string buffer;
  std::optional<std::string> line;
  char chunk[1024];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = 0;
    n = co_await socket->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    buffer.append(chunk, n);
    // The whole buffer is searched after each read, since CR and LF may arrive in different reads.
    auto end = buffer.find("\r\n");
    if (end != std::string::npos) {
      // Header bytes that came along after the line are dropped.
      line = buffer.substr(0, end);
      break;
    }
    if (buffer.size() > limit) break;
  }
  co_return line;
}

// Splits the request line and resolves its target; nothing when it is unusable.
std::optional<IncomingRequest> parse_line(const std::string& line) {
  // "GET /cb?code=1 HTTP/1.1" gives method "GET", target "/cb?code=1", path "/cb" and query
  // "code=1". A line without the version part is accepted too.
  auto sp = line.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  IncomingRequest req;
  req.method = line.substr(0, sp);
  auto rest = line.substr(sp + 1);
  req.target = rest.substr(0, rest.find(' '));
  CURLU* u = curl_url();
  // The base goes in first so that the second call resolves the target against it. This also folds
  // dot segments: "/a/../cb" yields the path "/cb".
  bool ok = curl_url_set(u, CURLUPART_URL, "http://127.0.0.1/", 0) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_URL, req.target.c_str(), 0) == CURLUE_OK;
  if (ok) {
    char* path = nullptr;
    char* query = nullptr;
    if (curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK && path) req.path = path;
    // Without a query curl returns an error and the field stays empty; the request is still
    // usable.
    if (curl_url_get(u, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query) req.query = query;
    curl_free(path);
    curl_free(query);
  }
  curl_url_cleanup(u);
  if (!ok) return std::nullopt;
  return req;
}

}  // namespace

// Splits before decoding, so an escaped "&" or "=" remains part of its value: "a=1&&b=x%26y&c"
// gives (a, 1), (b, x&y) and (c, empty).
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first "=" separates, so "t=a=b" gives the value "a=b".
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.emplace_back(form_decode(name), form_decode(value));
  }
  return out;
}

LoopbackConnection::LoopbackConnection(tcp::socket socket, IncomingRequest request)
    : socket_(std::make_unique<tcp::socket>(std::move(socket))), request_(std::move(request)) {}
LoopbackConnection::LoopbackConnection(LoopbackConnection&&) noexcept = default;
LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&&) noexcept = default;
LoopbackConnection::~LoopbackConnection() { close(); }

// May be called repeatedly, and on a moved-from object, whose socket pointer is null.
void LoopbackConnection::close() {
  if (socket_ && socket_->is_open()) {
    boost::system::error_code ec;
    socket_->shutdown(tcp::socket::shutdown_both, ec);
    socket_->close(ec);
  }
}

// `bytes` is taken by value so that the coroutine frame keeps the buffer alive while the write is
// pending.
asio::awaitable<bool> LoopbackConnection::reply(std::string bytes) {
  boost::system::error_code ec;
  bool ok = false;
  if (socket_ && socket_->is_open()) {
    co_await asio::async_write(*socket_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    ok = !ec;
  }
  close();
  co_return ok;
}

std::expected<LoopbackServer, std::string> LoopbackServer::bind(asio::any_io_executor executor,
                                                                LoopbackServerOptions options, std::uint16_t port) {
  auto acceptor = std::make_unique<tcp::acceptor>(executor);
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor->open(endpoint.protocol(), ec);
  // Each step runs only if the earlier ones succeeded, so `ec` still holds the first error when it
  // is reported.
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(16, ec);
  if (ec) return std::unexpected("Could not listen on 127.0.0.1: " + ec.message());
  // Asked from the socket because `port` may be 0, in which case the system has just chosen the
  // real number.
  auto bound = acceptor->local_endpoint(ec).port();
  return LoopbackServer(std::move(acceptor), std::move(options), bound);
}

LoopbackServer::LoopbackServer(std::unique_ptr<tcp::acceptor> acceptor, LoopbackServerOptions options,
                               std::uint16_t port)
    : acceptor_(std::move(acceptor)), options_(std::move(options)), port_(port) {}
LoopbackServer::LoopbackServer(LoopbackServer&&) noexcept = default;
LoopbackServer& LoopbackServer::operator=(LoopbackServer&&) noexcept = default;
LoopbackServer::~LoopbackServer() { close(); }

void LoopbackServer::close() {
  if (acceptor_ && acceptor_->is_open()) {
    boost::system::error_code ec;
    acceptor_->close(ec);
  }
}

asio::awaitable<std::expected<LoopbackConnection, std::string>> LoopbackServer::next() {
  std::optional<std::expected<LoopbackConnection, std::string>> out;
  asio::any_io_executor executor;
  executor = co_await asio::this_coro::executor;
  while (!out) {
    // Checked on each round; a moved-from server has no acceptor and gives the same error as a
    // closed one.
    if (!acceptor_ || !acceptor_->is_open()) {
      out.emplace(std::unexpected(std::string("The listener is closed.")));
      break;
    }
    boost::system::error_code ec;
    tcp::socket socket(executor);
    co_await acceptor_->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    // Calling close() during a pending accept also aborts it with this code, so that case throws
    // as well instead of returning an error text.
    if (ec == asio::error::operation_aborted) {
      throw boost::system::system_error(ec, "accept");  // the caller was cancelled
    }
    // These concern a single attempt, not the listener, so accepting goes on.
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::connection_aborted) {
      continue;
    }
    if (ec) {
      close();
      out.emplace(std::unexpected("Accepting a connection failed: " + ec.message()));
      break;
    }
    asio::steady_timer deadline(executor);
    // Started anew for each connection, so a silent client delays the ones queued behind it by at
    // most request_deadline.
    deadline.expires_after(options_.request_deadline);
    std::variant<std::optional<std::string>, std::monostate> raced;
    // The operator cancels whichever side loses. The read has therefore ended, one way or the
    // other, before `socket` is moved or closed below.
    raced =
        co_await (read_request_line(&socket, options_.max_request_line) || deadline.async_wait(asio::use_awaitable));
    std::optional<IncomingRequest> request;
    // Index 0 means the read ended before the deadline, but it may have ended without a line,
    // hence the second test.
    if (raced.index() == 0 && std::get<0>(raced)) request = parse_line(*std::get<0>(raced));
    if (request && request->path == options_.path) {
      out.emplace(LoopbackConnection(std::move(socket), std::move(*request)));
    } else {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
  }
  // The loop is left only once `out` holds a value, so it can be dereferenced.
  co_return std::move(*out);
}

}  // namespace qv::http
