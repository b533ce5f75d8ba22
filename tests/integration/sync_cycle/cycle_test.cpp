// Whole sync cycles on real folders against moto and Ceph RGW, through the engine's sync port:
// every direction with new, changed and deleted files on each side, conflicts, names that
// cannot take part, held-back files, the path cap, a listing the fault proxy cuts short, and
// the state files byte for byte. Nothing is ever deleted on either side.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/sync/commands.hpp"
#include "core/sync/conflict_names.hpp"
#include "core/sync/cycle.hpp"
#include "core/sync/engine.hpp"
#include "core/sync/local_checks.hpp"
#include "core/sync/scheduler.hpp"
#include "core/transfer/engine/sync.hpp"
#include "core/transfer/upload/conditional.hpp"
#include "platform/aws/multipart_uploads.hpp"
#include "platform/aws/s3_requests.hpp"
#include "tests/integration/browse/fixture.hpp"
#include "tests/integration/engine/fixture.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/server.hpp"
#include "tests/support/unprivileged.hpp"

namespace qv::core::sync {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using transfer::testing::Fixture;
using transfer::testing::TestClients;

// File times here count in units of 100 ns, so 10,000,000 of them make a second and 3600 *
// kTicksPerSecond puts `reference` one hour ahead.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
// put(), remote() and listed_ms() add this prefix and remote_keys() strips it, whatever the
// fixture's `prefix` holds. A test that sets the job's prefix to "jobs" therefore still reads and
// writes its objects below "jobs/".
constexpr std::string_view kPrefix = "jobs/";

// Reads in binary mode, so the state files can be compared byte for byte. A file that cannot be
// opened reads as an empty string, so two absent files would compare equal: tests that compare a
// file before and after a cycle run a cycle that writes it first.
std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The real action, except that b.txt's never ends: a kill lands while it is being sent.
boost::asio::awaitable<std::expected<SyncActionOutcome, CoreError>> stalling_on_b(SyncAction action,
                                                                                  SyncActionSharedPtr shared,
                                                                                  std::string path, rt::Permit permit) {
  if (path == "b.txt") {
    // The loop has no exit of its own. The action leaves it when the abort of the cycle cancels
    // the wait, and it holds its permit until then, so a cycle with a b.txt to carry cannot reach
    // its end.
    for (;;) {
      auto stalled = rt::sleep_for(std::chrono::hours(1));
      co_await std::move(stalled);
    }
  }
  std::optional<std::expected<SyncActionOutcome, CoreError>> done;
  // Other paths take the real route. The action, the shared state and the permit are moved on, so
  // the permit is released by the real action and not by this wrapper.
  auto running = execute_sync_action(std::move(action), std::move(shared), std::move(path), std::move(permit));
  done = co_await std::move(running);
  co_return std::move(*done);
}

// Fixture for one job on one server, named by the test parameter. A test sets up files with
// write_local() and objects with put(), runs a cycle with ok_cycle() or cycle(), then looks at
// both sides, the log and the baseline. request() builds a cycle's input from the members as they
// are at that moment, so a test changes the bucket, prefix, folder or state simply by assigning
// the member. The members are initialized in the order they stand, each from ones above it, and go
// in the reverse order.
class SyncCycleTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Stands first because the clients, the folders and the engine below are built from it; it is
  // also destroyed last, after the members that use its runtime and its temporary folder.
  Fixture f;
  const test::ServerInfo& info = test::server(GetParam());
  // Empty until through_proxy() is called; proxy-> is valid only after that. cycle_record() checks
  // for it, so it works with or without a proxy.
  std::optional<test::FaultProxy> proxy;
  // The test's own way to the server. It goes past the fault proxy, so put(), remote() and
  // remote_keys() are neither held nor refused by its rules and do not appear in its log.
  ClientHandle direct = f.client(info);
  // The client handed to the cycle. It equals `direct` until through_proxy() replaces it with one
  // that talks to the proxy.
  ClientHandle client = direct;
  // A name of its own keeps one test's objects out of another's listing. Tests that loop over
  // directions assign a new one and create it for each round, for the same reason.
  std::string bucket = test::unique_name("sync");
  std::shared_ptr<TestClients> clients = std::make_shared<TestClients>();
  std::shared_ptr<S3ClientSource> source = clients;  // where the listing follows a redirect
  // The engine's journals lie beside the synced folder, not in it, so they do not show in
  // local_files(). Tests that kill a cycle count the files left here.
  std::shared_ptr<transfer::JournalFolder> journals =
      std::make_shared<transfer::JournalFolder>(f.dir.path() / "transfers");
  transfer::EnginePtr engine =
      std::make_shared<transfer::TransferEngine>(f.records, clients, std::make_shared<TransferLimit>(), journals);
  transfer::SyncTransfersPtr port = transfer::make_sync_transfers(engine);
  stdfs::path folder = f.dir.path() / "folder";
  std::string prefix = std::string(kPrefix);  // the job's; keys below it start with kPrefix
  // Holds baseline.json, retry.json and log.jsonl. SetUp() does not create it, so a test can tell
  // from its absence that a cycle wrote nothing at all.
  stdfs::path state = f.dir.path() / "state";
  // The same set goes into each request of a test, so a report made in one cycle is known in the
  // next. That is what the checks for one log entry over several cycles rest on.
  std::shared_ptr<ReportedSet> reported = std::make_shared<ReportedSet>();
  // Once a test sets it, it stays set: each later request() carries the same flag, and its cycle
  // is asked to stop as well.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // The wall clock of the cycles (moved on 2 h per cycle, so every retry entry is due), and the
  // file clock: an hour ahead of the real one, so files written now are long settled.
  std::int64_t now_ms = 1'750'000'000'000;
  std::int64_t reference = system_file_time_now() + 3600 * kTicksPerSecond;
  // File time turned into Unix seconds, two hours back. write_local() moves it on by one second
  // per file, so even the 3000 files of the large-folder test end some 50 minutes later, still
  // over an hour in the past and well before `reference`.
  std::int64_t next_mtime = (system_file_time_now() - kFileTimeUnixEpoch) / kTicksPerSecond - 7200;

  void SetUp() override {
    stdfs::create_directories(folder);
    f.create_bucket(direct, bucket);
    clients->add(client);
    // The engine gets a fixed wall clock of its own, separate from the cycle's now_ms. It does not
    // move while a test runs.
    engine->timing.wall_now = [] { return std::chrono::system_clock::time_point(1'700'000'000'750ms); };
    // Whatever pause the engine asks for becomes 2 ms, so its waits between attempts cost a test
    // next to nothing.
    engine->timing.sleep = [](std::chrono::nanoseconds) { return rt::sleep_for(2ms); };
  }

  // Routes the cycle's requests through the fault proxy.
  void through_proxy() {
    // Must come before the cycle that is to be observed: request() copies `client` when it is
    // called. Rules and the proxy's log need it too, since `proxy` is empty before.
    proxy.emplace(info);
    client = f.client(proxy->server());
    // The engine takes its clients from this source and not from the request. Without this line
    // the rules on PUT and GET would not meet the transfers.
    clients->add(client);
  }

  // Built anew for each request from the current members. The enabled flag and the interval keep
  // their defaults, as run_sync_cycle() is called directly here; the test that goes through the
  // scheduler sets both itself.
  StoredJob job(SyncDirection d) {
    StoredJob j;
    j.job_id = "sync-it";
    j.account_context_id = "acct-1";
    j.bucket = bucket;
    j.prefix = prefix;
    j.folder = folder;
    j.direction = d;
    return j;
  }

  // Hands the cycle's error back to the caller. Tests that expect a refusal use this one, the
  // others use ok_cycle().
  std::expected<SyncCycleOutcome, CoreError> cycle(SyncDirection d, SyncCycleSeams seams = {}) {
    return f.run(run_sync_cycle(request(d, std::move(seams))));
  }

  SyncCycleRequest request(SyncDirection d, SyncCycleSeams seams = {}) {
    // Two hours in ms. Because the clock is moved here and not after the cycle, now_ms read after
    // a cycle is the very time that cycle wrote into its files; the byte-for-byte test relies on
    // it.
    now_ms += 7'200'000;
    SyncCycleRequest r;
    r.job = job(d);
    r.state_dir = state;
    r.client = client;
    r.walk_reference_time = reference;
    r.settings.transfers = port;
    r.settings.cancel = cancel;
    r.reported = reported;
    r.clients = source;
    const std::int64_t at = now_ms;
    // The time is captured by value: it stands still for the whole cycle, and a spawned cycle
    // keeps its own time even when a later request moves now_ms on. It replaces whatever wall
    // clock the caller's seams had.
    seams.wall_now_ms = [at] { return at; };
    const std::int64_t ref = reference;
    // Unlike the wall clock, a file clock given by the test is kept. The default stands at
    // `reference`, the same moment the walk measures file ages against.
    if (!seams.file_clock) seams.file_clock = [ref] { return ref; };
    r.seams = std::move(seams);
    return r;
  }

  // An error is recorded as a failure without ending the test, and an empty outcome is returned so
  // the test's own checks still run. An error can therefore show first here and again in the
  // counts that follow.
  SyncCycleOutcome ok_cycle(SyncDirection d, SyncCycleSeams seams = {}) {
    auto r = cycle(d, std::move(seams));
    if (!r) ADD_FAILURE() << debug_text(r.error());
    return r.value_or(SyncCycleOutcome{});
  }

