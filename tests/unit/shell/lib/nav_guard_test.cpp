#include "shell/lib/nav_guard.hpp"

#include <gtest/gtest.h>

#include "platform/desktop/url.hpp"

namespace qv::shell {
namespace {

struct NavCase {
  const char* url;
  bool allowed;
};

void PrintTo(const NavCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class AllowNavigation : public ::testing::TestWithParam<NavCase> {};

TEST_P(AllowNavigation, AdmitsOnlyTheOwnPage) {
  const NavCase& c = GetParam();
  auto url = desktop::parse_url(c.url);
  // What cannot be parsed is never navigated to.
  const bool allowed = url && allow_navigation(*url);
  EXPECT_EQ(allowed, c.allowed) << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AllowNavigation,
    ::testing::Values(
        NavCase{"http://quorvane.localhost/index.html", true},
        NavCase{"https://quorvane.localhost/index.html", true},
        NavCase{"https://quorvane.localhost:8443/index.html?x=1#y", true},
        NavCase{"http://QUORVANE.LOCALHOST/", true},  // lower-cased by the parser
        NavCase{"quorvane://localhost/index.html", true},
        NavCase{"quorvane://localhost", true},
        NavCase{"quorvane://LOCALHOST/index.html", false},  // kept as written: no match
        NavCase{"quorvane://other/index.html", false},
        NavCase{"quorvane:/index.html", false},
        NavCase{"quorvane:index.html", false},
        NavCase{"http://localhost/", false},
        NavCase{"https://quorvane.localhost.evil.example/", false},
        NavCase{"https://127.0.0.1/", false},
        NavCase{"https://[::1]/", false},
        NavCase{"https://quorvane.localhost@evil.example/", false},
        NavCase{"https://evil.example/quorvane.localhost", false},
        NavCase{"file:///etc/passwd", false},
        NavCase{"about:blank", false},
        NavCase{"data:text/html,<p>hi</p>", false},
        NavCase{"javascript:alert(1)", false},
        NavCase{"other://localhost/", false},
        NavCase{"/index.html", false},
        NavCase{"", false}));

}  // namespace
}  // namespace qv::shell
