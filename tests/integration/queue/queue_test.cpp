// The transfer queue's commands as the page calls them, through the dispatcher of the program
// with a core service whose queue runs the real engine against moto and RGW: grants come from
// the scripted picker through the fs_pick_* commands, rows from the enqueue commands, and every
// change arrives on the transfers channel.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "core/app/core.hpp"
#include "core/transfer/etag/etag.hpp"
#include "core/transfer/move_object/move.hpp"
#include "core/transfer/queue/json.hpp"
#include "shell/commands/dispatcher.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/picker/scripted_picker.hpp"
#include "tests/support/unprivileged.hpp"
#include "tests/unit/shell/commands/fake_ipc.hpp"

namespace qv::core::transfer::testing {
namespace {

using nlohmann::json;
using qv::testing::Answer;
namespace stdfs = std::filesystem;

// The channel id that SetUp subscribes with ("$channel":1) and that events() reads back.
// snapshot() subscribes on ids from 90 upward, so its extra subscriptions do not get mixed up with
// the stream the tests assert on.
constexpr std::uint64_t kEvents = 1;

// Runs a test against the server named by its parameter, with a fresh bucket, core, engine and
// queue. A command goes from call() through the dispatcher to the core in the slot, then to its
// queue and engine. A test sees the outcome in four places: the answer's text, the events on
// channel 1, the queue's records, and the objects or files that result.
class QueueCommands : public ::testing::TestWithParam<std::string> {
 protected:
  // The order matters: the account's client has to exist before the engine can look it up, the
  // core before its parts are replaced, and the slot has to be filled before the first command.
  // The subscription comes last but ahead of any enqueue, so that channel 1 sees each row from its
  // Added event on.
  void SetUp() override {
    client_ = f_.client(test::server(GetParam()), "acct-q");
    clients_->add(client_);
    f_.create_bucket(client_, bucket_);
    // The core keeps its data under the fixture's own temporary directory, so that one test's
    // journals and accounts are not found by another.
    CoreOptions options;
    options.version = "1.0.0";
    options.account_options.data_dir = f_.dir / "data";
    core_ = new_core(std::move(options));
    // From here the fs_pick_* commands take their paths from the script. A test pushes the paths
    // first and then makes the one call that uses them.
    core_->local_files->set_picker(picker_);
    // The engine shares the core's permit limit and journals, which is why a test can resize
    // core_->transfer_limit and hold back this engine's rows. Accounts come from clients_, so
    // "acct-q" works without any account command.
    engine_ = std::make_shared<TransferEngine>(std::make_shared<TransferRecords>(), clients_, core_->transfer_limit,
                                               core_->journals);
    // The queue is replaced on the core object itself. Commands reach it through the slot's
    // pointer to the same core, so a later replacement, as in the test with ten thousand objects,
    // takes effect without setting the slot again.
    core_->transfers = std::make_shared<TransferQueue>(engine_);
    slot_->set(core_);
    // The subscribe command answers with the present rows, so "[]" also proves that the test
    // starts with an empty queue.
    Answer subscribed = call("transfers_subscribe", "{\"onEvent\":{\"$channel\":1}}");
    ASSERT_EQ(subscribed.text, "[]");
  }
  // Empties the slot that the dispatcher shares before the members are destroyed. The core itself
  // lives on until core_ goes.
  void TearDown() override { slot_->set(nullptr); }

  // Sends raw argument text, for commands whose arguments are not wrapped in "request". The answer
  // may be a refusal, so callers look at its type or text themselves.
  Answer call(std::string command, std::string args) {
    return ipc_.invoke(dispatcher_, std::move(command), std::move(args), std::chrono::seconds(120));
  }
  // Wraps the argument as {"request": ...}. The value may be an object with named fields or an
  // array with the fields in order: the steering test cancels with the array ["<id>"] and pauses
  // with {"transferId": "<id>"}.
  Answer request(std::string command, const json& request) {
    return call(std::move(command), json{{"request", request}}.dump());
  }

  // A grant id from the picker: files (Read), a folder for upload (Read), a download folder (Write).
  std::vector<std::string> pick_files(std::vector<stdfs::path> paths) {
    // One push stands for one use of the dialog, so several files go in as one list and come back
    // from one command. The ids are returned in the order of the answer, and tests index them by
    // the order of their paths.
    picker_->push(paths);
    Answer a = call("fs_pick_upload_files", "{}");
    std::vector<std::string> ids;
    for (const auto& g : json::parse(a.text)) ids.push_back(g["grantId"]);
    return ids;
  }
  // The command decides what the grant allows: fs_pick_upload_folder gives one for reading and
  // fs_pick_download_dir one for writing. The refusal test relies on that difference by using each
  // for the wrong direction.
  std::string pick_folder(const char* command, const stdfs::path& path) {
    picker_->push({path});
    Answer a = call(command, "{}");
    // A folder pick answers with a single grant object, where the file pick answers with an array
    // of them.
    return json::parse(a.text)["grantId"];
  }

