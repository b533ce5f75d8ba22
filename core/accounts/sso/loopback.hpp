#pragma once
// The sign-in loopback listener: a task over platform/http's loopback server on 127.0.0.1 that
// takes browser requests for /oauth/callback one connection at a time, checks the sign-in
// state, answers with a small page and hands exactly one result (the authorisation code or an
// error) to the waiting flow.
//
// The server gives a connection a deadline and a byte limit for its request line, so one that
// never sends a request cannot hold the listener. Neither the code, the state nor the request
// line is logged.

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "core/error/core_error.hpp"
#include "platform/credstore/secret_string.hpp"
#include "platform/http/server.hpp"

namespace qv::core::accounts::sso {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kRequestLineDeadline{10};
inline constexpr std::size_t kMaxRequestLineBytes = 8192;

using LoopbackResult = std::expected<credstore::SecretString, CoreError>;

// The receiving side of the one-shot result.
class LoopbackChannel {
 public:
  enum class State { Pending, Ready, Closed };
  State state() const;
  // Takes the value once it is Ready (then the channel counts as Closed).
  std::optional<LoopbackResult> take();

  void send(LoopbackResult r);
  void close();

 private:
  mutable std::mutex mutex_;
  struct Guarded {
    std::optional<LoopbackResult> value;
    bool closed = false;
  } guarded_;
};

class SsoLoopback : public std::enable_shared_from_this<SsoLoopback> {
 public:
  struct Options {
    std::chrono::milliseconds request_line_deadline = kRequestLineDeadline;
  };
  // Binds 127.0.0.1 on a free port; fails with Internal when no port can be bound.
  static std::expected<std::shared_ptr<SsoLoopback>, CoreError> bind(asio::any_io_executor executor, Options options);

  std::uint16_t port() const noexcept { return port_; }
  // "http://127.0.0.1:PORT/oauth/callback"
  std::string redirect_uri() const;
  // Starts the task with the expected state; returns the receiving side.
  std::shared_ptr<LoopbackChannel> start(std::string expected_state);
  // Aborts the task and closes the listener (and any open connection). The task holds the
  // listener alive until it has ended.
  void stop();

 private:
  SsoLoopback(asio::any_io_executor executor, Options options);
  static asio::awaitable<void> run(std::shared_ptr<SsoLoopback> self, std::string expected_state,
                                   std::shared_ptr<LoopbackChannel> channel);

  asio::any_io_executor executor_;  // a strand: the server and the signal are only touched there
  Options options_;
  std::optional<http::LoopbackServer> server_;
  std::uint16_t port_ = 0;
  asio::cancellation_signal cancel_;
};

// The two answer pages.
std::string loopback_reply(std::string_view message);
// Constant-time comparison over the longer of the two lengths.
bool state_matches(std::string_view received, std::string_view expected) noexcept;

}  // namespace qv::core::accounts::sso
