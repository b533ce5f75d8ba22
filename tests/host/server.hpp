#pragma once
// The HTTP side of the test host: the page's files on 127.0.0.1, and the token-guarded upgrade
// to the IPC WebSocket (session.hpp).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/desktop/ipc.hpp"

namespace qv::test_host {

// A fresh random token of 32 hexadecimal digits.
std::string random_token();

// The page's files: from a folder when one is given, else the program's embedded assets.
class AssetSource {
 public:
  explicit AssetSource(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}

  struct File {
    std::string body;
    std::string content_type;
    std::span<const std::string_view> script_hashes;
  };

  std::optional<File> get(std::string path) const;

 private:
  std::optional<std::filesystem::path> dir_;
};

struct Server {
  boost::asio::io_context& io;
  boost::asio::ip::tcp::acceptor acceptor;
  std::string token;
  unsigned short port = 0;
  AssetSource assets;
  qv::desktop::InvokeHandler handler;
  std::size_t max_queued_bytes;

  bool host_allowed(std::string_view host) const;
  std::string policy(std::span<const std::string_view> hashes) const;
  boost::asio::awaitable<void> accept_loop();
};

}  // namespace qv::test_host
