#include "platform/semver/semver.hpp"

#include <gtest/gtest.h>

namespace qv::semver {
namespace {

TEST(Semver, ParsesStrictlyAndWritesCanonicalText) {
  for (std::string_view ok :
       {"0.4.1", "1.2.3-beta.1+build.5", "1.0.0-0.3.7", "1.0.0-x-y-z.--", "1.0.0+0001", "18446744073709551615.0.0"}) {
    auto v = parse(ok);
    ASSERT_TRUE(v) << ok << ": " << v.error();
    EXPECT_EQ(to_string(*v), ok);
  }
  for (std::string_view bad : {"0.4", "0.04.1", "v0.4.1", " 0.4.1", "0.4.1 ", "1.0.0-", "1.0.0+", "1.0.0-01",
                               "1.0.0-a..b", "1.0.0-a_b", "18446744073709551616.0.0", "1.2.3.4", "", "1..2"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
}

TEST(Semver, OrdersByPrecedenceThenBuildMetadata) {
  // Each version ranks strictly below the next.
  const std::vector<std::string_view> ascending = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0",       "1.0.0+0",       "1.0.0+00",         "1.0.0+1",    "1.0.0+01",     "1.0.0+2",       "1.0.0+10",
      "1.0.0+a",     "1.0.0+a.0",     "1.0.0+b",          "1.0.1",      "1.1.0",        "2.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = parse(ascending[i]);
    auto b = parse(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*b, *a);
  }
  EXPECT_EQ(*parse("1.4.0+7"), *parse("1.4.0+7"));
  EXPECT_NE(*parse("1.4.0"), *parse("1.4.0+7"));
}

}  // namespace
}  // namespace qv::semver