  // Writes a local file with a modification time of its own (one second after the last one).
  void write_local(const std::string& rel, std::string_view bytes) {
    const stdfs::path p = folder / rel;
    stdfs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, before the time is set below.
    // Were it still open, its bytes would be flushed afterwards and give the file the present
    // time.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    struct timespec t[2];
    // Taking a new second per write makes a rewrite visible by its time even when the new content
    // has the same length as the old.
    t[0].tv_sec = next_mtime++;
    // A fraction that is not zero lets the checks notice a modification time that lost its
    // nanoseconds on the way into the baseline.
    t[0].tv_nsec = 123456789;
    t[1] = t[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
  }
  std::optional<std::string> local(const std::string& rel) {
    // Keeps a missing file (nullopt) apart from an empty one (an empty string), which read_file()
    // alone would not.
    if (!stdfs::exists(folder / rel)) return std::nullopt;
    return read_file(folder / rel);
  }
  std::string put(const std::string& rel, std::string bytes) {
    // Writes through `direct` and below kPrefix, replacing whatever the key holds, as another
    // client of the bucket would.
    return f.put(direct, bucket, std::string(kPrefix) + rel, std::move(bytes));
  }
  std::optional<std::string> remote(const std::string& rel) {
    aws::s3::GetObjectInput in;
    in.bucket = bucket;
    in.key = std::string(kPrefix) + rel;
    auto r = f.run(direct.client->get_object(std::move(in)));
    // Any failed GET reads as nullopt, not just a missing key, so EXPECT_FALSE(remote(...)) is
    // strongest next to a check of remote_keys().
    if (!r) return std::nullopt;
    return r->body;
  }
  std::set<std::string> remote_keys() {
    std::set<std::string> keys;
    // No prefix is set, so objects that land outside the job's prefix are seen too and come back
    // marked "(outside) ". One page is read, which S3 limits to 1000 keys; the tests stay far
    // below that.
    aws::s3::ListObjectsV2Input in;
    in.bucket = bucket;
    auto r = f.run(direct.client->list_objects_v2(std::move(in)));
    if (!r) throw std::runtime_error(r.error().message);
    for (const auto& o : r->contents)
      keys.insert(o.key.starts_with(kPrefix) ? o.key.substr(kPrefix.size()) : "(outside) " + o.key);
    return keys;
  }
  std::set<std::string> local_files() {
    // Walks all levels and leaves out no hidden names, so a partial file left by a killed download
    // shows up and breaks the comparison with the expected set.
    std::set<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) out.insert(stdfs::relative(e.path(), folder).string());
    return out;
  }
  std::vector<SyncLogEntry> log() {
    auto e = read_sync_log(state / "log.jsonl", std::nullopt, 10000);
    // The entries arrive newest first; turned round, index 0 is the oldest and log().back() the
    // last thing written.
    std::reverse(e.begin(), e.end());
    return e;
  }
  std::vector<SyncLogEntry> log_of(SyncLogKind kind) {
    // Reads the log file anew on each call, so it sees entries a spawned cycle writes while the
    // test waits.
    std::vector<SyncLogEntry> out;
    for (auto& e : log())
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  // Waits until `done` holds, looking again every 10 ms, for a minute at most.
  template <class P>
  static bool wait_until(P done) {
    // The condition is looked at once before any waiting, and the steady clock keeps the limit
    // independent of changes to the system time. A false result means the minute ran out.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Until the log holds an entry of `kind`.
  bool wait_for_log(SyncLogKind kind) {
    // Looks at the whole log, earlier cycles included: if one of them already logged this kind,
    // the wait ends at once and says nothing about the running cycle.
    return wait_until([&] { return !log_of(kind).empty(); });
  }
  // 17 MiB of `fill`, every 4 KiB a letter from `first` on: an object fetched in ranges.
  static std::string large_object(char fill, char first) {
    std::string bytes(17 << 20, fill);
    // i >> 12 is the number of the 4 KiB block. With `first` = 'A', block 0 starts with 'A' and
    // block 27, at byte 110592, with 'B', since 27 % 26 is 1. A range written to the wrong place
    // thus changes the content.
    for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(first + (i >> 12) % 26);
    return bytes;
  }
  // Holds the answer to every GET of the object `name` (a plain name, no pattern characters).
  int hold_download(const std::string& name) {
    std::string pattern = "/" + name + "$";
    // The literal is two backslashes and a dot; JSON turns them into one backslash and a dot,
    // which the pattern reads as a plain dot. Only the first dot is escaped, and the name must
    // have one: without it, find() gives npos and replace() throws.
    pattern.replace(pattern.find('.'), 1, "\\\\.");
    return proxy->add_rule(
        fmt::format(R"({{"match": {{"method": "GET", "path": "{}"}}, "action": {{"delay_headers": 120}}}})", pattern));
  }
  // Until the fault proxy has received a request that the rule `id` held.
  bool wait_for_held(int id) {
    // A log entry may carry no rule or a null one when the request passed untouched, so the type
    // is checked before the number is read. Entries from before a clear_log() are gone and cannot
    // satisfy the wait.
    return wait_until([&] {
      for (const auto& e : proxy->log())
        if (e.contains("rule") && e["rule"].is_number() && e["rule"].get<int>() == id) return true;
      return false;
    });
  }
  // The job's log (oldest first) and the requests the fault proxy saw, for a failure's report.
  std::string cycle_record() {
    // Used as the text of SCOPED_TRACE, it is put together when that line runs, so it shows the
    // state at that point and not at the later failure. That is why the tests place it after the
    // cycle it should describe.
    std::string out = "the job's log:\n";
    for (const auto& e : log()) out += serialize_sync_log_entry(e) + "\n";
    if (proxy) {
      out += "the proxy's requests:\n";
      for (const auto& e : proxy->log())
        out += e.value("method", "") + " " + e.value("path", "") + "?" + e.value("query", "") + " -> " +
               (e.contains("status") ? e["status"].dump() : "?") + (e["rule"].is_number() ? " (held by a rule)" : "") +
               "\n";
    }
    return out;
  }
  // The listed LastModified of an object below the prefix, in ms since 1970.
  std::int64_t listed_ms(const std::string& rel) {
    const std::string key = std::string(kPrefix) + rel;
    aws::s3::ListObjectsV2Input in;
    in.bucket = bucket;
    // The prefix also matches longer names, as "a.txt" would "a.txt.bak", so the loop below
    // compares the whole key. An object that is not listed, or has no time, ends in an exception
    // and not in a made-up time.
    in.prefix = key;
    auto r = f.run(direct.client->list_objects_v2(std::move(in)));
    if (!r) throw std::runtime_error(r.error().message);
    for (const auto& o : r->contents)
      if (o.key == key && o.last_modified)
        return std::chrono::duration_cast<std::chrono::milliseconds>(o.last_modified->time_since_epoch()).count();
    throw std::runtime_error("not listed: " + rel);
  }
  // `n` bytes that differ with `salt`.
  static std::string bytes_of(std::size_t n, char salt) {
    std::string out(n, '\0');
    // The i / 7 term keeps the content from repeating every 256 bytes: byte 256 is byte 0 plus 36,
    // modulo 256. The pattern repeats after 1792 bytes. Two salts that differ modulo 256 give
    // contents that differ at each position.
    for (std::size_t i = 0; i < n; ++i)
      out[i] = static_cast<char>((i * 131 + i / 7 + static_cast<std::size_t>(salt)) & 0xff);
    return out;
  }
  std::map<std::string, BaselineEntry> baseline() {
    // Read from disk on each call, for the same account, bucket, prefix and folder that job()
    // uses. It returns a map by value, so baseline()["x"] on a missing path gives a default entry
    // without an error; the tests check contains() where that matters.
    return load_baseline(state, BaselineTarget{"acct-1", bucket, prefix, folder}).entries;
  }
};

// One Upload job goes through a first run, a quiet run, an edit and then changes it must not carry
// over. Each cycle starts from the baseline the one before left, so the order of the steps is part
// of the test.
TEST_P(SyncCycleTest, AnUploadJobSendsNewAndChangedFilesAndOnlyReportsTheRest) {
  write_local("a.txt", "alpha");
  write_local("sub/b.txt", "bravo");
  SyncCycleOutcome first = ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(first.counts.uploaded, 2u);
  // "alpha" and "bravo" are five bytes each; the count covers the contents sent.
  EXPECT_EQ(first.counts.bytes, 10u);
  EXPECT_TRUE(first.settled);
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"a.txt", "sub/b.txt"}));
  EXPECT_EQ(remote("sub/b.txt"), "bravo");

  // Nothing changed: nothing sent, nothing logged but the cycle's start and end.
  const std::size_t lines = log().size();
  SyncCycleOutcome still = ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(still.counts, SyncCycleCounts{});
  EXPECT_TRUE(still.settled);
  EXPECT_EQ(log().size(), lines + 2);

  // A changed file replaces its object.
  write_local("a.txt", "alpha, second");
  SyncCycleOutcome changed = ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(changed.counts.uploaded, 1u);
  EXPECT_EQ(remote("a.txt"), "alpha, second");

  // Deleted here, changed there, new there: reported or left alone, never carried over.
  stdfs::remove(folder / "sub" / "b.txt");
  put("a.txt", "theirs");
  put("c.txt", "charlie");
  SyncCycleOutcome reports = ok_cycle(SyncDirection::Upload);
  // Reports add to no count. `settled` and the log are what set this cycle apart from a quiet one,
  // so both are checked below.
  EXPECT_EQ(reports.counts, SyncCycleCounts{});
  EXPECT_FALSE(reports.settled);  // Diverged
  EXPECT_EQ(remote("sub/b.txt"), "bravo");
  EXPECT_EQ(remote("a.txt"), "theirs");
  EXPECT_EQ(local("a.txt"), "alpha, second");
  EXPECT_FALSE(local("c.txt"));
  ASSERT_EQ(log_of(SyncLogKind::DeletedLocally).size(), 1u);
  EXPECT_EQ(log_of(SyncLogKind::DeletedLocally)[0].path, "sub/b.txt");
  ASSERT_EQ(log_of(SyncLogKind::Diverged).size(), 1u);
  EXPECT_EQ(log_of(SyncLogKind::Diverged)[0].path, "a.txt");

  // The same reports next time are not logged again, and the baseline keeps both entries.
  ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(log_of(SyncLogKind::DeletedLocally).size(), 1u);
  EXPECT_EQ(log_of(SyncLogKind::Diverged).size(), 1u);
  EXPECT_TRUE(baseline().contains("sub/b.txt"));
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"a.txt", "c.txt", "sub/b.txt"}));
}

// The other direction of the test above, with one difference to keep in mind: a file deleted here
// is logged as DeletedLocally by an Upload job but passes without an entry in a Download job.
TEST_P(SyncCycleTest, ADownloadJobFetchesNewAndChangedObjectsAndOnlyReportsTheRest) {
  put("x.txt", "x-ray");
  put("d/y.txt", "yankee");
  SyncCycleOutcome first = ok_cycle(SyncDirection::Download);
  EXPECT_EQ(first.counts.downloaded, 2u);
  EXPECT_TRUE(first.settled);
  EXPECT_EQ(local("x.txt"), "x-ray");
  EXPECT_EQ(local("d/y.txt"), "yankee");

  // A second run right away must find nothing to do: the files just written here have to match
  // what the baseline recorded for them.
  EXPECT_EQ(ok_cycle(SyncDirection::Download).counts, SyncCycleCounts{});

  put("x.txt", "x-ray, second");
  EXPECT_EQ(ok_cycle(SyncDirection::Download).counts.downloaded, 1u);
  EXPECT_EQ(local("x.txt"), "x-ray, second");

  // Changed here: reported, the object untouched. Deleted here: stays deleted, silently.
  write_local("d/y.txt", "ours");
  stdfs::remove(folder / "x.txt");
  write_local("only-here.txt", "local only");
  SyncCycleOutcome reports = ok_cycle(SyncDirection::Download);
  EXPECT_EQ(reports.counts, SyncCycleCounts{});
  // d/y.txt, changed here while its object stayed the same, is the path reported. The deleted
  // x.txt and the local-only file add no Diverged entry, as the single one checked below shows.
  EXPECT_FALSE(reports.settled);
  EXPECT_EQ(remote("d/y.txt"), "yankee");
  EXPECT_EQ(local("d/y.txt"), "ours");
  EXPECT_FALSE(local("x.txt"));
  EXPECT_EQ(remote("x.txt"), "x-ray, second");
  EXPECT_FALSE(remote("only-here.txt"));
  EXPECT_EQ(log_of(SyncLogKind::Diverged).size(), 1u);
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());

  // Deleted there: reported once, the local file stays.
  aws::s3::DeleteObjectInput del;
  del.bucket = bucket;
  del.key = std::string(kPrefix) + "x.txt";
  ASSERT_TRUE(f.run(direct.client->delete_object(del)).has_value());
  write_local("x.txt", "x-ray, second");  // as it was, but no longer in the baseline's time
  ok_cycle(SyncDirection::Download);
  EXPECT_EQ(local("x.txt"), "x-ray, second");
}

// With no baseline yet, content decides: equal files are only recorded and count as nothing,
// different ones are a conflict, and a path on one side is carried to the other. Each of the four
// names stands for one of these cases.
TEST_P(SyncCycleTest, ATwoWayJobAdoptsEqualContentAndKeepsBothVersionsOfAConflict) {
  write_local("same.txt", "identical");
  put("same.txt", "identical");
  write_local("diff.txt", "ours");
  put("diff.txt", "theirs");
  write_local("up.txt", "only local");
  put("down.txt", "only remote");
  SyncCycleOutcome first = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(first.counts.uploaded, 1u);
  EXPECT_EQ(first.counts.downloaded, 1u);
  EXPECT_EQ(first.counts.conflicts, 1u);
  EXPECT_FALSE(first.settled);  // a kept conflict asks for a look
  EXPECT_EQ(remote("up.txt"), "only local");
  EXPECT_EQ(local("down.txt"), "only remote");
  EXPECT_TRUE(baseline().contains("same.txt"));

  auto conflicts = log_of(SyncLogKind::Conflict);
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].path, "diff.txt");
  EXPECT_EQ(conflicts[0].level, SyncLogLevel::Warn);
  ASSERT_TRUE(conflicts[0].conflict_path);
  const std::string copy = *conflicts[0].conflict_path;
  // Stamped with the time of the version it keeps, the object's.
  EXPECT_TRUE(std::regex_match(
      copy, std::regex("diff \\(conflict " + conflict_stamp(listed_ms("diff.txt")) + " remote\\)\\.txt")))
      << copy;
  // Both versions are kept, one of them under the copy's name, on one side or both.
  std::set<std::string> versions;
  // An absent file or object gives nullopt and is passed over, so the set holds just the contents
  // found. Where the copy lies is left open; that neither content is lost is not.
  for (const auto& v : {local("diff.txt"), remote("diff.txt"), local(copy), remote(copy)})
    if (v) versions.insert(*v);
  EXPECT_EQ(versions, (std::set<std::string>{"ours", "theirs"}));

  // Both changed since the baseline: another conflict, again both kept.
  ok_cycle(SyncDirection::TwoWay);  // lets the copy settle in
  write_local("same.txt", "ours now");
  put("same.txt", "theirs now");
  SyncCycleOutcome second = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(second.counts.conflicts, 1u);
  // Gathers contents and not names, over both sides, because the copies' names depend on the time
  // of the conflict.
  std::set<std::string> all;
  for (const std::string& p : local_files())
    if (auto v = local(p)) all.insert(*v);
  for (const std::string& k : remote_keys())
    if (auto v = remote(k)) all.insert(*v);
  EXPECT_TRUE(all.contains("ours now"));
  EXPECT_TRUE(all.contains("theirs now"));
  // Nothing was deleted anywhere.
  for (const char* p : {"same.txt", "diff.txt", "up.txt", "down.txt"}) {
    EXPECT_TRUE(local(p)) << p;
    EXPECT_TRUE(remote(p)) << p;
  }
}

// The first cycle gives a.txt a baseline entry, so the later changes on both sides are a conflict
// after an agreement. b.txt is there to keep the second cycle busy while the conflict is finished.
TEST_P(SyncCycleTest, AConflictKeptJustBeforeAKillIsNotKeptAgainAfterTheRestart) {
  write_local("a.txt", "first");
  ok_cycle(SyncDirection::TwoWay);
  write_local("a.txt", "ours");
  put("a.txt", "theirs");
  write_local("b.txt", "bravo");

  // The run is killed once a.txt's conflict is kept, while b.txt is being sent: nothing of the
  // cycle's end is written.
  SyncCycleSeams seams;
  seams.run_action = stalling_on_b;
  // Spawned and not run to its end, so the test can go on beside it. wait_for_log() then picks the
  // moment: the Conflict entry is written and b.txt still hangs.
  auto handle = f.runtime.spawn(run_sync_cycle(request(SyncDirection::TwoWay, std::move(seams))));
  ASSERT_TRUE(wait_for_log(SyncLogKind::Conflict));
  handle.abort();
  auto killed = f.run(handle.join());
  ASSERT_FALSE(killed.has_value());
  // This one belongs to the first cycle. A second one would mean that the killed run got to its
  // end and the test did not cover a kill.
  EXPECT_EQ(log_of(SyncLogKind::CycleFinished).size(), 1u);

  SyncCycleOutcome next = ok_cycle(SyncDirection::TwoWay);
  // The conflict was already dealt with before the kill, so the restart must count none and log
  // none; b.txt is the work left to do.
  EXPECT_EQ(next.counts.conflicts, 0u);
  EXPECT_EQ(log_of(SyncLogKind::Conflict).size(), 1u);
  EXPECT_EQ(remote("b.txt"), "bravo");
  std::vector<std::string> local_copies, remote_copies;
  for (const std::string& p : local_files())
    if (p.find("conflict") != std::string::npos) local_copies.push_back(p);
  for (const std::string& k : remote_keys())
    if (k.find("conflict") != std::string::npos) remote_copies.push_back(k);
  ASSERT_EQ(local_copies.size(), 1u);
  // The copy has the same name on both sides and holds the bucket's version, while a.txt keeps the
  // local one.
  ASSERT_EQ(remote_copies, local_copies);
  EXPECT_EQ(local(local_copies[0]), "theirs");
  EXPECT_EQ(remote(remote_copies[0]), "theirs");
  EXPECT_EQ(local("a.txt"), "ours");
}

