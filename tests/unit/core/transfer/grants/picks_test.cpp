/*
 * Drives LocalFiles' pick methods against a scripted picker that answers each dialog with paths
 * queued by push(), so no real desktop is needed. Each pick returns its refusal or its result, and
 * an empty queue entry stands for a cancelled dialog. The results carry grants held in the grant
 * store of the same LocalFiles, and the tests check their access. One claim, seen through
 * file_dialog_open(), lets a single dialog be open at a time. The tests follow that claim through
 * success, cancel, refusal and abort, using set_hold() to keep a dialog open while other calls
 * arrive.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/transfer/grants/picks.hpp"
#include "tests/support/picker/scripted_picker.hpp"
#include "tests/unit/core/transfer/grants/fixture.hpp"

using namespace qv::core;
using namespace qv::core::transfer;
using ::testing::HasSubstr;

namespace {

class PicksTest : public qv::testing::GrantsFixture {
 protected:
  void SetUp() override {
    GrantsFixture::SetUp();
    files_->set_picker(picker_);
  }
  // Waits until the scripted picker has `n` dialogs open.
  void wait_open(std::size_t n) {
    // Up to 500 polls of 10 ms give the dialog about five seconds to open or close. The assertion
    // below ends just this helper on failure, not the calling test.
    for (int i = 0; i < 500 && picker_->open() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(picker_->open(), n);
  }
  std::shared_ptr<LocalFiles> files_ = std::make_shared<LocalFiles>();
  std::shared_ptr<qv::testing::ScriptedPicker> picker_ = std::make_shared<qv::testing::ScriptedPicker>();
};

}  // namespace

TEST_F(PicksTest, WithoutADesktopEveryPickIsACancel) {
  // No set_picker() call here, unlike files_ in the fixture, so this instance has nothing to show
  // a dialog with.
  LocalFiles plain;
  auto files = run(plain.pick_upload_files());
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
  // These three methods share one signature, so pointers to them fit in one list. The file pick
  // returns a list instead and is checked separately above.
  for (auto pick : {&LocalFiles::pick_upload_folder, &LocalFiles::pick_download_dir, &LocalFiles::pick_sync_folder}) {
    auto one = run((plain.*pick)());
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, std::nullopt);
  }
  EXPECT_EQ(plain.grant_store(), plain.drops()->grants());
}

TEST_F(PicksTest, EachPickGrantsForItsDirection) {
  const auto f1 = file("a"), f2 = file("b"), d = folder("d");
  // Pushed in reverse order of creation, so a result sorted by name would fail the order checks
  // below.
  picker_->push({f2, f1});
  auto files = run(files_->pick_upload_files());
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].path, f2.string());  // the dialog's order
  EXPECT_EQ((*files)[1].path, f1.string());
  EXPECT_EQ((*files)[0].access, GrantAccess::Read);

  struct Case {
    decltype(&LocalFiles::pick_upload_folder) pick;
    GrantAccess access;
  } cases[] = {{&LocalFiles::pick_upload_folder, GrantAccess::Read},
               {&LocalFiles::pick_download_dir, GrantAccess::Write},
               {&LocalFiles::pick_sync_folder, GrantAccess::Sync}};
  for (const Case& c : cases) {
    picker_->push({d});
    auto one = run((*files_.*c.pick)());
    // The outer value says the pick was not refused, the inner one that something was chosen. A
    // cancel passes the first and fails the second.
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((*one)->access, c.access);
    EXPECT_TRUE((*one)->is_dir);
    // The grant must be in the store and usable for exactly the access this case expects, not
    // merely be reported in the result.
    EXPECT_TRUE(consume_grant(*files_->grant_store(), (*one)->grant_id, c.access));
    // A cancelled dialog: none, and the claim is free again.
    picker_->push({});
    auto cancelled = run((*files_.*c.pick)());
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, std::nullopt);
    EXPECT_FALSE(files_->file_dialog_open());
  }
  picker_->push({});
  auto none = run(files_->pick_upload_files());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(PicksTest, RefusalsPassThroughAndFreeTheClaim) {
  // A plain file is the answer to a folder pick, so the refusal comes after the dialog has closed.
  // The claim must be free even on that path.
  picker_->push({file("f")});
  auto not_folder = run(files_->pick_download_dir());
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error(), invalid_input("destination", "A download destination must be a folder."));
  EXPECT_FALSE(files_->file_dialog_open());

  // One path repeated 1025 times, so it is the number of entries that is refused. The store still
  // holds no grants afterwards: none was made for the entries before the refusal.
  std::vector<std::filesystem::path> many(1025, file("g"));
  picker_->push(many);
  auto too_many = run(files_->pick_upload_files());
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().get_if<errors::InvalidInput>()->field, "selection");
  EXPECT_EQ(files_->grant_store()->size(), 0u);

  // The missing path sits between two others, so one bad entry has to refuse the whole selection
  // rather than shorten it.
  picker_->push({file("h"), dir_ / "gone", file("i")});
  auto stopped = run(files_->pick_upload_files());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().get_if<errors::PathRejected>()->message, "That file or folder could not be opened.");
  EXPECT_FALSE(files_->file_dialog_open());
}

TEST_F(PicksTest, OneDialogAtATime) {
  const auto d = folder("d");
  // Holding keeps the first dialog open, and with it the claim, while the second and third picks
  // are made.
  picker_->set_hold(true);
  picker_->push({d});
  auto first = runtime_.spawn(files_->pick_sync_folder());
  wait_open(1);

  ::testing::internal::CaptureStderr();
  // These run to their end while the first is still held: they answer at once instead of queueing
  // behind it.
  auto second = run(files_->pick_upload_folder());
  auto third = run(files_->pick_upload_files());
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(second && third);
  EXPECT_EQ(*second, std::nullopt);
  EXPECT_TRUE(third->empty());
  EXPECT_THAT(log, HasSubstr("quorvane_core::service: a file dialog is already open; answering as a cancel"));
  EXPECT_EQ(picker_->shown(), 1u);

  picker_->release();
  auto done = run(first.join());
  // Three layers to pass: the task was joined, the pick was not refused, and a folder was chosen.
  ASSERT_TRUE(done && *done && **done);
  EXPECT_EQ((**done)->access, GrantAccess::Sync);

  // Once the first pick has finished, a new pick shows a dialog again.
  picker_->set_hold(false);
  picker_->push({d});
  auto again = run(files_->pick_upload_folder());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(picker_->shown(), 2u);
}

TEST_F(PicksTest, AnAbandonedPickFreesTheClaim) {
  picker_->set_hold(true);
  auto pick = runtime_.spawn(files_->pick_upload_files());
  wait_open(1);
  EXPECT_TRUE(files_->file_dialog_open());
  pick.abort();
  auto ended = run(pick.join());
  EXPECT_FALSE(ended);
  // Polled rather than checked once, because the dialog may close slightly after the aborted task
  // has been joined.
  wait_open(0);
  EXPECT_FALSE(files_->file_dialog_open());
  picker_->set_hold(false);
  picker_->push({file("x")});
  auto next = run(files_->pick_upload_files());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->size(), 1u);
  // The aborted dialog counts as shown too, so the new one makes two.
  EXPECT_EQ(picker_->shown(), 2u);
}