  // Returns the whole history of channel 1 from the start of the test and consumes nothing, so an
  // event seen once is seen again by the next call. To check that nothing new was sent, compare
  // the sizes before and after.
  std::vector<json> events() {
    std::shared_ptr<qv::testing::FakeChannel> ch = ipc_.channel(kEvents);
    // Messages can arrive while the test reads, because rows run in the background. The lock
    // covers the copying and parsing.
    std::lock_guard lock(ch->mutex_);
    std::vector<json> out;
    for (const auto& m : ch->messages) out.push_back(json::parse(m));
    return out;
  }
  // The events of one transfer, Progress left out.
  std::vector<std::string> story(const std::string& id) {
    std::vector<std::string> out;
    for (const json& e : events()) {
      const std::string ev = e["event"];
      // How many Progress events a transfer sends depends on sizes and timing. Without them a
      // story can be compared with an exact list.
      if (ev == "Progress") continue;
      // An Added event carries the whole row, with its id inside "transfer"; the other events
      // handled here have the id at the top level.
      const std::string of = ev == "Added" ? e["transfer"]["transferId"] : e["transferId"];
      if (of != id) continue;
      // State changes are written with their new state, such as "StateChanged:Running", so that
      // one list shows both the order of events and the states.
      out.push_back(ev == "StateChanged" ? "StateChanged:" + e["state"].get<std::string>() : ev);
    }
    return out;
  }
  // Reads the rows as the page would, from the answer to a new subscription. The channel number
  // grows with the count of calls made, so that repeated snapshots do not reuse one: after 12
  // calls it is 102.
  json snapshot() {
    return json::parse(
        call("transfers_subscribe", "{\"onEvent\":{\"$channel\":" + std::to_string(90 + ipc_.calls()) + "}}").text);
  }
  // Returns a null value when the queue has no such row, so a comparison with a state name then
  // fails. Each call subscribes anew and parses the full list, which is costly with many rows.
  json row(const std::string& id) {
    for (const json& t : snapshot())
      if (t["transferId"] == id) return t;
    return json();
  }
  // Waits until every id is in a final state (or `state` when given).
  bool wait_rows(const std::vector<std::string>& ids, std::optional<std::string> state = std::nullopt,
                 std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::size_t done = 0;
      // Polls the records directly instead of through snapshot(), which would add a subscription
      // every 20 ms. Reading the states under one lock gives a picture of the rows at a single
      // moment.
      auto rows = core_->transfers->records().locked([&](TransferRecords::State& s) {
        std::vector<TransferState> out;
        // An id without an entry counts as Queued. It is therefore not final, and waiting for it
        // runs into the time limit instead of passing by mistake.
        for (const auto& id : ids)
          out.push_back(s.entries.contains(id) ? s.entries.at(id).transfer.state : TransferState::Queued);
        return out;
      });
      for (TransferState st : rows) {
        // With `state` given, a row must be in exactly that state at the moment of the poll, so a
        // state that a row merely passes through can be missed. Without it, any final state will
        // do, Failed and Cancelled included: callers still have to check which one it was.
        if (state ? std::string(transfer_state_name(st)) == *state : is_final(st)) ++done;
      }
      // The count starts again on each poll, so the rows have to satisfy the condition together.
      // An empty list of ids is satisfied at once.
      if (done == ids.size()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After a timeout the rows are printed for lists of up to 10 ids. For longer lists the
    // caller's own assertion reports the failure, since printing would fetch the full snapshot
    // once per id.
    for (const auto& id : ids) {
      if (ids.size() <= 10) ADD_FAILURE() << "still " << row(id).dump();
    }
    return false;
  }
  // Waits until each of `ids` has sent `event` (a row's state can change before the event that
  // goes with it is sent: NeedsDecision comes before its ConflictDetected).
  bool wait_events(const std::vector<std::string>& ids, const std::string& event,
                   std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // The set is built from the full history on each pass, so an event sent before the wait
      // began counts as well, and a repeated one counts once.
      std::set<std::string> sent;
      // The id is read from the top level of the event, so this cannot be used to wait for Added,
      // which keeps its id inside "transfer".
      for (const json& e : events())
        if (e["event"] == event) sent.insert(e["transferId"].get<std::string>());
      if (std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return sent.contains(id); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no " << event << " from every row";
    return false;
  }
  // Keeps the order of the answer, so ids[0] belongs to the first row planned. Check that the
  // answer was Resolved first: a refusal is an object without rows and makes the lookup throw.
  static std::vector<std::string> ids_of(const std::string& answer) {
    std::vector<std::string> out;
    for (const json& t : json::parse(answer)) out.push_back(t["transferId"]);
    return out;
  }
  // Reads the object straight from the server, past the queue, to check what was really stored.
  // "<missing>" stands for any failed read, not just for a key that does not exist.
  std::string body(const std::string& key) {
    aws::s3::GetObjectInput in;
    in.bucket = bucket_;
    in.key = key;
    auto got = f_.run(client_.client->get_object(std::move(in)));
    return got ? got->body : "<missing>";
  }
  // The prefix may be given with or without its final slash: "c" with the file one.txt gives the
  // key "c/one.txt". An empty prefix puts the file at the top of the bucket, as in the steering
  // test.
  json upload_request(std::vector<std::string> sources, std::string prefix = "up/", std::string policy = "Ask",
                      bool confirmed = false) {
    // These are the field names the command reads. The refusal cases take this valid request and
    // damage one field of it.
    return json{{"accountContextId", "acct-q"}, {"bucket", bucket_},    {"keyPrefix", prefix},
                {"sources", sources},           {"onConflict", policy}, {"overwriteConfirmed", confirmed}};
  }
  // `keys` name single objects, while `prefixes` stand for folders that the queue lists and
  // expands into rows. `grant` must come from fs_pick_download_dir. Tests that read through the
  // fault proxy change the account to "acct-p" afterwards.
  json download_request(std::vector<std::string> keys, std::vector<std::string> prefixes, std::string grant,
                        std::string policy = "Ask", bool confirmed = false) {
    return json{{"accountContextId", "acct-q"},   {"bucket", bucket_},    {"keys", keys},
                {"prefixes", prefixes},           {"destination", grant}, {"onConflict", policy},
                {"overwriteConfirmed", confirmed}};
  }

  // The fixture comes first because members below depend on it: the dispatcher takes its runtime
  // when it is constructed. Members are destroyed in reverse order, so the runtime and the
  // temporary directory outlive the dispatcher, the engine and the core.
  Fixture f_;
  std::shared_ptr<TestClients> clients_ = std::make_shared<TestClients>();
  ClientHandle client_;
  // A name of its own for each test, so that tests can share one server without seeing each
  // other's objects or conflicts.
  std::string bucket_ = test::unique_name("qv-queue");
  std::shared_ptr<Core> core_;
  // Kept beside the core so that a test can give the engine a move driver or build another queue
  // with different limits on the same engine.
  EnginePtr engine_;
  std::shared_ptr<qv::testing::ScriptedPicker> picker_ = std::make_shared<qv::testing::ScriptedPicker>();
  // Declared ahead of the dispatcher, which takes a copy of this pointer when it is built. It
  // stays empty until SetUp puts the core in.
  std::shared_ptr<shell::CoreSlot> slot_ = std::make_shared<shell::CoreSlot>();
  shell::Dispatcher dispatcher_{f_.runtime, slot_, nullptr};
  qv::testing::IpcCaller ipc_;
};

// Sends a picked file and a picked folder up, checks the planned keys and their order, then brings
// the same objects down into another folder and compares the contents. Along the way it covers an
// empty file, nested folders, and a name that cannot be kept as it is.
TEST_P(QueueCommands, FilesAndAFolderTreeGoUpAndComeBackDown) {
  const stdfs::path src = f_.dir / "src";
  stdfs::create_directories(src / "tree" / "sub" / "deeper");
  qv::testing::write_file(src / "a.txt", "alpha");
  qv::testing::write_file(src / "tree" / "x.txt", "x-file");
  // A backslash is an ordinary character in a POSIX file name. The upload keeps it in the key,
  // while the download below saves that key under a different local name.
  qv::testing::write_file(src / "tree" / "back\\slash.txt", "kept");
  qv::testing::write_file(src / "tree" / "sub" / "y.bin", std::string(300 * 1024, 'y'));
  qv::testing::write_file(src / "tree" / "sub" / "deeper" / "empty", "");
  // The link and the pipe are there to be left out. Five rows are expected: a.txt, the two files
  // in tree, y.bin and the empty file. A sixth row would mean that the walk followed the link or
  // took the pipe for a file.
  stdfs::create_symlink(src / "a.txt", src / "tree" / "link.txt");
  ASSERT_EQ(::mkfifo((src / "tree" / "pipe").c_str(), 0600), 0);

  const auto files = pick_files({src / "a.txt"});
  const std::string folder = pick_folder("fs_pick_upload_folder", src / "tree");
  // The picked folder keeps its own name below the prefix, so tree/x.txt becomes "up/tree/x.txt",
  // while the single file goes directly under "up/".
  Answer up = request("transfers_enqueue_upload", upload_request({files[0], folder}));
  ASSERT_EQ(up.type, Answer::Type::Resolved) << up.text;
  const json rows = json::parse(up.text);
  std::vector<std::string> keys;
  for (const json& t : rows) keys.push_back(t["key"]);
  // The chosen file, then the folder level by level; within a level the listing's order.
  ASSERT_EQ(keys.size(), 5u) << up.text;
  EXPECT_EQ(keys[0], "up/a.txt");
  // Rows 1 and 2 are the two files at the top of the folder. They are compared as a set because
  // the file system may list them in either order.
  std::set<std::string> level1(keys.begin() + 1, keys.begin() + 3);
  EXPECT_EQ(level1, (std::set<std::string>{"up/tree/x.txt", "up/tree/back\\slash.txt"}));
  EXPECT_EQ(keys[3], "up/tree/sub/y.bin");
  EXPECT_EQ(keys[4], "up/tree/sub/deeper/empty");
  // The answer describes the rows as they were planned: "alpha" has 5 bytes, and the state is
  // still Queued even if the transfer has begun by the time the test reads this.
  EXPECT_EQ(rows[0]["bytesTotal"], 5);
  EXPECT_EQ(rows[0]["state"], "Queued");
  EXPECT_EQ(rows[0]["localPath"], (src / "a.txt").string());
  const auto up_ids = ids_of(up.text);
  ASSERT_TRUE(wait_rows(up_ids));
  for (const auto& id : up_ids) {
    // The exact list shows that a plain upload sends no second Running, no conflict and no rename.
    EXPECT_EQ(story(id), (std::vector<std::string>{"Added", "StateChanged:Running", "StateChanged:Completed"})) << id;
  }
  EXPECT_EQ(body("up/tree/sub/y.bin"), std::string(300 * 1024, 'y'));
  EXPECT_EQ(body("up/tree/back\\slash.txt"), "kept");

  // Down again: one named key and the folder prefix, into a picked folder.
  const stdfs::path dl = f_.dir / "dl";
  stdfs::create_directories(dl);
  const std::string into = pick_folder("fs_pick_download_dir", dl);
  Answer down = request("transfers_enqueue_download", download_request({"up/a.txt"}, {"up/tree/"}, into));
  ASSERT_EQ(down.type, Answer::Type::Resolved) << down.text;
  const json drows = json::parse(down.text);
  std::vector<std::string> dkeys;
  for (const json& t : drows) dkeys.push_back(t["key"]);
  // The named key comes first, then the prefix in key order, in which "back" sorts before
  // "sub/deeper", then "sub/y.bin" and "x.txt". This differs from the upload, which goes through
  // the folder level by level.
  EXPECT_EQ(dkeys, (std::vector<std::string>{"up/a.txt", "up/tree/back\\slash.txt", "up/tree/sub/deeper/empty",
                                             "up/tree/sub/y.bin", "up/tree/x.txt"}));
  const auto down_ids = ids_of(down.text);
  ASSERT_TRUE(wait_rows(down_ids));
  for (const auto& id : down_ids) EXPECT_EQ(row(id)["state"], "Completed") << row(id).dump();
  // The local path is the picked folder followed by the full key, so the "up/" part of the key
  // turns into a folder as well.
  EXPECT_EQ(qv::testing::read_file(dl / "up" / "a.txt"), "alpha");
  EXPECT_EQ(qv::testing::read_file(dl / "up" / "tree" / "sub" / "y.bin"), std::string(300 * 1024, 'y'));
  EXPECT_TRUE(stdfs::exists(dl / "up" / "tree" / "sub" / "deeper" / "empty"));
  // The key with a backslash lands under a mapped name, announced once after its Added.
  const json& slash = drows[1];
  ASSERT_FALSE(slash["remappedLocalName"].is_null()) << slash.dump();
  const auto slash_story = story(slash["transferId"]);
  ASSERT_GE(slash_story.size(), 2u);
  EXPECT_EQ(slash_story[0], "Added");
  EXPECT_EQ(slash_story[1], "KeyRemapped");
}

// Takes three rows through pause, cancel, failure, retry and clearing. Holding the permit makes
// the order of events predictable, so the test can compare exact stories and does not depend on
// how fast the uploads run.
TEST_P(QueueCommands, SteeringQueuedPausedFailedAndFinishedRows) {
  const stdfs::path src = f_.dir / "steer";
  stdfs::create_directories(src);
  for (const char* name : {"p.bin", "c.bin", "f.bin"})
    qv::testing::write_file(src / name, std::string(2 * 1024 * 1024, name[0]));
  const auto grants = pick_files({src / "p.bin", src / "c.bin", src / "f.bin"});

  // With one permit the second and third rows wait Queued behind the first. The test holds
  // that permit while it steers, so the first row cannot start running before its pause.
  core_->transfer_limit->resize(1);
  // Takes the one permit there is. Until `held` is reset no row can start, so the commands that
  // follow act on rows that are surely still waiting.
  std::optional<TransferPermit> held = f_.runtime.block_on(core_->transfer_limit->acquire());
  stdfs::remove(src / "f.bin");  // the third one will fail: its file is gone
  // The enqueue succeeds although f.bin is gone by now: three rows are planned, and the missing
  // file shows up as a Failed row when its turn comes.
  Answer up = request("transfers_enqueue_upload", upload_request(grants, ""));
  ASSERT_EQ(up.type, Answer::Type::Resolved) << up.text;
  const auto ids = ids_of(up.text);
  ASSERT_EQ(ids.size(), 3u);
  // The two references have different shapes on purpose, one with a named field and one as a bare
  // array. The commands accept both.
  const json ref_p = {{"transferId", ids[0]}};
  const json ref_c = json::array({ids[1]});
  EXPECT_EQ(request("transfers_pause", ref_p).text, "null");
  EXPECT_EQ(request("transfers_pause", ref_p).text, "null");  // again: another StateChanged
  EXPECT_EQ(request("transfers_cancel", ref_c).text, "null");
  // Hands the permit to the queue. The first row takes it while it is already marked as paused.
  held.reset();
  // The paused row holds the one permit and waits until it is resumed; the cancelled row
  // notices its flag once it gets a permit.
  ASSERT_TRUE(wait_rows({ids[0]}, "Paused"));
  // The cancelled row still reads Queued because it has had no permit yet. The cancel command only
  // marks the row; the state changes when the row gets its turn after the resume below.
  EXPECT_EQ(row(ids[1])["state"], "Queued");
  EXPECT_EQ(request("transfers_resume", ref_p).text, "null");
  ASSERT_TRUE(wait_rows(ids));
  EXPECT_EQ(row(ids[0])["state"], "Completed");
  EXPECT_EQ(row(ids[1])["state"], "Cancelled");
  EXPECT_EQ(row(ids[1])["error"]["message"], "The transfer was cancelled.");
  EXPECT_EQ(row(ids[2])["state"], "Failed");
  // Lifts the limit again so that the retry does not have to wait for the single permit.
  core_->transfer_limit->resize(8);

  // Pausing or resuming a finished row changes nothing; a failed row retried runs again.
  const std::size_t before = events().size();
  EXPECT_EQ(request("transfers_pause", json{{"transferId", ids[2]}}).text, "null");
  EXPECT_EQ(request("transfers_resume", json{{"transferId", ids[2]}}).text, "null");
  // The count includes Progress events. It can be compared because the three rows had ended before
  // `before` was taken, so nothing is still running that could add to it.
  EXPECT_EQ(events().size(), before);
  // The file comes back with 4 bytes in place of the original 2 MiB. The retry has to read the
  // file as it is now, which bytesDone of 4 and the stored body confirm.
  qv::testing::write_file(src / "f.bin", "back");
  EXPECT_EQ(request("transfers_retry", json{{"transferId", ids[2]}}).text, "null");
  ASSERT_TRUE(wait_rows({ids[2]}));
  const json retried = row(ids[2]);
  EXPECT_EQ(retried["state"], "Completed") << retried.dump();
  EXPECT_EQ(retried["bytesDone"], 4);
  EXPECT_EQ(body("f.bin"), "back");
  // The retry's StateChanged to Queued clears the error and comes before the new run's events.
  const auto s = story(ids[2]);
  // The first Queued state of a row is part of its Added event, not a StateChanged. The first
  // "StateChanged:Queued" in the story is therefore the one from the retry.
  const auto queued = std::find(s.begin(), s.end(), "StateChanged:Queued");
  ASSERT_NE(queued, s.end());
  EXPECT_EQ(std::vector<std::string>(queued, s.end()),
            (std::vector<std::string>{"StateChanged:Queued", "StateChanged:Running", "StateChanged:Completed"}));
  const auto p_story = story(ids[0]);
  ASSERT_GE(p_story.size(), 3u);
  // Just the first three events are compared. They were fixed while the test held the permit; what
  // follows depends on how the resumed run went.
  EXPECT_EQ(std::vector<std::string>(p_story.begin(), p_story.begin() + 3),
            (std::vector<std::string>{"Added", "StateChanged:Paused", "StateChanged:Paused"}));

  // Clear finished: every row here is finished; each leaves with one Removed, ascending ids.
  EXPECT_EQ(call("transfers_clear_finished", "{}").text, "null");
  std::vector<std::string> removed;
  for (const json& e : events())
    if (e["event"] == "Removed") removed.push_back(e["transferId"]);
  // The expected order is that of the ids as strings, which need not be the order in which the
  // rows ended.
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(removed, sorted);
  EXPECT_EQ(snapshot(), json::array());
  Answer gone = request("transfers_retry", json{{"transferId", ids[0]}});
  // A cleared row is gone for good: retrying it gives the same structured refusal as an id that
  // never existed.
  EXPECT_EQ(gone.type, Answer::Type::RejectedJson);
  EXPECT_EQ(gone.text, R"({"field":"transferId","kind":"InvalidInput","message":"There is no transfer )" + ids[0] +
                           R"( in the queue."})");
}

// Makes two uploads meet existing objects and settles them in different ways: one renamed, one
// skipped, and later one overwritten. Stored contents are checked after each round, since a row's
// state alone would not show that an old object was replaced by mistake.
TEST_P(QueueCommands, AConflictIsDecidedThroughTheResolveCommand) {
  f_.put(client_, bucket_, "c/one.txt", "old-one");
  f_.put(client_, bucket_, "c/two.txt", "old-two");
  const stdfs::path src = f_.dir / "c";
  stdfs::create_directories(src);
  qv::testing::write_file(src / "one.txt", "new-one");
  qv::testing::write_file(src / "two.txt", "new-two");
  const auto grants = pick_files({src / "one.txt", src / "two.txt"});
  Answer up = request("transfers_enqueue_upload", upload_request(grants, "c"));
  ASSERT_EQ(up.type, Answer::Type::Resolved) << up.text;
  const auto ids = ids_of(up.text);
  // The policy "Ask" stops both rows here. The state is waited for first and the event second,
  // because the details checked below come from the event.
  ASSERT_TRUE(wait_rows(ids, "NeedsDecision"));
  ASSERT_TRUE(wait_events(ids, "ConflictDetected"));
  json detected;
  for (const json& e : events())
    if (e["event"] == "ConflictDetected" && e["transferId"] == ids[0]) detected = e;
  // For an upload the target is written as bucket and key. The size of 7 is that of "old-one", the
  // object already stored.
  EXPECT_EQ(detected["target"], bucket_ + "/c/one.txt");
  EXPECT_EQ(detected["existingSize"], 7);
  EXPECT_TRUE(detected["existingModified"].is_number());

  // Pausing a row that waits for a decision is refused.
  Answer paused = request("transfers_pause", json{{"transferId", ids[0]}});
  EXPECT_NE(paused.text.find("That transfer is waiting for a decision."), std::string::npos) << paused.text;
  // Overwrite of both needs the confirmed set; the first is replaced, the second skipped.
  Answer unconfirmed = request(
      "transfers_resolve_conflict",
      json{{"transferId", ids[0]}, {"decision", "Overwrite"}, {"applyToAll", true}, {"overwriteConfirmed", true}});
  // Overwriting with applyToAll is refused although overwriteConfirmed is true, because the
  // request has no transferIds. The user has to have confirmed a definite set of rows. Both rows
  // go on waiting, as the next two decisions show.
  EXPECT_NE(unconfirmed.text.find("requires the confirmed set"), std::string::npos) << unconfirmed.text;
  // Here transferIds is given as null, while the request above leaves it out. Both are readable,
  // since the field is optional.
  EXPECT_EQ(request("transfers_resolve_conflict", json{{"transferId", ids[0]},
                                                       {"decision", "Rename"},
                                                       {"applyToAll", false},
                                                       {"transferIds", nullptr},
                                                       {"overwriteConfirmed", false}})
                .text,
            "null");
  // The same request in array form: id, decision, applyToAll, transferIds, overwriteConfirmed. The
  // decision is written as {"Skip": null}, the other accepted spelling of the plain string "Skip".
  EXPECT_EQ(
      request("transfers_resolve_conflict", json::array({ids[1], json{{"Skip", nullptr}}, false, nullptr, false})).text,
      "null");
  ASSERT_TRUE(wait_rows(ids));
  EXPECT_EQ(row(ids[0])["state"], "Completed") << row(ids[0]).dump();
  // The free name is made by putting a number before the extension, so one.txt becomes "one
  // (1).txt". The row's key changes with it, and later reads have to use the new key.
  EXPECT_EQ(row(ids[0])["key"], "c/one (1).txt");
  // The rename is announced with the new key, after the conflict and before the work starts.
  json remapped;
  for (const json& e : events())
    if (e["event"] == "KeyRemapped" && e["transferId"] == ids[0]) remapped = e;
  EXPECT_EQ(remapped["key"], "c/one (1).txt") << remapped.dump();
  // For an upload, localName is the full path of the source file, because only the key changed.
  // For a download it is the new name relative to the picked folder.
  EXPECT_EQ(remapped["localName"], row(ids[0])["localPath"]);
  const auto renamed = story(ids[0]);
  const auto at = std::find(renamed.begin(), renamed.end(), "KeyRemapped");
  ASSERT_NE(at, renamed.end());
  EXPECT_EQ(std::count(renamed.begin(), renamed.end(), "KeyRemapped"), 1);
  // The place of the event is checked through its neighbours. The page has to learn the new key
  // before the row starts running under it.
  EXPECT_EQ(*std::prev(at), "ConflictDetected");
  EXPECT_EQ(*std::next(at), "StateChanged:Running");
  EXPECT_EQ(row(ids[1])["state"], "Skipped");
  const auto skipped = story(ids[1]);
  EXPECT_EQ(std::count(skipped.begin(), skipped.end(), "KeyRemapped"), 0);
  // The old objects must still hold their old contents: the rename wrote beside the first and the
  // skip left the second alone.
  EXPECT_EQ(body("c/one.txt"), "old-one");
  EXPECT_EQ(body("c/one (1).txt"), "new-one");
  EXPECT_EQ(body("c/two.txt"), "old-two");

  // Overwrite with the confirmed set.
  Answer again = request("transfers_enqueue_upload", upload_request({grants[1]}, "c"));
  // The grant from the first round is used again, so a grant is not spent by one enqueue.
  const auto second = ids_of(again.text);
  ASSERT_TRUE(wait_rows(second, "NeedsDecision"));
  // The same kind of decision that was refused above now names its rows. The confirmed set is the
  // single waiting row, so it is accepted and two.txt is replaced.
  EXPECT_EQ(request("transfers_resolve_conflict", json{{"transferId", second[0]},
                                                       {"decision", "Overwrite"},
                                                       {"applyToAll", true},
                                                       {"transferIds", second},
                                                       {"overwriteConfirmed", true}})
                .text,
            "null");
  ASSERT_TRUE(wait_rows(second));
  EXPECT_EQ(row(second[0])["state"], "Completed") << row(second[0]).dump();
  EXPECT_EQ(body("c/two.txt"), "new-two");
  // This row was skipped earlier and is final. A late decision is refused instead of starting it
  // again.
  Answer late =
      request("transfers_resolve_conflict",
              json{{"transferId", ids[1]}, {"decision", "Skip"}, {"applyToAll", false}, {"overwriteConfirmed", false}});
  EXPECT_NE(late.text.find("That transfer is not waiting for a decision."), std::string::npos);
}

// The keys "d/a.txt" and "d//a.txt" are different objects, but the empty part between the slashes
// cannot exist in a path, so both lead to the local file d/a.txt.
TEST_P(QueueCommands, TwoKeysForOneLocalFileNeverSilentlyReplaceEachOther) {
  f_.put(client_, bucket_, "d/a.txt", "single");
  f_.put(client_, bucket_, "d//a.txt", "double");
  const stdfs::path dl = f_.dir / "same";
  stdfs::create_directories(dl);
  const std::string into = pick_folder("fs_pick_download_dir", dl);
  // With "Rename" the clash settles itself without a decision, so both rows can be waited for
  // until they are final.
  Answer down = request("transfers_enqueue_download", download_request({}, {"d/"}, into, "Rename"));
  ASSERT_EQ(down.type, Answer::Type::Resolved) << down.text;
  const auto ids = ids_of(down.text);
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_TRUE(wait_rows(ids));
  std::set<std::string> contents;
  for (const auto& entry : stdfs::directory_iterator(dl / "d")) contents.insert(qv::testing::read_file(entry.path()));
  // Contents are compared as a set because either row may be the one that keeps the name a.txt.
  // What counts is that both bodies are on disk.
  EXPECT_EQ(contents, (std::set<std::string>{"single", "double"}));
  // A row moved to a free name says so with its new name relative to the folder, last of its
  // KeyRemapped events, and its row keeps that name.
  for (const auto& id : ids) {
    const json t = row(id);
    // The row that kept the plain name has nothing to announce. The checks below apply to the one
    // that had to move.
    if (t["localPath"] == (dl / "d" / "a.txt").string()) continue;
    std::optional<json> last;
    // Keeps the last match, since a row may announce more than one name: one from planning and
    // another when it finds that name taken.
    for (const json& e : events())
      if (e["event"] == "KeyRemapped" && e["transferId"] == id) last = e;
    ASSERT_TRUE(last.has_value()) << t.dump();
    EXPECT_EQ((*last)["key"], t["key"]);
    EXPECT_EQ(t["localPath"], (dl / (*last)["localName"].get<std::string>()).string()) << t.dump();
    EXPECT_EQ(t["remappedLocalName"], (*last)["localName"]);
  }
}

// Checks that a stored plan can be enqueued once, that confirmations are demanded before it is
// used, and how expired, empty and orphaned plans are answered.
TEST_P(QueueCommands, CopiesAndMovesAreQueuedFromAStoredPlanOnce) {
  // Puts a plan straight into the store, without the command that normally makes one. The objects
  // are listed as source key, destination key and size; they are never uploaded here, so the rows
  // rest on the plan's data alone.
  auto plan = [&](std::string id, copy::CopyOperation op, std::int64_t expires, std::string to = "t/") {
    copy::StoredCopyPlan p;
    p.copy_plan_id = std::move(id);
    p.operation = op;
    p.route = CopyRoute::ServerSide;
    p.source_account_context_id = "acct-q";
    p.source_region = "us-east-1";
    p.source_bucket = bucket_;
    p.destination_account_context_id = "acct-q";
    p.destination_region = "us-east-1";
    p.destination_bucket = bucket_ + "-dst";
    p.objects = {{"s/a", to + "a", 3}, {"s/b", to + "b", 4}};
    p.expires_at = expires;
    core_->copy_plans->insert_copy_plan(std::move(p));
  };
  f_.create_bucket(client_, bucket_ + "-dst");
  // Expiry is measured on the plan store's own clock, so the test takes the time from there.
  const std::int64_t later = core_->copy_plans->now() + 600'000;
  plan("cpl-copy", copy::CopyOperation::Copy, later);
  plan("cpl-move", copy::CopyOperation::Move, later, "m/");
  auto enqueue = [&](std::string id, std::string policy, bool overwrite, bool move) {
    return request(
        "transfers_enqueue_copy",
        json{{"copyPlanId", id}, {"onConflict", policy}, {"overwriteConfirmed", overwrite}, {"moveConfirmed", move}});
  };
  // A call refused for a missing confirmation leaves the plan in place: the next call enqueues the
  // same plan and succeeds.
  Answer unconfirmed = enqueue("cpl-copy", "Overwrite", false, false);
  EXPECT_EQ(
      unconfirmed.text,
      R"({"field":"overwriteConfirmed","kind":"InvalidInput","message":"Overwriting requires explicit confirmation."})");
  Answer copied = enqueue("cpl-copy", "Skip", false, false);
  ASSERT_EQ(copied.type, Answer::Type::Resolved) << copied.text;
  const json rows = json::parse(copied.text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["direction"], "Copy");
  // For a copy, `key` is the source key, the target stands apart in `destination`, and localPath
  // is empty because no local file takes part.
  EXPECT_EQ(rows[0]["key"], "s/a");
  EXPECT_EQ(rows[0]["localPath"], "");
  EXPECT_EQ(rows[0]["destination"],
            (json{{"accountContextId", "acct-q"}, {"bucket", bucket_ + "-dst"}, {"key", "t/a"}}));
  EXPECT_EQ(rows[0]["route"], "ServerSide");
  EXPECT_EQ(rows[1]["bytesTotal"], 4);
  const std::string invalid_plan =
      R"({"field":"copyPlanId","kind":"InvalidInput","message":"This copy plan is no longer valid. Review the selection and try again."})";
  // The successful enqueue used the plan up. A second click on the same plan is refused and does
  // not queue the objects twice.
  EXPECT_EQ(enqueue("cpl-copy", "Skip", false, false).text, invalid_plan);

  // A move asks for its own confirmation, and the refusal keeps the plan too, so the confirmed
  // call below can still use it.
  EXPECT_EQ(
      enqueue("cpl-move", "Ask", false, false).text,
      R"({"field":"moveConfirmed","kind":"InvalidInput","message":"Moving objects deletes the originals, so it needs explicit confirmation."})");
  Answer moved = enqueue("cpl-move", "Ask", false, true);
  ASSERT_EQ(moved.type, Answer::Type::Resolved) << moved.text;
  EXPECT_EQ(json::parse(moved.text)[1]["direction"], "Move");

  // The plan expires at the very moment it is stored, so an expiry equal to the present time
  // already counts as over. The failed call also removes the plan from the store.
  plan("cpl-expired", copy::CopyOperation::Copy, core_->copy_plans->now());
  EXPECT_EQ(enqueue("cpl-expired", "Ask", false, false).text, invalid_plan);
  EXPECT_FALSE(core_->copy_plans->holds("cpl-expired"));
  plan("cpl-empty", copy::CopyOperation::Copy, later);
  // A valid plan without objects is no error: the call resolves with an empty list of rows.
  core_->copy_plans->insert_copy_plan([&] {
    copy::StoredCopyPlan p;
    p.copy_plan_id = "cpl-none";
    p.source_account_context_id = "acct-q";
    p.destination_account_context_id = "acct-q";
    p.expires_at = later;
    return p;
  }());
  EXPECT_EQ(enqueue("cpl-none", "Ask", false, false).text, "[]");
  // A plan whose account is gone is used up by the failed call.
  core_->copy_plans->insert_copy_plan([&] {
    copy::StoredCopyPlan p;
    p.copy_plan_id = "cpl-gone";
    p.source_account_context_id = "acct-gone";
    p.destination_account_context_id = "acct-q";
    p.expires_at = later;
    return p;
  }());
  EXPECT_NE(enqueue("cpl-gone", "Ask", false, false).text.find("UnknownAccountContext"), std::string::npos);
  EXPECT_FALSE(core_->copy_plans->holds("cpl-gone"));

  // Without a copy driver in this build every row ends Failed through the engine.
  std::vector<std::string> ids = ids_of(copied.text);
  for (const auto& id : ids_of(moved.text)) ids.push_back(id);
  ASSERT_TRUE(wait_rows(ids));
  for (const auto& id : ids) {
    // Just the ends of the story are checked: each row was announced and ended as Failed.
    EXPECT_EQ(story(id).front(), "Added");
    EXPECT_EQ(story(id).back(), "StateChanged:Failed") << id;
  }
}

// A copy that failed stays in the panel until it is cleared, but what it would have written is
// not there: a copy and then a move of the same object to the same key run without asking.
TEST_P(QueueCommands, AFailedCopyInThePanelMakesNoConflictForTheNextTransferToItsKey) {
  // Set before anything is queued, so that the move below can run. The copies in this test do not
  // need to succeed: two are meant to fail, and the last one stops at a conflict and is skipped.
  engine_->move_driver = make_move_driver();
  const std::string dst = bucket_ + "-dst";
  f_.create_bucket(client_, dst);
  int plans = 0;
  // Builds a new plan under a new id on each call, because an enqueued plan is used up. The source
  // and the destination key stay the same, which is what makes the rows meet.
  auto enqueue = [&](copy::CopyOperation op) {
    copy::StoredCopyPlan p;
    p.copy_plan_id = "cpl-again-" + std::to_string(plans++);
    p.operation = op;
    p.route = CopyRoute::ServerSide;
    p.source_account_context_id = "acct-q";
    p.source_region = "us-east-1";
    p.source_bucket = bucket_;
    p.destination_account_context_id = "acct-q";
    p.destination_region = "us-east-1";
    p.destination_bucket = dst;
    p.objects = {{"s/a", "t/a", 4}};
    p.expires_at = core_->copy_plans->now() + 600'000;
    // The id is copied out before the plan is moved into the store.
    std::string id = p.copy_plan_id;
    core_->copy_plans->insert_copy_plan(std::move(p));
    Answer a = request("transfers_enqueue_copy", json{{"copyPlanId", id},
                                                      {"onConflict", "Ask"},
                                                      {"overwriteConfirmed", false},
                                                      {"moveConfirmed", op == copy::CopyOperation::Move}});
    // An EXPECT is used because gtest's ASSERT macros return nothing and cannot stand in a lambda
    // that returns a value. If there is no row, at(0) throws and ends the test.
    EXPECT_EQ(a.type, Answer::Type::Resolved) << a.text;
    return ids_of(a.text).at(0);
  };
  // Final, or waiting for a decision: either ends the wait.
  auto settled = [&](const std::string& id) {
    // wait_rows waits either for final states or for one named state. Here an unexpected conflict
    // has to end the wait as well, so that it is reported by name and not as a timeout.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
      const std::string state = row(id)["state"];
      if (state == "NeedsDecision" || state == "Completed" || state == "Skipped" || state == "Failed" ||
          state == "Cancelled")
        return state;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::string("unsettled");
  };
  // Like body(), but for a bucket of the caller's choice, since this test looks at both the source
  // and the destination.
  auto stored = [&](const std::string& bucket, const std::string& key) {
    aws::s3::GetObjectInput in;
    in.bucket = bucket;
    in.key = key;
    auto got = f_.run(client_.client->get_object(std::move(in)));
    return got ? got->body : "<missing>";
  };
  auto conflicts_of = [&](const std::string& id) {
    const auto s = story(id);
    return std::count(s.begin(), s.end(), "ConflictDetected");
  };

  // The source is not there yet: the first copy fails and its row stays.
  const std::string failed = enqueue(copy::CopyOperation::Copy);
  ASSERT_EQ(settled(failed), "Failed") << row(failed).dump();
  EXPECT_EQ(stored(dst, "t/a"), "<missing>");

  // Again, still failing, beside the failed row: it fails for its own reason, not for a conflict.
  const std::string again = enqueue(copy::CopyOperation::Copy);
  // If the failed row were taken for an object at "t/a", this copy would end up in NeedsDecision.
  // Ending in Failed without a ConflictDetected shows that it got past the conflict check.
  EXPECT_EQ(settled(again), "Failed") << row(again).dump();
  EXPECT_EQ(conflicts_of(again), 0);

  // With the source there, a move of it to the same key goes through beside both failed rows.
  f_.put(client_, bucket_, "s/a", "body");
  // By now two failed rows name "t/a" as their target, and nothing is stored there. The policy is
  // "Ask", so completing without a question means that the rows were not counted.
  const std::string moved = enqueue(copy::CopyOperation::Move);
  EXPECT_EQ(settled(moved), "Completed") << row(moved).dump();
  EXPECT_EQ(conflicts_of(moved), 0);
  EXPECT_EQ(stored(dst, "t/a"), "body");
  // A move is complete only when the source is gone as well, so both ends are checked.
  EXPECT_EQ(stored(bucket_, "s/a"), "<missing>");

  // What is stored there now is a real conflict, asked about with its size.
  f_.put(client_, bucket_, "s/a", "body");
  // The move left 4 bytes at "t/a", so now the same kind of copy has to stop and ask. This is the
  // counterpart to the checks above: the conflict check is still at work.
  const std::string copied = enqueue(copy::CopyOperation::Copy);
  ASSERT_EQ(settled(copied), "NeedsDecision") << row(copied).dump();
  ASSERT_TRUE(wait_events({copied}, "ConflictDetected"));
  for (const json& e : events()) {
    if (e["event"] == "ConflictDetected" && e["transferId"] == copied) {
      EXPECT_EQ(e["existingSize"], 4) << e.dump();
      EXPECT_TRUE(e["existingModified"].is_number()) << e.dump();
    }
  }
  EXPECT_EQ(
      request("transfers_resolve_conflict",
              json{{"transferId", copied}, {"decision", "Skip"}, {"applyToAll", false}, {"overwriteConfirmed", false}})
          .text,
      "null");
  ASSERT_TRUE(wait_rows({copied}));
  EXPECT_EQ(row(copied)["state"], "Skipped");
}

// Runs a table of bad requests through the commands and checks the start of each refusal.
// Afterwards the queue must be empty and the channel silent, so a request that is bad in one item
// must not leave its good items behind as rows.
TEST_P(QueueCommands, RefusalsLeaveTheQueueUnchanged) {
  const stdfs::path src = f_.dir / "r";
  stdfs::create_directories(src / "empty" / "inner");
  qv::testing::write_file(src / "f.txt", "f");
  const auto read_grant = pick_files({src / "f.txt"})[0];
  const std::string empty_folder = pick_folder("fs_pick_upload_folder", src / "empty");
  const std::string write_grant = pick_folder("fs_pick_download_dir", src);
  const std::string gone_folder = pick_folder("fs_pick_upload_folder", src / "empty" / "inner");
  // Removed after it was picked, so the grant is still known and the refusal is about the missing
  // folder, not about the grant.
  stdfs::remove(src / "empty" / "inner");
  // A file on top and one 33 folder levels down, below the deepest level a walk enters.
  stdfs::path deepest = src / "deep";
  // The loop adds 33 folders named d below "deep", one more than the 32 levels named in the
  // refusal. The file at the top shows that a folder is refused whole, even when part of it is
  // within reach.
  for (int level = 0; level < 33; ++level) deepest /= "d";
  stdfs::create_directories(deepest);
  qv::testing::write_file(src / "deep" / "top.txt", "top");
  qv::testing::write_file(deepest / "bottom.txt", "bottom");
  const std::string deep_folder = pick_folder("fs_pick_upload_folder", src / "deep");
  // A chosen folder that became a link to another one after it was picked.
  stdfs::create_directories(src / "picked");
  stdfs::create_directories(src / "elsewhere");
  qv::testing::write_file(src / "elsewhere" / "secret.txt", "not chosen");
  // The grant is taken while "picked" is a real folder; the link takes its place afterwards. The
  // walk must not follow it, or secret.txt would be uploaded without having been chosen.
  const std::string relinked_folder = pick_folder("fs_pick_upload_folder", src / "picked");
  stdfs::remove(src / "picked");
  stdfs::create_directory_symlink(src / "elsewhere", src / "picked");
  // An existing key for the "missing key" case, so that the request there holds one good key and
  // one that does not exist.
  f_.put(client_, bucket_, "m/", "");

  struct Case {
    const char* what;
    const char* command;
    json request;
    std::string expected;  // the start of the answer
  };
  const std::string no_grant =
      R"({"key":"%s","kind":"PathRejected","message":"That location was not chosen by the user. Pick the file or folder again.","reason":"OutsideGrant"})";
  // Puts the grant's id into the fixed refusal text. The id appears there as "key", which lets the
  // page tell which of several sources was rejected.
  auto grant_refusal = [&](const std::string& id) {
    std::string s = no_grant;
    return s.replace(s.find("%s"), 2, id);
  };
  // Several cases also fix the order of the checks. In "overwrite first" the source is no known
  // grant either, yet the answer is about the confirmation. The cases "unknown grant" and "missing
  // key" put a valid item first and expect the whole request to be refused.
  const std::vector<Case> cases = {
      {"overwrite first", "transfers_enqueue_upload", upload_request({"nope"}, "", "Overwrite", false),
       R"({"field":"overwriteConfirmed","kind":"InvalidInput","message":"Overwriting requires explicit confirmation."})"},
      {"bad bucket", "transfers_enqueue_upload",
       [&] {
         // Starts from a valid request and changes one field, so the refusal can only come from
         // that field.
         auto r = upload_request({read_grant});
         r["bucket"] = "a..b";
         return r;
       }(),
       R"({"field":"bucket","kind":"InvalidInput")"},
      {"prefix with a line feed", "transfers_enqueue_upload", upload_request({read_grant}, "a\nb"),
       R"({"field":"prefix","kind":"InvalidInput")"},
      {"no sources", "transfers_enqueue_upload", upload_request({}),
       R"({"field":"sources","kind":"InvalidInput","message":"Choose at least one file or folder to upload."})"},
      {"unknown grant", "transfers_enqueue_upload", upload_request({read_grant, "grt-unknown"}),
       grant_refusal("grt-unknown")},
      {"write grant for upload", "transfers_enqueue_upload", upload_request({write_grant}), grant_refusal(write_grant)},
      {"empty folders", "transfers_enqueue_upload", upload_request({empty_folder}),
       R"({"field":"sources","kind":"InvalidInput","message":"Those folders contain no files to upload."})"},
      {"folder gone", "transfers_enqueue_upload", upload_request({gone_folder}),
       R"({"key":")" + (src / "empty" / "inner").string() +
           R"(","kind":"PathRejected","message":"That folder no longer exists.")"},
      {"a folder deeper than the walk goes", "transfers_enqueue_upload", upload_request({read_grant, deep_folder}),
       R"({"field":"sources","kind":"InvalidInput","message":"The folder \"deep\" holds folders nested more than 32 levels deep, so it was not queued. Upload a folder further down at a time."})"},
      {"a chosen folder replaced by a link", "transfers_enqueue_upload", upload_request({relinked_folder}),
       R"({"key":")" + (src / "picked").string() +
           R"(","kind":"PathRejected","message":"That folder was replaced by a link, which could lead outside what was chosen. Pick the folder again.","reason":"OutsideGrant"})"},
      {"unknown account", "transfers_enqueue_upload",
       [&] {
         auto r = upload_request({read_grant});
         r["accountContextId"] = "acct-x";
         return r;
       }(),
       R"({"accountContextId":"acct-x","kind":"UnknownAccountContext")"},
      {"nothing to download", "transfers_enqueue_download", download_request({}, {}, write_grant),
       R"({"field":"keys","kind":"InvalidInput","message":"Choose at least one object or folder to download."})"},
      {"empty key", "transfers_enqueue_download", download_request({""}, {}, write_grant),
       R"({"field":"key","kind":"InvalidInput","message":"An object key is required."})"},
      {"read grant for download", "transfers_enqueue_download", download_request({"k"}, {}, read_grant),
       grant_refusal(read_grant)},
      {"missing key", "transfers_enqueue_download", download_request({"m/", "no/such"}, {}, write_grant),
       R"({"bucket":")" + bucket_ + R"(","key":"no/such","kind":"NoSuchKey")"},
      {"a folder with nothing in it", "transfers_enqueue_download", download_request({}, {"none/"}, write_grant),
       R"({"bucket":")" + bucket_ +
           R"(","key":"none/","kind":"NoSuchKey","message":"There is nothing to download there."})"},
      {"unknown copy plan", "transfers_enqueue_copy",
       json{{"copyPlanId", "cpl-x"}, {"onConflict", "Ask"}, {"overwriteConfirmed", false}, {"moveConfirmed", false}},
       R"({"field":"copyPlanId","kind":"InvalidInput")"},
      {"unknown id", "transfers_cancel", json{{"transferId", "trf-1-1"}},
       R"({"field":"transferId","kind":"InvalidInput","message":"There is no transfer trf-1-1 in the queue."})"},
      {"request not readable", "transfers_enqueue_download", json{{"accountContextId", "a"}},
       "invalid args `request` for command `transfers_enqueue_download`: missing field `bucket`"},
      {"null in a record", "transfers_enqueue_upload",
       [&] {
         // A null is refused while the request is being read, before the queue sees it. The answer
         // is then plain text that names the command, not a JSON error.
         auto r = upload_request({read_grant});
         r["keyPrefix"] = nullptr;
         return r;
       }(),
       "invalid args `request` for command `transfers_enqueue_upload`: invalid type: null, expected a string"},
      {"lower-case policy", "transfers_enqueue_copy",
       json{{"copyPlanId", "c"}, {"onConflict", "overwrite"}, {"overwriteConfirmed", true}, {"moveConfirmed", false}},
       "invalid args `request` for command `transfers_enqueue_copy`: unknown variant `overwrite`"},
      {"decision Ask", "transfers_resolve_conflict",
       json{{"transferId", "t"}, {"decision", "Ask"}, {"applyToAll", false}, {"overwriteConfirmed", false}},
       "invalid args `request` for command `transfers_resolve_conflict`: unknown variant `Ask`"},
  };
  for (const Case& c : cases) {
    Answer a = request(c.command, c.request);
    // Only the start is compared, because some messages go on with details that are not part of
    // the check.
    EXPECT_TRUE(a.text.starts_with(c.expected)) << c.what << ": " << a.text;
    EXPECT_NE(a.type, Answer::Type::Resolved) << c.what;
  }
  EXPECT_EQ(snapshot(), json::array());
  // An Added event that is taken back later would also be wrong, because the page would have shown
  // the row. So the channel must have had no events at all.
  for (const json& e : events()) ADD_FAILURE() << "event after a refusal: " << e.dump();
}