// The same kill a little earlier: the Conflict entry is in the log, the baseline that would
// record the copy is not on disk. Every direction keeps exactly one copy after the restart.
TEST_P(SyncCycleTest, AKillBetweenAKeptConflictAndItsSaveKeepsNoSecondCopy) {
  // Each direction starts over with an empty folder, no state and a bucket of its own, so copies
  // from the round before cannot be counted in this one.
  for (SyncDirection d : {SyncDirection::TwoWay, SyncDirection::Download, SyncDirection::Upload}) {
    SCOPED_TRACE(direction_name(d));
    prefix = std::string(kPrefix);
    stdfs::remove_all(folder);
    stdfs::remove_all(state);
    stdfs::create_directories(folder);
    bucket = test::unique_name("sync-kept");
    f.create_bucket(direct, bucket);
    write_local("a.txt", "ours");
    put("a.txt", "theirs");
    SyncCycleOutcome kept = ok_cycle(d);
    EXPECT_EQ(kept.counts.conflicts, 1u);
    stdfs::remove(state / "baseline.json");  // as the kill left it: nothing recorded yet
    // Two cycles: the first meets a copy that no baseline mentions, the second would show a copy
    // made late because the first recorded something wrong.
    ok_cycle(d);
    ok_cycle(d);
    std::vector<std::string> local_copies, remote_copies;
    for (const std::string& p : local_files())
      if (p.find("conflict") != std::string::npos) local_copies.push_back(p);
    for (const std::string& k : remote_keys())
      if (k.find("conflict") != std::string::npos) remote_copies.push_back(k);
    SCOPED_TRACE(cycle_record());
    // A TwoWay job holds its one copy on both sides, which makes two names in the sum. Download
    // keeps it only in the folder and Upload only in the bucket, so there the sum is one.
    EXPECT_EQ(local_copies.size() + remote_copies.size(), d == SyncDirection::TwoWay ? 2u : 1u);
    if (d == SyncDirection::TwoWay) {
      EXPECT_EQ(local_copies, remote_copies);
    }
    for (const std::string& p : local_copies) EXPECT_EQ(local(p), "theirs");
    // What the copy holds depends on the direction: an Upload job saves the local version beside
    // the key, the other two save the object's version.
    for (const std::string& k : remote_copies) EXPECT_EQ(remote(k), d == SyncDirection::Upload ? "ours" : "theirs");
    EXPECT_EQ(local("a.txt"), "ours");
  }
}

// A kill while a conflict copy is on its way: the restart names the copy as before and resumes
// its transfer, so no hidden partial, journal or open multipart upload stays behind.
TEST_P(SyncCycleTest, AKillDuringAConflictCopysTransferResumesItUnderTheSameName) {
  through_proxy();
  // At 17 MiB the contents are carried in several pieces, so the kill can land between two of
  // them. Both have the same size and differ only in their bytes.
  const std::string theirs = bytes_of(17 << 20, 't'), ours = bytes_of(17 << 20, 'o');
  // Counts multipart uploads that were begun but neither completed nor aborted. They do not appear
  // in an object listing, so remote_keys() could not reveal one left behind.
  const auto open_uploads = [&] {
    aws::s3::ListMultipartUploadsInput in;
    in.bucket = bucket;
    auto answer = f.run(direct.client->send(aws::s3::list_multipart_uploads(in), {}, {}, {}));
    if (!answer) throw std::runtime_error(answer.error().message);
    auto page = aws::s3::parse_list_multipart_uploads(answer->body);
    if (!page) throw std::runtime_error("unreadable ListMultipartUploads answer");
    return page->uploads.size();
  };
  struct Case {
    SyncDirection direction;
    std::string rule;  // holds the copy's transfer
  };
  // Where the copy's bytes travel depends on the direction. For Download they come from x.bin's
  // own key, so the GET of that key is held. For Upload they go to a new key with "conflict" in
  // its name, and holding part 2 leaves a multipart upload open at the kill.
  const std::vector<Case> cases = {
      {SyncDirection::Download,
       R"({"match": {"method": "GET", "path": "/x\\.bin$"}, "action": {"delay_headers": 120}})"},
      {SyncDirection::Upload,
       R"({"match": {"method": "PUT", "path": "conflict", "query": "partNumber=2"}, "action": {"delay_request": 120}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(direction_name(c.direction));
    stdfs::remove_all(folder);
    stdfs::remove_all(state);
    stdfs::create_directories(folder);
    bucket = test::unique_name("sync-resume");
    f.create_bucket(direct, bucket);
    write_local("x.bin", ours);
    put("x.bin", theirs);
    proxy->clear_rules();
    // The proxy serves both cases. With the old entries gone, wait_for_held() cannot be satisfied
    // by a request of the round before.
    proxy->clear_log();
    const int held = proxy->add_rule(c.rule);
    auto handle = f.runtime.spawn(run_sync_cycle(request(c.direction)));
    ASSERT_TRUE(wait_for_held(held)) << cycle_record();
    handle.abort();
    // No result means the run was really cut off. Had it ended by itself, the cycle below would
    // have nothing to resume.
    ASSERT_FALSE(f.run(handle.join()).has_value());
    // The rule has to go before the next cycle, or the resumed transfer would be held just like
    // the first.
    proxy->clear_rules();

    SyncCycleOutcome next = ok_cycle(c.direction);
    SCOPED_TRACE(cycle_record());
    // The killed run had not finished keeping the conflict, so it is the restart that counts it,
    // and the log must show it once.
    EXPECT_EQ(next.counts.conflicts, 1u);
    std::set<std::string> want = {"x.bin"};
    if (c.direction == SyncDirection::Download) {
      auto conflicts = log_of(SyncLogKind::Conflict);
      ASSERT_EQ(conflicts.size(), 1u);
      want.insert(*conflicts.back().conflict_path);
      // Compared inside EXPECT_TRUE, so a mismatch does not print 17 MiB of bytes into the report.
      // The large contents below are compared the same way.
      EXPECT_TRUE(local(*conflicts.back().conflict_path) == theirs);
      EXPECT_EQ(local_files(), want);  // no hidden partial beside them
      EXPECT_EQ(remote_keys(), (std::set<std::string>{"x.bin"}));
    } else {
      EXPECT_EQ(local_files(), want);
      std::set<std::string> keys = remote_keys();
      // x.bin and one copy. A restart that chose a new name for the copy would show as a third
      // key.
      EXPECT_EQ(keys.size(), 2u);
      for (const std::string& k : keys)
        if (k != "x.bin") {
          EXPECT_TRUE(remote(k) == ours) << k;
        }
      EXPECT_EQ(open_uploads(), 0u);
    }
    // Journals describe unfinished transfers. With the copy's transfer completed, no regular file
    // may remain in the engine's folder.
    std::size_t journals_left = 0;
    for (const auto& e : stdfs::directory_iterator(f.dir.path() / "transfers")) journals_left += e.is_regular_file();
    EXPECT_EQ(journals_left, 0u);
  }
}

// Three paths stand at different stages when the run is killed: done.txt is sent, up.bin is on its
// way up and down.bin on its way down. The next cycle has to treat each according to its stage.
TEST_P(SyncCycleTest, ACycleStoppedMidUploadAndMidDownloadLeavesNothingLostDuplicatedOrHalfWritten) {
  through_proxy();
  const std::string up = large_object('u', 'a'), down = large_object('d', 'A');
  write_local("done.txt", "sent before the stop");
  write_local("up.bin", up);
  put("down.bin", down);
  // The rule matches PUT only; the request that opens a multipart upload is a POST and passes, so
  // the kill finds the upload begun and its data held.
  const int held_up =
      proxy->add_rule(R"({"match": {"method": "PUT", "path": "/up\\.bin$"}, "action": {"delay_request": 120}})");
  const int held_down = hold_download("down.bin");

  // done.txt is sent (its baseline entry not yet saved) and both large transfers are under way
  // when the run's task goes.
  auto handle = f.runtime.spawn(run_sync_cycle(request(SyncDirection::TwoWay)));
  // All three waits are needed: the log entry shows that done.txt is finished, the two held
  // requests that both large transfers have begun. Without one of them the kill could come too
  // early for its case.
  ASSERT_TRUE(wait_for_log(SyncLogKind::Uploaded));
  ASSERT_TRUE(wait_for_held(held_up));
  ASSERT_TRUE(wait_for_held(held_down));
  handle.abort();
  auto stopped = f.run(handle.join());
  ASSERT_FALSE(stopped.has_value());
  proxy->clear_rules();

  SyncCycleOutcome next = ok_cycle(SyncDirection::TwoWay);
  SCOPED_TRACE(cycle_record());
  // This one is up.bin. done.txt was sent by the killed run and must be recognized as equal,
  // neither sent again nor taken for a conflict.
  EXPECT_EQ(next.counts.uploaded, 1u);
  EXPECT_EQ(next.counts.downloaded, 1u);
  EXPECT_EQ(next.counts.conflicts, 0u);
  EXPECT_TRUE(next.settled);
  EXPECT_EQ(local_files(), (std::set<std::string>{"done.txt", "up.bin", "down.bin"}));  // no partial file
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"done.txt", "up.bin", "down.bin"}));
  EXPECT_EQ(remote("done.txt"), "sent before the stop");
  EXPECT_EQ(log_of(SyncLogKind::Uploaded).size(), 2u);  // done.txt once, up.bin once
  EXPECT_TRUE(local("down.bin") == down);
  EXPECT_TRUE(remote("up.bin") == up);
  for (const char* p : {"done.txt", "up.bin", "down.bin"}) EXPECT_TRUE(baseline().contains(p)) << p;
}

TEST_P(SyncCycleTest, ABaselineSaveCutShortByAKillLeavesTheLastSavedOneInForce) {
  write_local("a.txt", "alpha");
  put("b.txt", "bravo");
  ok_cycle(SyncDirection::TwoWay);
  // The whole, valid baseline of the first cycle. Half of it is written under the .new name below,
  // while baseline.json itself stays untouched.
  const std::string saved = read_file(state / "baseline.json");
  // What a kill during the next save leaves: the old file whole, the new one torn.
  std::ofstream(state / "baseline.json.new", std::ios::binary) << saved.substr(0, saved.size() / 2);

  EXPECT_EQ(ok_cycle(SyncDirection::TwoWay).counts, SyncCycleCounts{});
  write_local("a.txt", "alpha, second");
  SyncCycleOutcome next = ok_cycle(SyncDirection::TwoWay);
  // a.txt is recorded, so an edit on this side alone is a plain upload. A baseline without that
  // entry would leave two different versions with nothing to tell which one is newer.
  EXPECT_EQ(next.counts.uploaded, 1u);
  EXPECT_EQ(next.counts.conflicts, 0u);
  EXPECT_EQ(remote("a.txt"), "alpha, second");
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(local_files(), (std::set<std::string>{"a.txt", "b.txt"}));
  // The save of a later cycle has to get past the torn file and leave none under that name.
  EXPECT_FALSE(stdfs::exists(state / "baseline.json.new"));
  EXPECT_EQ(baseline().size(), 2u);
}

TEST_P(SyncCycleTest, AReportBroughtBackInLineIsMadeAgainWhenThePathPartsOnceMore) {
  write_local("a.txt", "alpha");
  ok_cycle(SyncDirection::Upload);
  // Changed by someone else: an Upload job reports it, once however many cycles see it.
  put("a.txt", "changed elsewhere");
  ok_cycle(SyncDirection::Upload);
  ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(log_of(SyncLogKind::Diverged).size(), 1u);
  // Put back as it was, the path is in line again; a second change is a second report.
  put("a.txt", "alpha");
  // The object has the recorded content again, so the path is in line and its report is forgotten.
  // Without this cycle in between, the next change would count as the report already made.
  EXPECT_TRUE(ok_cycle(SyncDirection::Upload).settled);
  put("a.txt", "changed again");
  ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(log_of(SyncLogKind::Diverged).size(), 2u);

  // The same for a name that cannot become a key: mended, then broken again.
  write_local("bad\xff.txt", "x");
  // The byte 0xff occurs nowhere in UTF-8, so this file name cannot become an S3 key. Two cycles
  // see it and one entry is expected.
  ok_cycle(SyncDirection::Upload);
  ok_cycle(SyncDirection::Upload);
  ASSERT_EQ(log_of(SyncLogKind::Skipped).size(), 1u);
  // The rename takes the bad name out of the folder. The cycle that follows must see it gone, so
  // that the same name coming back is a new report.
  stdfs::rename(folder / "bad\xff.txt", folder / "good.txt");
  ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(remote("good.txt"), "x");
  stdfs::rename(folder / "good.txt", folder / "bad\xff.txt");
  ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(log_of(SyncLogKind::Skipped).size(), 2u);
}

