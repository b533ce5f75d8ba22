/*
 * Runs a small HTTP server on a loopback port that answers with handlers registered by method and
 * path, and keeps each request it could read in full. One thread serves connections one after
 * another: it reads a request, records it, looks up the handler, writes the response and closes.
 * That thread and the callers share `guarded_`, which is touched only under `mutex_`. A held
 * response occupies the thread, so no other connection is answered until the client closes or the
 * destructor runs.
 */
#include "tests/support/fake_sso/fake_sso.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace qv::test {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns false if the peer closes or a read fails before the request is whole. Without a
// Content-Length, the body is just the bytes that arrived along with the headers.
bool read_request(int fd, FakeRequest& out) {
  std::string data;
  char buf[4096];
  std::size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    // Searches all the data so far, so a blank line split between two reads is still found.
    header_end = data.find("\r\n\r\n");
  }
  const std::string head = data.substr(0, header_end);
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.find(' ', sp1 + 1);
  out.method = request_line.substr(0, sp1);
  // For "GET /token?x=1 HTTP/1.1", sp1 is 3 and sp2 is 14, so the target is the 10 characters from
  // index 4, query included.
  out.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    // `head` ends before the last header's line break, so that header runs to the end.
    if (next == std::string::npos) next = head.size();
    const std::string line = head.substr(pos, next - pos);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // Lower-case names let the Content-Length lookup below work for any spelling; a repeated
      // header keeps its last value.
      out.headers[lower(line.substr(0, colon))] = value;
    }
    pos = next + 2;
  }
  std::size_t length = 0;
  if (auto it = out.headers.find("content-length"); it != out.headers.end()) length = std::stoul(it->second);
  out.body = data.substr(header_end + 4);
  while (out.body.size() < length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.body.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

FakeSso::FakeSso() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which is read back below.
  addr.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
    throw std::runtime_error("fake sso: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// The flag is set before the join so the loop can end, and the listener is closed only once the
// thread no longer uses it.
FakeSso::~FakeSso() {
  {
    std::lock_guard lock(mutex_);
    guarded_.stopping = true;
  }
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::string FakeSso::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

// `path` must have no query, since lookups strip it. Registering the same pair again replaces the
// handler.
void FakeSso::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  guarded_.handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<FakeRequest> FakeSso::requests() const {
  std::lock_guard lock(mutex_);
  return guarded_.requests;
}

// Counts whatever the method, ignoring the query: "/token?x=1" counts for "/token".
std::size_t FakeSso::count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : guarded_.requests)
    if (r.target.substr(0, r.target.find('?')) == path) ++n;
  return n;
}

std::size_t FakeSso::holding() const {
  std::lock_guard lock(mutex_);
  return guarded_.holding;
}

std::size_t FakeSso::hung_up() const {
  std::lock_guard lock(mutex_);
  return guarded_.hung_up;
}

// Keeps a held connection open until the client closes it (or the stand-in stops).
void FakeSso::hold(int fd) {
  {
    std::lock_guard lock(mutex_);
    ++guarded_.holding;
  }
  bool closed = false;
  while (!closed) {
    {
      std::lock_guard lock(mutex_);
      if (guarded_.stopping) break;
    }
    pollfd p{fd, POLLIN, 0};
    // The short timeout lets the loop notice `stopping` while the client stays silent.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[1024];
    // Bytes the client still sends are dropped; only end of stream or an error ends the hold.
    closed = ::recv(fd, buf, sizeof buf, 0) <= 0;
  }
  std::lock_guard lock(mutex_);
  --guarded_.holding;
  // A hold ended by stopping is not counted as a hang-up.
  if (closed) ++guarded_.hung_up;
}

void FakeSso::serve() {
  for (;;) {
    pollfd p{listener_, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    {
      std::lock_guard lock(mutex_);
      if (guarded_.stopping) return;
    }
    if (ready <= 0) continue;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    FakeRequest req;
    if (read_request(fd, req)) {
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so a held request is already visible in `requests()`.
        guarded_.requests.push_back(req);
        auto it = guarded_.handlers.find({req.method, req.target.substr(0, req.target.find('?'))});
        if (it != guarded_.handlers.end()) handler = it->second;
      }
      // Runs a copy of the handler outside the lock, so it may itself call `on()` or `count()`
      // without deadlock.
      FakeResponse resp = handler ? handler(req) : FakeResponse{404, "{\"__type\":\"NotFound\"}", {}};
      if (resp.hold) {
        hold(fd);
        ::close(fd);
        continue;
      }
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\nContent-Type: application/json\r\n";
      for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\nConnection: close\r\n\r\n" + resp.body;
      std::size_t sent = 0;
      while (sent < out.size()) {
        // `send` may take only part of the data, hence the loop; MSG_NOSIGNAL turns a vanished
        // client into an error instead of a SIGPIPE.
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  }
}

}  // namespace qv::test
