/*
 * Runs the Python module qvtest.proxy as a child process and steers it over an HTTP control port.
 * Both constructors go through start(), which makes a temporary folder, spawns the child and polls
 * for the ready file that supplies endpoint_ and control_port_. The rule and log methods then go
 * through call(), which opens a new connection for each request. Failures of set-up or control end
 * the test process through fatal() instead of returning an error. The destructor stops the child
 * before it deletes the folder with its log.
 */
#include "tests/support/fault_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/fatal.hpp"

extern char** environ;

namespace qv::test {
namespace {

// An empty QV_PYTHON counts as unset and falls back to the build-time macro.
std::string python() {
  if (const char* p = std::getenv("QV_PYTHON"); p != nullptr && *p != '\0') return p;
  return QV_TESTS_SUPPORT_PYTHON;
}

std::string support_py_dir() {
  if (const char* p = std::getenv("QV_TESTS_SUPPORT_PY"); p != nullptr && *p != '\0') return p;
  return QV_TESTS_SUPPORT_PY;
}

// One request to the proxy's control port on 127.0.0.1; the connection closes after it.
bool http_call(int port, std::string_view method, std::string_view path, const std::string& body, int& status,
               std::string& answer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  std::string req = std::string(method) + " " + std::string(path) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                    "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  // send() may accept only part of the request, so `off` advances by what was taken. MSG_NOSIGNAL
  // turns a closed peer into an error return; without it SIGPIPE could end the test process.
  for (size_t off = 0; off < req.size();) {
    const ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string resp;
  char buf[16384];
  // The reply ends when the peer closes, as the Connection: close header asks; Content-Length is
  // not read.
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // In "HTTP/1.1 200 OK" the first space is at index 8, so atoi reads from index 9 and stops at
  // the next space, giving 200. The body begins 4 bytes after the start of the blank-line
  // sequence.
  const auto sp = resp.find(' ');
  const auto end = resp.find("\r\n\r\n");
  if (sp == std::string::npos || end == std::string::npos) return false;
  status = std::atoi(resp.c_str() + sp + 1);
  answer = resp.substr(end + 4);
  return true;
}

}  // namespace

FaultProxy::FaultProxy(const ServerInfo& upstream, const nlohmann::json& rules) : upstream_(upstream) {
  start(upstream.endpoint, &upstream, rules);
}

// No keys are passed to the proxy here. upstream_ is filled by hand so that server() has something
// to copy; its key fields keep ServerInfo's defaults.
FaultProxy::FaultProxy(std::string_view upstream_endpoint, const nlohmann::json& rules) {
  upstream_.kind = "endpoint";
  upstream_.endpoint = std::string(upstream_endpoint);
  upstream_.sts_endpoint = upstream_.endpoint;
  start(std::string(upstream_endpoint), nullptr, rules);
}

void FaultProxy::start(std::string upstream_endpoint, const ServerInfo* keys, const nlohmann::json& rules) {
  // mkdtemp replaces the XXXXXX in place, so it needs a writable string, which afterwards holds
  // the real folder name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvproxy-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) fatal("mkdtemp failed for the fault proxy");
  dir_ = tmpl;
  const std::string ready = dir_ + "/ready.json";
  std::vector<std::string> args = {python(),
                                   "-m",
                                   "qvtest.proxy",
                                   "--upstream",
                                   std::move(upstream_endpoint),
                                   "--ready-file",
                                   ready,
                                   "--parent-pid",
                                   std::to_string(::getpid())};
  if (keys != nullptr) {
    args.insert(args.end(),
                {"--access-key", keys->access_key, "--secret-key", keys->secret_key, "--region", keys->region});
  }
  if (!rules.empty()) {
    const std::string path = dir_ + "/rules.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child is spawned to read it.
    std::ofstream(path) << rules.dump();
    args.insert(args.end(), {"--rules", path});
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The inherited PYTHONPATH is left out so that the entry added below is the only one; with
    // two, which one counts would be up to the reader.
    if (std::strncmp(*e, "PYTHONPATH=", 11) != 0) env.emplace_back(*e);
  }
  env.push_back("PYTHONPATH=" + support_py_dir());
  env.push_back("PYTHONDONTWRITEBYTECODE=1");
  // These arrays hold raw pointers into `args` and `env`, so both must be complete by now: a later
  // push_back could reallocate and leave the pointers dangling. The spawn call finds the end of
  // each array by its null pointer.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string log = dir_ + "/proxy.log";
  // File actions run in order: stdout goes to the log first, then stderr is made a copy of it. In
  // reverse order stderr would keep the parent's stream.
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  // posix_spawnp returns the error number itself, hence strerror(rc) and not errno.
  const int rc = ::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) fatal("cannot start " + args[0] + ": " + std::strerror(rc));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Each round first checks whether the child has died, so a start-up error is reported with its
  // log at once and not after the 60 seconds.
  while (!std::filesystem::exists(ready)) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      fatal("the fault proxy exited at start: " + text);
    }
    if (std::chrono::steady_clock::now() > deadline) fatal("the fault proxy did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(ready);
  // With `false` as the last argument a syntax error gives a discarded value instead of an
  // exception.
  const nlohmann::json info = nlohmann::json::parse(in, nullptr, false);
  if (info.is_discarded()) fatal("unreadable " + ready);
  endpoint_ = info.value("endpoint", "");
  control_port_ = info.value("control_port", 0);
}

FaultProxy::~FaultProxy() {
  // The guard matters: kill() with -1 would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // waitpid returns 0 while the child still runs. After 5 seconds SIGKILL follows, which cannot
    // be caught, so the blocking wait can then reap it.
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The error_code overload reports a failed removal in `ec`, so nothing is thrown out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

ServerInfo FaultProxy::server() const {
  ServerInfo s = upstream_;
  s.endpoint = endpoint_;
  // STS requests are sent through the proxy as well.
  s.sts_endpoint = endpoint_;
  const auto colon = endpoint_.rfind(':');
  s.port = std::atoi(endpoint_.c_str() + colon + 1);
  s.host = "127.0.0.1";
  return s;
}

nlohmann::json FaultProxy::call(std::string_view method, std::string_view path, const std::string& body) const {
  int status = 0;
  std::string answer;
  if (!http_call(control_port_, method, path, body, status, answer)) {
    fatal("the fault proxy's control port does not answer");
  }
  nlohmann::json j = nlohmann::json::parse(answer, nullptr, false);
  // Callers that drop the result, such as remove_rule(), still rely on this check: a refusal ends
  // the test here.
  if (status != 200 || j.is_discarded()) {
    fatal("fault proxy " + std::string(method) + " " + std::string(path) + " answered " + std::to_string(status) +
          ": " + answer);
  }
  return j;
}

// The text is sent unparsed, so a syntax error is judged by the proxy. An answer without "id"
// gives 0.
int FaultProxy::add_rule(std::string_view rule_json) {
  return call("POST", "/rules", std::string(rule_json)).value("id", 0);
}

int FaultProxy::add_rule(const nlohmann::json& rule) { return call("POST", "/rules", rule.dump()).value("id", 0); }

void FaultProxy::remove_rule(int id) { call("DELETE", "/rules/" + std::to_string(id), ""); }

void FaultProxy::clear_rules() { call("DELETE", "/rules", ""); }

nlohmann::json FaultProxy::rules() const { return call("GET", "/rules", ""); }

nlohmann::json FaultProxy::log() const { return call("GET", "/log", ""); }

void FaultProxy::clear_log() { call("DELETE", "/log", ""); }

}  // namespace qv::test