// The transfer side of a cycle against writers, edits and stores that do not behave like a
// fresh bucket: a file still being written, an edit right after a download or during an upload,
// ETags that are no MD5 (KMS, parts) and answers without the listing's ETag.
class SyncTransferSideTest : public SyncCycleTest {
 protected:
  // Gives the ETag in the form the listing has it, quotes included, as the baseline is expected to
  // hold it. A missing object or ETag gives an empty string.
  std::string listed_etag(const std::string& rel) {
    aws::s3::ListObjectsV2Input in;
    in.bucket = bucket;
    auto r = f.run(direct.client->list_objects_v2(std::move(in)));
    if (!r) throw std::runtime_error(r.error().message);
    for (const auto& o : r->contents)
      if (o.key == std::string(kPrefix) + rel) return o.etag.value_or("");
    return {};
  }
  // An object sent in parts of `part_size` bytes, with no checksum, as most tools leave one.
  void put_in_parts(const std::string& rel, const std::string& bytes, std::size_t part_size) {
    aws::s3::CreateMultipartUploadInput create;
    create.bucket = bucket;
    create.key = std::string(kPrefix) + rel;
    auto made = f.run(direct.client->create_multipart_upload(create));
    ASSERT_TRUE(made.has_value()) << made.error().message;
    aws::s3::CompleteMultipartUploadInput done;
    done.bucket = bucket;
    done.key = create.key;
    done.upload_id = made->upload_id;
    // Part numbers start at 1, and substr() stops at the end, so the last part may be shorter: 19
    // MiB in parts of 8 MiB goes as 8, 8 and 3 MiB. Empty content would send no part at all.
    for (std::size_t at = 0, n = 1; at < bytes.size(); at += part_size, ++n) {
      aws::s3::UploadPartInput part;
      part.bucket = bucket;
      part.key = create.key;
      part.upload_id = made->upload_id;
      part.part_number = static_cast<int>(n);
      part.body = aws::s3::Body::from_memory(bytes.substr(at, part_size));
      auto sent = f.run(direct.client->upload_part(std::move(part)));
      ASSERT_TRUE(sent.has_value()) << sent.error().message;
      aws::s3::CompletedPart c;
      c.part_number = static_cast<int>(n);
      // Completing the upload needs the ETag of each part with its number, in rising order; the
      // loop collects them in that order.
      c.etag = sent->etag.value_or("");
      done.parts.push_back(std::move(c));
    }
    auto completed = f.run(direct.client->complete_multipart_upload(std::move(done)));
    ASSERT_TRUE(completed.has_value()) << completed.error().message;
  }
};

TEST_P(SyncTransferSideTest, ADownloadOverAFileStillOpenForWritingKeepsTheDownloadBesideIt) {
  put("app.log", "line 1\n");
  ok_cycle(SyncDirection::Download);
  ASSERT_EQ(local("app.log"), "line 1\n");

  put("app.log", "the bucket's version\n");
  // The test itself plays the program that keeps its log file open. A download put in place by a
  // rename would leave this descriptor on a file that no longer has a name, and the later line
  // would be lost to the folder.
  const int writer = ::open((folder / "app.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  SyncCycleOutcome o = ok_cycle(SyncDirection::Download);
  // What the program writes after the cycle lands in the file the folder still shows.
  const std::string more = "line 2\n";
  EXPECT_EQ(::write(writer, more.data(), more.size()), static_cast<ssize_t>(more.size()));
  ::close(writer);
  EXPECT_EQ(o.counts.downloaded, 0u);
  // The bucket's version is kept under a second name and counted as a conflict, not as a download,
  // since app.log itself was not replaced.
  EXPECT_EQ(o.counts.conflicts, 1u);
  EXPECT_EQ(local("app.log"), "line 1\nline 2\n");
  auto conflicts = log_of(SyncLogKind::Conflict);
  ASSERT_EQ(conflicts.size(), 1u);
  ASSERT_TRUE(conflicts[0].conflict_path);
  EXPECT_EQ(local(*conflicts[0].conflict_path), "the bucket's version\n");
}

TEST_P(SyncTransferSideTest, AnEditLandingRightAfterADownloadIsUploadedByTheNextCycle) {
  put("notes.txt", "from the bucket");
  auto hooks = std::make_shared<SyncSourceHooks>();
  // The hook gets the path once the download is in its place and appends to it, which puts the
  // edit between the placing of the file and the recording of it.
  hooks->after_placed = [](const stdfs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << ", edited"; };
  SyncCycleSeams seams;
  seams.source_hooks = hooks;
  SyncCycleOutcome first = ok_cycle(SyncDirection::TwoWay, seams);
  EXPECT_EQ(first.counts.downloaded, 1u);
  EXPECT_EQ(local("notes.txt"), "from the bucket, edited");
  ASSERT_TRUE(baseline().contains("notes.txt"));
  EXPECT_EQ(baseline()["notes.txt"].remote_etag, listed_etag("notes.txt"));
  // The object's ETag is recorded but no hash of the local file, because the file no longer holds
  // what was downloaded. The next cycle can then see a local change against a known object and
  // sends it, with no conflict.
  EXPECT_FALSE(baseline()["notes.txt"].local_hash);

  SyncCycleOutcome next = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(next.counts.uploaded, 1u);
  EXPECT_EQ(next.counts.conflicts, 0u);
  EXPECT_EQ(remote("notes.txt"), "from the bucket, edited");
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"notes.txt"}));
}

TEST_P(SyncTransferSideTest, AnUploadToAKmsEncryptedBucketIsNotTakenForAChangedFile) {
  through_proxy();
  // It looks like an MD5, 32 hex digits in quotes, but is not one of the content. Under KMS the
  // ETag says nothing about the bytes, so a comparison with the local MD5 would wrongly report a
  // changed file.
  const std::string kms_etag = "\"0123456789abcdef0123456789abcdef\"";
  nlohmann::json rule = {
      {"match", {{"method", "PUT"}, {"path", "/jobs/secret\\.txt$"}}},
      {"action", {{"response_headers", {{"ETag", kms_etag}, {"x-amz-server-side-encryption", "aws:kms"}}}}}};
  // The rule changes only the headers of the answer. The PUT itself reaches the server, so the
  // object can be read back below.
  proxy->add_rule(rule.dump());
  write_local("secret.txt", "encrypted at rest");
  SyncCycleOutcome o = ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(o.counts.uploaded, 1u);
  EXPECT_EQ(o.counts.failed, 0u);
  EXPECT_TRUE(log_of(SyncLogKind::Failed).empty());
  ASSERT_TRUE(baseline().contains("secret.txt"));
  // The ETag the upload was answered with is recorded as it came, although it does not match the
  // content's MD5.
  EXPECT_EQ(baseline()["secret.txt"].remote_etag, kms_etag);
  EXPECT_EQ(remote("secret.txt"), "encrypted at rest");
}

TEST_P(SyncTransferSideTest, EqualContentUnderAKmsEtagIsAdoptedByItsChecksumAtFirstContact) {
  if (GetParam() == "rgw") GTEST_SKIP() << "RGW returns no object checksums";
  through_proxy();
  const std::string bytes = "the same bytes on both sides";
  aws::s3::PutObjectInput in;
  in.bucket = bucket;
  in.key = std::string(kPrefix) + "same.txt";
  in.body = aws::s3::Body::from_memory(bytes);
  // Stores a checksum with the object. As the ETag is no use here, this is the one thing that can
  // show both sides to be equal without fetching the object.
  in.checksum = qv::crypto::ChecksumAlgorithm::Crc32;
  ASSERT_TRUE(f.run(direct.client->put_object(std::move(in))).has_value());
  write_local("same.txt", bytes);
  // The listing shows a KMS ETag (32 hex digits, no MD5 of the bytes); the object's head says why.
  const std::string page =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
      bucket +
      "</Name><Prefix>jobs/</Prefix><KeyCount>1</KeyCount><MaxKeys>1000</MaxKeys><IsTruncated>false</"
      "IsTruncated><Contents><Key>jobs/"
      "same.txt</Key><ETag>&quot;0123456789abcdef0123456789abcdef&quot;</ETag><Size>" +
      std::to_string(bytes.size()) + "</Size></Contents></ListBucketResult>";
  nlohmann::json listing = {
      {"match", {{"method", "GET"}, {"path", "^/" + bucket + "/?$"}, {"query", "list-type=2"}}},
      {"action", {{"respond", {{"status", 200}, {"headers", {{"Content-Type", "application/xml"}}}, {"body", page}}}}}};
  // The listing above is answered by the proxy itself, while this rule only adds a header to the
  // server's own answer. The checksum in the head is therefore the one stored by the PUT.
  nlohmann::json head = {{"match", {{"method", "HEAD"}, {"path", "/jobs/same\\.txt$"}}},
                         {"action", {{"response_headers", {{"x-amz-server-side-encryption", "aws:kms"}}}}}};
  proxy->add_rule(listing.dump());
  proxy->add_rule(head.dump());
  SyncCycleOutcome o = ok_cycle(SyncDirection::TwoWay);
  // Adopting equal content counts as nothing; the baseline entry is the visible result.
  EXPECT_EQ(o.counts, SyncCycleCounts{});
  EXPECT_TRUE(baseline().contains("same.txt"));
  EXPECT_EQ(local_files(), (std::set<std::string>{"same.txt"}));
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"same.txt"}));
}

TEST_P(SyncTransferSideTest, ObjectsUploadedInPartsAreComparedByTheirPartsAtFirstContact) {
  // 5 MiB is the smallest size S3 takes for a part that is not the last.
  constexpr std::size_t kPart = 5 * 1024 * 1024;
  const std::string same = bytes_of(kPart + 1024 * 1024, 'a');
  std::string other = same;
  // One changed byte, the 18th of the second part. Size, part count and first part stay equal, so
  // only a comparison that reaches the second part can tell the files apart.
  other[kPart + 17] ^= 0x5a;
  put_in_parts("same.bin", same, kPart);
  put_in_parts("other.bin", same, kPart);
  write_local("same.bin", same);
  write_local("other.bin", other);
  SyncCycleOutcome o = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(o.counts.uploaded, 0u);
  EXPECT_EQ(o.counts.downloaded, 0u);
  EXPECT_EQ(o.counts.conflicts, 1u);  // other.bin only
  EXPECT_TRUE(baseline().contains("same.bin"));
  auto conflicts = log_of(SyncLogKind::Conflict);
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].path, "other.bin");
  std::set<std::string> names = local_files();
  // The copy's name depends on the time, so it is taken out before the remaining names are
  // compared.
  names.erase(conflicts[0].conflict_path.value_or(""));
  EXPECT_EQ(names, (std::set<std::string>{"same.bin", "other.bin"}));
}

// A folder first written by a tool that sends in parts of its own size (the AWS CLI's 8 MiB,
// rclone's 5 MiB) meets the same files here: nothing is kept twice, everything is in step. RGW
// answers a HeadObject for one part with the whole object, so the part size is not learned
// there and every size that gives the listed part count is tried.
TEST_P(SyncTransferSideTest, ObjectsOtherToolsWroteInPartsMeetTheirIdenticalFilesWithoutConflictCopies) {
  constexpr std::size_t M = 1024 * 1024;
  struct Shape {
    std::string name;
    std::size_t size;
    std::size_t part;
  };
  // The part count is the size divided by the part size, rounded up. For 19 MiB, parts of 7, 8 and
  // 9 MiB all give 3, while 6 gives 4 and 10 gives 2. Several sizes fit each listed count, and one
  // that fits need not be the one that was used.
  const std::vector<Shape> shapes = {
      {"aws-cli.bin", 2 * 8 * M + 3 * M, 8 * M},  // 3 parts: 7, 8 or 9 MiB ones fit
      {"aws-cli-two.bin", 8 * M + M / 2, 8 * M},  // 2 parts: 5 to 8 MiB ones fit
      {"rclone.bin", 3 * 5 * M + 17, 5 * M},      // 4 parts: 4 or 5 MiB ones fit
  };
  std::set<std::string> names;
  for (const Shape& shape : shapes) {
    const std::string bytes = bytes_of(shape.size, shape.name[0]);
    put_in_parts(shape.name, bytes, shape.part);
    write_local(shape.name, bytes);
    names.insert(shape.name);
    // An ETag with a dash marks an object made of parts. Without it the shape would not test what
    // it is meant to.
    ASSERT_TRUE(listed_etag(shape.name).find('-') != std::string::npos) << listed_etag(shape.name);
  }
  SyncCycleOutcome first = ok_cycle(SyncDirection::TwoWay);
  SCOPED_TRACE(cycle_record());
  EXPECT_EQ(first.counts, SyncCycleCounts{});
  EXPECT_TRUE(first.settled);
  EXPECT_TRUE(log_of(SyncLogKind::Conflict).empty());
  EXPECT_EQ(local_files(), names);
  EXPECT_EQ(remote_keys(), names);
  for (const Shape& shape : shapes) {
    ASSERT_TRUE(baseline().contains(shape.name)) << shape.name;
    // The listed ETag has to be recorded as it stands; the cycle after this one compares against
    // it and must find nothing to do.
    EXPECT_EQ(baseline()[shape.name].remote_etag, listed_etag(shape.name));
  }
  EXPECT_EQ(ok_cycle(SyncDirection::TwoWay).counts, SyncCycleCounts{});
}

