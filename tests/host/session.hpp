#pragma once
// One WebSocket session of the test host: the page–backend IPC frames of README.md, carried to
// and from the command dispatcher. Kept apart from the HTTP side so Beast's WebSocket templates
// are compiled once, here.

#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/desktop/ipc.hpp"

namespace qv::test_host {

inline constexpr std::string_view kTarget = "quorvane_test_host";

// Accepts the WebSocket upgrade `req` on `stream` and serves the session until the client goes.
// A client that lets more than `max_queued_bytes` of frames pile up is dropped.
boost::asio::awaitable<void> serve_session(boost::beast::tcp_stream stream,
                                           boost::beast::http::request<boost::beast::http::string_body> req,
                                           qv::desktop::InvokeHandler& handler, std::size_t max_queued_bytes);

}  // namespace qv::test_host