// An entry whose details cannot be read would leave the folder's upload partial: the folder is
// refused, naming it, and nothing is queued.
TEST_P(QueueCommands, AFolderWithAnUnreadableEntryIsRefusedWhole) {
  const stdfs::path src = f_.dir / "u";
  stdfs::create_directories(src / "shut");
  qv::testing::write_file(src / "a.txt", "a");
  qv::testing::write_file(src / "shut" / "hidden.txt", "h");
  // Listable but not searchable: the names can be read, their details cannot.
  stdfs::permissions(src / "shut", stdfs::perms::owner_read);
  // Declared outside the block so that the answer outlives the change of user and can be checked
  // after the permissions are restored.
  Answer up{};
  {
    // Root is not bound by permission bits and would read the folder without trouble. The pick and
    // the upload therefore run as an ordinary user, for as long as this block lasts.
    qv::test::Unprivileged user(f_.dir.path());
    struct stat st {};
    // Checks the setup itself: if this user could still read the details, the upload would succeed
    // and the test would say nothing about the refusal.
    ASSERT_NE(::stat((src / "shut" / "hidden.txt").c_str(), &st), 0)
        << "the folder must not be searchable by this user";
    ASSERT_EQ(::stat((src / "a.txt").c_str(), &st), 0) << "the rest of the folder can be read";
    const std::string folder = pick_folder("fs_pick_upload_folder", src);
    up = request("transfers_enqueue_upload", upload_request({folder}));
  }
  // Gives the owner full access again, so that the temporary directory can be deleted with its
  // contents.
  stdfs::permissions(src / "shut", stdfs::perms::owner_all);
  EXPECT_NE(up.type, Answer::Type::Resolved);
  EXPECT_EQ(
      up.text,
      R"({"field":"sources","kind":"InvalidInput","message":"The folder \"u\" could not be read in full, so it was not queued. Check that everything in it can be read, then try again."})");
  EXPECT_EQ(snapshot(), json::array());
}

