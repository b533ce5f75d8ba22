#pragma once
// HTTP/1.1 client on libcurl's multi-socket interface, driven from an Asio executor.
//
// One Client holds a few curl multi handles ("engines", each with its own pool of reusable
// connections and its own strand, see ClientOptions::engines); any number of tasks may send
// through it at once. TLS goes through OpenSSL with the
// system's certificate store; SSL_CERT_FILE and SSL_CERT_DIR are honoured, and
// ClientOptions::ca_file overrides both.
//
// A response is handed over as it arrives: a request's head step (Request::on_headers) sees the
// status and headers before the first body byte and may refuse the response unread; the body
// then goes to the request's sink in chunks of at most ClientOptions::buffer_limit bytes, so
// the client holds no more of a body than that, whatever its size. While a long body is still
// arriving the sink is woken once half that limit waits, not for every piece curl receives.
//
// Cancelling the task that awaits send() ends the request within milliseconds: the transfer
// is removed from curl (its connection is closed, not reused) and the coroutine unwinds with
// operation_aborted like any other cancelled await.
//
// A Client must be destroyed before the io_context it runs on; requests still in flight when
// it is destroyed fail with FailureClass::Dispatch.

#include "platform/http/types.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::http {

struct ClientOptions {
  std::optional<std::string> ca_file;  // PEM bundle to trust instead of the system store
  std::string user_agent;              // sent unless a request names its own
  // Response bytes buffered for a busy sink before the transfer pauses.
  std::size_t buffer_limit = 1u << 20;
  long max_connections_per_host = 0;  // 0: no limit
  long max_idle_connections = 64;     // size of the pool of connections kept for reuse
  // Independent curl engines, each on a strand of its own, that requests are spread over so
  // that several large bodies are received (and sent) on several threads at once. A request
  // goes to the engine with the fewest requests in flight, the first of those on a tie, so
  // requests made one at a time keep reusing one connection. Connections are pooled per engine;
  // with a per-host connection limit set, one engine is used so that the limit holds.
  unsigned engines = 4;
};

namespace detail {
struct ClientImpl;
}

class Client {
 public:
  explicit Client(boost::asio::any_io_executor executor, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request (one attempt; the client never retries on its own, follows no
  // redirects). Returns the Response, or a Failure saying what went wrong and what of the
  // response had arrived. Thread-safe; the request is copied into the call.
  boost::asio::awaitable<Result> send(Request request);

  // Connections opened so far (a reused connection is not counted again).
  std::size_t connections_opened() const;

 private:
  std::vector<std::shared_ptr<detail::ClientImpl>> engines_;
};

}  // namespace qv::http
