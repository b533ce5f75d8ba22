#include "shell/lib/first_frame.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/unit/core/service/test_logging.hpp"
#include "tests/unit/shell/commands/fake_ipc.hpp"

namespace qv::shell {
namespace {

desktop::InvokeCall call_of(std::string command, const std::shared_ptr<testing::AnswerBoard>& board, int id) {
  desktop::InvokeCall call;
  call.command = std::move(command);
  call.args_json = "{}";
  call.responder = std::make_unique<testing::FakeResponder>(board, id);
  return call;
}

// The report is answered with null and logged once with the time since exec; every other
// command, and only those, reach the wrapped handler untouched.
TEST(FirstFrame, AnsweredAndLoggedOnceOtherCommandsPassThrough) {
  testing::install_test_logger();
  std::vector<std::string> passed;
  auto handler = with_first_frame_notice([&passed](desktop::InvokeCall& call) {
    passed.push_back(call.command);
    return call.command == "app_info";
  });
  auto board = std::make_shared<testing::AnswerBoard>();

  ::testing::internal::CaptureStderr();
  auto first = call_of("app_first_frame", board, 0);
  EXPECT_TRUE(handler(first));
  auto again = call_of("app_first_frame", board, 1);
  EXPECT_TRUE(handler(again));
  const std::string log = ::testing::internal::GetCapturedStderr();

  for (int id : {0, 1}) {
    auto answer = board->wait(id);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, testing::Answer::Type::Resolved);
    EXPECT_EQ(answer->text, "null");
  }
  const std::string line = "the page drew its first frame since_start_ms=";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "logged twice: " << log;

  auto info = call_of("app_info", board, 2);
  EXPECT_TRUE(handler(info));
  auto unknown = call_of("no_such_command", board, 3);
  EXPECT_FALSE(handler(unknown));
  EXPECT_EQ(passed, (std::vector<std::string>{"app_info", "no_such_command"}));
}

TEST(FirstFrame, ProcessAgeIsKnown) {
  auto a = milliseconds_since_process_start();
  ASSERT_TRUE(a);
  EXPECT_GE(*a, 0);
  EXPECT_LT(*a, 10 * 60 * 1000);  // this test binary started moments ago, not before boot
}

}  // namespace
}  // namespace qv::shell