// A chosen key ending in "/" stands for a folder: it becomes that folder (made when missing),
// never a file, and the files chosen below it are no conflict with it.
TEST_P(QueueCommands, AChosenFolderMarkerBecomesAFolderBesideTheFilesBelowIt) {
  f_.put(client_, bucket_, "g/", "");
  f_.put(client_, bucket_, "f/", "");
  f_.put(client_, bucket_, "f/inner.txt", "inner");
  const stdfs::path dl = f_.dir / "markers";
  stdfs::create_directories(dl);
  const std::string into = pick_folder("fs_pick_download_dir", dl);

  Answer alone = request("transfers_enqueue_download", download_request({"g/"}, {}, into));
  ASSERT_EQ(alone.type, Answer::Type::Resolved) << alone.text;
  const auto alone_ids = ids_of(alone.text);
  ASSERT_EQ(alone_ids.size(), 1u);
  ASSERT_TRUE(wait_rows(alone_ids));
  EXPECT_EQ(row(alone_ids[0])["state"], "Completed") << row(alone_ids[0]).dump();
  // symlink_status does not follow links, so a link that leads to a folder would not pass as one.
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(dl / "g"))) << "g is not a folder";

  // The two rows may run in either order. The folder f may exist already when its marker's row
  // runs, or the file's row may need it first. Neither may count as a conflict.
  Answer beside = request("transfers_enqueue_download", download_request({"f/", "f/inner.txt"}, {}, into));
  ASSERT_EQ(beside.type, Answer::Type::Resolved) << beside.text;
  const auto beside_ids = ids_of(beside.text);
  ASSERT_EQ(beside_ids.size(), 2u);
  ASSERT_TRUE(wait_rows(beside_ids));
  for (const auto& id : beside_ids) {
    EXPECT_EQ(row(id)["state"], "Completed") << row(id).dump();
    for (const std::string& e : story(id)) EXPECT_NE(e, "ConflictDetected") << id;
  }
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(dl / "f")));
  EXPECT_EQ(qv::testing::read_file(dl / "f" / "inner.txt"), "inner");
  // Nothing but the two folders and the one file: no partial file, no stray name.
  std::set<std::string> names;
  for (const auto& entry : stdfs::recursive_directory_iterator(dl))
    names.insert(entry.path().lexically_relative(dl).string());
  // The comparison is exact, so a file left under a temporary name or a renamed copy of a folder
  // would make it fail.
  EXPECT_EQ(names, (std::set<std::string>{"f", "f/inner.txt", "g"}));
}

