#include "core/redact/logging.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "platform/log/log.hpp"

namespace qv::core {
namespace {

// Runs `body` in a child process whose environment has QV_LOG and NO_COLOR as given (nullopt:
// unset) and whose standard error goes to a file; returns what the child wrote there.
std::string run_child(std::optional<std::string> qv_log, std::optional<std::string> no_color,
                      const std::function<void()>& body, bool close_stderr = false) {
  char name[] = "/tmp/qv-logging-test-XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (qv_log) {
      setenv("QV_LOG", qv_log->c_str(), 1);
    } else {
      unsetenv("QV_LOG");
    }
    if (no_color) {
      setenv("NO_COLOR", no_color->c_str(), 1);
    } else {
      unsetenv("NO_COLOR");
    }
    if (close_stderr) {
      ::close(2);
    } else {
      dup2(fd, 2);
    }
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed";
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  ::close(fd);
  ::unlink(name);
  return ss.str();
}

int count_lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

void emit_mix() {
  init_logging();
  QV_INFO("quorvane_core::instance", "core info", {"path", "/data"});
  QV_INFO("quorvane_lib::tray", "shell info");
  QV_DEBUG("quorvane_core::aws::errors", "core debug");
  QV_INFO("aws_sdk_s3::client", "client info");
  QV_WARN("aws_sdk_s3::client", "client warn");
  QV_DEBUG("aws_sdk_s3::client", "client debug");
}

TEST(InitLogging, DefaultFilterWhenUnset) {
  const std::string out = run_child(std::nullopt, "1", emit_mix);
  EXPECT_NE(out.find(" INFO quorvane_core::instance: core info path=/data\n"), std::string::npos);
  EXPECT_NE(out.find(" INFO quorvane_lib::tray: shell info\n"), std::string::npos);
  EXPECT_NE(out.find(" WARN aws_sdk_s3::client: client warn\n"), std::string::npos);
  EXPECT_EQ(out.find("client info"), std::string::npos);
  EXPECT_EQ(out.find("debug"), std::string::npos);
  EXPECT_EQ(count_lines(out), 3);
}

TEST(InitLogging, DirectivesFromTheEnvironment) {
  struct Case {
    std::string qv_log;
    int lines;
  };
  const std::vector<Case> cases = {
      {"debug", 6},                                        // every target at debug
      {"", 0},                                             // empty: nothing at all
      {",,", 0},                                           // commas only: nothing at all
      {"debug,quorvane_core=trace,quorvane_lib=what", 3},  // one bad piece: the default
      {"error", 0},
      {"quorvane_core::aws=debug", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_lines(run_child(c.qv_log, "1", emit_mix)), c.lines) << "QV_LOG=" << c.qv_log;
  }
}

TEST(InitLogging, ColoursUnlessNoColorIsNonEmpty) {
  const std::string coloured = run_child(std::nullopt, std::nullopt, emit_mix);
  EXPECT_NE(coloured.find("\x1b[32m INFO\x1b[0m"), std::string::npos);
  const std::string empty_no_color = run_child(std::nullopt, "", emit_mix);
  EXPECT_NE(empty_no_color.find('\x1b'), std::string::npos);
  const std::string plain = run_child(std::nullopt, "yes", emit_mix);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
}

TEST(InitLogging, EveryRecordIsRedactedWithAndWithoutColours) {
  auto body = [] {
    init_logging();
    QV_WARN("quorvane_core::accounts", "stored", {"password", "hunter22"}, {"key", "AKIAIOSFODNN7EXAMPLE"},
            {"token", "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/=_"});
  };
  for (std::optional<std::string> no_color : {std::optional<std::string>("1"), std::optional<std::string>()}) {
    const std::string out = run_child(std::nullopt, no_color, body);
    // "=" belongs to the base64 alphabet, so the opaque run swallows the field's name too.
    EXPECT_NE(out.find("stored password=<redacted> key=<redacted> <redacted>\n"), std::string::npos) << out;
  }
}

TEST(InitLogging, SecondCallKeepsTheFirstAndNoStderrIsSilent) {
  const std::string out = run_child("error", "1", [] {
    init_logging();
    setenv("QV_LOG", "trace", 1);
    init_logging();
    QV_INFO("quorvane_core::x", "still filtered by the first set-up");
    QV_ERROR("quorvane_core::x", "written");
  });
  EXPECT_EQ(count_lines(out), 1);
  EXPECT_NE(out.find("written"), std::string::npos);
  run_child(std::nullopt, "1", emit_mix, /*close_stderr=*/true);  // exits normally
}

}  // namespace
}  // namespace qv::core
