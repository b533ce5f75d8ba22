/*
 * Turns the JSON description of a test server into a ServerInfo and derives from it the
 * environment of an AWS client. server() is the entry point: under a lock it looks in a
 * per-process cache and calls load() on a miss, so later requests for a kind read no file.
 * aws_env() builds the variables from a ServerInfo and export_aws_env() applies that same list to
 * the process. unique_name() stands apart and shares only its own atomic counter between calls.
 */
#include "tests/support/server.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "tests/support/fatal.hpp"

namespace qv::test {
namespace {

ServerInfo load(std::string_view kind) {
  const char* dir = std::getenv("QV_TEST_SERVERS_DIR");
  if (dir == nullptr || *dir == '\0') {
    fatal("QV_TEST_SERVERS_DIR is not set: register the test with SERVERS " + std::string(kind) +
          " in its CMakeLists.txt");
  }
  const std::string path = std::string(dir) + "/" + std::string(kind) + ".json";
  std::ifstream in(path);
  if (!in) {
    fatal(path + " is missing: the " + std::string(kind) + " fixture did not start (see the qv_server_" +
          std::string(kind) + "_start test) or the test lacks SERVERS " + std::string(kind));
  }
  nlohmann::json j = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, bad syntax yields a discarded value. Valid JSON that is no object, such
  // as [1], is caught too, because j.value() below throws on it.
  if (j.is_discarded() || !j.is_object()) {
    fatal(path + " is not a JSON object");
  }
  ServerInfo s;
  s.kind = j.value("kind", std::string(kind));
  s.endpoint = j.value("endpoint", "");
  s.host = j.value("host", "127.0.0.1");
  s.port = j.value("port", 0);
  s.region = j.value("region", "us-east-1");
  s.access_key = j.value("access_key", "");
  s.secret_key = j.value("secret_key", "");
  // Falls back to the S3 endpoint, so endpoint must be read first.
  s.sts_endpoint = j.value("sts_endpoint", s.endpoint);
  s.role_arn = j.value("role_arn", "");
  s.verifies_signatures = j.value("verifies_signatures", false);
  // Moved last, since every lookup above still reads j.
  s.raw = std::move(j);
  return s;
}

}  // namespace

const ServerInfo& server(std::string_view kind) {
  static std::mutex mutex;
  // Map nodes never move, so references handed out earlier survive later insertions.
  static std::map<std::string, ServerInfo, std::less<>> cache;
  std::lock_guard lock(mutex);
  auto it = cache.find(kind);
  if (it == cache.end()) {
    it = cache.emplace(std::string(kind), load(kind)).first;
  }
  return it->second;
}

std::vector<std::string> aws_env(const ServerInfo& s) {
  return {
      "AWS_ENDPOINT_URL=" + s.endpoint,         "AWS_ENDPOINT_URL_S3=" + s.endpoint,
      "AWS_ENDPOINT_URL_STS=" + s.sts_endpoint, "AWS_ACCESS_KEY_ID=" + s.access_key,
      "AWS_SECRET_ACCESS_KEY=" + s.secret_key,  "AWS_REGION=" + s.region,
      "AWS_DEFAULT_REGION=" + s.region,
  };
}

void export_aws_env(const ServerInfo& s) {
  for (const std::string& e : aws_env(s)) {
    // Splits at the first '=' only, so a value containing '=' stays whole: "A=b=c" sets A to
    // "b=c".
    const auto eq = e.find('=');
    ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  for (const char* name : {"AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_CONFIG_FILE"}) {
    ::unsetenv(name);
  }
}

std::string unique_name(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  std::string p;
  for (char c : prefix) {
    // Thirty characters leave room for the rest: 30 + 10 (pid) + 10 (counter) + 6 (hex) + 3 dashes
    // is 59, within the limit of 63.
    if (p.size() == 30) break;
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c >= 'A' && c <= 'Z') {
      p += static_cast<char>(c - 'A' + 'a');
    } else {
      p += alnum ? c : '-';
    }
  }
  while (!p.empty() && p.back() == '-') p.pop_back();
  while (!p.empty() && p.front() == '-') p.erase(p.begin());
  if (p.empty()) p = "t";
  std::random_device rd;
  char rnd[8];
  // The mask keeps 24 bits, which is exactly six hex digits and a terminator.
  std::snprintf(rnd, sizeof rnd, "%06x", static_cast<unsigned>(rd() & 0xffffff));
  std::ostringstream out;
  out << p << '-' << ::getpid() << '-' << ++counter << '-' << rnd;
  return out.str();
}

}  // namespace qv::test