// A key ending in "/" that holds bytes has no file to go to: the row says so instead of reporting
// a success that saved nothing, chosen on its own or found in a chosen folder. A marker of no
// bytes stays a plain folder.
TEST_P(QueueCommands, AFolderMarkerThatHoldsBytesIsNoSuccess) {
  // The body has 5 bytes, the number that the error text is expected to mention further down.
  f_.put(client_, bucket_, "pw/data-marker/", "12345");
  f_.put(client_, bucket_, "pw/empty/", "");
  const stdfs::path dl = f_.dir / "data-markers";
  stdfs::create_directories(dl);
  const std::string into = pick_folder("fs_pick_download_dir", dl);
  struct Case {
    const char* name;
    json request;
  };
  // The first request names the marker itself. The second finds it by listing "pw/", together with
  // the empty marker, which has to complete beside the failure.
  const std::vector<Case> cases = {{"chosen", download_request({"pw/data-marker/"}, {}, into)},
                                   {"in-a-folder", download_request({}, {"pw/"}, into)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer down = request("transfers_enqueue_download", c.request);
    ASSERT_EQ(down.type, Answer::Type::Resolved) << down.text;
    const auto ids = ids_of(down.text);
    ASSERT_FALSE(ids.empty());
    ASSERT_TRUE(wait_rows(ids));
    // The keys come from the enqueue answer and the final states from a new look at each row,
    // since the answer shows the rows only as they were planned.
    for (const json& t : json::parse(down.text)) {
      const json r = row(t["transferId"].get<std::string>());
      if (t["key"] == "pw/data-marker/") {
        EXPECT_EQ(r["state"], "Failed") << r.dump();
        EXPECT_NE(r.dump().find("5 bytes"), std::string::npos) << r.dump();
      } else {
        EXPECT_EQ(r["state"], "Completed") << r.dump();
      }
    }
  }
}

// A chosen folder's markers: where nothing else is planned below a marker it becomes its empty
// folder; where files are below it, it adds no row. So a folder of only markers downloads as its
// empty folders instead of being refused as holding nothing.
TEST_P(QueueCommands, AFolderOfOnlyFolderMarkersDownloadsAsItsEmptyFolders) {
  // The markers "blank/" and "full/" have something below them and get no row of their own.
  // "blank/a/", "blank/b/c/" and "full/e/" have nothing below and do.
  for (const char* key : {"blank/", "blank/a/", "blank/b/c/", "full/", "full/e/"}) f_.put(client_, bucket_, key, "");
  f_.put(client_, bucket_, "full/x.txt", "x");
  const stdfs::path dl = f_.dir / "blank-markers";
  stdfs::create_directories(dl);
  const std::string into = pick_folder("fs_pick_download_dir", dl);

  Answer down = request("transfers_enqueue_download", download_request({}, {"blank/", "full/"}, into));
  ASSERT_EQ(down.type, Answer::Type::Resolved) << down.text;
  const auto ids = ids_of(down.text);
  std::vector<std::string> keys;
  for (const json& t : json::parse(down.text)) keys.push_back(t["key"].get<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"blank/a/", "blank/b/c/", "full/e/", "full/x.txt"}));
  ASSERT_TRUE(wait_rows(ids));
  for (const auto& id : ids) {
    EXPECT_EQ(row(id)["state"], "Completed") << row(id).dump();
    // A marker made into its folder was saved under its own name: nothing was renamed.
    EXPECT_TRUE(row(id)["remappedLocalName"].is_null()) << row(id).dump();
    for (const std::string& e : story(id)) EXPECT_NE(e, "KeyRemapped") << id;
  }
  // Checks the enqueue answer as well as the final rows: a rename must not be announced at
  // planning time and dropped later.
  for (const json& t : json::parse(down.text)) EXPECT_TRUE(t["remappedLocalName"].is_null()) << t.dump();
  std::set<std::string> names;
  // A slash is added to folders, so that a marker saved as an empty file would show up as
  // "blank/a" and not pass for the folder.
  for (const auto& entry : stdfs::recursive_directory_iterator(dl))
    names.insert(entry.path().lexically_relative(dl).string() + (entry.is_directory() ? "/" : ""));
  // "blank/b/" has no marker in the bucket. It appears because it is the parent of "blank/b/c/".
  EXPECT_EQ(names,
            (std::set<std::string>{"blank/", "blank/a/", "blank/b/", "blank/b/c/", "full/", "full/e/", "full/x.txt"}));
}

