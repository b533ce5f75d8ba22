#pragma once
// The HTTP exchange the AWS clients need, as an interface: one request out, one complete answer
// (any status) or a transport failure back. The production implementation runs on the
// program's HTTP client; the clients never see libcurl.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/aws/s3_requests.hpp"
#include "platform/aws/sigv4.hpp"

namespace qv::aws {

struct TransportTimeouts {
    std::chrono::milliseconds connect{std::chrono::seconds(10)};  // 0: none
    std::chrono::milliseconds attempt{0};                          // whole exchange; 0: none
    std::chrono::milliseconds idle{0};                             // no byte moving; 0: none
};

// Receives the body of a 2xx answer chunk by chunk. An error text ends the exchange.
using BodySink = std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::span<const std::byte>)>;
// Called once with the status and headers of a 2xx answer before any body byte reaches the
// sink; an error text ends the exchange without a byte sunk (a ranged read answered with the
// whole object, for example).
using HeadCheck = std::function<std::expected<void, std::string>(int status, const HeaderList& headers)>;

struct TransportRequest {
    std::string method;
    std::string url;  // absolute, percent-encoded; sent exactly as written
    HeaderList headers;
    s3::Body body;
    BodySink sink;         // when set, a 2xx body goes there; other bodies are collected
    HeadCheck head_check;  // only with a sink
    TransportTimeouts timeouts;
};

struct TransportResponse {
    int status = 0;
    HeaderList headers;
    std::string body;             // collected body (empty when sunk)
    std::uint64_t body_bytes = 0;  // bytes received, collected or sunk
};

struct TransportFailure {
    enum class Kind { Construction, Timeout, Dispatch, Response, Body, HeadRefused };
    Kind kind = Kind::Dispatch;
    std::string message;
    bool user_error = false;          // Dispatch: the request could not be sent as given
    bool body_started = false;        // some body bytes reached the sink
    int status = 0;                   // when a head arrived
    HeaderList headers;
};

class Transport {
public:
    virtual ~Transport() = default;
    virtual boost::asio::awaitable<std::expected<TransportResponse, TransportFailure>> send(TransportRequest request) = 0;
};

}  // namespace qv::aws
