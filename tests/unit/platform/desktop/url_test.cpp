/*
 * Runs parse_url over a table of URL texts and checks the scheme, host and port it gives, or that
 * it gives nothing. Each table row becomes a separate run of one parameterised test body, which
 * stops early when nothing was parsed. The rows form three groups: http and https, whose hosts
 * come out normalised; other schemes, whose hosts stay as written; and texts that must be refused.
 */
#include "platform/desktop/url.hpp"

#include <gtest/gtest.h>

namespace qv::desktop {
namespace {

struct UrlCase {
  const char* text;
  bool parses;
  const char* scheme;
  const char* host;  // nullptr: no host
  int port;          // -1: none
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// UrlCase; without it a failing row would be printed as raw bytes.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrl, SchemeHostAndPort) {
  const UrlCase& c = GetParam();
  auto url = parse_url(c.text);
  ASSERT_EQ(url.has_value(), c.parses) << c.text;
  if (!url) return;
  EXPECT_EQ(url->scheme, c.scheme) << c.text;
  if (c.host) {
    ASSERT_TRUE(url->host.has_value()) << c.text;
    EXPECT_EQ(*url->host, c.host) << c.text;
  } else {
    EXPECT_FALSE(url->host.has_value()) << c.text;
  }
  if (c.port < 0) {
    EXPECT_FALSE(url->port.has_value()) << c.text;
  } else {
    EXPECT_EQ(url->port.value_or(0), c.port) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseUrl,
    ::testing::Values(UrlCase{"http://quorvane.localhost/index.html", true, "http", "quorvane.localhost", -1},
                      UrlCase{"HTTPS://QUORVANE.LOCALHOST:8080/x?y#z", true, "https", "quorvane.localhost", 8080},
                      // Special schemes skip any run of slashes and backslashes before the host.
                      UrlCase{"http:\\\\evil.example/", true, "http", "evil.example", -1},
                      UrlCase{"http:evil.example", true, "http", "evil.example", -1},
                      UrlCase{"https://user:pw@quorvane.localhost/", true, "https", "quorvane.localhost", -1},
                      UrlCase{"https://quorvane.localhost@evil.example/", true, "https", "evil.example", -1},
                      UrlCase{"http://%71uorvane.localhost/", true, "http", "quorvane.localhost", -1},
                      UrlCase{" \thttp://quorvane.local\nhost/ ", true, "http", "quorvane.localhost", -1},
                      UrlCase{"https://127.0.0.1/", true, "https", "127.0.0.1", -1},
                      UrlCase{"http://[::1]:80/", true, "http", "[::1]", 80},
                      // Other schemes keep the host as written.
                      UrlCase{"quorvane://localhost/index.html", true, "quorvane", "localhost", -1},
                      UrlCase{"quorvane://LOCALHOST/index.html", true, "quorvane", "LOCALHOST", -1},
                      UrlCase{"QUORVANE://localhost/", true, "quorvane", "localhost", -1},
                      UrlCase{"quorvane:/index.html", true, "quorvane", nullptr, -1},
                      UrlCase{"about:blank", true, "about", nullptr, -1},
                      UrlCase{"data:text/html,hi", true, "data", nullptr, -1},
                      UrlCase{"javascript:alert(1)", true, "javascript", nullptr, -1},
                      UrlCase{"file:///etc/passwd", true, "file", "", -1},
                      // Not parseable: no scheme, bad port, empty or forbidden host, non-ASCII host.
                      UrlCase{"/index.html", false, "", nullptr, -1}, UrlCase{"", false, "", nullptr, -1},
                      UrlCase{"1http://x/", false, "", nullptr, -1},
                      UrlCase{"http://quorvane.localhost:99999/", false, "", nullptr, -1},
                      UrlCase{"http://quorvane.localhost:8a/", false, "", nullptr, -1},
                      UrlCase{"http:///", false, "", nullptr, -1}, UrlCase{"http://a%2fb/", false, "", nullptr, -1},
                      UrlCase{"http://quorvane.localh\xc3\xb6st/", false, "", nullptr, -1}));

}  // namespace
}  // namespace qv::desktop
