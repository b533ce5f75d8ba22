/*
 * Covers the path from a configured command line to credentials: splitting it into words, starting
 * the program directly, and parsing the JSON it prints. The first two tests exercise splitting and
 * parsing as pure functions. The fixture tests then run small scripts through the whole path,
 * including a non-zero exit, a timeout and a program that is not there. Error texts must describe
 * the failure without repeating what the program printed.
 */
#include "platform/aws/credential_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qv::aws {
namespace {

using Words = std::vector<std::string>;

TEST(CredentialProcess, SplitsLikeShellWithoutExpanding) {
  EXPECT_EQ(split_command_line("/usr/bin/tool --profile x"), (Words{"/usr/bin/tool", "--profile", "x"}));
  EXPECT_EQ(split_command_line("  a   'b c'  \"d \\\" e\" f\\ g  "), (Words{"a", "b c", "d \" e", "f g"}));
  EXPECT_EQ(split_command_line("tool $(rm -rf ~) ; echo `x` | y > z"),
            (Words{"tool", "$(rm", "-rf", "~)", ";", "echo", "`x`", "|", "y", ">", "z"}));
  // Quoted parts that touch join into one word, and a pair of empty quotes still produces an empty
  // word.
  EXPECT_EQ(split_command_line("a''b \"\""), (Words{"ab", ""}));
  // An unclosed quote or a trailing backslash yields no value rather than a guess at the words.
  EXPECT_FALSE(split_command_line("a 'b").has_value());
  EXPECT_FALSE(split_command_line("a \"b").has_value());
  EXPECT_FALSE(split_command_line("a \\").has_value());
}

TEST(CredentialProcess, ParsesOutput) {
  auto c = parse_credential_process_output(
      R"({"Version":1,"AccessKeyId":"AK","SecretAccessKey":"SK","SessionToken":"ST","Expiration":"2030-01-01T00:00:00Z"})");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->access_key_id, "AK");
  EXPECT_EQ(c->session_token, "ST");
  EXPECT_TRUE(c->expiry.has_value());
  EXPECT_FALSE(parse_credential_process_output(R"({"Version":2,"AccessKeyId":"AK","SecretAccessKey":"SK"})"));
  const auto bad = parse_credential_process_output(R"({"Version":1,"AccessKeyId":"SECRETISH"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().find("SECRETISH"), std::string::npos);
}

// The process id in the directory name keeps test processes that run at the same time apart. Each
// test gets the directory anew and removes it with its scripts.
class CredentialProcessRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qv-cp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string script(const std::string& name, const std::string& body) {
    const auto p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is made executable and run.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(CredentialProcessRun, RunsWithoutAShell) {
  const std::string marker = (dir_ / "marker").string();
  const std::string tool =
      script("tool", "printf '{\"Version\":1,\"AccessKeyId\":\"%s\",\"SecretAccessKey\":\"s\"}' \"$1\"\n");
  // Were this run through a shell, the ';' would run touch.
  auto c = run_credential_process("'" + tool + "' 'a;b' ; touch " + marker, std::chrono::seconds(10));
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->access_key_id, "a;b");
  EXPECT_EQ(c->provider_name, "credential-process");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(CredentialProcessRun, FailuresAreDescribedWithoutOutput) {
  const auto failing = run_credential_process(script("fail", "echo SECRETOUT; exit 3\n"), std::chrono::seconds(10));
  ASSERT_FALSE(failing.has_value());
  EXPECT_NE(failing.error().find("exit status 3"), std::string::npos);
  EXPECT_EQ(failing.error().find("SECRETOUT"), std::string::npos);

  // With exec, sleep takes over the script's own process, so no separate child is left running.
  // The 200 ms limit ends long before the 30 s sleep.
  const auto slow = run_credential_process(script("slow", "exec sleep 30\n"), std::chrono::milliseconds(200));
  ASSERT_FALSE(slow.has_value());
  EXPECT_NE(slow.error().find("in time"), std::string::npos);

  EXPECT_FALSE(run_credential_process((dir_ / "missing-tool").string(), std::chrono::seconds(5)).has_value());
  EXPECT_FALSE(run_credential_process("", std::chrono::seconds(5)).has_value());
}

}  // namespace
}  // namespace qv::aws
