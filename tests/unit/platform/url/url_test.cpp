#include "platform/url/url.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace qv::url {
namespace {

TEST(SerializeUrl, WritesOneTextPerAddress) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"HTTPS://Updates.Example.COM:443/a/b?x=1", "https://updates.example.com/a/b?x=1"},
           {"https://example.com", "https://example.com/"},
           {"https://example.com?q", "https://example.com/?q"},
           {"https://example.com:8443/p", "https://example.com:8443/p"},
           {"http://example.com:80/p", "http://example.com/p"},
           {"https://example.com:80/p", "https://example.com:80/p"},
           {"https://127.0.0.1\\@localhost:8443/latest.json", "https://127.0.0.1/@localhost:8443/latest.json"},
           {"https://h.example\\a\\b?x\\y#z\\w", "https://h.example/a/b?x\\y#z\\w"},
           {"HTTPS:\\\\h.example\\p", "https://h.example/p"},
           {"custom://h.example/a\\b", "custom://h.example/a\\b"},
       }) {
    auto u = parse_url(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(serialize_url(*u), c.out) << c.in;
  }
}

TEST(ResolveUrl, ResolvesLocationsAgainstTheRequest) {
  auto base = parse_url("https://h.example:8443/dir/latest.json?x");
  ASSERT_TRUE(base);
  struct Case {
    std::string_view ref;
    std::string_view out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://other.example/x", "https://other.example/x"},
           {"//other.example/y", "https://other.example/y"},
           {"/root", "https://h.example:8443/root"},
           {"next.json", "https://h.example:8443/dir/next.json"},
           {"http://h.example/plain", "http://h.example/plain"},
           {"\\\\other.example/z", "https://other.example/z"},
           {"/\\other.example/z", "https://other.example/z"},
           {"\\root\\x", "https://h.example:8443/root/x"},
           {"sub\\next.json", "https://h.example:8443/dir/sub/next.json"},
       }) {
    auto r = resolve_url(*base, c.ref);
    ASSERT_TRUE(r) << c.ref;
    EXPECT_EQ(serialize_url(*r), c.out) << c.ref;
  }
}

TEST(SerializeUrl, LibcurlReadsTheHostAndPortThatWereParsed) {
  // The written-out address names, for libcurl, the host and port this parser found in it.
  for (std::string_view in :
       {"https://127.0.0.1\\@localhost:8443/latest.json", "https://127.0.0.1:8443\\@localhost:9443/latest.json",
        "https://user:pw@127.0.0.1\\\\@localhost/x", "https://a@b@127.0.0.1:8443/x", "https://127.0.0.1?@localhost/",
        "https://127.0.0.1#@localhost/", "https://127.0.0.1/\\@localhost/", "HTTPS:\\\\127.0.0.1\\@localhost/",
        "https://127.0.0.1%2f@localhost/"}) {
    SCOPED_TRACE(in);
    auto u = parse_url(in);
    if (!u) continue;  // refused here: nothing is sent
    const std::string text = serialize_url(*u);
    CURLU* h = curl_url();
    ASSERT_EQ(curl_url_set(h, CURLUPART_URL, text.c_str(), 0), CURLUE_OK) << text;
    char* host = nullptr;
    char* port = nullptr;
    ASSERT_EQ(curl_url_get(h, CURLUPART_HOST, &host, 0), CURLUE_OK) << text;
    curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    EXPECT_EQ(std::string(host), *u->host) << text;
    EXPECT_EQ(std::string(port ? port : ""), std::to_string(u->port.value_or(443))) << text;
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(h);
  }
}

}  // namespace
}  // namespace qv::url