// A byte flipped on its way in (the fault proxy) in an object written by one request, with no
// full-object checksum to compare: its ETag is the MD5 of its bytes, so the download ends in the
// integrity failure and keeps nothing, whether it came in one GET or in ranges.
TEST_P(QueueCommands, ACorruptedDownloadOfASingleRequestObjectIsAnIntegrityFailure) {
  // The objects are stored through the direct client and downloaded through the proxy under
  // "acct-p". What is stored is therefore sound, and just the read is damaged.
  test::FaultProxy proxy(test::server(GetParam()));
  clients_->add(f_.client(proxy.server(), "acct-p"));
  std::string ranged(20 * 1024 * 1024, '\0');
  // A pattern that can be computed from the position alone. Byte 1 is 131, and byte 8192 is 1
  // where byte 0 is 0, so the content is not a plain repeat of 256 bytes.
  for (std::size_t i = 0; i < ranged.size(); ++i) ranged[i] = static_cast<char>((i * 131) ^ (i >> 13));
  f_.put(client_, bucket_, "bad/whole.bin", std::string(3 * 1024 * 1024, 'w'));
  f_.put(client_, bucket_, "bad/ranged.bin", ranged);
  proxy.add_rule(R"({"match": {"method": "GET", "path": "whole\\.bin$"}, "action": {"corrupt": {"offset": 1000}}})");
  // 8388608 is 8 MiB. The rule matches only the request whose range starts there, so it relies on
  // the 20 MiB object being read in ranges with a boundary at that byte.
  proxy.add_rule(R"({"match": {"method": "GET", "path": "ranged\\.bin$", "headers": {"Range": "^bytes=8388608-"}},
                     "action": {"corrupt": {"offset": 5}}})");
  const stdfs::path dl = f_.dir / "corrupt";
  stdfs::create_directories(dl);
  const std::string into = pick_folder("fs_pick_download_dir", dl);
  json asked = download_request({"bad/whole.bin", "bad/ranged.bin"}, {}, into);
  asked["accountContextId"] = "acct-p";
  Answer down = request("transfers_enqueue_download", asked);
  ASSERT_EQ(down.type, Answer::Type::Resolved) << down.text;
  const auto ids = ids_of(down.text);
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_TRUE(wait_rows(ids));
  for (const auto& id : ids) {
    const json t = row(id);
    EXPECT_EQ(t["state"], "Failed") << t.dump();
    // The integrity failure is reported under the kind "Conflict", so the message is what tells it
    // apart from other conflicts.
    EXPECT_EQ(t["error"]["kind"], "Conflict") << t.dump();
    EXPECT_EQ(t["error"]["message"], "The downloaded file failed its MD5 integrity check. It was not kept.")
        << t.dump();
  }
  std::vector<std::string> left;
  for (const auto& entry : stdfs::recursive_directory_iterator(dl)) {
    // Folders made for the download may stay; what must not stay is a file, whether under its
    // final name or a temporary one.
    if (!entry.is_directory()) left.push_back(entry.path().string());
  }
  EXPECT_TRUE(left.empty()) << left.front();
  std::size_t corrupted = 0;
  // Counts the requests to which a rule was applied. Two means that each object was damaged
  // exactly once, so the failures have the intended cause and the damaged reads were not repeated.
  for (const auto& e : proxy.log()) corrupted += !e["rule"].is_null();
  EXPECT_EQ(corrupted, 2u);
}

