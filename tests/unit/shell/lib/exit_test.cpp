/*
 * Checks the order of steps when the application exits, by feeding run events to on_run_event and
 * recording its effects. A first quit is prevented, shuts the core down and asks for the exit
 * again with its code; the repeated request then goes ahead. A restart goes ahead at once, but
 * must give up the instance lock first. The progress is kept in state_, so the order of events
 * within a test matters.
 */
#include "shell/lib/exit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <variant>
#include <vector>

#include "core/instance/instance.hpp"

namespace qv::shell {
namespace {

using desktop::RunEvent;

// Drives the handler as the event loop would: a prevented request stays in the loop, a request
// for an exit comes back as a new request.
class ExitHandling : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.tray = std::make_shared<TrayShell>(false);
    state_.core_shutdown = [this] { ++shutdowns_; };
  }

  // Returns whether the exit went ahead.
  bool exit_requested(std::optional<int> code) {
    // The handler reports its decision through this pointer, and leaving it untouched lets the
    // exit proceed.
    bool prevented = false;
    RunEvent event{RunEvent::Kind::ExitRequested, code, &prevented};
    on_run_event(event, state_, [this](int c) { requests_.push_back(c); });
    return !prevented;
  }
  void exit_event(int code) {
    RunEvent event{RunEvent::Kind::Exit, code};
    on_run_event(event, state_, [this](int c) { requests_.push_back(c); });
  }

  ShellState state_;
  int shutdowns_ = 0;
  std::vector<int> requests_;
};

TEST_F(ExitHandling, AQuitIsPreventedStopsOnceAndIsRequestedAgainWithItsCode) {
  struct Case {
    std::optional<int> code;
    int exit_code;
  };
  for (const Case& c : {Case{0, 0}, Case{std::nullopt, 0}, Case{3, 3}}) {
    // Puts in a new tray and shutdown callback, so that each case begins as a first quit again. A
    // request without a code is repeated with 0.
    SetUp();
    requests_.clear();
    shutdowns_ = 0;
    EXPECT_FALSE(exit_requested(c.code));
    EXPECT_EQ(shutdowns_, 1);
    ASSERT_EQ(requests_, std::vector<int>{c.exit_code});
    // The request comes back and now goes ahead; the exit event stops nothing more.
    EXPECT_TRUE(exit_requested(requests_.front()));
    exit_event(c.exit_code);
    EXPECT_EQ(shutdowns_, 1);
    EXPECT_EQ(requests_.size(), 1u);
  }
}

TEST_F(ExitHandling, QuitTwiceInQuickSuccessionStopsSyncOnce) {
  EXPECT_FALSE(exit_requested(0));
  EXPECT_TRUE(exit_requested(0));  // the second quit item, before the first request came back
  EXPECT_TRUE(exit_requested(0));
  EXPECT_EQ(shutdowns_, 1);
  EXPECT_EQ(requests_.size(), 1u);
}

TEST_F(ExitHandling, TheEventLoopEndingWithoutARequestStillStops) {
  exit_event(0);
  EXPECT_EQ(shutdowns_, 1);
  EXPECT_TRUE(requests_.empty());
}

TEST_F(ExitHandling, ARefusedInstanceStopsNothing) {
  // With no shutdown callback set, the quit must still be prevented once and requested again.
  state_.core_shutdown = nullptr;
  state_.tray = std::make_shared<TrayShell>(false);
  EXPECT_FALSE(exit_requested(0));
  EXPECT_EQ(requests_, std::vector<int>{0});
  EXPECT_TRUE(exit_requested(0));
}

class Relaunch : public ExitHandling {
 protected:
  void SetUp() override {
    ExitHandling::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("qv-exit-test-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    // The fixture takes the lock itself, standing in for the running application.
    auto attempt = core::instance::try_claim_data_directory(dir_);
    ASSERT_TRUE(std::holds_alternative<core::instance::InstanceLock>(attempt));
    state_.instance_lock = std::make_shared<InstanceLockSlot>();
    state_.instance_lock->lock.emplace(std::get<core::instance::InstanceLock>(std::move(attempt)));
  }
  void TearDown() override {
    // The lock is dropped before its directory is deleted.
    state_.instance_lock.reset();
    std::filesystem::remove_all(dir_);
  }
  // A successful claim lives only in the local variable and ends on return.
  bool can_claim() {
    auto attempt = core::instance::try_claim_data_directory(dir_);
    return std::holds_alternative<core::instance::InstanceLock>(attempt);
  }
  std::filesystem::path dir_;
};

TEST_F(Relaunch, StopsSyncThenReleasesTheLockAndGoesAhead) {
  ASSERT_FALSE(can_claim());
  EXPECT_TRUE(exit_requested(desktop::kRestartExitCode));
  EXPECT_EQ(shutdowns_, 1);
  EXPECT_TRUE(requests_.empty());
  EXPECT_FALSE(state_.instance_lock->lock.has_value());
  EXPECT_TRUE(can_claim());  // the new instance can claim the directory at once
  exit_event(0);
  EXPECT_EQ(shutdowns_, 1);
}

// The quit came first, so the restart request passes like any repeated one and the lock stays
// held.
TEST_F(Relaunch, AfterAQuitTheRelaunchReleasesNothing) {
  EXPECT_FALSE(exit_requested(0));
  EXPECT_TRUE(exit_requested(desktop::kRestartExitCode));
  EXPECT_EQ(shutdowns_, 1);
  EXPECT_TRUE(state_.instance_lock->lock.has_value());
  EXPECT_FALSE(can_claim());
}

}  // namespace
}  // namespace qv::shell
