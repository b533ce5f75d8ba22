#pragma once
// Starting the test host (tests/host/README.md) and its call frame: shared by the tests and
// benchmarks that drive the backend through it.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>

#include "platform/json/writer.hpp"

namespace qv::test {

// A started host: its process, the write end of its standard input, its standard output and
// the announcement line ("QV_TEST_HOST port=... token=..."; empty when it never came).
struct StartedHost {
  pid_t pid = -1;
  int stdin_fd = -1;
  FILE* stdout_file = nullptr;
  std::string line;
};

// Starts `binary` with `args` on the data folder `home` (HOME=home, XDG_DATA_HOME=home/data),
// its standard error into `stderr_path` when one is given, and reads its announcement line.
inline StartedHost start_test_host(const std::string& binary, const std::filesystem::path& home,
                                   const std::vector<std::string>& args,
                                   const std::filesystem::path& stderr_path = {}) {
  StartedHost h;
  int out[2], in[2];
  if (::pipe(out) != 0) return h;
  if (::pipe(in) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return h;
  }
  h.pid = ::fork();
  if (h.pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(in[0], 0);
    if (!stderr_path.empty()) {
      const int log = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) ::dup2(log, 2);
    }
    ::close(out[0]);
    ::close(in[1]);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  h.stdin_fd = in[1];
  h.stdout_file = ::fdopen(out[0], "r");
  char buffer[1024];
  while (h.stdout_file && std::fgets(buffer, sizeof buffer, h.stdout_file)) {
    const std::string l(buffer);
    if (l.starts_with("QV_TEST_HOST ")) {
      h.line = l.substr(0, l.find('\n'));
      break;
    }
  }
  return h;
}

// The value of `name` in the announcement line; empty when it is not there.
inline std::string announcement_field(const std::string& line, const std::string& name) {
  auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return {};
  at += name.size() + 2;
  return line.substr(at, line.find(' ', at) - at);
}

// {"type":"invoke","id":..,"cmd":..,"args":"<args as JSON text>"}
inline std::string invoke_frame(std::uint64_t id, std::string_view cmd, std::string_view args) {
  std::string frame;
  json::Writer w(frame);
  w.begin_object().member("type", "invoke").member("id", id).member("cmd", cmd).member("args", args).end_object();
  return frame;
}

}  // namespace qv::test