// A byte flipped on its way in of an object written in parts, with no checksum (every large
// object on RGW; the AWS CLI's 8 MiB and rclone's 5 MiB parts): its ETag is the MD5 of the parts'
// MD5s, taken on the object's own part boundaries, so the download ends in the integrity failure
// and keeps nothing; the same objects read right come down whole.
TEST_P(QueueCommands, ACorruptedDownloadOfAMultipartObjectIsAnIntegrityFailure) {
  test::FaultProxy proxy(test::server(GetParam()));
  clients_->add(f_.client(proxy.server(), "acct-p"));
  struct Case {
    std::string name;
    std::uint64_t size;
    std::uint64_t part_size;
  };
  // Each object has three parts: 16+16+8 MiB, 8+8 MiB and a rest of 4 MiB plus 5 bytes, and 5+5+2
  // MiB. All are longer than 8 MiB, so the read that the rule below damages takes place for each
  // of them.
  const std::vector<Case> cases = {
      {"sixteen.bin", 40 * 1024 * 1024, 16 * 1024 * 1024},
      {"eight.bin", 20 * 1024 * 1024 + 5, 8 * 1024 * 1024},
      {"five.bin", 12 * 1024 * 1024, 5 * 1024 * 1024},
  };
  std::vector<std::string> keys;
  for (const Case& c : cases) {
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 13));
    // The same bytes are stored twice. The rule matches "/bad/" in the path, so the copy under
    // "good/" is an undamaged control with the same part layout.
    for (const std::string folder : {"bad/", "good/"}) {
      aws::s3::CreateMultipartUploadInput ci;
      ci.bucket = bucket_;
      ci.key = folder + c.name;
      auto up = f_.run(client_.client->create_multipart_upload(ci));
      ASSERT_TRUE(up.has_value());
      std::vector<aws::s3::CompletedPart> parts;
      int n = 1;
      // Part numbers start at 1. substr cuts the last part short at the end of the bytes, so the
      // size need not be a multiple of the part size.
      for (std::uint64_t at = 0; at < bytes.size(); at += c.part_size, ++n) {
        auto r = f_.run(client_.client->upload_part({bucket_, ci.key, up->upload_id, n,
                                                     aws::s3::Body::from_memory(bytes.substr(at, c.part_size)),
                                                     std::nullopt, std::nullopt}));
        ASSERT_TRUE(r.has_value());
        // The completion has to list the parts in ascending order with the ETags that the uploads
        // returned, so they are collected here in upload order.
        parts.push_back({n, *r->etag, {}});
      }
      auto done = f_.run(client_.client->complete_multipart_upload(
          {bucket_, ci.key, up->upload_id, parts, {}, std::nullopt, std::nullopt, std::nullopt}));
      ASSERT_TRUE(done.has_value());
      keys.push_back(ci.key);
    }
  }
  // The range starts at 8 MiB, which falls in a different place for each layout: inside part 1
  // with 16 MiB parts, at the start of part 2 with 8 MiB parts, and inside part 2 with 5 MiB
  // parts.
  proxy.add_rule(R"({"match": {"method": "GET", "path": "/bad/", "headers": {"Range": "^bytes=8388608-"}},
                     "action": {"corrupt": {"offset": 5}}})");
  const stdfs::path dl = f_.dir / "corrupt-parts";
  stdfs::create_directories(dl);
  const std::string into = pick_folder("fs_pick_download_dir", dl);
  json asked = download_request(keys, {}, into);
  asked["accountContextId"] = "acct-p";
  Answer down = request("transfers_enqueue_download", asked);
  ASSERT_EQ(down.type, Answer::Type::Resolved) << down.text;
  const auto ids = ids_of(down.text);
  ASSERT_EQ(ids.size(), keys.size());
  ASSERT_TRUE(wait_rows(ids));
  // RGW states no part layout: a read that the tried sizes do not make is not compared.
  const bool stated = GetParam() == "moto";
  for (const auto& id : ids) {
    const json t = row(id);
    // Two groups have to complete: the undamaged copies on either server, and on RGW the damaged
    // ones as well, because there is nothing there to compare them with.
    if (t["key"].get<std::string>().starts_with("good/") || !stated) {
      EXPECT_EQ(t["state"], "Completed") << t.dump();
      continue;
    }
    EXPECT_EQ(t["state"], "Failed") << t.dump();
    if (!t["error"].is_object()) continue;
    EXPECT_EQ(t["error"]["kind"], "Conflict") << t.dump();
    EXPECT_EQ(t["error"]["message"], "The downloaded file failed its MD5 integrity check. It was not kept.")
        << t.dump();
  }
  std::set<std::string> left;
  for (const auto& entry : stdfs::recursive_directory_iterator(dl)) {
    if (!entry.is_directory()) left.insert(entry.path().lexically_relative(dl).string());
  }
  if (stated) {
    // On moto just the three undamaged files may be left, which shows that the failed downloads
    // removed what they had written.
    EXPECT_EQ(left, (std::set<std::string>{"good/eight.bin", "good/five.bin", "good/sixteen.bin"}));
  }
}

