#pragma once
// Test servers of a ctest run (moto, Ceph RGW) as described by their launchers, and the
// helpers tests use with them. See tests/support/README.md.
//
// Every function here ends the calling test process with a clear message on stderr when the
// harness is not set up (missing description file, proxy that cannot start): a missing server
// is a broken test registration, never a condition to handle.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::test {

// One S3 server as its launcher wrote it to $QV_TEST_SERVERS_DIR/<kind>.json.
struct ServerInfo {
  std::string kind;      // "moto", "rgw"
  std::string endpoint;  // "http://127.0.0.1:PORT" (S3, STS and IAM on the same port)
  std::string host;      // "127.0.0.1"
  int port = 0;
  std::string region;  // "us-east-1"
  std::string access_key;
  std::string secret_key;
  std::string sts_endpoint;          // same as endpoint for both servers
  std::string role_arn;              // a role the access key may assume (AssumeRole)
  bool verifies_signatures = false;  // true for RGW; moto accepts any signature
  nlohmann::json raw;                // the whole description (dns_name, processes, log, ...)
};

// The server of `kind` ("moto" or "rgw") started for this run by the CTest fixture that
// qv_test(... SERVERS <kind>) attaches. Read once per process; the reference stays valid.
const ServerInfo& server(std::string_view kind);

// "NAME=value" entries pointing an AWS client at `s`: AWS_ENDPOINT_URL, AWS_ENDPOINT_URL_S3,
// AWS_ENDPOINT_URL_STS, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_REGION,
// AWS_DEFAULT_REGION.
std::vector<std::string> aws_env(const ServerInfo& s);

// Sets aws_env(s) in this process's environment (children inherit it) and unsets
// AWS_SESSION_TOKEN, AWS_PROFILE and AWS_CONFIG_FILE so nothing of the machine leaks in.
void export_aws_env(const ServerInfo& s);

// A bucket-safe name (lowercase letters, digits, '-'; at most 63 characters) unique across
// every test of the run: "<prefix>-<pid>-<counter>-<random hex>". Servers are shared by all
// tests of a run, so every test creates its own buckets with this.
std::string unique_name(std::string_view prefix = "t");

}  // namespace qv::test
