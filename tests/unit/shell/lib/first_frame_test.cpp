#include "shell/lib/first_frame.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/core/service/test_logging.hpp"

namespace qv::shell {
namespace {

// Logged once with the time since exec, however often the page reports.
TEST(FirstFrame, LoggedOnce) {
  testing::install_test_logger();
  auto notice = first_frame_notice();
  ::testing::internal::CaptureStderr();
  notice();
  notice();
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string line = "the page drew its first frame since_start_ms=";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "logged twice: " << log;
}

TEST(FirstFrame, ProcessAgeIsKnown) {
  auto a = milliseconds_since_process_start();
  ASSERT_TRUE(a);
  EXPECT_GE(*a, 0);
  EXPECT_LT(*a, 10 * 60 * 1000);  // this test binary started moments ago, not before boot
}

}  // namespace
}  // namespace qv::shell
