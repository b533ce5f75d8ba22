/*
 * Drives command-line tools through sh() and hands the files they write back as strings, all
 * inside folders the caller supplies. A Key from make_key() goes into sign() or sign_file(), which
 * return the signature file as base64. Server creates its certificates, starts the Python script
 * as a child process and then exchanges files with it: routes.json carries the answers in,
 * server.out brings back the port and requests.jsonl the requests. The folder given to a Server
 * must therefore outlive it. A tool that fails surfaces as std::runtime_error.
 */
#pragma once
// Fixtures of the updater's tests: a temporary folder, minisign keys and signatures made with
// the minisign tool, and a local HTTPS server (tests/support/py/update_server.py) whose
// certificate comes from a throwaway CA made here with openssl; SSL_CERT_FILE points at it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto/encoding.hpp"

// posix_spawnp takes the environment as an argument; passing this one gives the child the
// variables of the test process.
extern char** environ;

namespace qv::test::update {

// A file that cannot be opened reads as an empty string. Server relies on this when it polls for
// server.out and when no request log exists yet.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a shell command; throws when it fails.
inline void sh(const std::string& command) {
  // The tool's own output is discarded, so the command text in the exception is the only clue to
  // what failed.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string that it can
    // modify.
    std::string templ = (std::filesystem::temp_directory_path() / "qv-update-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken the owner's permissions off the folder; without them remove_all could
    // not list or delete its entries. The error code keeps the destructor from throwing.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
  }
};

// A minisign key pair without a password.
struct Key {
  std::filesystem::path secret;
  std::string public_file;  // the public-key file's text
  std::string text() const { return crypto::base64_encode(public_file); }
};

inline Key make_key(const std::filesystem::path& dir, const std::string& name = "key") {
  Key k;
  k.secret = dir / (name + ".key");
  const auto pub = dir / (name + ".pub");
  // -W leaves the secret key without a password, so that signing never prompts, and -f lets a
  // second call with the same name replace the earlier pair.
  sh("minisign -G -W -f -p '" + pub.string() + "' -s '" + k.secret.string() + "'");
  k.public_file = read_file(pub);
  return k;
}

// The signature file of `data`, as the base64 text the manifest carries.
inline std::string sign(const Key& key, const std::filesystem::path& dir, std::string_view data,
                        const std::string& trusted_comment, bool legacy = false) {
  // Shared by all keys and folders, so each call gets fresh names. Only the first use increments
  // it: the third call writes signed-3 and then signed-3.minisig.
  static int counter = 0;
  const auto file = dir / ("signed-" + std::to_string(++counter));
  write_file(file, data);
  const auto sig = dir / ("signed-" + std::to_string(counter) + ".minisig");
  sh(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + key.secret.string() + "' -m '" + file.string() +
     "' -x '" + sig.string() + "' -t '" + trusted_comment + "'");
  return crypto::base64_encode(read_file(sig));
}

// The signature file of the file at `path`, as base64 text.
inline std::string sign_file(const Key& key, const std::filesystem::path& path, const std::string& trusted_comment) {
  const std::filesystem::path sig = path.string() + ".minisig";
  sh("minisign -S -s '" + key.secret.string() + "' -m '" + path.string() + "' -x '" + sig.string() + "' -t '" +
     trusted_comment + "'");
  return crypto::base64_encode(read_file(sig));
}

// The last `n` bytes of a file (all of it when shorter).
inline std::string read_tail(const std::filesystem::path& p, std::size_t n) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  // The stream was opened at its end, so the position is the size. With 10 bytes and n = 4 it
  // seeks to 6 and reads 4; with 3 bytes it seeks to 0 and reads 3.
  const auto size = static_cast<std::size_t>(in.tellg());
  const std::size_t take = std::min(size, n);
  in.seekg(static_cast<std::streamoff>(size - take));
  std::string out(take, '\0');
  in.read(out.data(), static_cast<std::streamsize>(take));
  return out;
}