// A kill right after a file went up or came down in parts, while another transfer runs: the
// path is recorded already, so the restart neither sends it again nor keeps it twice.
TEST_P(SyncTransferSideTest, AKillRightAfterAMultipartTransferFindsItRecorded) {
  write_local("a.bin", bytes_of(17 * 1024 * 1024, 'u'));
  write_local("b.txt", "bravo");
  // Three parts: 8 MiB, 8 MiB and 1 MiB plus 5 bytes. a.bin, only in the folder, goes up while
  // this one comes down.
  put_in_parts("d.bin", bytes_of(17 * 1024 * 1024 + 5, 'd'), 8 * 1024 * 1024);
  SyncCycleSeams seams;
  seams.run_action = stalling_on_b;
  auto handle = f.runtime.spawn(run_sync_cycle(request(SyncDirection::TwoWay, std::move(seams))));
  ASSERT_TRUE(wait_for_log(SyncLogKind::Uploaded));
  ASSERT_TRUE(wait_for_log(SyncLogKind::Downloaded));
  handle.abort();
  ASSERT_FALSE(f.run(handle.join()).has_value());
  // Read after the kill and before any other cycle, so the entries were saved while the cycle was
  // still running. b.txt hung to the end, so they cannot come from a save at the cycle's end.
  EXPECT_TRUE(baseline().contains("a.bin"));
  EXPECT_TRUE(baseline().contains("d.bin"));

  SyncCycleOutcome next = ok_cycle(SyncDirection::TwoWay);
  SCOPED_TRACE(cycle_record());
  EXPECT_EQ(next.counts.conflicts, 0u);
  EXPECT_EQ(next.counts.uploaded, 1u);  // b.txt
  EXPECT_EQ(next.counts.downloaded, 0u);
  EXPECT_EQ(local_files(), (std::set<std::string>{"a.bin", "b.txt", "d.bin"}));
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"a.bin", "b.txt", "d.bin"}));
}

TEST_P(SyncTransferSideTest, AFileSentInPartsIsRecordedUnderTheListedEtagAndNotFetchedBack) {
  write_local("large.bin", bytes_of(17 * 1024 * 1024, 'z'));
  SyncCycleOutcome first = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(first.counts.uploaded, 1u);
  ASSERT_TRUE(baseline().contains("large.bin"));
  // A multipart ETag differs from the MD5 of the content. If another value than the listed one
  // were recorded, the next cycle would take the object for changed and fetch it back.
  EXPECT_EQ(baseline()["large.bin"].remote_etag, listed_etag("large.bin"));
  SyncCycleOutcome next = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(next.counts, SyncCycleCounts{});
  EXPECT_TRUE(next.settled);
}

TEST_P(SyncTransferSideTest, AFileChangedAfterItsUploadLandedIsSentAgainOverThatObject) {
  write_local("grow.txt", "first");
  auto hooks = std::make_shared<SyncSourceHooks>();
  // The file grows after its content was taken for sending: the object below holds "first", while
  // the folder already has the longer text.
  hooks->before_send = [](const stdfs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << " and more"; };
  SyncCycleSeams seams;
  seams.source_hooks = hooks;
  SyncCycleOutcome first = ok_cycle(SyncDirection::TwoWay, seams);
  // Neither sent nor failed: the attempt is logged as Retrying, and `settled` stays false so that
  // the path is looked at again.
  EXPECT_EQ(first.counts.uploaded, 0u);
  EXPECT_EQ(first.counts.failed, 0u);
  EXPECT_FALSE(first.settled);
  EXPECT_TRUE(log_of(SyncLogKind::Failed).empty());
  ASSERT_EQ(log_of(SyncLogKind::Retrying).size(), 1u);
  EXPECT_EQ(remote("grow.txt"), "first");
  ASSERT_TRUE(baseline().contains("grow.txt"));
  // Recording the object that did land is what makes the next cycle an ordinary replacement.
  // Without the entry, "first" there and "first and more" here would meet as two unknown versions.
  EXPECT_EQ(baseline()["grow.txt"].remote_etag, listed_etag("grow.txt"));

  SyncCycleOutcome next = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(next.counts.uploaded, 1u);
  EXPECT_EQ(next.counts.conflicts, 0u);
  EXPECT_EQ(remote("grow.txt"), "first and more");
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"grow.txt"}));
  EXPECT_EQ(local_files(), (std::set<std::string>{"grow.txt"}));
}

TEST_P(SyncTransferSideTest, AReplacingUploadToAVersionedBucketGoesUpAndTheReplacedVersionStays) {
  ASSERT_TRUE(f.run(browse::testing::enable_versioning(direct.client, bucket, "Enabled")));
  write_local("a.txt", "first");
  ASSERT_EQ(ok_cycle(SyncDirection::TwoWay).counts.uploaded, 1u);
  write_local("a.txt", "second");
  SyncCycleOutcome o = ok_cycle(SyncDirection::TwoWay);
  SCOPED_TRACE(cycle_record());
  EXPECT_EQ(o.counts.uploaded, 1u);
  EXPECT_EQ(o.counts.failed, 0u);
  EXPECT_TRUE(log_of(SyncLogKind::Failed).empty());
  EXPECT_EQ(remote("a.txt"), "second");
  EXPECT_EQ(baseline()["a.txt"].remote_etag, listed_etag("a.txt"));

  aws::s3::ListObjectVersionsInput in;
  in.bucket = bucket;
  in.prefix = std::string(kPrefix) + "a.txt";
  auto versions = f.run(direct.client->list_object_versions(std::move(in)));
  ASSERT_TRUE(versions.has_value()) << versions.error().message;
  std::vector<std::string> kept;
  for (const auto& v : versions->versions) {
    // A delete marker has no content to fetch, so it is passed over.
    if (v.is_delete_marker) continue;
    aws::s3::GetObjectInput get;
    get.bucket = bucket;
    get.key = v.key;
    get.version_id = v.version_id;
    auto body = f.run(direct.client->get_object(std::move(get)));
    ASSERT_TRUE(body.has_value()) << body.error().message;
    kept.push_back(body->body);
  }
  std::sort(kept.begin(), kept.end());
  // Exactly two versions: the replacement neither removed the old one nor wrote the new one twice.
  // They are sorted first, so the order of the listing does not matter.
  EXPECT_EQ(kept, (std::vector<std::string>{"first", "second"}));
}

TEST_P(SyncTransferSideTest, AServiceThatRefusesTheConditionOfAReplaceSaysSoAndWritesNothing) {
  through_proxy();
  write_local("a.txt", "first");
  ASSERT_EQ(ok_cycle(SyncDirection::Upload).counts.uploaded, 1u);
  // The key still holds the recorded version, but every conditional PUT is refused.
  const int refusing =
      proxy->add_rule(R"({"match": {"method": "PUT", "path": "/jobs/a\\.txt$", "headers": {"If-Match": "."}},
      "action": {"respond": {"status": 412, "code": "PreconditionFailed", "message": "At least one of the pre-conditions you specified did not hold"}}})");
  write_local("a.txt", "second");
  // Drops the PUT of the first cycle, so the loop at the end looks only at requests made under the
  // rule.
  proxy->clear_log();
  SyncCycleOutcome o = ok_cycle(SyncDirection::Upload);
  SCOPED_TRACE(cycle_record());
  EXPECT_EQ(o.counts.uploaded, 0u);
  EXPECT_EQ(o.counts.failed, 1u);
  auto failed = log_of(SyncLogKind::Failed);
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_TRUE(failed[0].error);
  // The object has not changed, so this is no sync conflict with a copy. It is a failed action,
  // whose message tells that the service refused the condition.
  EXPECT_EQ(failed[0].error->kind(), ErrorKind::Conflict);
  EXPECT_EQ(failed[0].error->message(), transfer::kConditionRefusedMessage);
  EXPECT_EQ(remote("a.txt"), "first");
  for (const auto& e : proxy->log()) {
    if (e.value("method", "") != "PUT") continue;
    // A PUT without If-Match would not meet the rule and would reach the server. Its entry would
    // lack the rule's number, so this check catches a fallback to an unconditional write.
    EXPECT_TRUE(e["rule"].is_number() && e["rule"].get<int>() == refusing) << "a PUT went through: " << e.dump();
  }
}

TEST_P(SyncTransferSideTest, AFileRewrittenDuringItsUploadWithItsOldTimePutBackIsSentAgain) {
  through_proxy();
  write_local("a.txt", "old bytes");
  // Keeps the file's times from before the upload, to be put back after the rewrite.
  struct stat st {};
  ASSERT_EQ(::stat((folder / "a.txt").c_str(), &st), 0);
  const int held = proxy->add_rule(
      R"({"match": {"method": "PUT", "path": "/jobs/a\\.txt$"}, "times": 1, "action": {"delay_request": 3}})");
  auto handle = f.runtime.spawn(run_sync_cycle(request(SyncDirection::Upload)));
  ASSERT_TRUE(wait_for_held(held));
  // Rewritten in place while the request is on its way, and dated back as it was.
  {
    // Opened without O_TRUNC and overwritten in place: it stays the same file, and "new bytes" is
    // nine bytes long like "old bytes". With the time put back as well, neither size nor
    // modification time gives the change away.
    const int fd = ::open((folder / "a.txt").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string now = "new bytes";
    EXPECT_EQ(::pwrite(fd, now.data(), now.size(), 0), static_cast<ssize_t>(now.size()));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    EXPECT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  auto first = f.run(handle.join());
  ASSERT_TRUE(first.has_value());
  // Two layers: the outer result tells whether the task ran to its end, the inner one whether the
  // cycle succeeded.
  ASSERT_TRUE(*first);
  SCOPED_TRACE(cycle_record());
  // The upload must not be counted or logged as done, although size and time look the same as
  // before. The cycle after it sends the new content.
  EXPECT_EQ((*first)->counts.uploaded, 0u);
  EXPECT_TRUE(log_of(SyncLogKind::Uploaded).empty());

  SyncCycleOutcome next = ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(next.counts.uploaded, 1u);
  EXPECT_EQ(remote("a.txt"), "new bytes");
  EXPECT_EQ(local("a.txt"), "new bytes");
}

// Runs the tests of the derived suite once per server; those of SyncCycleTest have a line of their
// own at the end. The parameter becomes the last part of the test's name.
INSTANTIATE_TEST_SUITE_P(Servers, SyncTransferSideTest, ::testing::Values("moto", "rgw"),
                         [](const auto& p) { return p.param; });

TEST_P(SyncCycleTest, ABackslashNameIsAnIssueOnEitherSideAndNeverMapsOntoAnotherPath) {
  // On Linux a backslash is an ordinary character in a name, so these are two files. Read as a
  // separator, it would put both on the path a/b.txt.
  write_local("a\\b.txt", "backslash, local");
  write_local("a/b.txt", "slash, local");
  SyncCycleOutcome first = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(first.counts.uploaded, 1u);
  EXPECT_EQ(first.counts.skipped, 1u);
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"a/b.txt"}));
  EXPECT_EQ(remote("a/b.txt"), "slash, local");
  auto skipped = log_of(SyncLogKind::Skipped);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].path, "a\\b.txt");
  ASSERT_TRUE(skipped[0].error);
  EXPECT_EQ(skipped[0].error->kind(), ErrorKind::PathRejected);

  // The same name in the bucket is the matching issue: never downloaded over either file.
  put("a\\b.txt", "backslash, remote");
  SyncCycleOutcome second = ok_cycle(SyncDirection::TwoWay);
  // The count goes up by one for each side that has the name, whereas the log holds one entry for
  // the path.
  EXPECT_EQ(second.counts.skipped, 2u);
  EXPECT_EQ(second.counts.downloaded, 0u);
  EXPECT_EQ(local("a\\b.txt"), "backslash, local");
  EXPECT_EQ(local("a/b.txt"), "slash, local");
  EXPECT_EQ(remote("a/b.txt"), "slash, local");
  EXPECT_EQ(remote("a\\b.txt"), "backslash, remote");
  EXPECT_EQ(log_of(SyncLogKind::Skipped).size(), 1u);  // the same kind and path: logged once
}

TEST_P(SyncCycleTest, NamesThatCannotComeBackDownAsThemselvesAreOneIssueOnEitherSideAndNeverSent) {
  // Each name both as a local file and as an object, and one more only here.
  const std::vector<std::string> names = {"backup 12:30.tar", "draft.",   "notes ",        "src/aux.c",
                                          "tab\there.txt",    "why?.txt", "say \"hi\".txt"};
  // These names are valid here but not on Windows: a colon, a dot or a space at the end, a device
  // name, a tab, a question mark, quotes. Each exists on both sides with different content, so
  // carrying it over in either direction would show.
  for (const std::string& n : names) {
    write_local(n, "local " + n);
    put(n, "remote " + n);
  }
  write_local("only here?.txt", "local only");
  write_local("plain.txt", "plain");
  const std::set<std::string> objects = remote_keys();

  SyncCycleOutcome first = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(first.counts.uploaded, 1u);  // plain.txt
  EXPECT_EQ(first.counts.downloaded, 0u);
  EXPECT_EQ(first.counts.failed, 0u);
  std::set<std::string> expected = objects;
  expected.insert("plain.txt");
  EXPECT_EQ(remote_keys(), expected);
  // A multiset, so that a path logged twice makes a difference; a plain set would hide it.
  auto skipped_paths = [this] {
    std::multiset<std::string> out;
    for (const auto& e : log_of(SyncLogKind::Skipped)) out.insert(e.path.value_or(""));
    return out;
  };
  std::multiset<std::string> once(names.begin(), names.end());
  once.insert("only here?.txt");
  EXPECT_EQ(skipped_paths(), once);

  // Edited here, changed there: still left alone, nothing fails, nothing is reported deleted,
  // and nothing is logged again.
  for (const std::string& n : names) {
    write_local(n, "local, edited " + n);
    put(n, "remote, changed " + n);
  }
  write_local("only here?.txt", "local only, edited");
  // Two cycles, to cover both the first sight of the edits and a repetition. No cycle may carry,
  // fail or log anything anew.
  for (int i = 0; i < 2; ++i) {
    SyncCycleOutcome later = ok_cycle(SyncDirection::TwoWay);
    EXPECT_EQ(later.counts.uploaded, 0u);
    EXPECT_EQ(later.counts.downloaded, 0u);
    EXPECT_EQ(later.counts.failed, 0u);
    EXPECT_EQ(later.counts.conflicts, 0u);
  }
  EXPECT_EQ(skipped_paths(), once);
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());
  EXPECT_TRUE(log_of(SyncLogKind::Failed).empty());
  EXPECT_EQ(remote_keys(), expected);
  for (const std::string& n : names) {
    EXPECT_EQ(local(n), "local, edited " + n);
    EXPECT_EQ(remote(n), "remote, changed " + n);
  }
  // plain.txt alone. The skipped names get no entry, so they cannot later be taken for deleted
  // files.
  EXPECT_EQ(baseline().size(), 1u);
}

