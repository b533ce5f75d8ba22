#pragma once
// The program's HTTP stack for tests of the account code: one HTTP client on its own thread
// and the AWS transport over it. Declare it before anything that holds the transport, so that
// it is destroyed last.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <thread>

#include "core/accounts/credentials/aws_call.hpp"
#include "platform/aws/http_transport.hpp"
#include "platform/http/client.hpp"

namespace qv::core::accounts::testing {

class TestTransport {
 public:
  TestTransport() : client_(std::make_shared<http::Client>(io_.get_executor())), thread_([this] { io_.run(); }) {
    transport_ = aws::make_http_transport(client_);
  }
  ~TestTransport() {
    transport_.reset();
    client_.reset();
    work_.reset();
    thread_.join();
  }
  TestTransport(const TestTransport&) = delete;
  TestTransport& operator=(const TestTransport&) = delete;

  const std::shared_ptr<aws::Transport>& transport() const { return transport_; }

  // Call options over this transport with the given time-outs and blocking pool.
  credentials::AwsCallOptions options(std::chrono::milliseconds connect, std::chrono::milliseconds attempt,
                                      BlockingPool blocking = {}) const {
    credentials::AwsCallOptions o;
    o.transport = transport_;
    o.timeouts = http::Timeouts{connect, attempt, std::chrono::milliseconds(0)};
    o.blocking = std::move(blocking);
    return o;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<http::Client> client_;
  std::thread thread_;
  std::shared_ptr<aws::Transport> transport_;
};

}  // namespace qv::core::accounts::testing
