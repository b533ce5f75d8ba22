#include <gtest/gtest.h>

#include <stdexcept>

#include "core/legal/legal.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/unit/core/service/test_logging.hpp"

using namespace qv::core;

namespace {

class ScriptedOpener final : public BrowserOpener {
 public:
  enum class Mode { Succeed, Fail, Throw } mode = Mode::Succeed;
  std::vector<std::string> opened;
  std::expected<void, std::error_code> open_url(const std::string& url) override {
    opened.push_back(url);
    if (mode == Mode::Fail) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    if (mode == Mode::Throw) throw std::runtime_error("the launcher crashed");
    return {};
  }
};

struct Outcome {
  std::expected<void, CoreError> result;
  std::string log;
};

Outcome open_page(qv::rt::Runtime& rt, std::shared_ptr<ScriptedOpener> opener, const LegalPage& page) {
  ::testing::internal::CaptureStderr();
  auto r = rt.block_on(open_in_browser(opener, legal_page_url(page), std::string(page.label)));
  return {std::move(r), ::testing::internal::GetCapturedStderr()};
}

}  // namespace

TEST(LegalPages, OpenTheSiteAddressesAndReportFailuresByKind) {
  qv::testing::install_test_logger();
  qv::rt::Runtime rt({.workers = 1, .blocking_threads = 1});
  auto opener = std::make_shared<ScriptedOpener>();

  auto ok = open_page(rt, opener, kLicenceTerms);
  EXPECT_TRUE(ok.result.has_value());
  ASSERT_EQ(opener->opened.size(), 1u);
  EXPECT_TRUE(opener->opened[0].starts_with("https://"));
  EXPECT_TRUE(opener->opened[0].ends_with("/eula"));

  opener->mode = ScriptedOpener::Mode::Fail;
  auto failed = open_page(rt, opener, kPrivacyNotice);
  ASSERT_FALSE(failed.result.has_value());
  EXPECT_EQ(failed.result.error().kind(), ErrorKind::BrowserUnavailable);
  EXPECT_EQ(failed.result.error().message(), "Quorvane could not open a web browser on this computer.");
  EXPECT_NE(failed.log.find("could not open a page in a browser"), std::string::npos);
  EXPECT_NE(failed.log.find("privacy notice"), std::string::npos) << failed.log;
  EXPECT_TRUE(opener->opened.back().ends_with("/privacy"));

  opener->mode = ScriptedOpener::Mode::Throw;
  auto crashed = open_page(rt, opener, kLicenceTerms);
  ASSERT_FALSE(crashed.result.has_value());
  EXPECT_EQ(crashed.result.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(crashed.result.error().message(), "Could not open the licence terms.");
  EXPECT_NE(crashed.log.find("the browser-launch task failed"), std::string::npos);
}

TEST(AppInfo, ReportsVersionContractPlatformAndTray) {
  EXPECT_EQ(
      app_info_json("3.1.4", false),
      R"({"appVersion":"3.1.4","ipcContractVersion":"1.25.0","os":"linux","arch":"x86_64","trayAvailable":false})");
  EXPECT_NE(app_info_json("3.1.4", true).find(R"("trayAvailable":true)"), std::string::npos);
}
