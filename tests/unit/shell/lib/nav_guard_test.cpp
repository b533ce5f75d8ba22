#include "shell/lib/nav_guard.hpp"

#include <gtest/gtest.h>

#include "platform/desktop/url.hpp"
#include "shell/config/app_config.hpp"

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
    ::testing::Values(NavCase{"http://quorvane.localhost/index.html", true},
                      NavCase{"https://quorvane.localhost/index.html", true},
                      NavCase{"https://quorvane.localhost:8443/index.html?x=1#y", true},
                      NavCase{"http://QUORVANE.LOCALHOST/", true},  // lower-cased by the parser
                      NavCase{"quorvane://localhost/index.html", true}, NavCase{"quorvane://localhost", true},
                      NavCase{"quorvane://LOCALHOST/index.html", false},  // kept as written: no match
                      NavCase{"quorvane://other/index.html", false}, NavCase{"quorvane:/index.html", false},
                      NavCase{"quorvane:index.html", false}, NavCase{"http://localhost/", false},
                      NavCase{"https://quorvane.localhost.evil.example/", false}, NavCase{"https://127.0.0.1/", false},
                      NavCase{"https://[::1]/", false}, NavCase{"https://quorvane.localhost@evil.example/", false},
                      NavCase{"https://evil.example/quorvane.localhost", false}, NavCase{"file:///etc/passwd", false},
                      NavCase{"about:blank", false}, NavCase{"data:text/html,<p>hi</p>", false},
                      NavCase{"javascript:alert(1)", false}, NavCase{"other://localhost/", false},
                      NavCase{"/index.html", false}, NavCase{"", false}));

}  // namespace
}  // namespace qv::shell

namespace qv::shell {
namespace {

// The development server's origin, exactly, is admitted when asked for and only then; the
// program's own rule asks for it only in a development build started with QV_DEV_PAGE=1.
TEST(AllowNavigationDevelopmentPage, OnlyThatOriginAndOnlyWhenAdmitted) {
  const struct {
    const char* url;
    bool development_page;
  } cases[] = {
      {"http://localhost:1420/index.html", true},
      {"http://localhost:1420/src/main.tsx?t=1", true},
      {"http://LOCALHOST:1420/", true},
      {"http://localhost:1421/", false},
      {"http://localhost/", false},
      {"https://localhost:1420/", false},
      {"ws://localhost:1420/", false},
      {"http://127.0.0.1:1420/", false},
      {"http://localhost.evil.example:1420/", false},
      {"http://evil.example:1420/", false},
  };
  for (const auto& c : cases) {
    auto url = desktop::parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(allow_navigation(*url, true), c.development_page) << c.url;
    EXPECT_FALSE(allow_navigation(*url, false)) << c.url;
    ::unsetenv("QV_DEV_PAGE");
    EXPECT_FALSE(allow_navigation(*url)) << c.url;
    ::setenv("QV_DEV_PAGE", "1", 1);
    EXPECT_EQ(allow_navigation(*url), c.development_page && kDevelopmentBuild) << c.url;
    ::unsetenv("QV_DEV_PAGE");
  }
  // The own page stays admitted either way.
  auto own = desktop::parse_url("quorvane://localhost/index.html");
  EXPECT_TRUE(allow_navigation(*own, true));
  EXPECT_TRUE(allow_navigation(*own, false));
}

// The window may go to the development server exactly when its page comes from there: one
// switch decides both, so a development build started without QV_DEV_PAGE=1 keeps to the
// embedded page for navigation too.
TEST(AllowNavigationDevelopmentPage, FollowsTheSwitchThatPicksThePageSource) {
  auto development = desktop::parse_url("http://localhost:1420/index.html");
  ASSERT_TRUE(development);
  const struct {
    const char* value;  // nullptr: unset
    bool requested;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"yes", false}, {"1", kDevelopmentBuild}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("QV_DEV_PAGE", c.value, 1);
    } else {
      ::unsetenv("QV_DEV_PAGE");
    }
    const bool page_from_server = build_app_context().development_page_origin.has_value();
    const bool navigates_there = allow_navigation(*development);
    ::unsetenv("QV_DEV_PAGE");
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(page_from_server, c.requested);
    EXPECT_EQ(navigates_there, c.requested);
  }
}

}  // namespace
}  // namespace qv::shell
