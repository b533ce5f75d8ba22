/*
 * Drives the shell's command dispatcher through fake transport objects and checks what each call
 * is answered with. A test hands over an InvokeCall holding a command name, JSON or raw arguments
 * and a responder tied to a call id; the dispatcher either refuses the name by returning false or
 * takes the call, and the answer then turns up on the shared AnswerBoard under that id. Answers
 * come from the runtime's threads, so tests wait on the board rather than read it directly.
 * Commands reach the core through a CoreSlot, which a test can empty or whose core it can prepare
 * before calling. Ids must differ within one test, because a later answer overwrites an earlier
 * one in the same slot.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <fstream>
#include <map>
#include <set>

#include "platform/json/reader.hpp"
#include "platform/runtime/runtime.hpp"
#include "shell/commands/dispatcher.hpp"
#include "tests/support/picker/scripted_picker.hpp"
#include "tests/unit/core/service/test_logging.hpp"
#include "tests/unit/shell/commands/fake_ipc.hpp"

namespace stdfs = std::filesystem;
using namespace qv;
using qv::testing::Answer;

namespace {

// Gives each test its own core, data directory, runtime and answer board. The core is published
// through the slot, so a test can change what the dispatcher sees without building a new one.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::testing::install_test_logger();
    // The process id and the test's name keep test processes running side by side out of each
    // other's directories. The removal that follows clears what an earlier run with the same
    // process id may have left, so a test can rely on settings.json being absent at the start.
    dir_ = stdfs::temp_directory_path() / ("qv-dispatch-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    core::CoreOptions options;
    options.version = "9.8.7";
    options.account_options.data_dir = dir_;
    core_ = core::new_core(std::move(options));
    slot_->set(core_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // Hands one call to the dispatcher; returns whether it took it.
  bool invoke(int id, std::string command, std::optional<std::string> args = std::string("{}"),
              std::optional<std::string> raw = std::nullopt) {
    desktop::InvokeCall call;
    call.command = std::move(command);
    call.args_json = std::move(args);
    call.raw_payload = std::move(raw);
    call.responder = std::make_unique<qv::testing::FakeResponder>(board_, id);
    // Every channel opened is also kept in channels_, so a test can read what was sent to it after
    // the call itself is gone. Id 99 is reserved for the failing case and adds nothing to the
    // list.
    call.open_channel = [this](std::uint64_t n) -> desktop::ChannelPtr {
      if (n == 99) return nullptr;  // the page that made this one is gone
      auto ch = std::make_shared<qv::testing::FakeChannel>(n);
      channels_.push_back(ch);
      return ch;
    };
    return dispatcher_(call);
  }
  Answer answer_of(int id, std::string command, std::optional<std::string> args = std::string("{}"),
                   std::optional<std::string> raw = std::nullopt) {
    EXPECT_TRUE(invoke(id, command, std::move(args), std::move(raw))) << command;
    auto a = board_->wait(id);
    EXPECT_TRUE(a.has_value()) << command << " was never answered";
    return a.value_or(Answer{Answer::Type::RejectedText, "<none>"});
  }

  stdfs::path dir_;
  // Must stay above dispatcher_, as must slot_: members are built in declaration order and
  // dispatcher_ is constructed from both. Destruction runs in reverse, so the dispatcher goes
  // before the runtime it uses.
  rt::Runtime runtime_{{.workers = 2, .blocking_threads = 2}};
  std::shared_ptr<shell::CoreSlot> slot_ = std::make_shared<shell::CoreSlot>();
  std::shared_ptr<core::Core> core_;
  std::shared_ptr<qv::testing::AnswerBoard> board_ = std::make_shared<qv::testing::AnswerBoard>();
  std::vector<std::shared_ptr<qv::testing::FakeChannel>> channels_;
  shell::Dispatcher dispatcher_{runtime_, slot_, nullptr};
};

}  // namespace

// Pins the table's size, the uniqueness of its names and the lengths they may have. Adding or
// renaming a command means updating the count here and, for a streaming command, the set below.
TEST(CommandTable, HoldsTheFiftyTwoNamesOnce) {
  auto table = shell::command_table();
  ASSERT_EQ(table.size(), 52u);
  std::set<std::string_view> names;
  for (const auto& spec : table) {
    // insert() reports false in its second member when the name is already in the set, which is
    // how a duplicate shows up.
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    EXPECT_GE(spec.name.size(), 8u) << spec.name;
    EXPECT_LE(spec.name.size(), 26u) << spec.name;
    // The lengths run from 8 ("app_info") to 26 ("transfers_resolve_conflict") with a gap at 25.
    // The unknown-name test below tries names on the wrong side of each of these limits.
    EXPECT_NE(spec.name.size(), 25u) << spec.name;
    EXPECT_NE(spec.run, nullptr) << spec.name;
  }
  // Streaming commands are exactly those with a channel.
  std::set<std::string_view> streaming;
  for (const auto& spec : table)
    if (spec.takes_on_event) streaming.insert(spec.name);
  EXPECT_EQ(streaming, (std::set<std::string_view>{"objects_list", "objects_list_deleted", "fs_subscribe_drops",
                                                   "transfers_subscribe", "objects_delete_execute", "sync_subscribe",
                                                   "updates_install"}));
}

TEST_F(DispatcherTest, AppInfoIgnoresEmptyAndExtraArguments) {
  // The version is the one SetUp() put into the core's options. The os and arch values are fixed
  // text, so this expectation holds only on 64-bit x86 Linux.
  const std::string expected =
      R"({"appVersion":"9.8.7","ipcContractVersion":"1.25.0","os":"linux","arch":"x86_64","trayAvailable":false})";
  Answer a = answer_of(0, "app_info", "{}");
  EXPECT_EQ(a.type, Answer::Type::Resolved);
  EXPECT_EQ(a.text, expected);
  Answer b = answer_of(1, "app_info", R"({"request":{"x":1},"unused":[1,2]})");
  EXPECT_EQ(b.text, expected);
}

// The names cover different ways to miss: wrong case, a trailing space, a known name with a
// suffix, 5 characters (too short), 27 (too long), 25 (a length no command has) and the empty
// name.
TEST_F(DispatcherTest, UnknownNamesAreNotTakenAndTheirArgumentsReleased) {
  for (std::string name : {"App_info", "app_info ", "settings_get_x", "short", "transfers_resolve_conflicts",
                           "transfers_resolve_conflict_", "abcdefghijklmnopqrstuvwxy", ""}) {
    // Built by hand because invoke() keeps its call local, while this test has to look at the call
    // after the dispatcher returned. An untaken call must have lost its arguments but kept its
    // responder.
    desktop::InvokeCall call;
    call.command = name;
    call.args_json = "{}";
    call.responder = std::make_unique<qv::testing::FakeResponder>(board_, 0);
    EXPECT_FALSE(dispatcher_(call)) << name;
    EXPECT_FALSE(call.args_json.has_value());
    EXPECT_NE(call.responder, nullptr) << "the transport answers through its responder";
  }
  EXPECT_EQ(shell::not_found_text("App_info"), "command App_info not found");
}

// One refused call and the text it must be answered with. In the cases below, args is nullopt
// exactly when raw holds a payload, so a call carries one or the other.
struct RejectionCase {
  const char* label;
  const char* command;
  std::optional<std::string> args;
  std::optional<std::string> raw;
  std::string expected;  // exact text, or a prefix when it ends with "*"
};

// Covers failures that arise before a command has usable arguments: a missing key, a bad request
// shape, broken JSON, raw bytes and an unusable channel. They are answered as plain text, unlike a
// command's own errors, which arrive as JSON. The raw payload case for app_info shows that even a
// command that ignores its arguments refuses bytes, and that the message still names `request`.
TEST_F(DispatcherTest, RejectsArgumentsThatCannotBeObtainedWithPlainText) {
  const std::vector<RejectionCase> cases = {
      {"missing onEvent", "objects_list", R"({"request":{}})", std::nullopt,
       "command objects_list missing required key onEvent"},
      {"missing request", "transfers_pause", "{}", std::nullopt,
       "command transfers_pause missing required key request"},
      {"request shape", "settings_update", R"({"request":{"splitView":{"on":true}}})", std::nullopt,
       "invalid args `request` for command `settings_update`: missing field `ratio`*"},
      {"request duplicate", "settings_update", R"({"request":{"keepRunningInTray":true,"keepRunningInTray":false}})",
       std::nullopt, "invalid args `request` for command `settings_update`: duplicate field `keepRunningInTray`*"},
      {"request type", "settings_update", R"({"request":[]})", std::nullopt,
       "invalid args `request` for command `settings_update`: invalid type: an array, expected struct "
       "UpdateSettingsRequest*"},
      {"arguments not json", "settings_update", "{\"request\":", std::nullopt,
       "invalid args `request` for command `settings_update`: *"},
      {"raw payload", "settings_update", std::nullopt, std::string("\x01\x02"),
       "invalid args `request` for command `settings_update`: the call carried a raw byte payload instead of JSON "
       "arguments"},
      {"raw payload, no keys", "app_info", std::nullopt, std::string("abc"),
       "invalid args `request` for command `app_info`: the call carried a raw byte payload instead of JSON arguments"},
      {"channel shape", "sync_subscribe", R"({"onEvent":{"id":3}})", std::nullopt,
       "invalid args `onEvent` for command `sync_subscribe`: missing field `$channel`*"},
      {"channel gone", "sync_subscribe", R"({"onEvent":{"$channel":99}})", std::nullopt,
       "invalid args `onEvent` for command `sync_subscribe`: the page that created channel 99 is gone"},
  };
  int id = 0;
  for (const auto& c : cases) {
    Answer a = answer_of(id++, c.command, c.args, c.raw);
    EXPECT_EQ(a.type, Answer::Type::RejectedText) << c.label;
    // A trailing "*" is cut off and the rest compared as a prefix, so "missing field `ratio`*"
    // accepts any text after the closing backtick. Without the star the whole text must match.
    if (c.expected.ends_with('*')) {
      EXPECT_TRUE(a.text.starts_with(c.expected.substr(0, c.expected.size() - 1))) << c.label << ": " << a.text;
    } else {
      EXPECT_EQ(a.text, c.expected) << c.label;
    }
  }
  // The data directory started without this file and none of the refused updates may have created
  // it, not even the one whose duplicate key had valid values.
  EXPECT_FALSE(stdfs::exists(dir_ / "settings.json")) << "a refused update changes nothing";
}

TEST_F(DispatcherTest, EveryCommandIsRefusedWhileNoCoreIsRegistered) {
  // The dispatcher holds the slot and not the core, so clearing it here affects the dispatcher
  // SetUp() already prepared. core_ still owns the core, which therefore stays alive during the
  // test.
  slot_->set(nullptr);
  int id = 0;
  for (const auto& spec : shell::command_table()) {
    // Both keys are supplied for every command, so a complaint about a missing request or onEvent
    // cannot take the place of the refusal being tested.
    Answer a = answer_of(id++, std::string(spec.name), R"({"request":{},"onEvent":{"$channel":1}})");
    EXPECT_EQ(a.type, Answer::Type::RejectedText);
    EXPECT_EQ(a.text, "state not managed for field `core` on command `" + std::string(spec.name) +
                          "`: the core service is not registered");
  }
}

// Well-formed requests of the commands whose subsystem is not built yet; every other command of
// this core answers NotImplemented to an empty request object.
const std::map<std::string_view, std::string> kPendingRequests = {
    {"transfers_cancel", R"({"transferId":"t"})"},
    {"transfers_pause", R"({"transferId":"t"})"},
    {"transfers_resume", R"({"transferId":"t"})"},
    {"transfers_retry", R"({"transferId":"t"})"},
    {"transfers_enqueue_upload",
     R"({"accountContextId":"a","bucket":"b","keyPrefix":"","sources":["g"],"onConflict":"Ask","overwriteConfirmed":false})"},
    {"transfers_enqueue_download",
     R"({"accountContextId":"a","bucket":"b","keys":[],"prefixes":["p/"],"destination":"g","onConflict":"Skip","overwriteConfirmed":false})"},
    {"transfers_enqueue_copy",
     R"({"copyPlanId":"c","onConflict":"Rename","overwriteConfirmed":false,"moveConfirmed":true})"},
    {"transfers_resolve_conflict",
     R"({"transferId":"t","decision":"Overwrite","applyToAll":true,"transferIds":["t"],"overwriteConfirmed":true})"},
    {"transfers_plan_copy",
     R"({"operation":"Move","source":{"accountContextId":"a","bucket":"b","basePrefix":"","keys":["k"],"prefixes":[]},)"
     R"("destination":{"accountContextId":"a","bucket":"c","keyPrefix":"d/"}})"},
    {"sync_jobs_create",
     R"({"accountContextId":"a","bucket":"b","prefix":"","folder":"g","direction":"TwoWay","intervalSecs":300,"enabled":true})"},
    {"sync_jobs_update", R"({"jobId":"j","enabled":false})"},
    {"sync_jobs_remove", R"({"jobId":"j"})"},
    {"sync_jobs_run_now", R"({"jobId":"j"})"},
    {"sync_log_get", R"({"jobId":"j","beforeSeq":null,"limit":50})"},
    {"updates_install", R"({"version":"2.0.0"})"},
};

// Walks the whole table, skips the names in the set and expects a NotImplemented error from the
// rest. A command that gains a real implementation has to be added to the set, or this test fails
// on its answer.
TEST_F(DispatcherTest, CommandsOfUnbuiltSubsystemsAnswerNotImplementedNamingThemselves) {
  const std::set<std::string_view> built = {"app_info",
                                            "app_open_licence_terms",
                                            "app_open_privacy_notice",
                                            "settings_get",
                                            "settings_update",
                                            "sync_subscribe",
                                            "fs_pick_upload_files",
                                            "fs_pick_upload_folder",
                                            "fs_pick_download_dir",
                                            "fs_pick_sync_folder",
                                            "fs_subscribe_drops",
                                            "sync_jobs_list",
                                            "sync_jobs_create",
                                            "sync_jobs_update",
                                            "sync_jobs_remove",
                                            "sync_jobs_run_now",
                                            "sync_log_get",
                                            "updates_check",
                                            "updates_install",
                                            "updates_relaunch"};
  int id = 0;
  for (const auto& spec : shell::command_table()) {
    if (built.contains(spec.name)) continue;
    auto pending = kPendingRequests.find(spec.name);
    // Commands without an entry in the map are called with an empty request. For transfers_pause
    // the entry makes the full arguments {"request":{"transferId":"t"},"onEvent":{"$channel":1}};
    // with "{}" it would be refused for the missing field before reaching NotImplemented.
    const std::string request = pending == kPendingRequests.end() ? "{}" : pending->second;
    Answer a = answer_of(id++, std::string(spec.name), R"({"request":)" + request + R"(,"onEvent":{"$channel":1}})");
    EXPECT_EQ(a.type, Answer::Type::RejectedJson) << spec.name;
    auto v = json::parse(a.text);
    // ASSERT is needed here and for the size below, since the lines after them dereference v and
    // index its members by position.
    ASSERT_TRUE(v.has_value()) << a.text;
    // The IPC form: members in ascending key order.
    ASSERT_EQ(v->as_object().size(), 3u);
    // Looking members up by index rather than by name is what checks their order: command, kind,
    // message.
    EXPECT_EQ(v->as_object()[0].name, "command");
    EXPECT_EQ(v->as_object()[0].value.as_string(), spec.name);
    EXPECT_EQ(v->as_object()[1].name, "kind");
    EXPECT_EQ(v->as_object()[1].value.as_string(), "NotImplemented");
    EXPECT_EQ(v->as_object()[2].name, "message");
  }
}

// The counterpart of the previous test: the same kind of command, given a malformed request, must
// answer with the plain-text argument error and not with NotImplemented. This keeps request
// parsing in force before the work behind it exists.
TEST_F(DispatcherTest, UnbuiltCommandsReadTheirRequestBeforeAnsweringNotImplemented) {
  // An empty array fails on its length for transfers_pause, whereas settings_update above refuses
  // an array by its type. The last case puts the bad value inside source.keys, two levels down,
  // and the message still names only the outer `request`.
  const std::vector<RejectionCase> cases = {
      {"empty array", "transfers_pause", R"({"request":[]})", std::nullopt,
       "invalid args `request` for command `transfers_pause`: invalid length 0, expected struct TransferRef with 1 "
       "element*"},
      {"not an object", "transfers_retry", R"({"request":"t"})", std::nullopt,
       "invalid args `request` for command `transfers_retry`: invalid type: a string, expected struct TransferRef*"},
      {"repeated key", "transfers_cancel", R"({"request":{"transferId":"a","transferId":"b"}})", std::nullopt,
       "invalid args `request` for command `transfers_cancel`: duplicate field `transferId`*"},
      {"missing member", "sync_jobs_remove", R"({"request":{}})", std::nullopt,
       "invalid args `request` for command `sync_jobs_remove`: missing field `jobId`*"},
      {"wrong type", "sync_log_get", R"({"request":{"jobId":"j","limit":"50"}})", std::nullopt,
       "invalid args `request` for command `sync_log_get`: invalid type: a string, expected an unsigned 32-bit "
       "integer*"},
      {"unknown variant", "transfers_enqueue_copy",
       R"({"request":{"copyPlanId":"c","onConflict":"Maybe","overwriteConfirmed":false,"moveConfirmed":false}})",
       std::nullopt,
       "invalid args `request` for command `transfers_enqueue_copy`: unknown variant `Maybe`, expected one of `Ask`, "
       "`Skip`, `Rename`, `Overwrite`*"},
      {"nested member", "transfers_plan_copy",
       R"({"request":{"operation":"Copy","source":{"accountContextId":"a","bucket":"b","basePrefix":"","keys":[1],)"
       R"("prefixes":[]},"destination":{"accountContextId":"a","bucket":"c","keyPrefix":""}}})",
       std::nullopt,
       "invalid args `request` for command `transfers_plan_copy`: invalid type: an integer, expected a string*"},
  };
  int id = 0;
  for (const auto& c : cases) {
    Answer a = answer_of(id++, c.command, c.args, c.raw);
    EXPECT_EQ(a.type, Answer::Type::RejectedText) << c.label;
    // The last character is dropped without checking that it is "*", so every expected text in
    // this list has to end with one. An entry without it would lose a real character and still
    // pass as a prefix.
    EXPECT_TRUE(a.text.starts_with(c.expected.substr(0, c.expected.size() - 1))) << c.label << ": " << a.text;
  }
}

TEST_F(DispatcherTest, SettingsRoundTripThroughTheCommands) {
  // Nothing has been saved in this test's directory yet, so the loaded settings are the defaults
  // that the first settings_get shows.
  core_->settings = core::settings::load_settings(dir_);
  Answer got = answer_of(0, "settings_get");
  EXPECT_EQ(got.text, R"({"updateCheckEnabled":true,"splitView":{"on":false,"ratio":0.5},"keepRunningInTray":false})");
  Answer updated = answer_of(1, "settings_update",
                             R"({"request":{"splitView":{"on":true,"ratio":0.95},"keepRunningInTray":true,"x":1}})");
  EXPECT_EQ(updated.type, Answer::Type::Resolved);
  // The requested ratio 0.95 comes back as 0.8, so the answer reports the value as stored and not
  // as sent. updateCheckEnabled was left out of the request and keeps its value, and the unknown
  // key x is ignored.
  EXPECT_EQ(updated.text,
            R"({"updateCheckEnabled":true,"splitView":{"on":true,"ratio":0.8},"keepRunningInTray":true})");
  EXPECT_TRUE(stdfs::exists(dir_ / "settings.json"));
  // A second read must return exactly what the update answered, which shows that the core's
  // settings in memory changed along with the file.
  EXPECT_EQ(answer_of(2, "settings_get").text, updated.text);
}

TEST_F(DispatcherTest, ASettingsUpdatePostsTheTrayJobAndAFailedPostIsOnlyLogged) {
  auto hooks = std::make_shared<shell::ShellHooks>();
  // Starts at -1 so that a hook that never ran can be told from one called with false (0) or true
  // (1). It is atomic because the command may run on a runtime thread while the test reads it.
  std::atomic<int> posted{-1};
  hooks->post_tray_setting = [&](bool keep, std::string& err) {
    posted = keep ? 1 : 0;
    err = "the event loop is gone";
    return false;
  };
  // The fixture's dispatcher was built without hooks, so this one is added on the same runtime and
  // slot.
  shell::Dispatcher with_hooks(runtime_, slot_, hooks);
  desktop::InvokeCall call;
  call.command = "settings_update";
  call.args_json = R"({"request":{}})";
  call.responder = std::make_unique<qv::testing::FakeResponder>(board_, 0);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(with_hooks(call));
  // Waiting before the capture ends lets the command finish first, so that what it logged on the
  // way is in the captured text.
  auto a = board_->wait(0);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->type, Answer::Type::Resolved);
  // The empty request changes nothing, yet the hook was still called, with the current value
  // false. Its failure shows only in the log, while the call itself resolved.
  EXPECT_EQ(posted.load(), 0);
  EXPECT_NE(log.find("ERROR quorvane_lib::tray: could not reach the main thread to update the tray"), std::string::npos)
      << log;
}

namespace {

// Global because the table below holds plain function pointers, which cannot carry state of a
// test. A test that uses slow_command has to reset it first.
std::atomic<bool> g_release_slow{false};

// Stays unfinished until the test sets the flag, checking it every 5 ms. The co_await suspends the
// coroutine between checks, so it does not occupy a worker thread while it waits.
boost::asio::awaitable<shell::CommandResult> slow_command(shell::CommandContext) {
  while (!g_release_slow.load()) co_await rt::sleep_for(std::chrono::milliseconds(5));
  co_return std::string("\"slow\"");
}
boost::asio::awaitable<shell::CommandResult> quick_command(shell::CommandContext) {
  co_return std::string("\"quick\"");
}
// Replaces the real command table for the timing test. It has static storage, so it outlives any
// dispatcher built on it.
constexpr shell::CommandSpec kTimingTable[] = {
    {"slow_command", false, false, &slow_command},
    {"quick_command", false, false, &quick_command},
};

}  // namespace

TEST_F(DispatcherTest, AnswersArriveInCompletionOrderNotCallOrder) {
  shell::Dispatcher timing(runtime_, slot_, nullptr, kTimingTable);
  g_release_slow = false;
  auto make = [&](int id, const char* name) {
    desktop::InvokeCall call;
    call.command = name;
    call.args_json = "{}";
    call.responder = std::make_unique<qv::testing::FakeResponder>(board_, id);
    return call;
  };
  // The call needs a name because the dispatcher takes it by reference and changes it, so the
  // result of make() cannot be passed directly.
  auto slow = make(0, "slow_command");
  ASSERT_TRUE(timing(slow));
  auto quick = make(1, "quick_command");
  ASSERT_TRUE(timing(quick));
  // slow_command cannot finish before the flag is set below, so a dispatcher that ran calls one
  // after another would leave this wait to time out after 5 seconds.
  auto quick_answer = board_->wait(1, std::chrono::seconds(5));
  ASSERT_TRUE(quick_answer.has_value()) << "the quick call waited for the slow one";
  EXPECT_EQ(quick_answer->text, "\"quick\"");
  // The board numbers answers as they arrive: call 1 is recorded first and gets order 1, and call
  // 0 gets order 2 although it was made earlier.
  EXPECT_EQ(quick_answer->order, 1);
  g_release_slow = true;
  auto slow_answer = board_->wait(0);
  ASSERT_TRUE(slow_answer.has_value());
  EXPECT_EQ(slow_answer->order, 2);
}

TEST_F(DispatcherTest, ManyCallsOfOneCommandRunAtOnce) {
  core_->settings = core::settings::load_settings(dir_);
  // All twenty calls are handed over before the first wait, ten for each of the runtime's two
  // workers, and each must still be answered under its own id.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(invoke(i, "settings_get"));
  for (int i = 0; i < 20; ++i) {
    auto a = board_->wait(i);
    ASSERT_TRUE(a.has_value()) << i;
    EXPECT_EQ(a->type, Answer::Type::Resolved);
  }
}

TEST_F(DispatcherTest, LocalFileCommandsAnswerGrantsAndSubscribeDrops) {
  // Without a desktop picker every pick is a cancel.
  EXPECT_EQ(answer_of(0, "fs_pick_upload_files").text, "[]");
  EXPECT_EQ(answer_of(1, "fs_pick_upload_folder").text, "null");
  EXPECT_EQ(answer_of(2, "fs_pick_download_dir").text, "null");
  EXPECT_EQ(answer_of(3, "fs_pick_sync_folder").text, "null");

  stdfs::create_directories(dir_ / "in");
  std::ofstream(dir_ / "in" / "a.txt") << "abc";
  // Grants report the resolved path, so the expected one is resolved too; otherwise a symbolic
  // link in the temporary directory's path would make the texts differ.
  const stdfs::path file = stdfs::canonical(dir_ / "in" / "a.txt");
  auto picker = std::make_shared<qv::testing::ScriptedPicker>();
  core_->local_files->set_picker(picker);
  picker->push({file});
  Answer files = answer_of(4, "fs_pick_upload_files");
  ASSERT_EQ(files.type, Answer::Type::Resolved);
  // The middle of the grant id changes between runs, so only the text around it is compared: the
  // "grt-" start and everything from "-0" on. The size 3 is the length of "abc".
  EXPECT_TRUE(files.text.starts_with(R"([{"grantId":"grt-)")) << files.text;
  EXPECT_TRUE(files.text.ends_with(R"(-0","path":")" + file.string() + R"(","isDir":false,"size":3,"access":"Read"}])"))
      << files.text;
  // The same file is picked again, now where a folder is required. The pick itself succeeds, so
  // the answer is an InvalidInput error and not the null of a cancel.
  picker->push({file});
  Answer refused = answer_of(5, "fs_pick_download_dir");
  ASSERT_EQ(refused.type, Answer::Type::RejectedJson);
  EXPECT_EQ(refused.text,
            R"({"field":"destination","kind":"InvalidInput","message":"A download destination must be a folder."})");
  // The folder holding the file is a valid choice here. Folders are reported with a null size, and
  // the access differs from the "Read" of an upload grant.
  picker->push({file.parent_path()});
  Answer sync = answer_of(6, "fs_pick_sync_folder");
  EXPECT_TRUE(sync.text.ends_with(R"(","isDir":true,"size":null,"access":"Sync"})")) << sync.text;

  Answer subscribed = answer_of(7, "fs_subscribe_drops", R"({"onEvent":{"$channel":3}})");
  EXPECT_EQ(subscribed.text, "null");
  // Only the subscription opened a channel, so it is the first in the list. Subscribing sends
  // nothing by itself.
  ASSERT_EQ(channels_.size(), 1u);
  EXPECT_TRUE(channels_[0]->messages.empty());
  // The message is checked right after this call without a wait, so broadcast() has to deliver
  // before it returns.
  core_->local_files->drops()->broadcast(core::transfer::DropHover{});
  EXPECT_EQ(channels_[0]->messages, std::vector<std::string>{R"({"event":"Hover"})"});
}
