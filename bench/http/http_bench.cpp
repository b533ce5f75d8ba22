// Throughput of the HTTP client against a loopback server, next to the curl tool.
//
//   qv_bench_http serve           listens on 127.0.0.1, prints the port, serves until killed:
//                                 GET /download/N sends N bytes, PUT reads and drops the body
//   qv_bench_http client PORT MIB downloads and uploads MIB MiB with our client, then with
//                                 the curl tool, and prints MiB/s and CPU seconds per GiB

#include "platform/http/client.hpp"
#include "platform/runtime/runtime.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using qv::http::Client;
using qv::http::Request;
using qv::http::RequestBody;

// Measures transfers over loopback with two processes: one serves, the other runs client() against
// its port, so the server's CPU time is in neither client's figures. The server gives every
// connection a detached thread that answers requests one after another until the peer closes.
// client() writes the upload file, times our HTTP client by the usage of its own process, and then
// times curl as a child. The server has to run first, since the port it prints is an argument of
// the client.
void serve_connection(int fd) {
  // Used in both directions: received bytes land here, and a download sends whatever it holds, as
  // our client counts the bytes and doesn't look at them.
  std::vector<char> buf(1 << 20);
  std::string pending;
  for (;;) {
    auto end = pending.find("\r\n\r\n");
    // A head may come in several pieces. pending collects them up to the blank line, and may by
    // then hold part of the body or the next request too.
    if (end == std::string::npos) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      pending.append(buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    std::string head = pending.substr(0, end);
    pending.erase(0, end + 4);
    unsigned long long length = 0;
    for (std::size_t pos = 0; pos < head.size();) {
      auto e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      // The name is 15 characters with its colon, and stoull skips the space after it. Without
      // this header the body length stays 0.
      if (strncasecmp(line.c_str(), "content-length:", 15) == 0) length = std::stoull(line.substr(15));
    }
    // Body bytes that came along with the head. With length 100 and 130 bytes pending, 100 are
    // dropped and 30 stay as the start of the next request.
    unsigned long long have = std::min<unsigned long long>(pending.size(), length);
    pending.erase(0, have);
    while (have < length) {
      ssize_t n = ::recv(fd, buf.data(), std::min<unsigned long long>(buf.size(), length - have), 0);
      if (n <= 0) return;
      have += static_cast<unsigned long long>(n);
    }
    unsigned long long send_bytes = 0;
    // The prefix is 14 characters, and stoull stops at the space before the HTTP version. Other
    // requests get an empty 200.
    if (head.rfind("GET /download/", 0) == 0) send_bytes = std::stoull(head.substr(14));
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(send_bytes) + "\r\n\r\n";
    // MSG_NOSIGNAL makes a send to a closed peer return an error; the SIGPIPE it suppresses would
    // end the whole server.
    if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) <= 0) return;
    while (send_bytes > 0) {
      ssize_t n = ::send(fd, buf.data(), std::min<unsigned long long>(buf.size(), send_bytes), MSG_NOSIGNAL);
      if (n <= 0) return;
      send_bytes -= static_cast<unsigned long long>(n);
    }
  }
}

int serve() {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname below finds out which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 16) != 0) return 1;
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%d\n", ntohs(addr.sin_port));
  // Output into a pipe is buffered, and since the loop below doesn't end, the port would not reach
  // its reader without this flush.
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The thread owns the socket and closes it here, whichever way serve_connection returns.
    std::thread([fd] {
      serve_connection(fd);
      ::close(fd);
    }).detach();
  }
}

// RUSAGE_CHILDREN adds up the children already waited for, so callers take the difference of two
// readings.
double cpu_seconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// 1024 MiB in 2 s with 0.5 s of CPU print as 512.0 MiB/s and 0.500 CPU s/GiB.
void report(const char* what, unsigned long long bytes, double wall, double cpu) {
  double mib = static_cast<double>(bytes) / (1 << 20);
  double gib = static_cast<double>(bytes) / (1 << 30);
  std::printf("%-22s %9.1f MiB/s  %6.3f CPU s/GiB  (%.2f s)\n", what, mib / wall, cpu / gib, wall);
}

// Runs the curl tool and returns its wall time; CPU time comes from RUSAGE_CHILDREN.
double run_curl(const std::vector<std::string>& args) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("curl", argv.data());
    // Reached if execvp fails. _exit leaves the stdio buffers copied by fork unflushed, so pending
    // output isn't printed twice; the parent sees code 127.
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("curl failed (%d)\n", status);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int client(int port, unsigned long long mib) {
  const unsigned long long bytes = mib << 20;
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  const char* tmp = std::getenv("TMPDIR");
  std::string file = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv_bench_http_body";
  {
    // Real bytes, written up front: both uploads then read the same warm page cache (a
    // sparse file would make whoever reads it first pay for zero-filling it).
    int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    for (unsigned long long done = 0; done < bytes; done += block.size()) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 1;
    }
    ::close(fd);
  }
  std::printf("HTTP over loopback, %llu MiB each way\n", mib);
  {
    qv::rt::Runtime rt({.workers = 2, .blocking_threads = 1});
    Client http(rt.executor());
    // Warm-up: one small request so connection set-up is not measured.
    Request warm;
    warm.url = base + "/download/1024";
    (void)rt.block_on(http.send(warm));

    Request down;
    down.url = base + "/download/" + std::to_string(bytes);
    down.timeouts.idle = std::chrono::seconds(30);
    unsigned long long got = 0;
    // Counts and drops the body. A total that differs from bytes marks the download as failed even
    // if the response itself was fine.
    down.sink = [&got](qv::http::BodyChunk chunk) -> asio::awaitable<std::expected<void, std::string>> {
      got += chunk.size();
      co_return std::expected<void, std::string>{};
    };
    double cpu0 = cpu_seconds(RUSAGE_SELF);
    auto t0 = std::chrono::steady_clock::now();
    auto r = rt.block_on(http.send(down));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
    if (!r || got != bytes) std::printf("download failed\n");
    report("qv download", bytes, wall, cpu);

    Request up;
    up.method = "PUT";
    up.url = base + "/upload";
    up.body = RequestBody::from_file(file, 0, bytes);
    cpu0 = cpu_seconds(RUSAGE_SELF);
    t0 = std::chrono::steady_clock::now();
    auto u = rt.block_on(http.send(up));
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
    if (!u) std::printf("upload failed: %s\n", u.error().message.c_str());
    report("qv upload", bytes, wall, cpu);
  }
  double c0 = cpu_seconds(RUSAGE_CHILDREN);
  double wall = run_curl({"curl", "-s", "-o", "/dev/null", base + "/download/" + std::to_string(bytes)});
  report("curl tool download", bytes, wall, cpu_seconds(RUSAGE_CHILDREN) - c0);
  // Read again, because the total already contains the curl download.
  c0 = cpu_seconds(RUSAGE_CHILDREN);
  // The empty Expect header stops curl from asking for 100-continue, which this server doesn't
  // answer; curl would pause before sending the body.
  wall = run_curl({"curl", "-s", "-o", "/dev/null", "-H", "Expect:", "-T", file, base + "/upload"});
  report("curl tool upload", bytes, wall, cpu_seconds(RUSAGE_CHILDREN) - c0);
  ::unlink(file.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return serve();
  if (argc >= 3 && std::strcmp(argv[1], "client") == 0) {
    unsigned long long mib = argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 1024;
    return client(std::atoi(argv[2]), mib);
  }
  std::fprintf(stderr, "usage: qv_bench_http serve | client PORT [MIB]\n");
  return 2;
}
