#pragma once
// A minimal HTTP/1.1 listener on 127.0.0.1 for redirects that a browser sends back to this
// program (e.g. the end of a sign-in). It serves one path, one connection at a time, reads
// only the request line, and bounds both the bytes and the time a connection may take to
// deliver it, so an idle or hostile local client cannot hold the listener.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::http {

struct LoopbackServerOptions {
  // The one path served ("/oauth/callback"); requests for any other path (after resolving the
  // target against http://127.0.0.1) are closed without an answer.
  std::string path = "/";
  // Bytes buffered while looking for the end of the request line; more closes the connection.
  std::size_t max_request_line = 8192;
  // Time a connection has, from its acceptance, to deliver its request line.
  std::chrono::milliseconds request_deadline{std::chrono::seconds(10)};
};

struct IncomingRequest {
  std::string method;  // as sent, case kept
  std::string target;  // as sent
  std::string path;    // resolved path (equals the served path)
  std::string query;   // raw query, without "?"; empty when there is none
};

// Form-decodes a query: pairs split at "&" and "=", "+" as a space, %XX decoded (invalid
// escapes are kept as written). Empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);

// One accepted connection whose request line was read.
class LoopbackConnection {
 public:
  LoopbackConnection(boost::asio::ip::tcp::socket socket, IncomingRequest request);
  LoopbackConnection(LoopbackConnection&&) noexcept;
  LoopbackConnection& operator=(LoopbackConnection&&) noexcept;
  ~LoopbackConnection();

  const IncomingRequest& request() const { return request_; }
  // Writes every byte and closes the connection; false when writing failed. Cancellable.
  boost::asio::awaitable<bool> reply(std::string bytes);
  void close();

 private:
  std::unique_ptr<boost::asio::ip::tcp::socket> socket_;
  IncomingRequest request_;
};

class LoopbackServer {
 public:
  // Binds 127.0.0.1 on `port` (0: a free port chosen by the system). Error text on failure.
  static std::expected<LoopbackServer, std::string> bind(boost::asio::any_io_executor executor,
                                                         LoopbackServerOptions options, std::uint16_t port = 0);
  LoopbackServer(LoopbackServer&&) noexcept;
  LoopbackServer& operator=(LoopbackServer&&) noexcept;
  ~LoopbackServer();

  std::uint16_t port() const { return port_; }

  // Accepts connections one after another until one delivers, within the limits, a request
  // line for the served path; every other connection is closed unanswered. An error text
  // means accepting failed; the listener is then closed. Cancelling the caller closes the
  // connection being read.
  boost::asio::awaitable<std::expected<LoopbackConnection, std::string>> next();

  void close();

 private:
  LoopbackServer(std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor, LoopbackServerOptions options,
                 std::uint16_t port);
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  LoopbackServerOptions options_;
  std::uint16_t port_ = 0;
};

}  // namespace qv::http