TEST_P(SyncCycleTest, AJobPrefixWithoutATrailingSlashSyncsTheFolderBelowIt) {
  prefix = "jobs";
  put("a.txt", "alpha");
  put("d/b.txt", "bravo");
  // These keys start with the text "jobs" but do not lie below "jobs/". A comparison of the bare
  // prefix would draw them into the job.
  f.put(direct, bucket, "jobs2/x.txt", "not this job's");
  f.put(direct, bucket, "jobsx.txt", "nor this");
  write_local("c.txt", "charlie");
  SyncCycleOutcome first = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(first.counts.downloaded, 2u);
  EXPECT_EQ(first.counts.uploaded, 1u);
  // The neighbours are not reported as skipped either; they are no part of the job.
  EXPECT_EQ(first.counts.skipped, 0u);
  EXPECT_EQ(local("a.txt"), "alpha");
  EXPECT_EQ(local("d/b.txt"), "bravo");
  EXPECT_EQ(remote("c.txt"), "charlie");
  EXPECT_EQ(local_files(), (std::set<std::string>{"a.txt", "c.txt", "d/b.txt"}));
  EXPECT_EQ(remote_keys(),
            (std::set<std::string>{"a.txt", "c.txt", "d/b.txt", "(outside) jobs2/x.txt", "(outside) jobsx.txt"}));

  // Settled: the next cycle finds every path in line.
  SyncCycleOutcome second = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(second.counts, SyncCycleCounts{});
  EXPECT_TRUE(second.settled);
  EXPECT_TRUE(log_of(SyncLogKind::Skipped).empty());
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());
  EXPECT_EQ(baseline().size(), 3u);
}

TEST_P(SyncCycleTest, KeysDeeperThanTheWalkReachesAreLeftAloneWithOneIssue) {
  std::string seen;
  // Builds "d/" 32 times, so the two keys lie one on each side of the depth limit.
  for (int i = 0; i < 32; ++i) seen += "d/";
  const std::string deepest = seen + "f.txt";   // 32 folders down: the walk reads it
  const std::string deeper = seen + "e/f.txt";  // 33: it does not
  put(deepest, "deepest");
  put(deeper, "deeper");
  SyncCycleOutcome first = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(first.counts.downloaded, 1u);
  EXPECT_EQ(first.counts.skipped, 1u);
  EXPECT_EQ(local(deepest), "deepest");
  // Not even the folder for the deeper key may appear: the walk would not read it, and a file in
  // it would look deleted in the next cycle.
  EXPECT_FALSE(stdfs::exists(folder / seen / "e"));
  auto skipped = log_of(SyncLogKind::Skipped);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].path, deeper);

  SyncCycleOutcome second = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(second.counts.downloaded, 0u);
  EXPECT_EQ(second.counts.uploaded, 0u);
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());
  EXPECT_EQ(log_of(SyncLogKind::Skipped).size(), 1u);
  EXPECT_EQ(remote(deeper), "deeper");
  EXPECT_EQ(baseline().size(), 1u);
}

TEST_P(SyncCycleTest, AFolderTheProbeCannotWriteToKeepsNamesApartByCase) {
  write_local("Report.txt", "upper");
  write_local("report.txt", "lower");
  // Takes the write permission from the folder, so the probe cannot create a file to find out
  // whether names differing in case are one.
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  SyncCycleSeams seams;
  auto refused = std::make_shared<std::atomic<int>>(0);
  seams.probe = [refused](const stdfs::path& p) {
    // The probe runs without root's privileges, since root may write whatever the mode says. The
    // open() before the real probe records how the folder answers a write, which the test checks
    // after the cycle.
    return qv::test::without_file_privileges([&] {
      const int fd = ::open((p / "written").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0)
        ::close(fd);
      else
        refused->store(errno);
      return probe_name_folding(p);
    });
  };
  SyncCycleOutcome o = ok_cycle(SyncDirection::Upload, seams);
  ::chmod(folder.c_str(), 0755);
  ASSERT_EQ(refused->load(), EACCES) << "the folder must refuse the probe's write";
  EXPECT_EQ(o.counts.uploaded, 2u);
  // When the probe finds nothing out, the two names count as two files: both are sent and no
  // collision is reported.
  EXPECT_TRUE(log_of(SyncLogKind::NameCollision).empty());
  EXPECT_EQ(remote("Report.txt"), "upper");
  EXPECT_EQ(remote("report.txt"), "lower");
}

TEST_P(SyncCycleTest, AFileModifiedMomentsAgoIsHeldBackAndTheCycleIsNotSettled) {
  write_local("fresh.txt", "just written");
  // The walk's reference time 5 s after the file's time.
  struct stat st {};
  ASSERT_EQ(::stat((folder / "fresh.txt").c_str(), &st), 0);
  // Fixes the age at 5 s, independent of how long the test takes. request() hands the same value
  // to the cycle's file clock.
  reference = file_time_ticks(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) + 5 * kTicksPerSecond;
  SyncCycleOutcome held = ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(held.counts, SyncCycleCounts{});
  EXPECT_FALSE(held.settled);
  EXPECT_TRUE(remote_keys().empty());
  EXPECT_TRUE(baseline().empty());

  // Held at 5 s and sent at exactly 10 s, so an age of 10 s is already enough.
  reference += 5 * kTicksPerSecond;  // exactly 10 s later
  SyncCycleOutcome sent = ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(sent.counts.uploaded, 1u);
  EXPECT_TRUE(sent.settled);
  EXPECT_EQ(remote("fresh.txt"), "just written");
}

TEST_P(SyncCycleTest, AListingCutShortEndsTheCycleAndForgetsNothing) {
  through_proxy();
  write_local("a.txt", "alpha");
  write_local("b.txt", "bravo");
  ok_cycle(SyncDirection::TwoWay);
  ASSERT_EQ(remote_keys(), (std::set<std::string>{"a.txt", "b.txt"}));
  const std::string baseline_bytes = read_file(state / "baseline.json");
  // Taken before the cut cycle. The number must be the same afterwards, which shows that the cycle
  // did not reach its normal end.
  const std::size_t finished = log_of(SyncLogKind::CycleFinished).size();

  // b.txt is deleted here; a listing that stops after a.txt, marked truncated without a token,
  // would make it look gone on both sides (its baseline forgotten, the object downloaded back
  // next time).
  stdfs::remove(folder / "b.txt");
  const std::string page =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
      bucket +
      "</Name><Prefix>jobs/</Prefix><KeyCount>1</KeyCount><MaxKeys>1000</MaxKeys><IsTruncated>true</"
      "IsTruncated><Contents><Key>jobs/a.txt</Key><ETag>&quot;x&quot;</ETag><Size>5</Size></Contents></"
      "ListBucketResult>";
  nlohmann::json rule = {
      {"match", {{"method", "GET"}, {"path", "^/" + bucket + "/?$"}, {"query", "list-type=2"}}},
      {"action", {{"respond", {{"status", 200}, {"headers", {{"Content-Type", "application/xml"}}}, {"body", page}}}}}};
  const int id = proxy->add_rule(rule.dump());
  // Uses cycle() because an error is the expected result here.
  auto cut = cycle(SyncDirection::TwoWay);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(),
            internal_error("The bucket listing was cut short, so sync compared nothing. It will try again."));
  // The bytes are compared, not only the entries, so a rewrite with the same meaning but a new
  // time would show too.
  EXPECT_EQ(read_file(state / "baseline.json"), baseline_bytes);
  EXPECT_EQ(log_of(SyncLogKind::CycleFinished).size(), finished);
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"a.txt", "b.txt"}));

  // With the whole listing the deletion is only reported, and nothing comes back.
  proxy->remove_rule(id);
  SyncCycleOutcome whole = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(whole.counts, SyncCycleCounts{});
  EXPECT_FALSE(local("b.txt"));
  EXPECT_EQ(remote("b.txt"), "bravo");
  EXPECT_EQ(log_of(SyncLogKind::DeletedLocally).size(), 1u);
  // The entry stays as the mark that b.txt was once in step. It is what tells a deletion here from
  // an object that is new there.
  EXPECT_TRUE(baseline().contains("b.txt"));
}

TEST_P(SyncCycleTest, ACancelDuringTheWalkOfALargeFolderEndsTheCycleBeforeTheListing) {
  through_proxy();
  write_local("kept.txt", "kept");
  ok_cycle(SyncDirection::TwoWay);
  const std::string baseline_bytes = read_file(state / "baseline.json");
  const std::string retry_bytes = read_file(state / "retry.json");
  // 30 folders with 100 files each: i % 30 picks the folder, and i gives the file a name of its
  // own.
  for (int i = 0; i < 3000; ++i) write_local(fmt::format("big/{:02}/f{:04}.txt", i % 30, i), "x");
  proxy->clear_log();

  // The quit comes while the folder is being read.
  std::size_t walked = 0;
  SyncCycleSeams seams;
  seams.walk = [this, &walked](const WalkRequest& w) {
    // The flag is set before the real walk starts, so the walk runs with the request to stop
    // already there.
    cancel->store(true);
    auto scan = walk_sync_folder(w);
    if (scan) walked = scan->entries.size();
    return scan;
  };
  auto stopped = cycle(SyncDirection::TwoWay, std::move(seams));
  ASSERT_TRUE(stopped.has_value()) << debug_text(stopped.error());
  // A stop that was asked for is no error: the cycle returns an outcome with empty counts, not
  // settled, and logs CycleFinished instead of CycleFailed.
  EXPECT_EQ(stopped->counts, SyncCycleCounts{});
  EXPECT_FALSE(stopped->settled);
  // Zero means the walk gave no scan or an empty one, and did not read the thousands of files
  // first.
  EXPECT_EQ(walked, 0u);
  // The log was cleared after the files were written, so an empty one shows that the cycle sent no
  // request, not even the listing.
  EXPECT_TRUE(proxy->log().empty()) << proxy->log().dump();
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"kept.txt"}));
  EXPECT_EQ(read_file(state / "baseline.json"), baseline_bytes);
  EXPECT_EQ(read_file(state / "retry.json"), retry_bytes);
  EXPECT_TRUE(log_of(SyncLogKind::CycleFailed).empty());
  EXPECT_EQ(log().back().kind, SyncLogKind::CycleFinished);
}

TEST_P(SyncCycleTest, ACycleAbortedDuringItsWalkEndsCancelledAndWritesNothingMore) {
  write_local("a.txt", "alpha");
  // Two signals fix the order: `walking` tells the test that the walk has begun, `aborted` lets
  // the walk go on. The promise can be fulfilled once, so the seam must be called only once.
  std::promise<void> walking, aborted;
  std::shared_future<void> go = aborted.get_future().share();
  SyncCycleSeams seams;
  seams.walk = [&walking, go](const WalkRequest& w) {
    walking.set_value();
    go.wait();
    return walk_sync_folder(w);
  };
  auto handle = f.runtime.spawn(run_sync_cycle(request(SyncDirection::Upload, std::move(seams))));
  walking.get_future().wait();
  const std::size_t lines = log().size();
  handle.abort();
  // Released only after the abort, so the real walk runs in a cycle that is already cancelled. Its
  // result must lead to no further log line and no upload.
  aborted.set_value();
  auto joined = f.run(handle.join());
  ASSERT_FALSE(joined.has_value()) << (joined->has_value() ? "a cycle outcome" : debug_text(joined->error()));
  EXPECT_TRUE(joined.error().is_cancelled());
  EXPECT_EQ(log().size(), lines);
  EXPECT_TRUE(remote_keys().empty());
}

TEST_P(SyncCycleTest, TwoHundredThousandPathsPassAndOneMoreIsRefusedBeforeAnythingChanges) {
  // The walk's answer is built in memory: 200,001 files on disk would take minutes. A Download
  // job keeps local-only files as they are, so the passing cycle starts no action.
  auto walk_of = [this](std::size_t n) {
    return [this, n](const WalkRequest&) -> std::expected<LocalScan, CoreError> {
      LocalScan scan;
      scan.folder = folder;
      for (std::size_t i = 0; i < n; ++i) {
        WalkedFile r;
        r.size = 1;
        r.modified = 1;
        // The number is started at 1,000,000 so all names have seven digits: f1000000 up to
        // f1200000. Their text order is then the counting order, and the hint at the end of the
        // map is right each time.
        scan.entries.emplace_hint(scan.entries.end(), "f" + std::to_string(1'000'000 + i), std::move(r));
      }
      return scan;
    };
  };
  // A retry entry for a path no cycle will see: pruning it would rewrite retry.json.
  const std::string retry_bytes =
      R"({"version":1,"files":{"gone.txt":{"attempts":1,"nextAttemptAt":1,"lastError":{"kind":"Internal","message":"x"}}}})"
      "\n";
  stdfs::create_directories(state);
  std::ofstream(state / "retry.json", std::ios::binary) << retry_bytes;

  SyncCycleSeams over;
  over.walk = walk_of(kSyncPathCap + 1);
  // Both jobs are Download jobs against an empty bucket. The first is one path over the cap, the
  // second exactly on it.
  auto refused = cycle(SyncDirection::Download, over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            internal_error("This sync job covers 200001 files, more than the 200000 Quorvane can track. Narrow the "
                           "folder or the prefix and the job will run again."));
  // The entry for gone.txt would be dropped by a cycle that went on, so unchanged bytes show that
  // the cap is checked before the retry file is touched.
  EXPECT_EQ(read_file(state / "retry.json"), retry_bytes);
  EXPECT_FALSE(stdfs::exists(state / "baseline.json"));
  EXPECT_TRUE(log_of(SyncLogKind::CycleFinished).empty());

  SyncCycleSeams at;
  at.walk = walk_of(kSyncPathCap);
  SyncCycleOutcome passed = ok_cycle(SyncDirection::Download, at);
  EXPECT_EQ(passed.counts, SyncCycleCounts{});
  EXPECT_EQ(log_of(SyncLogKind::CycleFinished).size(), 1u);
  EXPECT_TRUE(remote_keys().empty());
}

