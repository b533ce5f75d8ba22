/*
 * Runs one coroutine per accepted connection, which answers requests in turn until the client
 * leaves or an upgrade hands the stream to serve_session. A request passes the Host check first;
 * an upgrade must then name /ipc and carry the token, while other requests are looked up in the
 * asset source. HTML answers also carry a content policy built from the file's script hashes and
 * the bound port. Connections share the Server by reference, so it must outlive them, and its port
 * must be set before the loop starts.
 */
#include "tests/host/server.hpp"

#include <fstream>
#include <iterator>
#include <random>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "platform/desktop/assets.hpp"
#include "shell/config/app_config.hpp"
#include "tests/host/session.hpp"

namespace qv::test_host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Folds the differences of all bytes into one value instead of stopping at the first, so the time
// taken does not depend on where two texts of equal length differ.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

asio::awaitable<void> respond(beast::tcp_stream& stream, const http::request<http::string_body>& req,
                              http::status status, std::string type, std::string body, std::string csp = {}) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  if (!csp.empty()) res.set("Content-Security-Policy", csp);
  res.keep_alive(req.keep_alive());
  res.body() = req.method() == http::verb::head ? std::string() : std::move(body);
  res.prepare_payload();
  co_await http::async_write(stream, res, asio::use_awaitable);
}

asio::awaitable<void> serve(Server& server, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Kept across requests, since one read may already take in the start of the next request.
  beast::flat_buffer buffer;
  try {
    for (;;) {
      http::request<http::string_body> req;
      stream.expires_after(std::chrono::seconds(60));
      co_await http::async_read(stream, buffer, req, asio::use_awaitable);
      // The limit is meant for waiting on a request, idle keep-alive time included; left armed, it
      // could also end a WebSocket session that takes over this stream.
      stream.expires_never();
      const std::string target(req.target());
      if (!server.host_allowed(req[http::field::host])) {
        co_await respond(stream, req, http::status::forbidden, "text/plain", "wrong host\n");
        co_return;
      }
      if (beast::websocket::is_upgrade(req)) {
        const auto q = target.find('?');
        const std::string path = target.substr(0, q);
        const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
        // For "/ipc?token=ab" the path is "/ipc" and given is "ab". Text after the token, such as
        // "&x=1", stays in given and makes the comparison fail.
        const std::string given = query.starts_with("token=") ? query.substr(6) : "";
        if (path != "/ipc" || !same_secret(given, server.token)) {
          co_await respond(stream, req, http::status::forbidden, "text/plain", "bad token\n");
          co_return;
        }
        co_await serve_session(std::move(stream), std::move(req), server.handler, server.max_queued_bytes);
        co_return;
      }
      if (req.method() != http::verb::get && req.method() != http::verb::head) {
        co_await respond(stream, req, http::status::method_not_allowed, "text/plain", "GET only\n");
        continue;
      }
      std::string path = target.substr(0, target.find('?'));
      auto file = server.assets.get(path);
      if (!file) {
        co_await respond(stream, req, http::status::not_found, "text/plain", "not found\n");
        continue;
      }
      std::string csp;
      if (file->content_type.starts_with("text/html")) csp = server.policy(file->script_hashes);
      co_await respond(stream, req, http::status::ok, file->content_type, std::move(file->body), csp);
      if (!req.keep_alive()) co_return;
    }
  } catch (const std::exception&) {}
}

}  // namespace

std::string random_token() {
  std::random_device rd;
  std::string token;
  // Zero padding keeps the length fixed: a draw of 0x1f adds "0000001f", so four draws give 32
  // digits.
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", rd());
  return token;
}

std::optional<AssetSource::File> AssetSource::get(std::string path) const {
  if (path == "/") path = "/index.html";
  if (dir_) {
    if (path.find("..") != std::string::npos) return std::nullopt;
    std::ifstream in(*dir_ / path.substr(1), std::ios::binary);
    if (!in) return std::nullopt;
    // The folder is read anew on each call, so an edited file shows at the next request.
    // script_hashes stays empty here, and the policy then gets no hashes.
    File f;
    f.body.assign(std::istreambuf_iterator<char>(in), {});
    f.content_type = std::string(qv::desktop::content_type_for_path(path));
    return f;
  }
  const qv::desktop::AssetTable table = qv::shell::embedded_assets();
  const qv::desktop::EmbeddedAsset* asset = table.find(path);
  if (asset == nullptr) return std::nullopt;
  auto body = qv::desktop::decompress(*asset);
  if (!body) return std::nullopt;
  return File{std::move(*body), std::string(asset->content_type), table.hashes_for(path)};
}

bool Server::host_allowed(std::string_view host) const {
  return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
}

std::string Server::policy(std::span<const std::string_view> hashes) const {
  qv::desktop::ContentSecurityPolicy csp = qv::shell::release_policy();
  for (auto& [name, sources] : csp.directives) {
    // The page may connect back to this host's own port, which is known only at run time; the
    // other directives stay as released.
    if (name == "connect-src") sources = fmt::format("ws://127.0.0.1:{}", port);
  }
  return csp.header_value(hashes);
}

asio::awaitable<void> Server::accept_loop() {
  for (;;) {
    // Two threads run the io_context, so each connection gets its own strand; the session's socket
    // work relies on its handlers not overlapping.
    tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(io), asio::use_awaitable);
    asio::co_spawn(socket.get_executor(), serve(*this, std::move(socket)), asio::detached);
  }
}

}  // namespace qv::test_host
