#include "platform/aws/http_transport.hpp"

#include <optional>

namespace qv::aws {
namespace {

using boost::asio::awaitable;

http::Headers to_http(const HeaderList& h) { return http::Headers(h.begin(), h.end()); }
HeaderList from_http(const http::Headers& h) { return HeaderList(h.begin(), h.end()); }

TransportFailure::Kind kind_of(http::FailureClass c) {
    switch (c) {
        case http::FailureClass::Construction: return TransportFailure::Kind::Construction;
        case http::FailureClass::Timeout: return TransportFailure::Kind::Timeout;
        case http::FailureClass::Dispatch: return TransportFailure::Kind::Dispatch;
        case http::FailureClass::Response: return TransportFailure::Kind::Response;
        case http::FailureClass::Status: return TransportFailure::Kind::Response;
        case http::FailureClass::Body: return TransportFailure::Kind::Body;
    }
    return TransportFailure::Kind::Dispatch;
}

class HttpTransport final : public Transport {
public:
    explicit HttpTransport(std::shared_ptr<http::Client> c) : client_(std::move(c)) {}

    awaitable<std::expected<TransportResponse, TransportFailure>> send(TransportRequest request) override {
        http::Request r;
        r.method = request.method;
        r.url = request.url;
        r.headers = to_http(request.headers);
        switch (request.body.kind) {
            case s3::Body::Kind::None: break;
            case s3::Body::Kind::Memory: r.body = http::RequestBody::from_memory(request.body.memory); break;
            case s3::Body::Kind::File:
                r.body = http::RequestBody::from_file(request.body.path, request.body.offset, request.body.length);
                break;
        }
        r.timeouts.connect = request.timeouts.connect;
        r.timeouts.attempt = request.timeouts.attempt;
        r.timeouts.idle = request.timeouts.idle;
        r.max_memory_body = 256u << 20;

        // The HTTP client hands body chunks to the sink before the caller can see the status.
        // When the head must be checked first (ranged reads), the body is held back here and
        // released to the real sink only after the check passed. Ranged reads are part-sized.
        auto held = std::make_shared<std::string>();
        auto sunk = std::make_shared<std::uint64_t>(0);
        const bool hold = static_cast<bool>(request.head_check) && static_cast<bool>(request.sink);
        if (request.sink && !hold) {
            BodySink inner = request.sink;
            r.sink = [inner, sunk](std::span<const std::byte> chunk) -> awaitable<std::expected<void, std::string>> {
                *sunk += chunk.size();
                std::optional<std::expected<void, std::string>> ok;
                ok = co_await inner(chunk);
                co_return std::move(*ok);
            };
        }

        // With a sink, only a 2xx body may reach it: other answers come back as Status
        // failures carrying status, headers and body, and are turned into answers here.
        r.accept_any_status = !r.sink;
        std::optional<http::Result> res;
        res = co_await client_->send(std::move(r));
        if (!*res && res->error().failure_class == http::FailureClass::Status && !res->error().mid_body) {
            const http::Failure& f = res->error();
            TransportResponse out;
            out.status = f.status;
            out.headers = from_http(f.headers);
            out.body = f.body;
            out.body_bytes = f.body_bytes;
            co_return out;
        }
        if (!*res) {
            const http::Failure& f = res->error();
            TransportFailure t;
            t.kind = kind_of(f.failure_class);
            t.message = f.message;
            t.status = f.status;
            t.headers = from_http(f.headers);
            t.body_started = *sunk > 0;
            t.user_error = f.failure_class == http::FailureClass::Construction;
            co_return std::unexpected(std::move(t));
        }
        http::Response& resp = **res;
        TransportResponse out;
        out.status = resp.status;
        out.headers = from_http(resp.headers);
        out.body_bytes = resp.body_bytes;
        const bool ok_status = resp.status >= 200 && resp.status < 300;
        if (hold && ok_status) {
            auto check = request.head_check(resp.status, out.headers);
            if (!check) {
                TransportFailure t;
                t.kind = TransportFailure::Kind::HeadRefused;
                t.message = check.error();
                t.status = resp.status;
                t.headers = std::move(out.headers);
                co_return std::unexpected(std::move(t));
            }
            const std::string& body = resp.body;
            for (std::size_t off = 0; off < body.size(); off += 1u << 20) {
                const std::size_t n = std::min<std::size_t>(1u << 20, body.size() - off);
                std::optional<std::expected<void, std::string>> stored;
                stored = co_await request.sink(std::as_bytes(std::span<const char>(body.data() + off, n)));
                if (!*stored) {
                    TransportFailure t;
                    t.kind = TransportFailure::Kind::Body;
                    t.message = "the response body could not be stored: " + stored->error();
                    t.body_started = off > 0;
                    co_return std::unexpected(std::move(t));
                }
            }
        } else {
            out.body = std::move(resp.body);
        }
        co_return out;
    }

private:
    std::shared_ptr<http::Client> client_;
};

}  // namespace

std::shared_ptr<Transport> make_http_transport(std::shared_ptr<http::Client> client) {
    return std::make_shared<HttpTransport>(std::move(client));
}

}  // namespace qv::aws