// The folder as the drive leaves it: every file the job synced gone at once (a share not
// connected, a drive whose mount point is empty), while another client changed one of them.
TEST_P(SyncCycleTest, AFolderHoldingNoneOfItsFilesIsUnavailableAndNothingIsReportedDeletedOrFetchedIntoIt) {
  write_local("a.txt", "alpha");
  write_local("sub/b.txt", "bravo");
  ok_cycle(SyncDirection::TwoWay);
  // Moves the folder away with its files and puts an empty one under the same path, which is what
  // a missing mount looks like. The job's target stays the same, so its baseline still applies.
  const stdfs::path drive = f.dir.path() / "drive";
  stdfs::rename(folder, drive);
  stdfs::create_directories(folder);
  put("a.txt", "theirs");

  auto away = cycle(SyncDirection::TwoWay);
  ASSERT_FALSE(away.has_value());
  EXPECT_EQ(away.error().kind(), ErrorKind::PathRejected);
  EXPECT_EQ(away.error().message(),
            "This sync job's folder is unavailable: none of the files this job synced are in it, as when its drive "
            "is not connected. Nothing has been changed on either side, and the job will run again once the folder "
            "is back.");
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());
  EXPECT_TRUE(log_of(SyncLogKind::Downloaded).empty());
  EXPECT_TRUE(local_files().empty());
  // Both entries must outlast the refused cycle. They let the next one see that only the object of
  // a.txt changed, and fetch it without a conflict.
  EXPECT_EQ(baseline().size(), 2u);

  // The drive back: the other client's change comes down, and nothing goes up over it.
  stdfs::remove(folder);
  stdfs::rename(drive, folder);
  SyncCycleOutcome back = ok_cycle(SyncDirection::TwoWay);
  SCOPED_TRACE(cycle_record());
  EXPECT_EQ(back.counts.downloaded, 1u);
  EXPECT_EQ(back.counts.uploaded, 0u);
  EXPECT_EQ(back.counts.conflicts, 0u);
  EXPECT_EQ(local("a.txt"), "theirs");
  EXPECT_EQ(remote("a.txt"), "theirs");
  EXPECT_EQ(remote("sub/b.txt"), "bravo");
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());
}

TEST_P(SyncCycleTest, AnUnreadableSubFolderIsOneSkippedReportAndNoneOfItsFilesIsTakenForDeleted) {
  write_local("a.txt", "alpha");
  write_local("locked/b.txt", "bravo");
  write_local("locked/deeper/c.txt", "charlie");
  ok_cycle(SyncDirection::TwoWay);
  put("locked/b.txt", "theirs");
  ASSERT_EQ(::chmod((folder / "locked").c_str(), 0), 0);
  // The walk reads the folder as an ordinary user would, to whom the mode refuses it (and the
  // test's own folder, made for root alone, lets through).
  ASSERT_EQ(::chmod(f.dir.path().c_str(), 0755), 0);
  SyncCycleSeams seams;
  // Only the walk drops its privileges, as root would read the folder despite its mode; the rest
  // of the cycle runs as usual.
  seams.walk = [](const WalkRequest& r) {
    return qv::test::without_file_privileges([&] { return walk_sync_folder(r); });
  };
  SyncCycleOutcome first = ok_cycle(SyncDirection::TwoWay, seams);
  SyncCycleOutcome second = ok_cycle(SyncDirection::TwoWay, seams);
  ::chmod((folder / "locked").c_str(), 0755);
  SCOPED_TRACE(cycle_record());
  EXPECT_FALSE(first.settled);
  EXPECT_EQ(first.counts.skipped, 1u);
  // Counted again in the second cycle while the log keeps its single entry. The folder is
  // reported, not the two files below it.
  EXPECT_EQ(second.counts.skipped, 1u);
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());
  EXPECT_TRUE(log_of(SyncLogKind::Failed).empty());
  const auto skipped = log_of(SyncLogKind::Skipped);
  ASSERT_EQ(skipped.size(), 1u) << "reported once";
  EXPECT_EQ(skipped[0].path, "locked");
  ASSERT_TRUE(skipped[0].error);
  EXPECT_EQ(skipped[0].error->kind(), ErrorKind::AccessDenied);
  // The entries of the two unreadable files are kept, so they are compared as before once the
  // folder opens.
  EXPECT_EQ(baseline().size(), 3u);

  // Readable again: the change there comes down as any other.
  SyncCycleOutcome open = ok_cycle(SyncDirection::TwoWay);
  EXPECT_EQ(open.counts.downloaded, 1u);
  EXPECT_EQ(open.counts.uploaded, 0u);
  EXPECT_EQ(local("locked/b.txt"), "theirs");
  EXPECT_EQ(local("locked/deeper/c.txt"), "charlie");
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());
}

TEST_P(SyncCycleTest, AFileDatedInTheFutureIsReportedOnceWithItsDate) {
  write_local("later.txt", "from the future");
  // 2 January 2100, 03:04:05 UTC.
  struct timespec t[2];
  // 4102444800 is the start of the year 2100 in UTC; one day (86400) and 3 h 4 min 5 s (11045)
  // more give this value. It lies far past the file clock, which stands an hour ahead of the real
  // time.
  t[0].tv_sec = 4102542245;
  t[0].tv_nsec = 0;
  t[1] = t[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "later.txt").c_str(), t, 0), 0);
  SyncCycleOutcome first = ok_cycle(SyncDirection::Upload);
  SyncCycleOutcome second = ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(first.counts.uploaded, 0u);
  EXPECT_FALSE(second.settled);
  EXPECT_TRUE(remote_keys().empty());
  const auto skipped = log_of(SyncLogKind::Skipped);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].path, "later.txt");
  ASSERT_TRUE(skipped[0].error);
  EXPECT_EQ(skipped[0].error->message(),
            "This file is dated 2100-01-02 03:04:05 UTC, which is still to come, so sync leaves it alone until that "
            "time has passed.");
}

TEST_P(SyncCycleTest, AKilledRangedDownloadOfAnObjectDeletedSinceLeavesNothingBehindAfterTheNextCycle) {
  through_proxy();
  put("down.bin", large_object('d', 'A'));
  put("other.txt", "fetched as usual");
  // The first range comes down; the next one is held at the proxy (the server is not kept
  // waiting) until the run is killed.
  const int held = proxy->add_rule(R"({"match": {"method": "GET", "path": "/down\\.bin$"}, "skip": 1,
      "action": {"respond": {"status": 503, "code": "SlowDown", "message": "Reduce your rate", "delay_headers": 120}}})");
  auto handle = f.runtime.spawn(run_sync_cycle(request(SyncDirection::Download)));
  ASSERT_TRUE(wait_for_held(held));
  handle.abort();
  ASSERT_FALSE(f.run(handle.join()).has_value());
  proxy->clear_rules();
  // Names starting with ".qv-" directly in the folder; a killed download leaves its partial file
  // under such a name.
  const auto hidden = [&] {
    std::set<std::string> out;
    for (const std::string& p : local_files())
      if (p.starts_with(".qv-")) out.insert(p);
    return out;
  };
  const auto journal_files = [&] {
    std::size_t n = 0;
    for (const auto& e : stdfs::directory_iterator(journals->dir))
      if (e.path().extension() == ".jsonl") ++n;
    return n;
  };
  // down.bin's partial file and journal (and other.txt's, should the kill have caught it too).
  ASSERT_FALSE(hidden().empty());
  ASSERT_GE(journal_files(), 1u);

  // down.bin is deleted meanwhile: no cycle takes its download up again.
  aws::s3::DeleteObjectInput del;
  del.bucket = bucket;
  del.key = std::string(kPrefix) + "down.bin";
  ASSERT_TRUE(f.run(direct.client->delete_object(del)).has_value());
  // No transfer resumes down.bin, as its object is gone, so the partial file and the journal have
  // to be cleared away by the cycle itself.
  SyncCycleOutcome next = ok_cycle(SyncDirection::Download);
  SCOPED_TRACE(cycle_record());
  EXPECT_TRUE(next.settled);
  EXPECT_EQ(local("other.txt"), "fetched as usual");
  EXPECT_EQ(local_files(), (std::set<std::string>{"other.txt"}));
  EXPECT_EQ(journal_files(), 0u);
}

// A killed cycle ends only once its actions have: what one of them does while it winds down (a
// write on the blocking pool that outlasts the cancel, as a partial file's or a journal's does)
// is over when the cycle's end is awaited, so the next cycle finds it settled.
TEST_P(SyncCycleTest, AKilledCycleEndsOnlyAfterItsActionsHaveEnded) {
  write_local("a.txt", "alpha");
  // Shared between the test and the blocking work, which may still run after the action's
  // coroutine was cancelled. The flags are atomic because they are set on another thread.
  struct Step {
    std::atomic<bool> started{false};
    std::atomic<bool> ended{false};
  };
  auto step = std::make_shared<Step>();
  SyncCycleSeams seams;
  seams.run_action = [step](SyncAction, SyncActionSharedPtr, std::string,
                            rt::Permit) -> boost::asio::awaitable<std::expected<SyncActionOutcome, CoreError>> {
    // Work on the blocking pool is not interrupted by the cancel. The 400 ms leave a clear gap in
    // which a cycle that does not wait for its actions would end first.
    auto writing = rt::spawn_blocking([step] {
      step->started = true;
      std::this_thread::sleep_for(400ms);
      step->ended = true;
      return true;
    });
    (void)co_await std::move(writing);
    co_return std::unexpected(CoreError(errors::Cancelled{.message = "not reached"}));
  };
  auto handle = f.runtime.spawn(run_sync_cycle(request(SyncDirection::Upload, std::move(seams))));
  ASSERT_TRUE(wait_until([&] { return step->started.load(); }));
  handle.abort();
  // Once join() returns, `ended` must be set already; the check below does no waiting of its own.
  ASSERT_FALSE(f.run(handle.join()).has_value());
  EXPECT_TRUE(step->ended) << "the cycle ended before its action did";
}

// Unmounts the bind mount at `at` when it goes, whatever the test did meanwhile.
struct BindMount {
  stdfs::path at;
  bool mounted = false;
  bool mount(const stdfs::path& from) {
    // Returns false with errno left as mount() set it, so the caller can report the reason.
    // Without root this is the usual outcome.
    mounted = ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    return mounted;
  }
  void unmount() {
    // MNT_DETACH takes the mount out of the tree at once, even when something still has a file
    // open in it. `mounted` stays true if that fails, so the destructor tries again.
    if (mounted && ::umount2(at.c_str(), MNT_DETACH) == 0) mounted = false;
  }
  // The object lives in the test's body and goes before the fixture, so the mount is gone before
  // the temporary folder is removed.
  ~BindMount() { unmount(); }
};

