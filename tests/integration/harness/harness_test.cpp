// The C++ side of the harness: server descriptions, unique names, the fault proxy handle.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>

#include "tests/support/fault_proxy.hpp"
#include "tests/support/server.hpp"

namespace {

// The status stays 0 when the transfer itself fails, so a check against 200, 403 or 503 also fails
// on a refused connection.
struct Reply {
  long status = 0;
  std::string body;
};

// libcurl may deliver one body in several pieces, so each is appended; returning a count other
// than size * n would abort the transfer as a write error.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One SigV4-signed request with libcurl's own signer.
Reply send(const std::string& method, const std::string& url, const qv::test::ServerInfo& s,
           const std::string& secret) {
  Reply r;
  CURL* c = curl_easy_init();
  const std::string sigv4 = "aws:amz:" + s.region + ":s3";
  const std::string userpwd = s.access_key + ":" + secret;
  // libcurl keeps only the pointer to this list, so it is freed after the transfer and not before.
  curl_slist* headers = curl_slist_append(
      nullptr, "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(c, CURLOPT_USERPWD, userpwd.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  // The asterisk switches off proxies for every host, so an http_proxy in the environment cannot
  // reroute requests meant for a local server.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (curl_easy_perform(c) == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

TEST(Harness, UniqueNamesAreBucketSafeAndDistinct) {
  std::set<std::string> seen;
  // One leading character plus 2 to 62 more allows 3 to 63 characters, with no capitals, dots or
  // underscores.
  const std::regex bucket_safe("^[a-z0-9][a-z0-9-]{2,62}$");
  for (const char* prefix : {"Upload Test", "x", "", "a_very_long_prefix_that_goes_past_thirty"}) {
    const std::string n = qv::test::unique_name(prefix);
    EXPECT_TRUE(std::regex_match(n, bucket_safe)) << n;
    EXPECT_TRUE(seen.insert(n).second) << n;
  }
}

TEST(Harness, ExportedEnvironmentPointsAtTheServer) {
  const auto& moto = qv::test::server("moto");
  ::setenv("AWS_SESSION_TOKEN", "stale", 1);
  // The stale token set above must be removed by this call, not left beside keys it does not
  // belong to.
  qv::test::export_aws_env(moto);
  EXPECT_EQ(std::string(std::getenv("AWS_ENDPOINT_URL")), moto.endpoint);
  EXPECT_EQ(std::string(std::getenv("AWS_ACCESS_KEY_ID")), moto.access_key);
  EXPECT_EQ(std::getenv("AWS_SESSION_TOKEN"), nullptr);
  EXPECT_TRUE(moto.endpoint.starts_with("http://127.0.0.1:"));
}

class HarnessProxy : public testing::TestWithParam<const char*> {};

TEST_P(HarnessProxy, SlowDownIsInjectedOnceAndLogged) {
  const auto& srv = qv::test::server(GetParam());
  qv::test::FaultProxy proxy{srv};
  const std::string bucket = qv::test::unique_name("cpp-slow");
  const std::string url = proxy.endpoint() + "/" + bucket;
  ASSERT_EQ(send("PUT", url, srv, srv.secret_key).status, 200);
  // The rule is added after the PUT and matches only the listing; nth 1 makes it answer the first
  // such GET, so the second reaches the server.
  const int id = proxy.add_rule(R"({"match": {"method": "GET", "query": "list-type=2"},
      "nth": 1, "action": {"respond": {"status": 503, "code": "SlowDown",
      "headers": {"Retry-After": "2"}}}})");
  const Reply slow = send("GET", url + "?list-type=2", srv, srv.secret_key);
  EXPECT_EQ(slow.status, 503);
  EXPECT_NE(slow.body.find("<Code>SlowDown</Code>"), std::string::npos) << slow.body;
  EXPECT_EQ(send("GET", url + "?list-type=2", srv, srv.secret_key).status, 200);

  const nlohmann::json log = proxy.log();
  ASSERT_EQ(log.size(), 3u) << log.dump();
  EXPECT_EQ(log[0]["method"], "PUT");
  EXPECT_EQ(log[1]["status"], 503);
  EXPECT_EQ(log[1]["rule"], id);
  EXPECT_EQ(log[2]["status"], 200);
  EXPECT_EQ(log[2]["query"], "list-type=2");
  // The second listing fits the match too, yet the count stays at one.
  EXPECT_EQ(proxy.rules()[0]["fired"], 1);
}

INSTANTIATE_TEST_SUITE_P(Servers, HarnessProxy, testing::Values("moto", "rgw"));

TEST(Harness, RgwRefusesAWrongSecret) {
  const auto& rgw = qv::test::server("rgw");
  // A server that skips the signature check would accept the wrong secret, and the refusal below
  // would prove nothing.
  ASSERT_TRUE(rgw.verifies_signatures);
  const Reply good = send("GET", rgw.endpoint + "/", rgw, rgw.secret_key);
  EXPECT_EQ(good.status, 200) << good.body;
  const Reply bad = send("GET", rgw.endpoint + "/", rgw, "not-the-secret");
  EXPECT_EQ(bad.status, 403);
  EXPECT_NE(bad.body.find("SignatureDoesNotMatch"), std::string::npos) << bad.body;
}

}  // namespace
