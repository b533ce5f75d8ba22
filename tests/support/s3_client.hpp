#pragma once
// The one way the C++ tests build an S3 client for an account on a test server (or on the fault
// proxy in front of it): the server's keys, its endpoint with path-style addresses, no
// variables of the environment, and a short retry schedule so a test's fault is not waited out.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/aws/provider.hpp"
#include "platform/aws/s3_client.hpp"
#include "tests/support/server.hpp"

namespace qv::test {

struct S3ClientOptions {
  std::string region;  // empty: the server's
  qv::aws::RetryPolicy retry{1, std::chrono::milliseconds(10), std::chrono::milliseconds(10)};
  std::chrono::seconds attempt{60};
};

inline std::shared_ptr<qv::aws::S3Client> s3_client(const ServerInfo& s, std::shared_ptr<qv::aws::Transport> transport,
                                                    S3ClientOptions o = {}) {
  qv::aws::S3ClientConfig c;
  c.region = o.region.empty() ? s.region : o.region;
  c.credentials =
      std::make_shared<qv::aws::StaticCredentialsProvider>(qv::aws::Credentials(s.access_key, s.secret_key));
  c.transport = std::move(transport);
  c.endpoint_url = s.endpoint;
  c.force_path_style = true;
  c.retry = o.retry;
  c.timeouts.attempt = o.attempt;
  c.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto made = qv::aws::S3Client::create(std::move(c));
  if (!made) throw std::runtime_error(made.error().message);
  return *made;
}

}  // namespace qv::test
