#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <thread>

#include "core/instance/claim.hpp"
#include "core/instance/instance.hpp"
#include "tests/unit/core/service/test_logging.hpp"

namespace fs = std::filesystem;
using namespace qv::core::instance;

namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::testing::install_test_logger();
    root_ = fs::temp_directory_path() / ("qv-instance-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

bool is_held(const ClaimAttempt& a) { return std::holds_alternative<InstanceLock>(a); }
bool is_busy(const ClaimAttempt& a) { return std::holds_alternative<ClaimBusy>(a); }
bool is_failed(const ClaimAttempt& a) { return std::holds_alternative<ClaimFailed>(a); }

}  // namespace

TEST_F(InstanceLockTest, FirstClaimCreatesDirectoriesAndAnEmptyFile) {
  fs::path dir = root_ / "a" / "b" / "data";
  ::testing::internal::CaptureStderr();
  ClaimAttempt a = try_claim_data_directory(dir);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      log.find("DEBUG quorvane_core::instance: claimed the data directory path=" + (dir / "instance.lock").string()),
      std::string::npos)
      << log;
  ASSERT_TRUE(is_held(a));
  EXPECT_EQ(std::get<InstanceLock>(a).path(), dir / "instance.lock");
  EXPECT_TRUE(fs::is_regular_file(dir / "instance.lock"));
  EXPECT_EQ(fs::file_size(dir / "instance.lock"), 0u);
}

TEST_F(InstanceLockTest, SecondClaimInTheSameProcessIsRefusedUntilReleased) {
  ClaimAttempt first = try_claim_data_directory(root_);
  ASSERT_TRUE(is_held(first));
  EXPECT_TRUE(is_busy(try_claim_data_directory(root_)));
  drop_instance_lock(std::move(std::get<InstanceLock>(first)));
  EXPECT_TRUE(is_held(try_claim_data_directory(root_)));
}

TEST_F(InstanceLockTest, AnotherProcessIsRefusedWhileHeldAndGetsItAfterExit) {
  ClaimAttempt held = try_claim_data_directory(root_);
  ASSERT_TRUE(is_held(held));
  auto child_claims = [&] {
    pid_t pid = ::fork();
    if (pid == 0) _exit(is_held(try_claim_data_directory(root_)) ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_FALSE(child_claims());
  held = ClaimBusy{};  // dropping the lock releases it
  EXPECT_TRUE(child_claims());
}

TEST_F(InstanceLockTest, ExistingContentIsLeftAlone) {
  { std::ofstream(root_ / "instance.lock") << "left by someone"; }
  ClaimAttempt a = try_claim_data_directory(root_);
  ASSERT_TRUE(is_held(a));
  a = ClaimBusy{};
  std::ifstream in(root_ / "instance.lock");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "left by someone");
}

TEST_F(InstanceLockTest, DataDirectoryThatIsAFileFails) {
  { std::ofstream(root_ / "file") << "x"; }
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(is_failed(try_claim_data_directory(root_ / "file")));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("ERROR quorvane_core::instance: could not create the data directory"), std::string::npos) << log;
  auto claim = claim_data_directory(root_ / "file");
  ASSERT_FALSE(claim.has_value());
  EXPECT_FALSE(claim.error().already_running());
  EXPECT_EQ(claim.error().description(), "Could not claim the application data directory.");
}

TEST_F(InstanceLockTest, LockFileThatIsADirectoryFails) {
  fs::create_directories(root_ / "instance.lock");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(is_failed(try_claim_data_directory(root_)));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("could not open the instance lock"), std::string::npos) << log;
}

TEST_F(InstanceLockTest, ClaimIsRefusedAfterTheRetryWindow) {
  ClaimAttempt held = try_claim_data_directory(root_);
  ASSERT_TRUE(is_held(held));
  auto start = std::chrono::steady_clock::now();
  auto claim = claim_data_directory(root_, {std::chrono::milliseconds(300), std::chrono::milliseconds(50)});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(claim.has_value());
  EXPECT_TRUE(claim.error().already_running());
  EXPECT_EQ(claim.error().description(), "Quorvane is already running.");
  EXPECT_GE(took, std::chrono::milliseconds(300));
}

TEST_F(InstanceLockTest, ClaimSucceedsWhenTheHolderReleasesInsideTheWindow) {
  auto held = std::make_unique<ClaimAttempt>(try_claim_data_directory(root_));
  ASSERT_TRUE(is_held(*held));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    held.reset();
  });
  auto claim = claim_data_directory(root_, {std::chrono::milliseconds(1000), std::chrono::milliseconds(50)});
  releaser.join();
  EXPECT_TRUE(claim.has_value());
}
