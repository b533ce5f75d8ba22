#pragma once
// What the benches share about their S3 server: its description file as the test-server
// launcher writes it, and a path-style client with static keys and no environment.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/aws/client_source.hpp"
#include "platform/aws/s3_client.hpp"

namespace qv::bench {

struct Server {
  std::string endpoint;
  std::string region;
  std::string access_key;
  std::string secret_key;
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The four string members of the description, found by name.
inline Server read_server(const std::filesystem::path& json) {
  const std::string text = read_text(json);
  const auto member = [&](std::string_view name) {
    const std::string quoted = fmt::format("\"{}\"", name);
    std::size_t at = text.find(quoted);
    if (at == std::string::npos) throw std::runtime_error(fmt::format("{} has no {}", json.string(), name));
    at = text.find('"', text.find(':', at + quoted.size()) + 1);
    return text.substr(at + 1, text.find('"', at + 1) - at - 1);
  };
  return Server{member("endpoint"), member("region"), member("access_key"), member("secret_key")};
}

// The server's client for the account "bench", over `transport`.
inline core::ClientHandle make_client(const Server& s, std::shared_ptr<aws::Transport> transport) {
  aws::S3ClientConfig c;
  c.region = s.region;
  c.credentials = std::make_shared<aws::StaticCredentialsProvider>(aws::Credentials(s.access_key, s.secret_key));
  c.transport = std::move(transport);
  c.endpoint_url = s.endpoint;
  c.force_path_style = true;
  c.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto made = aws::S3Client::create(std::move(c));
  if (!made) throw std::runtime_error(made.error().message);
  return core::ClientHandle{*made, "bench", s.region};
}

}  // namespace qv::bench