// Objects cut as tools cut them, in layouts that no uniform size tried makes (boto3's
// multipart_chunksize of 6000 KiB, a last part larger than the others, parts of differing sizes,
// a size cut in three equal parts), each come down whole. A byte flipped on its way in is refused
// where the service states the layout (moto answers HeadObject for a part); on RGW, which does
// not, the read is not compared and the download completes with its size checked. An ETag whose
// part count is not plain digits ("-03") is of no known form: nothing to compare, never refused.
TEST_P(QueueCommands, AnObjectCutInAnyLayoutComesDownWholeAndACorruptedReadIsRefusedWhereItsLayoutIsKnown) {
  test::FaultProxy proxy(test::server(GetParam()));
  clients_->add(f_.client(proxy.server(), "acct-p"));
  constexpr std::uint64_t KiB = 1024;
  constexpr std::uint64_t MiB = 1024 * KiB;
  struct Case {
    std::string name;
    std::vector<std::uint64_t> lengths;
  };
  // The lengths are given part by part. Except for the last one, parts must have at least 5 MiB in
  // S3, and 6000 KiB is just above that. Each object is longer than 8 MiB, so the damaged range
  // exists in all five. The last case has an ordinary layout; its ETag is what gets changed below.
  const std::vector<Case> cases = {
      {"boto3-6000k.bin", {6000 * KiB, 6000 * KiB, 6000 * KiB, MiB}},
      {"five-five-seven.bin", {5 * MiB, 5 * MiB, 7 * MiB}},
      {"eight-five-eight-three.bin", {8 * MiB, 5 * MiB, 8 * MiB, 3 * MiB}},
      {"thirds.bin", {7 * MiB + 3, 7 * MiB + 3, 7 * MiB + 3}},
      {"zero-three.bin", {8 * MiB, 8 * MiB, 4 * MiB}},
  };
  std::vector<std::string> keys;
  for (const Case& c : cases) {
    std::uint64_t size = 0;
    for (std::uint64_t n : c.lengths) size += n;
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 13));
    for (const std::string folder : {"bad/", "good/"}) {
      aws::s3::CreateMultipartUploadInput ci;
      ci.bucket = bucket_;
      ci.key = folder + c.name;
      auto up = f_.run(client_.client->create_multipart_upload(ci));
      ASSERT_TRUE(up.has_value());
      std::vector<aws::s3::CompletedPart> parts;
      std::uint64_t at = 0;
      int n = 1;
      // Walks through the listed lengths, with `at` as the start of the next part. The lengths add
      // up to the object's size, so no byte is left out.
      for (std::uint64_t length : c.lengths) {
        auto r = f_.run(client_.client->upload_part({bucket_, ci.key, up->upload_id, n,
                                                     aws::s3::Body::from_memory(bytes.substr(at, length)), std::nullopt,
                                                     std::nullopt}));
        ASSERT_TRUE(r.has_value());
        parts.push_back({n++, *r->etag, {}});
        at += length;
      }
      auto done = f_.run(client_.client->complete_multipart_upload(
          {bucket_, ci.key, up->upload_id, parts, {}, std::nullopt, std::nullopt, std::nullopt}));
      ASSERT_TRUE(done.has_value());
      keys.push_back(ci.key);
    }
  }
  // The listing, HEAD and GET answers of one object carry its ETag with the count as "-03".
  const auto etag_of = [&](const std::string& key) {
    // Asks the server directly, past the proxy, to get the real ETag. The quotes are taken off so
    // that the text can be changed and quoted again.
    aws::s3::HeadObjectInput in;
    in.bucket = bucket_;
    in.key = key;
    auto h = f_.run(client_.client->head_object(in));
    EXPECT_TRUE(h.has_value() && h->etag);
    return h && h->etag ? std::string(transfer::etag::unquoted(*h->etag)) : std::string();
  };
  for (const std::string folder : {"bad/", "good/"}) {
    const std::string real = etag_of(folder + "zero-three.bin");
    ASSERT_TRUE(real.ends_with("-3")) << real;
    // Drops the final "3" and adds "03": an ETag ending in "-3" becomes the same text ending in
    // "-03", inside quotes again.
    const std::string odd = "\"" + real.substr(0, real.size() - 1) + "03\"";
    // The rule names no method, so HEAD and GET give the same changed ETag. If-Match is removed
    // from the requests because the download would send the changed ETag back, and the server,
    // which knows the real one, would refuse the read.
    proxy.add_rule(json{{"match", {{"path", "/" + folder + "zero-three\\.bin$"}}},
                        {"action", {{"response_headers", {{"ETag", odd}}}, {"remove_request_headers", {"If-Match"}}}}});
  }
  proxy.add_rule(R"({"match": {"method": "GET", "path": "/bad/", "headers": {"Range": "^bytes=8388608-"}},
                     "action": {"corrupt": {"offset": 5}}})");
  const stdfs::path dl = f_.dir / "layouts";
  stdfs::create_directories(dl);
  const std::string into = pick_folder("fs_pick_download_dir", dl);
  json asked = download_request(keys, {}, into);
  asked["accountContextId"] = "acct-p";
  Answer down = request("transfers_enqueue_download", asked);
  ASSERT_EQ(down.type, Answer::Type::Resolved) << down.text;
  const auto ids = ids_of(down.text);
  ASSERT_EQ(ids.size(), keys.size());
  ASSERT_TRUE(wait_rows(ids));
  const bool stated = GetParam() == "moto";
  std::set<std::string> refused;
  for (const auto& id : ids) {
    const json t = row(id);
    const std::string key = t["key"].get<std::string>();
    SCOPED_TRACE(key);
    const bool corrupted = key.starts_with("bad/");
    // Three groups complete: the undamaged copies, everything on a server that does not state the
    // layout, and zero-three.bin, whose ETag has no form that could be compared.
    if (!corrupted || !stated || key.ends_with("zero-three.bin")) {
      EXPECT_EQ(t["state"], "Completed") << t.dump();
      continue;
    }
    EXPECT_EQ(t["state"], "Failed") << t.dump();
    ASSERT_TRUE(t["error"].is_object()) << t.dump();
    EXPECT_EQ(t["error"]["kind"], "Conflict") << t.dump();
    EXPECT_EQ(t["error"]["message"], "The downloaded file failed its MD5 integrity check. It was not kept.")
        << t.dump();
    refused.insert(key);
  }
  // On moto four of the five damaged objects are refused, all but zero-three.bin; on RGW none is.
  // The count guards against the loop above passing without having met a refusal.
  EXPECT_EQ(refused.size(), stated ? cases.size() - 1 : 0u);
  // Makes the expected bytes again from the same formula and compares them with the files under
  // "good". A Completed state alone would not show that the ranges were put together in the right
  // places.
  for (const Case& c : cases) {
    std::uint64_t size = 0;
    for (std::uint64_t n : c.lengths) size += n;
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 13));
    std::ifstream in(dl / "good" / c.name, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // EXPECT_TRUE is used on the comparison because EXPECT_EQ would print both strings, many
    // megabytes each, when they differ.
    EXPECT_TRUE(got == bytes) << c.name << " came down whole";
  }
}

// A folder prefix of 10,000 objects is planned in key order and downloaded in full; the same
// folder cut by the listing's page cap is refused, naming it, with nothing queued.
TEST_P(QueueCommands, AFolderOfTenThousandObjectsComesDownWhole) {
  // Skipped before the objects are made, as storing them takes most of the setup.
  if (GetParam() != "rgw") GTEST_SKIP() << "one server is enough for the large folder";
  constexpr int kObjects = 10'000;
  std::vector<std::thread> putters;
  for (int t = 0; t < 16; ++t) {
    putters.emplace_back([&, t] {
      // The threads share the work by stepping: thread 3 stores 3, 19, 35 and so on, 625 objects
      // each. No key is written twice, so no lock is needed for the numbers.
      for (int i = t; i < kObjects; i += 16)
        f_.put(client_, bucket_, fmt::format("many/{:05}.txt", i), std::to_string(i));
    });
  }
  for (auto& t : putters) t.join();
  const stdfs::path dl = f_.dir / "many";
  stdfs::create_directories(dl);
  const std::string into = pick_folder("fs_pick_download_dir", dl);

  // A queue with its own limits on the same engine, so that the listing of the folder is cut off
  // before its end. The commands find the new queue at once, because they reach it through the
  // core.
  core_->transfers = std::make_shared<TransferQueue>(engine_, QueueLimits{100'000, 200'000, 32, 5});
  Answer cut = request("transfers_enqueue_download", download_request({}, {"many/"}, into));
  EXPECT_TRUE(cut.text.starts_with(R"({"field":"prefix","kind":"InvalidInput","message":"The folder \"many/\")"))
      << cut.text;
  // The part of the folder that had been listed by then must not be queued either.
  EXPECT_EQ(snapshot(), json::array());

  core_->transfers = std::make_shared<TransferQueue>(engine_);
  Answer down = request("transfers_enqueue_download", download_request({}, {"many/"}, into));
  // Prints just the start of the answer on failure, since a full one would hold ten thousand rows.
  ASSERT_EQ(down.type, Answer::Type::Resolved) << down.text.substr(0, 300);
  const json rows = json::parse(down.text);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kObjects));
  // The numbers in the keys are padded to five digits, so key order is also number order: the
  // first row is 00000 and the last 09999.
  EXPECT_EQ(rows[0]["key"], "many/00000.txt");
  EXPECT_EQ(rows[kObjects - 1]["key"], "many/09999.txt");
  // Ten minutes in place of the usual two, for the number of rows. The ids are too many for
  // wait_rows to print, so a timeout shows just as this assertion failing.
  ASSERT_TRUE(wait_rows(ids_of(down.text), std::nullopt, std::chrono::seconds(600)));
  std::size_t files = 0;
  for (const auto& entry : stdfs::directory_iterator(dl / "many")) {
    (void)entry;
    ++files;
  }
  // Partial files lie in the count too, so the exact number rules out both missing files and
  // leftovers.
  EXPECT_EQ(files, static_cast<std::size_t>(kObjects));
  // A sample from the middle: the body is the number without padding, so a file saved under the
  // wrong name would be noticed.
  EXPECT_EQ(qv::testing::read_file(dl / "many" / "04321.txt"), "4321");
}

// The names choose the server in SetUp and are also compared as text in the tests, for the skipped
// large folder and for whether the part layout is stated. A new or renamed server has to be
// considered in those places.
INSTANTIATE_TEST_SUITE_P(Servers, QueueCommands, ::testing::Values("moto", "rgw"));

}  // namespace
}  // namespace qv::core::transfer::testing