// Whole runs of a job whose folder is a mount point: the drive bound onto it, then taken away
// (the bare mount point, holding a stale copy of one of the drive's files), then back.
TEST_P(SyncCycleTest, ARunOnTheBareMountPointOfADriveThatIsAwayIsRefusedAndTheDriveBackSyncsAsBefore) {
  const stdfs::path drive = f.dir.path() / "drive";
  stdfs::create_directories(drive);
  folder = stdfs::canonical(folder);
  BindMount bound{folder};
  if (!bound.mount(drive)) GTEST_SKIP() << "bind mounts need root: " << std::strerror(errno);
  write_local("a.txt", "alpha");
  write_local("b.txt", "bravo");

  const stdfs::path data = f.dir.path() / "data";
  // Where the job engine keeps the files of the job "sync-it" under its data folder. With `state`
  // set to it, log_of() and cycle_record() read what the scheduler's runs write.
  state = data / "sync" / "sync-it";
  SyncServices services;
  services.clients = clients;
  services.transfers = port;
  services.account_params = [](const std::string& id) -> std::expected<std::string, CoreError> { return id; };
  SyncEnginePtr engine_of_jobs = load_sync_jobs(data, data, std::move(services));
  StoredJob saved = job(SyncDirection::TwoWay);
  // The job is stored as the program would have it, enabled and with an interval, since this test
  // goes through the job engine and not through run_sync_cycle().
  saved.enabled = true;
  saved.interval_secs = 300;
  ASSERT_TRUE(engine_of_jobs->store()->write<bool>([&](std::vector<StoredJob>& jobs) -> std::expected<bool, CoreError> {
    jobs.push_back(saved);
    return true;
  }));
  auto scheduler = std::make_shared<SyncScheduler>(engine_of_jobs);
  // Runs the job once to its end and gives its status. The calls share the engine and the
  // scheduler, so each run follows on from the one before.
  const auto run = [&] {
    f.run(run_sync_job(scheduler, "sync-it", SyncJobMemory{}));
    return engine_of_jobs->sync_job_status("sync-it", true);
  };

  SyncJobStatus first = run();
  ASSERT_EQ(first.state, SyncState::Idle) << (first.last_error ? debug_text(*first.last_error) : "");
  EXPECT_EQ(remote_keys(), (std::set<std::string>{"a.txt", "b.txt"}));

  // The drive away: a stale a.txt on the bare mount point, a change of b.txt by another client.
  bound.unmount();
  ASSERT_FALSE(bound.mounted);
  // The mount is gone, so this writes to the bare mount point. With one known file name in the
  // folder, it is not simply empty; the run has to notice by other means that this is not the
  // folder it synced.
  write_local("a.txt", "stale");
  put("b.txt", "theirs");
  SyncJobStatus away = run();
  EXPECT_EQ(away.state, SyncState::Waiting);
  EXPECT_EQ(away.waiting_reason, WaitingReason::FolderUnavailable);
  ASSERT_TRUE(away.last_error);
  EXPECT_EQ(away.last_error->message(),
            "This sync job's folder is unavailable: it is not the folder this job synced but another one in its "
            "place, as when its drive is not connected. Nothing has been changed on either side, and the job will "
            "run again once the folder is back.");
  EXPECT_EQ(remote("a.txt"), "alpha");
  // Nothing was fetched onto the bare mount point: the changed b.txt would otherwise appear here.
  EXPECT_EQ(local_files(), (std::set<std::string>{"a.txt"}));
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());

  // The drive back: b.txt's change comes down, a.txt stays as the drive has it.
  ASSERT_TRUE(bound.mount(drive));
  SyncJobStatus back = run();
  SCOPED_TRACE(cycle_record());
  EXPECT_EQ(back.state, SyncState::Idle) << (back.last_error ? debug_text(*back.last_error) : "");
  EXPECT_EQ(local("b.txt"), "theirs");
  EXPECT_EQ(remote("b.txt"), "theirs");
  EXPECT_EQ(local("a.txt"), "alpha");
  EXPECT_EQ(remote("a.txt"), "alpha");
  EXPECT_TRUE(log_of(SyncLogKind::Conflict).empty());
  EXPECT_TRUE(log_of(SyncLogKind::DeletedLocally).empty());
  // Both uploads are from the first run. A third would be the stale file or an old version sent
  // over the bucket's.
  EXPECT_EQ(log_of(SyncLogKind::Uploaded).size(), 2u);

  // The job's marker in the drive goes with the job.
  EXPECT_TRUE(stdfs::is_regular_file(folder / ".qv-sync-folder-sync-it"));
  // Removing the job deletes its marker but none of the synced files, as the listing below
  // confirms.
  ASSERT_TRUE(f.run(sync_jobs_remove(engine_of_jobs, "sync-it")).has_value());
  EXPECT_FALSE(stdfs::exists(folder / ".qv-sync-folder-sync-it"));
  EXPECT_EQ(local_files(), (std::set<std::string>{"a.txt", "b.txt"}));
}

TEST_P(SyncCycleTest, ACycleAskedToStopBeforeItBeganTouchesNothing) {
  write_local("a.txt", "alpha");
  cancel->store(true);
  SyncCycleOutcome o = ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(o.counts, SyncCycleCounts{});
  EXPECT_EQ(o.retries_waiting, 0u);
  EXPECT_FALSE(o.settled);
  // Not even the state folder is made, so there is no CycleStarted entry either. A stop during the
  // walk, by contrast, leaves a finished cycle in the log.
  EXPECT_FALSE(stdfs::exists(state));
  EXPECT_TRUE(remote_keys().empty());
}

TEST_P(SyncCycleTest, TheLogRetryAndBaselineFilesByteForByte) {
  through_proxy();
  write_local("a.txt", "hello");
  write_local("b.txt", "refused");
  struct stat st {};
  ASSERT_EQ(::stat((folder / "a.txt").c_str(), &st), 0);
  // The baseline records the time in nanoseconds since 1970, so the expected number is put
  // together from both parts of the stat time.
  const std::int64_t mtime = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  proxy->add_rule(R"({"match": {"method": "PUT", "path": "/b\\.txt$"},
                      "action": {"respond": {"status": 403, "code": "AccessDenied", "message": "Access Denied"}}})");
  SyncCycleOutcome o = ok_cycle(SyncDirection::Upload);
  // request() moved the clock on before the cycle ran, so this is the cycle's own time and stands
  // in each record below.
  const std::int64_t t = now_ms;
  EXPECT_EQ(o.counts.uploaded, 1u);
  EXPECT_EQ(o.counts.failed, 1u);
  EXPECT_EQ(o.retries_waiting, 1u);
  EXPECT_FALSE(o.settled);

  // Written by the JSON library, quotes and escapes included, so a path with special characters is
  // still compared correctly.
  const std::string folder_json = nlohmann::json(folder.string()).dump();
  EXPECT_EQ(
      read_file(state / "baseline.json"),
      R"({"version":2,"target":{"accountContextId":"acct-1","bucket":")" + bucket + R"(","prefix":"jobs/","folder":)" +
          folder_json + R"(},"entries":{"a.txt":{"localSize":5,"localMtimeNanos":)" + std::to_string(mtime) +
          R"(,"localHash":"LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=","remoteEtag":"\"5d41402abc4b2a76b9719d911017c592\"","remoteSize":5,"syncedAt":)" +
          std::to_string(t) + "}}}\n");

  const auto failed = log_of(SyncLogKind::Failed);
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_TRUE(failed[0].error);
  EXPECT_EQ(failed[0].error->kind(), ErrorKind::AccessDenied);
  // The first failure waits one hour, 3,600,000 ms. The clock moves two hours per cycle, so b.txt
  // is tried again in the very next one.
  EXPECT_EQ(read_file(state / "retry.json"), R"({"version":1,"files":{"b.txt":{"attempts":1,"nextAttemptAt":)" +
                                                 std::to_string(t + 3'600'000) + R"(,"lastError":)" +
                                                 to_json_text(*failed[0].error) + "}}}\n");

  // The fields that a line without a path has as null, shared by the expected CycleStarted and
  // CycleFinished lines.
  const std::string nulls = R"("conflictPath":null,"bytes":null,"attempt":null,"nextRetryAt":null,"error":null)";
  const std::string at = std::to_string(t);
  const std::string text = read_file(state / "log.jsonl");
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    // Each line must end with a line feed, the last one too; otherwise the next entry would be
    // appended to the same line.
    ASSERT_NE(end, std::string::npos) << "the log ends with a line feed";
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], R"({"seq":1,"at":)" + at +
                          R"(,"jobId":"sync-it","level":"Info","kind":"CycleStarted","path":null,)" + nulls +
                          R"(,"counts":null})");
  // The two actions run side by side: their lines come in the order they finished.
  const bool upload_first = lines[1].find(R"("kind":"Uploaded")") != std::string::npos;
  // Sorts the two middle lines by kind; the sequence numbers follow their place in the file, 2 for
  // the earlier and 3 for the later one.
  const std::string uploaded = upload_first ? lines[1] : lines[2];
  const std::string failed_line = upload_first ? lines[2] : lines[1];
  const std::string up_seq = upload_first ? "2" : "3";
  const std::string failed_seq = upload_first ? "3" : "2";
  EXPECT_EQ(
      uploaded,
      R"({"seq":)" + up_seq + R"(,"at":)" + at +
          R"(,"jobId":"sync-it","level":"Info","kind":"Uploaded","path":"a.txt","conflictPath":null,"bytes":5,"attempt":null,"nextRetryAt":null,"error":null,"counts":null})");
  EXPECT_EQ(
      failed_line,
      R"({"seq":)" + failed_seq + R"(,"at":)" + at +
          R"(,"jobId":"sync-it","level":"Error","kind":"Failed","path":"b.txt","conflictPath":null,"bytes":null,"attempt":1,"nextRetryAt":)" +
          std::to_string(t + 3'600'000) + R"(,"error":)" + to_json_text(*failed[0].error) + R"(,"counts":null})");
  // The byte count is that of a.txt alone: 5 for "hello". The 7 bytes of the refused b.txt are not
  // in it.
  EXPECT_EQ(lines[3], R"({"seq":4,"at":)" + at +
                          R"(,"jobId":"sync-it","level":"Info","kind":"CycleFinished","path":null,)" + nulls +
                          R"(,"counts":{"uploaded":1,"downloaded":0,"conflicts":0,"skipped":0,"failed":1,"bytes":5}})");

  // Once the refusal is gone, the retry entry is due next cycle and forgotten on success.
  proxy->clear_rules();
  SyncCycleOutcome again = ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(again.counts.uploaded, 1u);
  EXPECT_EQ(again.retries_waiting, 0u);
  // With its entry gone the file is not deleted but rewritten with an empty list.
  EXPECT_EQ(read_file(state / "retry.json"), "{\"version\":1,\"files\":{}}\n");
}

TEST_P(SyncCycleTest, AFileSwappedForALinkOutsideTheFolderBeforeItsUploadIsNotSent) {
  qv::testing::TempDir outside;
  std::ofstream(outside / "secret.txt") << "not for the bucket";
  write_local("doc.txt", "mine");
  SyncCycleSeams seams;
  auto hooks = std::make_shared<SyncSourceHooks>();
  const stdfs::path secret = outside / "secret.txt";
  // The hook swaps the file after the walk has listed it and before the upload takes hold of it.
  // An upload that simply opened the path would follow the link and read the file outside the
  // folder.
  hooks->before_hold = [secret](const stdfs::path& p) {
    stdfs::remove(p);
    stdfs::create_symlink(secret, p);
  };
  seams.source_hooks = hooks;
  SyncCycleOutcome o = ok_cycle(SyncDirection::Upload, seams);
  EXPECT_EQ(o.counts.uploaded, 0u);
  EXPECT_FALSE(o.settled);
  const auto sent = remote("doc.txt");
  // Fails only if the outside file's content reached the bucket; with no object at all, remote()
  // gives nullopt and the check holds.
  EXPECT_NE(sent, std::optional<std::string>("not for the bucket"));
  EXPECT_TRUE(stdfs::is_symlink(folder / "doc.txt"));
}

// Clients of one server, each built for the region asked for.
class RegionalClients final : public S3ClientSource {
 public:
  RegionalClients(Fixture& f, test::ServerInfo server) : f_(f), server_(std::move(server)) {}
  std::expected<ClientHandle, CoreError> account_client_lookup(const std::string& account,
                                                               const std::string&) override {
    return f_.client(server_, account);
  }
  std::expected<ClientHandle, CoreError> account_client(const std::string& account) override {
    return f_.client(server_, account);
  }
  std::expected<ClientHandle, CoreError> s3_client_for(const std::string& account, const std::string& region) override {
    // Works on a copy of the server's description, so the region asked for applies to this client
    // alone and the next plain lookup has the old one again.
    test::ServerInfo there = server_;
    there.region = region;
    return f_.client(there, account);
  }
  // Nothing is remembered, and learned_region() has no answer, so the region can come only from
  // the redirect within the cycle.
  void remember_bucket_region(const std::string&, const std::string&, const std::string&) override {}
  std::optional<std::string> learned_region(const std::string&, const std::string&) override { return std::nullopt; }
  std::optional<std::int64_t> credentials_expire_at_ms(const std::string&) override { return std::nullopt; }

 private:
  // Not owned. The fixture keeps this object in its `source` member, which is destroyed before
  // `f`.
  Fixture& f_;
  test::ServerInfo server_;
};

TEST_P(SyncCycleTest, TheCycleFollowsTheBucketToItsRegionAndItsActionsGoThere) {
  through_proxy();
  auto regional = std::make_shared<RegionalClients>(f, proxy->server());
  // request() passes `source` to the cycle, so from here on a redirect is followed with clients
  // made for the region it names.
  source = regional;
  write_local("a.txt", "alpha");
  proxy->add_rule(R"({"match": {"method": "GET", "query": "list-type=2"}, "times": 1,
                      "action": {"respond": {"status": 301, "code": "PermanentRedirect", "message": "moved",
                                             "headers": {"x-amz-bucket-region": "eu-west-1"}}}})");
  // The first listing is answered with a redirect, once. The repeated listing passes to the
  // server, and the cycle goes on with the client for eu-west-1.
  SyncCycleOutcome o = ok_cycle(SyncDirection::Upload);
  EXPECT_EQ(o.counts.uploaded, 1u);
  EXPECT_EQ(remote("a.txt"), "alpha");
  std::vector<std::string> put_scopes;
  for (const auto& r : proxy->log()) {
    if (r.at("method") != "PUT") continue;
    const std::string auth = r.at("headers").value("authorization", "");
    // The authorization header names the region a request was signed for, followed by
    // "/s3/aws4_request". When another region is found, the whole header is kept, so that the
    // failure shows it.
    put_scopes.push_back(auth.find("/eu-west-1/s3/aws4_request") != std::string::npos ? "eu-west-1" : auth);
  }
  // Exactly one PUT, signed for the new region: the upload was not tried in the old one first.
  EXPECT_EQ(put_scopes, (std::vector<std::string>{"eu-west-1"}));
}

INSTANTIATE_TEST_SUITE_P(Servers, SyncCycleTest, ::testing::Values("moto", "rgw"),
                         [](const auto& p) { return p.param; });

}  // namespace
}  // namespace qv::core::sync