// The local HTTPS server. Its certificate names 127.0.0.1 and localhost.
class Server {
 public:
  explicit Server(const std::filesystem::path& dir) : dir_(dir) {
    const std::string d = dir.string();
    // The CA signs itself. CA:TRUE and keyCertSign are what allow a verifier to accept the server
    // certificate issued below.
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + d + "/ca.key' -out '" +
       d +
       "/ca.pem' -days 2 -subj /CN=qv-update-test-ca -addext basicConstraints=critical,CA:TRUE -addext "
       "keyUsage=critical,keyCertSign,cRLSign");
    sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + d + "/srv.key' -out '" + d +
       "/srv.csr' -subj /CN=127.0.0.1");
    // Clients match the host against these alternative names, one as an IP address and one as a
    // DNS name. They are added at signing time through -extfile, not in the request.
    write_file(dir / "ext.cnf",
               "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    sh("openssl x509 -req -in '" + d + "/srv.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
       "/ca.key' -CAcreateserial -out '" + d + "/srv.pem' -days 2 -extfile '" + d + "/ext.cnf'");
    ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
    // Written before the child starts, so the path passed as --routes already exists.
    routes({});

    int in[2];
    if (::pipe(in) != 0) throw std::runtime_error("pipe");
    const std::string script = std::string(std::getenv("QV_SOURCE_DIR") ? std::getenv("QV_SOURCE_DIR") : ".") +
                               "/tests/support/py/update_server.py";
    const std::string out = (dir / "server.out").string();
    std::vector<std::string> args{"python3",  script,
                                  "--cert",   d + "/srv.pem",
                                  "--key",    d + "/srv.key",
                                  "--routes", (dir / "routes.json").string(),
                                  "--log",    (dir / "requests.jsonl").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    // The child must not hold the write end of its own standard input, or it could never see end
    // of file there.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    // The write end stays open for the life of this object. Close-on-exec keeps processes started
    // later from inheriting it and holding the pipe open after the destructor closes it.
    stdin_ = in[1];
    ::fcntl(stdin_, F_SETFD, FD_CLOEXEC);
    // Waits for the server's "PORT n" line (a readiness wait, bounded).
    for (int i = 0; i < 400 && port_ == 0; ++i) {
      // The newline check rejects a half-written line: "PORT 81" could be the start of "PORT
      // 8123". The loop sleeps at most 400 times 50 ms, about 20 seconds.
      const std::string text = read_file(out);
      if (text.rfind("PORT ", 0) == 0 && text.find('\n') != std::string::npos)
        port_ = std::stoi(text.substr(5));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (port_ == 0) throw std::runtime_error("the update server did not start");
  }
  // Waiting for the child leaves no zombie and ensures the server has stopped before the caller
  // removes the folder it writes to.
  ~Server() {
    ::close(stdin_);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  int port() const { return port_; }
  // The default and "localhost" match the certificate; another name would fail a client's host
  // check.
  std::string base(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_);
  }

  // Replaces every route.
  void routes(const nlohmann::json& table) {
    routes_ = table;
    // The rename swaps in a complete file in one step, so the server reads either the old table or
    // the new one, never a partial write.
    write_file(dir_ / "routes.json.new", routes_.dump());
    std::filesystem::rename(dir_ / "routes.json.new", dir_ / "routes.json");
  }
  void route(const std::string& path, const nlohmann::json& answer) {
    // Adds the path or overwrites its earlier answer. Passing routes_ to routes() assigns it to
    // itself, which is harmless because the JSON type takes its operand by value.
    routes_[path] = answer;
    routes(routes_);
  }
  // The requests received so far, oldest first.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    // Each line is one JSON document. A missing log gives an empty list, while a malformed line
    // makes parse throw.
    std::istringstream lines(read_file(dir_ / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::filesystem::path dir_;
  nlohmann::json routes_ = nlohmann::json::object();
  pid_t pid_ = 0;
  int stdin_ = -1;
  // Zero until the child has announced its port, which is what the wait loop tests.
  int port_ = 0;
};

}  // namespace qv::test::update
