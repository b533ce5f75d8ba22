/*
 * Checks that the updater's settings are filled from the endpoint, key, version and install
 * flavour it is given, and that a malformed version of the program itself is refused with a fixed
 * message and a log record.
 */
#include "core/updater/config/config.hpp"

#include <gtest/gtest.h>

#include "tests/unit/core/service/test_logging.hpp"

namespace qv::core::updater {
namespace {

TEST(UpdaterConfig, FillsUserAgentTargetAndTrimsTheKey) {
  // The key has a multi-byte Unicode space in front, so trimming ASCII whitespace alone would not
  // be enough.
  auto c = updater_config_for("https://u.example/latest.json", "\xE2\x80\x83 UldTIGtleQ==\n\t", "0.4.1",
                              InstallFlavour::Rpm);
  EXPECT_EQ(c.user_agent, "Quorvane/0.4.1");
  EXPECT_EQ(c.target, "linux-x86_64");
  EXPECT_EQ(c.public_key, "UldTIGtleQ==");
  EXPECT_EQ(c.flavour, InstallFlavour::Rpm);
  EXPECT_EQ(flavour_name(c.flavour), "Rpm");
  // The build's own values: this build's endpoint and key, whatever they are.
  auto built = build_updater_config("1.0.0", InstallFlavour::SelfUpdating);
  EXPECT_TRUE(built.endpoint.starts_with("https://"));
}

TEST(UpdaterConfig, OwnVersionIsParsedStrictly) {
  qv::testing::install_test_logger();
  auto ok = check_own_version("1.2.3-beta.1+build.5");
  ASSERT_TRUE(ok);
  EXPECT_EQ(semver::to_string(*ok), "1.2.3-beta.1+build.5");
  // A missing third number, a leading zero, a prefix and a leading space.
  for (std::string_view bad : {"0.4", "0.04.1", "v0.4.1", " 0.4.1"}) {
    ::testing::internal::CaptureStderr();
    auto r = check_own_version(bad);
    // Taken before the fatal check below, which would otherwise leave the test with stderr still
    // captured.
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), CoreError(errors::Internal{.message = "This build's version number is unreadable."}));
    EXPECT_NE(log.find("this build's own version is not valid semver"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace qv::core::updater
