/*
 * Checks the tray's parts without a desktop: the status line chosen from the sync counts, the menu
 * built around it, the icon's pixel buffer, and when a refresh is posted to the main thread. The
 * flags live in a TrayShell shared with the Tray, so the last test flips them between calls and
 * counts the posts.
 */
#include <gtest/gtest.h>

#include "shell/tray/tray.hpp"

namespace qv::shell {
namespace {

// Failing outranks active, active outranks waiting, and enabled counts only decide between the
// last two lines: 2 active with 1 failing still gives "1 need attention".
TEST(TrayStatus, TheFirstConditionThatAppliesNamesTheLine) {
  struct Case {
    SyncTraySummary summary;
    const char* line;
  } cases[] = {
      {{.enabled = 3, .active = 2, .waiting = 0, .failing = 1}, "1 need attention"},
      {{.enabled = 4, .active = 3, .waiting = 1, .failing = 0}, "Syncing 3"},
      {{.enabled = 2, .active = 0, .waiting = 2, .failing = 0}, "2 waiting"},
      {{.enabled = 5, .active = 0, .waiting = 0, .failing = 0}, "Idle"},
      {{.enabled = 0, .active = 0, .waiting = 0, .failing = 0}, "No sync jobs"},
  };
  for (const Case& c : cases) EXPECT_EQ(tray_status_text(c.summary), c.line);
}

TEST(TrayStatus, TheMenuCarriesTheLineFirstAndDisabled) {
  const desktop::TrayMenu menu = build_tray_menu("Idle");
  // Fatal on mismatch, since the indexing below would run past a shorter menu.
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].id, "tray-status");
  EXPECT_EQ(menu[0].text, "Idle");
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_EQ(menu[1].id, "tray-open");
  EXPECT_EQ(menu[1].text, "Open Quorvane");
  EXPECT_TRUE(menu[2].separator);
  EXPECT_EQ(menu[3].id, "tray-quit");
  EXPECT_EQ(menu[3].text, "Quit Quorvane");
}

TEST(TrayStatus, OnlyAChangedLineIsRemembered) {
  TrayShell shell(true);
  EXPECT_TRUE(shell.remember_tray_status("Idle"));
  EXPECT_FALSE(shell.remember_tray_status("Idle"));
  EXPECT_TRUE(shell.remember_tray_status("Syncing 1"));
  EXPECT_TRUE(shell.tray_available.load());
  EXPECT_FALSE(shell.shutdown_started.load());
}

TEST(TrayStatus, TheImageIsSixtyFourSquareRgba) {
  const desktop::TrayImage image = tray_image();
  EXPECT_EQ(image.width, 64);
  EXPECT_EQ(image.height, 64);
  // 64 * 64 pixels at 4 bytes each.
  EXPECT_EQ(image.rgba.size(), 16384u);
}

TEST(Tray, RefreshPostsOnlyWhileTheTrayIsWanted) {
  auto shell = std::make_shared<TrayShell>(false);
  int posted = 0;
  TrayHost host;
  // Counts the request and drops the callback, so no menu update ever runs here.
  host.post_to_main = [&](std::function<void()>) {
    ++posted;
    return true;
  };
  auto tray = std::make_shared<Tray>(shell, host);
  auto subscriber = tray->sync_subscriber();
  tray->refresh_tray();
  EXPECT_EQ(posted, 0);
  shell->keep_running_in_tray.store(true);
  EXPECT_TRUE(subscriber(core::SyncEvent{core::SyncEvent::Type::LogAppended, "{}"}));
  EXPECT_EQ(posted, 0) << "log entries do not touch the tray";
  EXPECT_TRUE(subscriber(core::SyncEvent{core::SyncEvent::Type::StatusChanged, "{}"}));
  EXPECT_EQ(posted, 1);
  // The other flag is still true, so this one alone must stop the post.
  shell->tray_available.store(false);
  tray->refresh_tray();
  EXPECT_EQ(posted, 1);
}

}  // namespace
}  // namespace qv::shell
