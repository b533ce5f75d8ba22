#include "platform/url/url.hpp"

#include <gtest/gtest.h>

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
       }) {
    auto r = resolve_url(*base, c.ref);
    ASSERT_TRUE(r) << c.ref;
    EXPECT_EQ(serialize_url(*r), c.out) << c.ref;
  }
}

}  // namespace
}  // namespace qv::url
