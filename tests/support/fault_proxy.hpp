#pragma once
// RAII handle of the fault-injecting proxy (tests/support/py/qvtest/proxy.py) for C++ tests.
//
//   qv::test::FaultProxy proxy{qv::test::server("rgw")};
//   proxy.add_rule(R"({"match": {"method": "GET"}, "nth": 1,
//                      "action": {"respond": {"status": 503, "code": "SlowDown"}}})");
//   ... point the client at proxy.endpoint() (or proxy.server()) ...
//   EXPECT_EQ(proxy.log()[0]["status"], 503);
//
// The rule format, actions and log entries are described in tests/support/README.md.

#include <sys/types.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tests/support/server.hpp"

namespace qv::test {

class FaultProxy {
 public:
  // Spawns the proxy on a free port of 127.0.0.1 in front of `upstream` and waits until it
  // listens. With a ServerInfo the proxy also knows the upstream's keys, which the `mutate`
  // action and re-signing after `ignore_range` need. `rules` is a JSON array loaded at start.
  explicit FaultProxy(const ServerInfo& upstream, const nlohmann::json& rules = nlohmann::json::array());
  explicit FaultProxy(std::string_view upstream_endpoint, const nlohmann::json& rules = nlohmann::json::array());
  // Stops the proxy (SIGTERM, then SIGKILL). It also stops by itself when this process ends
  // or its time bound (QV_TEST_PROXY_LIFETIME seconds, default 1200) passes.
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // "http://127.0.0.1:PORT": where the client under test sends its requests.
  const std::string& endpoint() const { return endpoint_; }
  // The upstream's description with the proxy's endpoint (same keys, region, role).
  ServerInfo server() const;

  // Adds one rule (JSON object, as text or value); returns its id. A malformed rule ends
  // the test with the proxy's reason.
  int add_rule(std::string_view rule_json);
  int add_rule(const nlohmann::json& rule);
  int add_rule(const char* rule_json) { return add_rule(std::string_view(rule_json)); }
  int add_rule(const std::string& rule_json) { return add_rule(std::string_view(rule_json)); }
  void remove_rule(int id);
  void clear_rules();
  // The rules with their "matched" and "fired" counters.
  nlohmann::json rules() const;
  // The request log: an array of {"seq", "method", "path", "query", "headers", "status",
  // "rule", "action", ...} in arrival order.
  nlohmann::json log() const;
  void clear_log();

 private:
  void start(std::string upstream_endpoint, const ServerInfo* keys, const nlohmann::json& rules);
  nlohmann::json call(std::string_view method, std::string_view path, const std::string& body) const;

  ServerInfo upstream_;
  pid_t pid_ = -1;
  std::string dir_;
  std::string endpoint_;
  int control_port_ = 0;
};

}  // namespace qv::test
