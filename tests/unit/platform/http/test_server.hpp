/*
 * Accepts loopback connections on one thread and hands them to workers, which cut requests out of
 * the byte stream by Content-Length, record them and then run the test's handler. The handler
 * answers through Connection, which writes to the socket but leaves closing the descriptor to the
 * worker. One mutex guards the recorded requests and the list of open descriptors, which the test,
 * the acceptor and the workers share. Shutdown ends the acceptor first, then the open connections,
 * then the workers, so no worker can start while they are being joined.
 */
#pragma once
// A small HTTP/1.1 server for tests of the client: blocking sockets, one thread per
// connection, and a handler that writes whatever raw bytes the test wants (so it can stall,
// break off a body or answer slowly). Listens on 127.0.0.1 on a free port.

#include "platform/http/types.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv::http::test {

struct ReceivedRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  // Counts from 1 in the order of acceptance, so two requests with the same number came over one
  // reused connection.
  int connection = 0;
};

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  // False once the peer is gone.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
      // into an error return; without it SIGPIPE would end the test process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      written_ += static_cast<std::size_t>(n);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Sets a flag that serve checks once the handler returns; the descriptor stays open until then.
  void close() { closed_ = true; }
  bool closed() const { return closed_; }
  std::size_t written() const { return written_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool closed_ = false;
  // Atomic, so another thread can read the count while the handler is still writing.
  std::atomic<std::size_t> written_{0};
};

// The length is the caller's claim and is not checked against a body: announcing 100 bytes and
// writing 40 before close gives the client a broken-off body. Content-Length is added here, so
// headers should not carry one.
inline std::string response_head(int status, const Headers& headers, std::size_t length) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  return out;
}

inline bool respond(Connection& c, int status, std::string_view body, const Headers& headers = {}) {
  return c.write(response_head(status, headers, body.size())) && c.write(body);
}

class TestServer {
 public:
  using Handler = std::function<void(const ReceivedRequest&, Connection&)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays 0 from the initialiser, which lets the kernel pick a free port; getsockname
    // reads it back below.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
      throw std::runtime_error("test server cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~TestServer() { stop(); }

  void stop() {
    // The exchange lets one caller do the shutdown, so the destructor can follow an explicit stop
    // without joining twice.
    if (stopping_.exchange(true)) return;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    // Once the acceptor is joined nothing more is added to workers_, so the join loop below can
    // walk it without the lock. It must not hold the lock, because a finishing worker takes it to
    // remove its descriptor.
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      // Wakes workers blocked in recv. Listed descriptors are still open, since serve removes its
      // own under this lock before closing it.
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int connections() const { return connections_.load(); }
  // For handlers that stall: stop joins their threads, so a handler that never returns would keep
  // stop waiting too.
  bool stopping() const { return stopping_.load(); }
  std::vector<ReceivedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      int id = ++connections_;
      std::lock_guard lock(mutex_);
      // Checked under the lock for a connection accepted just as stop began; it is closed here and
      // gets no worker.
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  // Bytes beyond the current request stay in buffer, so requests sent back to back are served in
  // turn from what has already arrived.
  void serve(int fd, int id) {
    Connection conn(fd);
    std::string buffer;
    char chunk[65536];
    while (!conn.closed() && !stopping_) {
      auto end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      ReceivedRequest req;
      req.connection = id;
      std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      auto line_end = head.find("\r\n");
      std::string line = head.substr(0, line_end);
      auto sp1 = line.find(' ');
      // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are at 3
      // and 6, which gives the two characters "/a".
      auto sp2 = line.rfind(' ');
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      std::size_t length = 0;
      while (pos < head.size()) {
        auto e = head.find("\r\n", pos);
        // The last header has no line end, because head was cut before the blank line.
        if (e == std::string::npos) e = head.size();
        std::string h = head.substr(pos, e - pos);
        pos = e + 2;
        auto colon = h.find(':');
        if (colon == std::string::npos) continue;
        std::string name = h.substr(0, colon);
        std::string value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (strcasecmp(name.c_str(), "content-length") == 0) length = std::stoull(value);
        req.headers.emplace_back(name, value);
      }
      // Part of the body may have come with the head, so just the missing bytes are read. Without
      // a Content-Length the body is taken as empty; chunked bodies are not decoded.
      while (buffer.size() < length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      if (buffer.size() < length) break;
      req.body = buffer.substr(0, length);
      buffer.erase(0, length);
      {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so a test can see a request whose answer is still
        // stalled. The handler then runs outside the lock and may run on several connections at
        // once, so state it shares needs its own protection.
        requests_.push_back(req);
      }
      handler_(req, conn);
    }
    {
      std::lock_guard lock(mutex_);
      // Comes before the close: once closed, the number may be reused, and stop could shut down an
      // unrelated descriptor.
      std::erase(open_fds_, fd);
    }
    ::close(fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<ReceivedRequest> requests_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
};

}  // namespace qv::http::test
