/*
 * Exercises the core service from construction to shutdown, with a private data folder for each
 * test. new_core supplies the parts, and build_core then loads the account list when accounts are
 * present and prunes transfer journals. Tests prepare files or flags first, run the build on the
 * fixture's runtime, and judge it by its result, the files left on disk and the log text captured
 * from stderr. Separate tests cover the transfer limit, listing ids, the sync scheduler's start
 * and stop, and the subscriber list.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <set>

#include "core/app/core.hpp"
#include "core/browse/listing.hpp"
#include "platform/credstore/memory_store.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/unit/core/service/test_logging.hpp"

namespace stdfs = std::filesystem;
using namespace qv::core;

namespace {

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file is closed before the caller goes on.
void write_file(const stdfs::path& p, std::string_view bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::testing::install_test_logger();
    // The process id keeps test processes running side by side apart, and the test name separates
    // tests within one process.
    dir_ = stdfs::temp_directory_path() / ("qv-core-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left after ending early.
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  // Removing entries needs write and search permission on the transfers folder, so its mode is
  // restored first. The result is ignored, since many tests never create that folder.
  void TearDown() override {
    ::chmod((dir_ / "transfers").c_str(), 0755);
    stdfs::remove_all(dir_);
  }
  // Leaves core->accounts null, so tests that use this directly need no account list.
  std::shared_ptr<Core> make_core() {
    CoreOptions options;
    options.version = "1.2.3";
    options.account_options.data_dir = dir_;
    return new_core(std::move(options));
  }
  // A core service whose accounts read the test's folder and no shared configuration.
  std::shared_ptr<Core> make_core_with_accounts() {
    auto core = make_core();
    accounts::AccountManagerConfig config;
    config.data_dir = dir_;
    // Reports each variable as unset, so the settings of the machine running the tests cannot
    // change the result.
    config.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    config.secret_store = std::make_shared<qv::credstore::MemorySecretStore>("Quorvane");
    config.blocking = accounts::runtime_blocking_pool();
    core->accounts = std::make_shared<accounts::AccountManager>(std::move(config));
    return core;
  }
  // Runs build_core and returns its outcome and what was logged.
  std::pair<std::expected<void, CoreError>, std::string> build(const std::shared_ptr<Core>& core) {
    ::testing::internal::CaptureStderr();
    // Only one stderr capture can be active at a time in GoogleTest, so a caller must not have one
    // open. The core is an argument and is therefore built before the capture starts; the log
    // holds what came after that.
    auto result = runtime_.block_on(build_core(core));
    return {std::move(result), ::testing::internal::GetCapturedStderr()};
  }
  stdfs::path dir_;
  // A member of the fixture, so it outlives the locals of the test body, including cores that used
  // it.
  qv::rt::Runtime runtime_{{.workers = 2, .blocking_threads = 2}};
};

}  // namespace

TEST_F(CoreTest, NewCoreHoldsItsPartsWithTheirStartValuesAndNoSubsystem) {
  auto core = make_core();
  EXPECT_EQ(core->version, "1.2.3");
  EXPECT_EQ(core->data_dir, dir_);
  // These stay null after new_core; make_core_with_accounts fills in the first one by hand.
  EXPECT_EQ(core->accounts, nullptr);
  EXPECT_EQ(core->sso, nullptr);
  EXPECT_EQ(core->clients, nullptr);
  EXPECT_EQ(core->browse, nullptr);
  EXPECT_EQ(core->journals->dir, dir_ / "transfers");
  EXPECT_FALSE(core->journals->opened_this_run.load());
  // Compares the pointers, not the contents: file drops and the rest of local_files must share one
  // grant store.
  EXPECT_EQ(core->local_files->drops()->grants(), core->local_files->grant_store());
  EXPECT_EQ(core->local_files->grant_store()->size(), 0u);
  EXPECT_FALSE(core->local_files->file_dialog_open());
  EXPECT_FALSE(stdfs::exists(dir_ / "transfers")) << "the journal folder is created on first use";
  EXPECT_EQ(core->transfer_limit->limit(), 8u);
  EXPECT_EQ(core->transfer_limit->permits().available(), 8u);
  EXPECT_EQ(core->sync_subscribers->cap(), 16u);
  EXPECT_FALSE(core->tray_available);
  EXPECT_FALSE(core->quitting.load());
  EXPECT_FALSE(core->settings->path().has_value());
  EXPECT_EQ(core->settings_snapshot(), settings::SettingsSnapshot{});
}

// Checks the limit number and the permits separately, because a resize has to change both.
TEST_F(CoreTest, TheTransferLimitAllowsEightThenWaitsAndResizesWithinOneToSixtyFour) {
  auto core = make_core();
  auto limit = core->transfer_limit;
  std::vector<qv::rt::Permit> held;
  for (int i = 0; i < 8; ++i) {
    auto p = limit->permits().try_acquire();
    ASSERT_TRUE(p.has_value()) << i;
    // Kept until the test ends, so all eight permits are still taken when the ninth is tried.
    held.push_back(std::move(*p));
  }
  EXPECT_FALSE(limit->permits().try_acquire().has_value()) << "a ninth transfer waits";
  // 1000 is cut to 64. With eight permits held, there is room again, so the next attempt must
  // succeed.
  limit->resize(1000);
  EXPECT_EQ(limit->limit(), 64u);
  EXPECT_TRUE(limit->permits().try_acquire().has_value());
  // Zero is raised to 1, so transfers can never be shut out completely. Eight permits are still
  // held at this point, so shrinking below the number in use must work too.
  limit->resize(0);
  EXPECT_EQ(limit->limit(), 1u);
}

TEST(ListingIds, AreDistinctAndStartAtCounterZero) {
  // The caller owns the counter and passes it by reference, so ids continue from where the last
  // call left it.
  std::atomic<std::uint64_t> counter{0};
  std::string first = browse::new_listing_id(counter);
  EXPECT_TRUE(first.starts_with("lst-"));
  EXPECT_TRUE(first.ends_with("-0"));
  std::set<std::string> ids{first};
  for (int i = 0; i < 100; ++i) ids.insert(browse::new_listing_id(counter));
  // The first id plus 100 more; a repeated id would make the set smaller.
  EXPECT_EQ(ids.size(), 101u);
}

TEST_F(CoreTest, WithoutAShellPickerEveryPickAnswersNothingChosen) {
  auto core = make_core();
  auto files = runtime_.block_on(core->local_files->pick_upload_files());
  auto folder = runtime_.block_on(core->local_files->pick_sync_folder());
  // Choosing nothing is a success with an empty answer, not an error, so the outer results must
  // hold before their contents are read.
  ASSERT_TRUE(files && folder);
  EXPECT_TRUE(files->empty());
  EXPECT_FALSE(folder->has_value());
}

// One state of accounts.json and what start-up must make of it. The message is compared only when
// the build fails, and an empty logged text skips the log check.
struct AccountsCase {
  const char* name;
  std::optional<std::string> content;  // nullopt: no file; "<dir>": a folder of that name
  bool ok;
  const char* message;
  const char* logged;
};

TEST_F(CoreTest, TheAccountListDecidesWhetherStartUpGoesOn) {
  const AccountsCase cases[] = {
      {"missing", std::nullopt, true, "", "loaded the account list count=0"},
      {"empty list", R"({"version":1,"accounts":[]})", true, "", "loaded the account list count=0"},
      {"version 0", R"({"version":0,"accounts":[]})", true, "", "loaded the account list"},
      {"unreadable", std::string("<dir>"), false, "The saved account list could not be read.",
       "could not read the account list"},
      {"empty file", std::string(""), false, "The saved account list is not readable by this version.",
       "the account list is malformed"},
      {"trailing data", R"({"version":1,"accounts":[]} x)", false,
       "The saved account list is not readable by this version.", "the account list is malformed"},
      {"no accounts", R"({"version":1})", false, "The saved account list is not readable by this version.",
       "the account list is malformed"},
      {"newer", R"({"version":2,"accounts":[]})", false,
       "The saved account list was written by a newer version of Quorvane.", ""},
  };
  for (const auto& c : cases) {
    // remove_all also deletes the folder that the "<dir>" case leaves at this path, which a later
    // case needs to be free for a file.
    stdfs::remove_all(dir_ / "accounts.json");
    if (c.content && *c.content == "<dir>") {
      // A folder in place of the file makes reading fail whatever the user's rights, which a
      // change of mode would not do for root.
      stdfs::create_directories(dir_ / "accounts.json");
    } else if (c.content) {
      write_file(dir_ / "accounts.json", *c.content);
    }
    // Each case gets a new core, so no loaded account list carries over from the case before.
    auto [result, log] = build(make_core_with_accounts());
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().kind(), ErrorKind::Internal) << c.name;
      EXPECT_EQ(result.error().message(), c.message) << c.name;
    }
    // Tests the first character, so this skips cases whose logged text is empty.
    if (*c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << ": " << log;
    }
    if (c.content && *c.content != "<dir>") {
      std::ifstream in(dir_ / "accounts.json");
      // Holds for accepted and refused lists alike: start-up must not rewrite the file, or a list
      // from a newer version would be lost. The extra parentheses stop the expression from being
      // read as a function declaration.
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), *c.content) << c.name << ": file untouched";
    }
  }
}

// Sets up one file for each way a journal can be kept or removed, then runs a single build over
// all of them.
TEST_F(CoreTest, PruneRemovesOnlyWhatCanNeverBeReadAndKeepsJournalsItCouldNotRead) {
  const stdfs::path t = dir_ / "transfers";
  // A complete header, one finished part and a last line cut off in the middle, as an interrupted
  // write leaves it. Such a journal must survive pruning.
  const std::string good =
      "{\"version\":2,\"direction\":\"Upload\",\"accountContextId\":\"a\",\"bucket\":\"b\",\"key\":\"k\","
      "\"localPath\":\"/p\",\"totalBytes\":1,\"partSize\":1,\"createdAt\":1}\n{\"part\":1,\"bytes\":1}\n{\"par";
  write_file(t / "good.jsonl", good);
  // The version is right but the other required fields are missing, so the version check alone
  // would let it through.
  write_file(t / "header-only-bad.jsonl", "{\"version\":2,\"direction\":\"Upload\"}\n");
  write_file(t / "garbage.jsonl", "not json\n");
  write_file(t / "old.jsonl", "{\"version\":1}\n");
  write_file(t / "empty.jsonl", "");
  write_file(t / "rewrite.jsonl.tmp", "half");
  write_file(t / "notes.tmp", "kept: stem has no .jsonl");
  // std::filesystem treats a name that starts with its only dot as a stem without an extension, so
  // a test on the extension does not match it.
  write_file(t / ".jsonl", "kept: no extension");
  write_file(t / "other.txt", "kept");
  write_file(t / "locked.jsonl", good);
  ::chmod((t / "locked.jsonl").c_str(), 0);
  // Mode 0 does not stop root from reading, so the test asks whether the lock took effect. If not,
  // the file is read as a good journal and kept, and the count of pruned files stays the same.
  const bool can_lock = ::access((t / "locked.jsonl").c_str(), R_OK) != 0;

  auto [result, log] = build(make_core());
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(stdfs::exists(t / "good.jsonl"));
  EXPECT_FALSE(stdfs::exists(t / "garbage.jsonl"));
  EXPECT_FALSE(stdfs::exists(t / "header-only-bad.jsonl")) << "a header missing its required fields never resumes";
  EXPECT_FALSE(stdfs::exists(t / "old.jsonl")) << "an unsupported version never resumes";
  EXPECT_FALSE(stdfs::exists(t / "empty.jsonl"));
  EXPECT_FALSE(stdfs::exists(t / "rewrite.jsonl.tmp"));
  EXPECT_TRUE(stdfs::exists(t / "notes.tmp"));
  EXPECT_TRUE(stdfs::exists(t / ".jsonl"));
  EXPECT_TRUE(stdfs::exists(t / "other.txt"));
  // The four are header-only-bad, garbage, old and empty. The leftover rewrite.jsonl.tmp is
  // deleted as well but is not part of this count.
  EXPECT_NE(log.find("retired transfer journals nothing could read pruned=4"), std::string::npos) << log;
  if (can_lock) {
    EXPECT_TRUE(stdfs::exists(t / "locked.jsonl")) << "a journal that could not be read is kept";
    EXPECT_NE(log.find("kept a transfer journal that could not be read"), std::string::npos) << log;
  }
}

TEST_F(CoreTest, PruneIsSkippedOnceThisRunOpenedAJournal) {
  write_file(dir_ / "transfers" / "garbage.jsonl", "x");
  auto core = make_core();
  // Stands for a journal already opened in this run. The garbage file would otherwise be pruned,
  // so its survival shows that the whole step was skipped.
  core->journals->opened_this_run = true;
  auto [result, log] = build(core);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(stdfs::exists(dir_ / "transfers" / "garbage.jsonl"));
  EXPECT_NE(log.find("not pruning transfer journals"), std::string::npos);
}

TEST_F(CoreTest, SchedulerStartsOnceAndNotWhileQuitting) {
  auto core = make_core();
  ::testing::internal::CaptureStderr();
  core->start_sync_scheduler(runtime_);
  core->start_sync_scheduler(runtime_);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("the sync scheduler started"), std::string::npos);
  EXPECT_NE(log.find("the sync scheduler is already running"), std::string::npos);
  // Keeps hold of the scheduler's state, because shutdown sets core->scheduler to null and the
  // stop and cancel flags are checked after that.
  auto state = core->scheduler;
  ::testing::internal::CaptureStderr();
  core->shutdown();
  core->shutdown();
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(core->quitting.load());
  EXPECT_TRUE(state->stop.load());
  EXPECT_TRUE(state->settings.cancel->load());
  EXPECT_EQ(core->scheduler, nullptr);
  // No run was going: the shutdown ends at once, and the second finds the slot empty.
  const auto first = log.find("the sync scheduler shut down");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("the sync scheduler shut down", first + 1), std::string::npos);

  auto other = make_core();
  // Set before the start, so the scheduler must refuse by looking at the flag; this core never had
  // one running.
  other->quitting = true;
  ::testing::internal::CaptureStderr();
  other->start_sync_scheduler(runtime_);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("not starting the sync scheduler: the app is quitting"), std::string::npos);
  EXPECT_EQ(other->scheduler, nullptr);
}

TEST(SubscriberListTest, PageSubscribersAreCappedButTheResidentTrayIsNeverPushedOut) {
  SubscriberList<SyncEvent> list(kSyncPageSubscriberCap);
  int tray_events = 0;
  // Returning true keeps a subscriber in the list. The resident is added first, so it would be the
  // oldest entry if it shared the cap with the pages.
  list.add_resident([&](const SyncEvent& e) {
    if (e.type == SyncEvent::Type::StatusChanged) ++tray_events;
    return true;
  });
  std::vector<int> page_events(20, 0);
  for (int i = 0; i < 20; ++i) {
    // i is captured by value, so each callback counts in its own slot after the loop has moved on.
    list.add([&page_events, i](const SyncEvent&) {
      ++page_events[i];
      return true;
    });
  }
  EXPECT_EQ(list.page_count(), 16u);
  EXPECT_EQ(list.resident_count(), 1u);
  list.broadcast(SyncEvent{SyncEvent::Type::StatusChanged, "{}"});
  EXPECT_EQ(tray_events, 1) << "the tray still follows sync status";
  // Twenty pages with a cap of 16 push out the first 20 - 16 = 4, so indexes 0 to 3 receive
  // nothing and 4 to 19 get the event once.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(page_events[i], 0) << "the oldest pages were dropped";
  for (int i = 4; i < 20; ++i) EXPECT_EQ(page_events[i], 1);
}

TEST(SubscriberListTest, ASubscriberWhoseSendFailsIsDropped) {
  SubscriberList<SyncEvent> list(16);
  int calls = 0;
  list.add([&](const SyncEvent&) {
    ++calls;
    // Returning false reports a failed send. The first broadcast drops this subscriber, so the
    // second does not reach it and calls stays at 1, while the other one remains.
    return false;
  });
  list.add([](const SyncEvent&) { return true; });
  list.broadcast(SyncEvent{SyncEvent::Type::LogAppended, "{}"});
  list.broadcast(SyncEvent{SyncEvent::Type::LogAppended, "{}"});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(list.page_count(), 1u);
}

TEST_F(CoreTest, AJournalThatFailedToReadIsKeptAndLoggedNotPruned) {
  // Both files have the same content, so only the answer of the replaced reader below can make
  // their fates differ.
  write_file(dir_ / "transfers" / "flaky.jsonl", "{\"version\":2}\n");
  write_file(dir_ / "transfers" / "broken.jsonl", "{\"version\":2}\n");
  auto core = make_core();
  // Replacing the reader gives a read error that does not depend on file modes or on the user
  // running the test. ReadFailed says nothing about the content, so the file is kept; Unparsable
  // means it was read and is useless, so it goes.
  core->journals->reader = [](const stdfs::path& p) {
    if (p.filename() == "flaky.jsonl")
      return JournalRead{JournalReadResult::ReadFailed, std::make_error_code(std::errc::io_error)};
    return JournalRead{JournalReadResult::Unparsable, {}};
  };
  auto [result, log] = build(core);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(stdfs::exists(dir_ / "transfers" / "flaky.jsonl"));
  EXPECT_FALSE(stdfs::exists(dir_ / "transfers" / "broken.jsonl"));
  EXPECT_NE(log.find("kept a transfer journal that could not be read"), std::string::npos) << log;
  EXPECT_NE(log.find("pruned=1"), std::string::npos) << log;
}
