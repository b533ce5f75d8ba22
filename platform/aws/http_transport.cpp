/*
 * Adapts the shared HTTP client to the Transport interface, passing each request on and returning
 * the client's result unchanged.
 */
#include "platform/aws/http_transport.hpp"

#include <optional>

namespace qv::aws {
namespace {

class HttpTransport final : public Transport {
 public:
  explicit HttpTransport(std::shared_ptr<http::Client> c) : client_(std::move(c)) {}

  // The awaitable starts lazily, so this object must live until the coroutine first runs;
  // afterwards only locals are used.
  boost::asio::awaitable<http::Result> send(http::Request request) override {
    std::shared_ptr<http::Client> client = client_;  // alive until the exchange ends
    std::optional<http::Result> result;
    result = co_await client->send(std::move(request));
    co_return std::move(*result);
  }

 private:
  std::shared_ptr<http::Client> client_;
};

}  // namespace

std::shared_ptr<Transport> make_http_transport(std::shared_ptr<http::Client> client) {
  return std::make_shared<HttpTransport>(std::move(client));
}

}  // namespace qv::aws
