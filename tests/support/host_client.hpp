/*
 * Starts a test host process, takes the port and token from the line it announces, and opens a
 * WebSocket to it. invoke() only writes a frame; the caller then blocks in next() or answer(),
 * which read from the same stream into one buffer. The destructor closes the socket, then ends and
 * reaps the process. process_cpu_seconds() takes a pid, such as the one from pid(), and reads the
 * kernel's counters for it.
 */
#pragma once
// A started test host (tests/host/README.md) on a data folder of its own, driven over its
// WebSocket like the page, with the CPU time of its process: shared by the benchmarks that
// measure the program through the host.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/json/reader.hpp"
#include "tests/support/test_host.hpp"

namespace qv::test {

class HostClient {
 public:
  HostClient(const std::string& binary, const std::filesystem::path& home) : ws_(io_) {
    std::filesystem::create_directories(home / "data");
    StartedHost started = start_test_host(binary, home, {"--timeout", "3600"}, home / "host.log");
    pid_ = started.pid;
    stdin_ = started.stdin_fd;
    stdout_ = started.stdout_file;
    const std::string line = started.line;
    // An empty line means no announcement came. The destructor does not run when a constructor
    // throws, so the child is stopped and reaped here.
    if (line.empty()) {
      if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
      }
      throw std::runtime_error("the test host did not start (see " + (home / "host.log").string() + ")");
    }
    const std::string port = announcement_field(line, "port");
    boost::asio::ip::tcp::resolver resolver(io_);
    boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", port));
    // Allows one incoming message of up to 1 GiB (1u << 30 bytes); reading a longer one fails.
    ws_.read_message_max(1u << 30);
    ws_.handshake("127.0.0.1:" + port, "/ipc?token=" + announcement_field(line, "token"));
  }
  ~HostClient() {
    boost::beast::error_code ec;
    // With `ec` a failed close, for example because the host is already gone, does not throw from
    // the destructor.
    ws_.close(boost::beast::websocket::close_code::normal, ec);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    if (stdout_ != nullptr) std::fclose(stdout_);
    ::close(stdin_);
  }
  // A copy would signal the same process and close the same descriptors a second time.
  HostClient(const HostClient&) = delete;
  HostClient& operator=(const HostClient&) = delete;

  pid_t pid() const { return pid_; }

  void invoke(std::uint64_t id, std::string_view cmd, std::string_view args) {
    const std::string frame = invoke_frame(id, cmd, args);
    ws_.text(true);
    ws_.write(boost::asio::buffer(frame));
  }

  // The next frame's text.
  std::string_view next() {
    // read() appends, so the previous message must be cleared first. The returned view points into
    // buffer_ and holds only until the next call of next() or answer().
    buffer_.clear();
    ws_.read(buffer_);
    const auto data = buffer_.cdata();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  // The answer frame of `id` (skipping other frames); throws for a refusal.
  std::string answer(std::uint64_t id) {
    for (;;) {
      std::string frame(next());
      auto doc = json::parse(frame);
      // Skipped frames are dropped, answers to other ids included. With several calls in flight,
      // ask for the answers in the order they arrive.
      if (!doc) continue;
      auto obj = json::ObjectReader::open(*doc);
      if (!obj || obj->string("type").value_or("") != "answer" || obj->u64("id").value_or(0) != id) continue;
      if (!obj->boolean("ok").value_or(false)) throw std::runtime_error("refused: " + frame);
      return frame;
    }
  }

 private:
  // Declared before ws_, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
};

// User+system seconds of a process so far.
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  // The second field is the command name in parentheses and may itself hold spaces or ')', so the
  // search is for the last ')'. From "42 (a b) S 1" the rest is "S 1", which makes the first value
  // read field 3.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string v;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> v; ++i) {
    if (i == 14) utime = std::stoull(v);
    if (i == 15) {
      stime = std::stoull(v);
      break;
    }
  }
  // Both counters are in clock ticks: at 100 ticks per second, 250 + 50 gives 3.0 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace qv::test
