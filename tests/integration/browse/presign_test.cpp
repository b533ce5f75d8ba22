// Presigned download links against Ceph RGW, which checks signatures and validity: the link
// is fetched with the curl tool, started with an argument vector (no shell).

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/browse/details.hpp"
#include "tests/support/s3_fixture.hpp"

extern char** environ;

namespace qv::core::browse::testing {
namespace {

struct Ran {
  int exit_code = -1;
  std::string out;  // standard output
};

// Runs argv[0] (looked up on PATH) with these arguments and collects its standard output.
Ran run_argv(const std::vector<std::string>& argv) {
  Ran ran;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return ran;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned == 0) {
    char buf[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) ran.out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) ran.exit_code = WEXITSTATUS(status);
  }
  close(pipe_fds[0]);
  return ran;
}

// The HTTP status curl got for a GET of `url`, its body in `body_file`.
std::string curl_status(const std::string& url, const std::string& body_file) {
  return run_argv({"curl", "-s", "-o", body_file, "-w", "%{http_code}", "--max-time", "20", url}).out;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class PresignOnRgw : public ::testing::Test {
 protected:
  void SetUp() override {
    bucket_ = test::unique_name("browse-presign");
    ASSERT_TRUE(h_.run(create_bucket(h_.client(), bucket_)));
    ASSERT_TRUE(h_.run(put_one(h_.client(), bucket_, "a dir/a file+1.txt", "presigned body")));
  }
  void TearDown() override { std::remove(out_.c_str()); }

  BrowseHarness h_{test::server("rgw")};
  std::string bucket_;
  std::string out_ = ::testing::TempDir() + "/presigned-" + test::unique_name("body");
};

TEST_F(PresignOnRgw, LinkDownloadsAndNeverOutlivesTheCredentials) {
  const auto before = now_ms();
  auto link = h_.run(objects_presign_get(h_.state, {kAccount, bucket_, "a dir/a file+1.txt", 120}));
  ASSERT_TRUE(link.has_value()) << to_json_text(link.error());
  EXPECT_GE(link->expires_at, before - before % 1000 + 120000);
  EXPECT_LE(link->expires_at, before + 125000);
  EXPECT_EQ(curl_status(link->url, out_), "200") << link->url;
  EXPECT_EQ(read_file(out_), "presigned body");

  // A link whose signature was tampered with is refused: the server really checks it.
  std::string tampered = link->url;
  const auto sig = tampered.find("X-Amz-Signature=") + 16;
  tampered[sig] = tampered[sig] == '0' ? '1' : '0';
  EXPECT_EQ(curl_status(tampered, out_), "403");

  // Temporary credentials that end in a minute end the link's promise with them.
  h_.source->expiry_ms = before + 60000;
  auto short_lived = h_.run(objects_presign_get(h_.state, {kAccount, bucket_, "a dir/a file+1.txt", 3600}));
  ASSERT_TRUE(short_lived.has_value());
  EXPECT_EQ(short_lived->expires_at, before + 60000);

  for (std::uint32_t bad : {0u, 604801u}) {
    auto r = h_.run(objects_presign_get(h_.state, {kAccount, bucket_, "k", bad}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Expiry must be between 1 second and 604800 seconds (7 days).");
  }
}

TEST_F(PresignOnRgw, ShortLinkStopsWorkingWhenItExpires) {
  auto link = h_.run(objects_presign_get(h_.state, {kAccount, bucket_, "a dir/a file+1.txt", 2}));
  ASSERT_TRUE(link.has_value()) << to_json_text(link.error());
  EXPECT_EQ(curl_status(link->url, out_), "200");
  EXPECT_EQ(read_file(out_), "presigned body");
  // Poll until the server refuses it; the signing time has whole seconds, so allow a few.
  std::string status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    status = curl_status(link->url, out_);
    if (status != "200") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(status, "403");
  // The answered end of validity is never later than the server's.
  EXPECT_GE(now_ms(), link->expires_at);
  EXPECT_NE(read_file(out_).find("AccessDenied"), std::string::npos) << read_file(out_);
}

}  // namespace
}  // namespace qv::core::browse::testing
