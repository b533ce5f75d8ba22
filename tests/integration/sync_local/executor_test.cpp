// The sync action executor and its upload source against moto and RGW through the transfer engine's
// sync port: every action kind, conflicts settled by content or by keeping both versions, the
// conditions that keep a changed side from being overwritten, and files that change or are
// swapped for a link around the send. Nothing is ever deleted on either side.

#include "core/sync/executor.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "core/sync/conflict_names.hpp"
#include "core/transfer/control/transfer_limit.hpp"
#include "core/transfer/engine/sync.hpp"
#include "platform/fs/time.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/unit/core/service/test_logging.hpp"

namespace qv::core::sync {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using transfer::testing::Fixture;
using transfer::testing::TestClients;

// The pass start time in milliseconds, given to the executor as started_at_ms. It is a constant so
// that synced_at, and entries built with conflict_entry_values, can be compared exactly instead of
// within a tolerance.
constexpr std::int64_t kStarted = 1700000000000;

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// text also proves that the file exists.
std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Truncates and rewrites an existing file in place, so its inode stays the same while size and
// time may change. Opening follows a symlink: writing to a path that is a link would change the
// link's target.
void write_file(const stdfs::path& p, std::string_view bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The test parameter is a server name, and each test gets its own bucket, temporary folder and
// engine. Members are initialised in the order they are declared, and later ones use earlier ones
// (moto needs moto_info, engine needs clients and journals, folder needs local), so keep that
// order when adding or moving one.
class SyncExecutorTest : public ::testing::TestWithParam<std::string> {
 protected:
  Fixture f;
  // Despite the name, this is whichever server the parameter selects: in the "rgw" runs moto_info
  // and moto both refer to RGW.
  const test::ServerInfo& moto_info = test::server(GetParam());
  ClientHandle moto = f.client(moto_info);
  std::string bucket = test::unique_name("sync-exec");
  std::shared_ptr<TestClients> clients = std::make_shared<TestClients>();
  std::shared_ptr<transfer::JournalFolder> journals =
      std::make_shared<transfer::JournalFolder>(f.dir.path() / "transfers");
  transfer::EnginePtr engine =
      std::make_shared<transfer::TransferEngine>(f.records, clients, std::make_shared<TransferLimit>(), journals);
  qv::testing::TempDir local;
  stdfs::path folder = local.path() / "Sync";
  // A sibling of the synced folder, not inside it. The link tests point symlinks here, and its
  // bytes must not turn up in the bucket.
  stdfs::path outside = local.path() / "outside.txt";
  // One permit in total, so an action that kept its permit would make the next try_acquire fail.
  rt::Semaphore permits{1};
  // Every context() shares this object, so a hook set by a test applies to its later actions too,
  // until it is replaced or set to nullptr.
  std::shared_ptr<SyncSourceHooks> hooks = std::make_shared<SyncSourceHooks>();

  void SetUp() override {
    qv::testing::install_test_logger();
    f.create_bucket(moto, bucket);
    // The engine was built with this registry, so the client is added before a test starts its
    // first transfer.
    clients->add(moto);
    stdfs::create_directories(folder);
    write_file(outside, "secret outside the folder");
  }

  // The context of a pass whose files were all written long enough ago.
  SyncActionSharedPtr context(std::string prefix = "p/") {
    // A new context for each call, reading bucket at that moment: a test may point bucket at a new
    // one between actions, or alter the returned context without affecting other actions.
    auto c = std::make_shared<SyncActionShared>();
    c->client = moto;
    c->bucket = bucket;
    c->prefix = std::move(prefix);
    c->folder = folder;
    c->transfers = transfer::make_sync_transfers(engine);
    c->started_at_ms = kStarted;
    // The clock is set 3600 * 10,000,000 units ahead of the real one, so a file written a moment
    // ago counts as settled. With the real clock the executor would answer SyncChanged, as the
    // last case of AFileThatIsNotAsWalkedOrNotSettledIsNotSent shows.
    c->clock = [] { return system_file_time_now() + 3600LL * 10000000; };
    c->hooks = hooks;
    return c;
  }

  // The walk's record of a file.
  LocalFileRecord walked(const std::string& sync_key) {
    // Uses lstat, so a link is described as the link itself and not as its target. The record is a
    // snapshot: tests take it before they change the file, to stand for a walk that is out of date
    // by the time the action runs.
    const stdfs::path p = folder / sync_key;
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    // Device and inode go in beside size and time, because a different file moved onto the path
    // can match the old one in both of those.
    return LocalFileRecord{p, static_cast<std::uint64_t>(st.st_size), qv::fs::file_time_nanos(st.st_mtim),
                           FileIdentity{st.st_dev, st.st_ino}};
  }

  // The request uses the whole key as a prefix, which also matches longer keys that begin with it,
  // so the loop picks the exact one. When the key is absent the test is marked as failed and an
  // empty record returned; its etag and last_modified must not be dereferenced then.
  ListedObjectRecord listed(const std::string& key) {
    aws::s3::ListObjectsV2Input in;
    in.bucket = bucket;
    in.prefix = key;
    auto page = f.run(moto.client->list_objects_v2(std::move(in)));
    EXPECT_TRUE(page.has_value());
    for (const auto& o : page->contents)
      if (o.key == key) return ListedObjectRecord{o.key, o.etag, o.size, o.last_modified};
    ADD_FAILURE() << "not listed: " << key;
    return {};
  }

  // Any failed request gives nullopt, not just a missing key. Comparing the result with a string
  // therefore fails cleanly when the object cannot be read.
  std::optional<std::string> object(const std::string& key) {
    auto got =
        f.run(moto.client->get_object(aws::s3::GetObjectInput{bucket, key, std::nullopt, std::nullopt, {}, false}));
    if (!got) return std::nullopt;
    return got->body;
  }

  // Lists the whole bucket without a prefix, so an object written to an unexpected key shows up in
  // the comparison. It reads one listing page, which is enough for the few objects a test makes.
  std::set<std::string> keys() {
    aws::s3::ListObjectsV2Input in;
    in.bucket = bucket;
    auto page = f.run(moto.client->list_objects_v2(std::move(in)));
    std::set<std::string> out;
    for (const auto& o : page->contents) out.insert(o.key);
    return out;
  }

  // Paths are relative to the folder, in the form of sync keys. Links to files are included, so a
  // stray conflict copy or a leftover file makes an exact comparison fail, while empty directories
  // go unseen.
  std::set<std::string> files() {
    std::set<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(folder))
      if (!e.is_directory()) out.insert(stdfs::relative(e.path(), folder).string());
    return out;
  }

  // Runs one action to its end and checks the permit's way through it. The permit is moved into
  // the executor, and once the result is there it must be available again, whether the action
  // succeeded, was refused or found a change. The second acquisition is a temporary, released at
  // the end of its statement, so the next call can take the permit.
  std::expected<SyncActionOutcome, CoreError> execute(SyncAction action, const std::string& sync_key,
                                                      SyncActionSharedPtr ctx = nullptr) {
    auto permit = permits.try_acquire();
    EXPECT_TRUE(permit.has_value());
    auto out = f.run(execute_sync_action(std::move(action), ctx ? ctx : context(), sync_key, std::move(*permit)));
    EXPECT_TRUE(permits.try_acquire().has_value()) << "the permit is given back";
    return out;
  }

  // Builds the plan that a comparison of both sides would hand over. The key comes from the listed
  // object if there is one, otherwise from the "p/" prefix that context() uses by default, so the
  // two must stay in step. Leaving out local, remote or baseline is how tests produce plans the
  // executor has to refuse.
  SyncAction action(SyncActionKind kind, const std::string& sync_key, std::optional<LocalFileRecord> local,
                    std::optional<ListedObjectRecord> remote, std::optional<BaselineEntry> baseline = std::nullopt) {
    SyncAction a;
    a.kind = kind;
    a.key = remote ? remote->key : "p/" + sync_key;
    a.local = std::move(local);
    a.remote = std::move(remote);
    a.baseline = std::move(baseline);
    return a;
  }

  // The stamps of conflict copies: the kept version's own time.
  std::string remote_stamp(const std::string& key) {
    // The stamp is made from milliseconds, so the listing's time is cut to whole milliseconds here
    // and the file's nanoseconds are divided by 1,000,000 in local_stamp. Tests can then predict a
    // copy's name before the executor makes it.
    return conflict_stamp(
        std::chrono::duration_cast<std::chrono::milliseconds>(listed(key).last_modified->time_since_epoch()).count());
  }
  // Dereferences the recorded time, which a file dated before 1970 does not have; use it for files
  // with an ordinary time.
  std::string local_stamp(const std::string& sync_key) { return conflict_stamp(*walked(sync_key).modified / 1000000); }

  // Returns a reference into the given result, so a caller that keeps it must keep the result
  // alive as well. On an error or another outcome it records a test failure and returns an empty
  // static SyncSent, which lets the remaining checks run without reading a wrong variant.
  static const SyncSent& sent(const std::expected<SyncActionOutcome, CoreError>& out) {
    static const SyncSent none;
    EXPECT_TRUE(out.has_value()) << (out ? "" : debug_text(out.error()));
    if (!out) return none;
    EXPECT_TRUE(std::holds_alternative<SyncSent>(*out)) << out->index();
    return std::holds_alternative<SyncSent>(*out) ? std::get<SyncSent>(*out) : none;
  }
};

// One key goes through its whole life here: sent as new, refused over an unknown version, replaced
// over the recorded one, and refused again without a record. Each step builds on the object and
// baseline the previous one left, so the order matters.
TEST_P(SyncExecutorTest, UploadsNewAndReplacedOnlyOverTheRecordedVersion) {
  write_file(folder / "a/b.txt", "first");
  const LocalFileRecord first = walked("a/b.txt");
  // false plans a new object, so no baseline is needed; true, used further down, plans a
  // replacement and needs the recorded ETag.
  auto out = execute(action(SyncActionKind::upload(false), "a/b.txt", first, std::nullopt), "a/b.txt");
  const SyncSent& s = sent(out);
  EXPECT_EQ(object("p/a/b.txt"), "first");
  const ListedObjectRecord stored = listed("p/a/b.txt");
  EXPECT_EQ(s.values.local_size, 5u);
  EXPECT_EQ(s.values.local_mtime_nanos, first.modified);
  EXPECT_EQ(s.values.local_hash, "p5N7ZLjKpY8Dchu2us9ceMsjX+vg5wsbhM2ZVBRhoI4=");  // SHA-256 of "first"
  EXPECT_EQ(s.values.remote_etag, stored.etag);
  EXPECT_EQ(s.values.remote_size, 5u);
  EXPECT_EQ(s.values.synced_at, kStarted);
  EXPECT_EQ(s.engine_value, 5u);

  // The remote changed since the baseline: the conditional upload refuses to overwrite it.
  BaselineEntry baseline = to_baseline_entry(s.values);
  // A member the code does not know, planted to see whether it survives the next successful
  // upload.
  baseline.extra.emplace("kept", qv::json::Value::string("x"));
  // Gives the object a new ETag while the baseline still holds the one from the first upload.
  f.put(moto, bucket, "p/a/b.txt", "someone else's");
  write_file(folder / "a/b.txt", "second");
  // The action carries the fresh listing, whose ETag does match the stored object, and is still
  // refused. The condition must therefore come from the baseline's ETag, not from the listing.
  auto refused = execute(
      action(SyncActionKind::upload(true), "a/b.txt", walked("a/b.txt"), listed("p/a/b.txt"), baseline), "a/b.txt");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(object("p/a/b.txt"), "someone else's");

  // Over the recorded version it goes; the old entry's extra members travel on.
  baseline.remote_etag = listed("p/a/b.txt").etag;
  auto replaced = execute(
      action(SyncActionKind::upload(true), "a/b.txt", walked("a/b.txt"), listed("p/a/b.txt"), baseline), "a/b.txt");
  const SyncSent& r = sent(replaced);
  EXPECT_EQ(object("p/a/b.txt"), "second");
  EXPECT_EQ(r.values.extra.count("kept"), 1u);

  // A replacement without a recorded ETag sends nothing.
  baseline.remote_etag.reset();
  write_file(folder / "a/b.txt", "third");
  auto unknown = execute(
      action(SyncActionKind::upload(true), "a/b.txt", walked("a/b.txt"), listed("p/a/b.txt"), baseline), "a/b.txt");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), internal_error("Sync has no record of the version it would replace."));
  // Without a walked file there is nothing to send, and the plan itself is reported as an internal
  // error rather than as a change on disk.
  auto no_file = execute(action(SyncActionKind::upload(false), "x.txt", std::nullopt, std::nullopt), "x.txt");
  EXPECT_EQ(no_file.error(), internal_error("Sync planned an upload for a file that is not there."));
  // Neither refusal reached the server: the object still holds "second" although the file already
  // says "third".
  EXPECT_EQ(object("p/a/b.txt"), "second");
  EXPECT_EQ(keys(), (std::set<std::string>{"p/a/b.txt"}));
}

TEST_P(SyncExecutorTest, AFileThatIsNotAsWalkedOrNotSettledIsNotSent) {
  write_file(folder / "f.txt", "walked");
  const LocalFileRecord record = walked("f.txt");
  // change runs after the walk's record was taken and before the action, so it plays the part of
  // another program. settled_clock is false for the one case where the file is unchanged but too
  // fresh.
  struct Case {
    std::string name;
    std::function<void()> change;
    bool settled_clock = true;
  };
  // Each case breaks a different part of the record: size, time, identity, existence, file type,
  // and finally the age of the file. A check that left one of them out would let its case through
  // and put an object in the bucket.
  const std::vector<Case> cases = {
      {"written meanwhile", [&] { write_file(folder / "f.txt", "walked, then more"); }},
      {"same size, new time",
       [&] {
         // The first entry is the access time, left alone by UTIME_OMIT; the second sets the
         // modification time to 1000 seconds after 1970. The six bytes stay as they are, so the
         // time alone tells.
         struct timespec t[2] = {{0, UTIME_OMIT}, {1000, 0}};
         ::utimensat(AT_FDCWD, (folder / "f.txt").c_str(), t, 0);
       }},
      {"replaced by another file",
       [&] {
         // The replacement has the same six bytes and, two steps on, the same modification time.
         // It is created while f.txt still exists, so it has another inode, and that is the one
         // difference left after the rename.
         write_file(folder / "g.txt", "walked");
         struct stat st {};
         ::lstat((folder / "f.txt").c_str(), &st);
         struct timespec t[2] = {{0, UTIME_OMIT}, st.st_mtim};
         ::utimensat(AT_FDCWD, (folder / "g.txt").c_str(), t, 0);
         stdfs::rename(folder / "g.txt", folder / "f.txt");
       }},
      {"gone", [&] { stdfs::remove(folder / "f.txt"); }},
      {"a link in its place",
       [&] {
         stdfs::remove(folder / "f.txt");
         stdfs::create_symlink(outside, folder / "f.txt");
       }},
      {"written 3 s ago", [] {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing first matters after the link case: write_file would otherwise follow a link left at
    // this path and overwrite the outside file. If the path is already gone, remove just returns
    // false.
    stdfs::remove(folder / "f.txt");
    write_file(folder / "f.txt", "walked");
    const LocalFileRecord now = walked("f.txt");
    c.change();
    // The context is handed out as const, so the cast is needed to change its clock. It is new in
    // each round, so the real clock of one case does not leak into another.
    auto ctx = std::const_pointer_cast<SyncActionShared>(context());
    // The added term is zero, so this clock gives the real time, moments after the write. The file
    // matches its record exactly and is held back for its age alone.
    if (!c.settled_clock) ctx->clock = [t = now] { return system_file_time_now() + 0 * t.size; };
    auto out = execute(action(SyncActionKind::upload(false), "f.txt", now, std::nullopt), "f.txt", ctx);
    ASSERT_TRUE(out.has_value()) << debug_text(out.error());
    ASSERT_TRUE(std::holds_alternative<SyncChanged>(*out));
    // With no sent object and no problem, the outcome says just that the file has to be looked at
    // again: no request went out and there is nothing to tell the user.
    EXPECT_FALSE(std::get<SyncChanged>(*out).sent.has_value());
    EXPECT_FALSE(std::get<SyncChanged>(*out).problem.has_value());
    EXPECT_TRUE(keys().empty()) << "nothing was sent";
  }
  (void)record;
}

TEST_P(SyncExecutorTest, AFileSwappedForALinkIsNeverWhatGoesUp) {
  // Swapped after the check, before the file is held: the hold refuses the link.
  write_file(folder / "f.txt", "inside");
  // Runs after the executor compared the file with its record, so the swap is not visible to that
  // first check. The original bytes stay in the folder under another name and a link to the
  // outside file takes their place.
  hooks->before_hold = [&](const stdfs::path& p) {
    stdfs::rename(p, folder / "moved.txt");
    stdfs::create_symlink(outside, p);
  };
  auto early = execute(action(SyncActionKind::upload(false), "f.txt", walked("f.txt"), std::nullopt), "f.txt");
  ASSERT_TRUE(early.has_value()) << debug_text(early.error());
  ASSERT_TRUE(std::holds_alternative<SyncChanged>(*early));
  EXPECT_FALSE(std::get<SyncChanged>(*early).sent.has_value());
  EXPECT_TRUE(keys().empty());

  // Swapped while held: the upload reads the held file, and the check afterwards reports the
  // change instead of a success.
  hooks->before_hold = nullptr;
  // Clears the link left by the first half. moved.txt may stay, since no later action names it.
  stdfs::remove(folder / "f.txt");
  write_file(folder / "g.txt", "inside, held");
  // Runs once the file is already open. A rename does not disturb an open file, so the upload goes
  // on reading the original bytes, while a second look at the path finds the link.
  hooks->before_send = [&](const stdfs::path& p) {
    stdfs::rename(p, folder / "held.txt");
    stdfs::create_symlink(outside, p);
  };
  auto late = execute(action(SyncActionKind::upload(false), "g.txt", walked("g.txt"), std::nullopt), "g.txt");
  ASSERT_TRUE(late.has_value()) << debug_text(late.error());
  ASSERT_TRUE(std::holds_alternative<SyncChanged>(*late));
  const SyncChanged& changed = std::get<SyncChanged>(*late);
  // Here something did land, unlike in the first half, so the outcome carries the stored object.
  // Its size is that of "inside, held", 12 bytes, and not the size of the link or its target.
  ASSERT_TRUE(changed.sent.has_value());
  EXPECT_EQ(changed.sent->size, 12u);
  EXPECT_EQ(object("p/g.txt"), "inside, held");
  // Looks at the content of every stored object rather than at one key, so outside bytes under an
  // unexpected name would be caught too.
  for (const std::string& k : keys()) EXPECT_NE(object(k), read_file(outside)) << k;
  EXPECT_EQ(read_file(outside), "secret outside the folder");
}

TEST_P(SyncExecutorTest, AStoredObjectThatIsNotTheHashedContentIsReportedAsChanged) {
  // The pass hashed other bytes than the ones that went up (the file was rewritten in place
  // with its size and time put back): the object's MD5 ETag gives it away.
  write_file(folder / "h.txt", "what went up");
  SyncAction a = action(SyncActionKind::upload(false), "h.txt", walked("h.txt"), std::nullopt);
  // Instead of rewriting the file, the test plants hashes that cannot match its bytes. The file
  // passes every check on disk, and the mismatch shows up when the stored object's ETag is
  // compared with the planted MD5.
  a.hashes = ContentHashes{"hashed-sha", "00000000000000000000000000000000"};
  auto out = execute(std::move(a), "h.txt");
  ASSERT_TRUE(out.has_value()) << debug_text(out.error());
  ASSERT_TRUE(std::holds_alternative<SyncChanged>(*out));
  const SyncChanged& c = std::get<SyncChanged>(*out);
  // The upload itself succeeded, so the object is reported together with a problem. In
  // AFileWrittenWhileItIsSentIsNotReportedAsSent the change is visible on disk and no problem is
  // set.
  ASSERT_TRUE(c.sent.has_value());
  EXPECT_EQ(c.sent->etag, listed("p/h.txt").etag);
  EXPECT_EQ(c.sent->size, 12u);
  ASSERT_TRUE(c.problem.has_value());
  EXPECT_EQ(*c.problem, CoreError(errors::Conflict{
                            .target = "p/h.txt",
                            .message = "The file changed while it was being uploaded, so sync will send it again."}));
}

TEST_P(SyncExecutorTest, AFileWrittenWhileItIsSentIsNotReportedAsSent) {
  write_file(folder / "w.txt", "before");
  // Appends through a second stream after the file was checked and opened, growing it from 6 to 16
  // bytes before the request is sent.
  hooks->before_send = [](const stdfs::path& p) {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << " and after";
  };
  auto out = execute(action(SyncActionKind::upload(false), "w.txt", walked("w.txt"), std::nullopt), "w.txt");
  // The request landed with the bytes as they were read: the object is reported, so that the
  // next pass replaces that version with the file as it is now.
  ASSERT_TRUE(out.has_value()) << debug_text(out.error());
  ASSERT_TRUE(std::holds_alternative<SyncChanged>(*out));
  const SyncChanged& c = std::get<SyncChanged>(*out);
  ASSERT_TRUE(c.sent.has_value());
  // ETag and size describe what is stored now, the 6 bytes of "before", and not the 16 bytes the
  // file has grown to. A record with the file's new size would pass off the old object as up to
  // date.
  EXPECT_EQ(c.sent->etag, listed("p/w.txt").etag);
  EXPECT_EQ(c.sent->size, 6u);
  EXPECT_FALSE(c.problem.has_value());
  EXPECT_EQ(object("p/w.txt"), "before");
  EXPECT_EQ(read_file(folder / "w.txt"), "before and after");
}

TEST_P(SyncExecutorTest, AFileOpenForWritingIsLeftAlone) {
  write_file(folder / "busy.txt", "busy");
  const LocalFileRecord record = walked("busy.txt");
  // Opened without O_TRUNC and never written to, so size, time and identity still match the
  // record; the open writer is the one thing that stands in the way. It has to stay open until
  // execute returns.
  const int writer = ::open((folder / "busy.txt").c_str(), O_WRONLY | O_CLOEXEC);
  auto out = execute(action(SyncActionKind::upload(false), "busy.txt", record, std::nullopt), "busy.txt");
  ::close(writer);
  ASSERT_FALSE(out.has_value());
  // An open writer gives an error, not SyncChanged: the file is as the walk saw it, so there is no
  // change to report, just a reason to try later.
  EXPECT_EQ(out.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(out.error().message(), "That file is open in another program, so sync left it alone and will try again.");
  EXPECT_TRUE(keys().empty());
}

TEST_P(SyncExecutorTest, DownloadsNewAndReplacedAndKeepsALocalChange) {
  f.put(moto, bucket, "p/d/n.txt", "remote");
  // The folder "d" does not exist yet, so the download also has to create the parents of its
  // target.
  auto out = execute(action(SyncActionKind::download(false), "d/n.txt", std::nullopt, listed("p/d/n.txt")), "d/n.txt");
  const SyncSent& s = sent(out);
  EXPECT_EQ(read_file(folder / "d/n.txt"), "remote");
  const LocalFileRecord now = walked("d/n.txt");
  EXPECT_EQ(s.values.local_size, 6u);
  // The recorded time is read back from the file as it lies on disk. If it were not, the next walk
  // would take the downloaded file for a local edit.
  EXPECT_EQ(s.values.local_mtime_nanos, now.modified);
  EXPECT_EQ(s.values.remote_etag, listed("p/d/n.txt").etag);
  EXPECT_EQ(s.values.synced_at, kStarted);

  // The object changed, the file stayed as recorded: it is replaced.
  const BaselineEntry baseline = to_baseline_entry(s.values);
  f.put(moto, bucket, "p/d/n.txt", "remote, newer");
  auto replaced =
      execute(action(SyncActionKind::download(true), "d/n.txt", now, listed("p/d/n.txt"), baseline), "d/n.txt");
  sent(replaced);
  EXPECT_EQ(read_file(folder / "d/n.txt"), "remote, newer");

  // The file changed after the walk: the object goes beside it under the conflict name.
  const LocalFileRecord before_edit = walked("d/n.txt");
  // The record was taken before this point, so the action believes it may replace the file. Both
  // sides then move on: the object gets a third version and the file is edited by hand.
  f.put(moto, bucket, "p/d/n.txt", "remote, newest");
  write_file(folder / "d/n.txt", "edited locally");
  auto kept =
      execute(action(SyncActionKind::download(true), "d/n.txt", before_edit, listed("p/d/n.txt"), baseline), "d/n.txt");
  ASSERT_TRUE(kept.has_value()) << debug_text(kept.error());
  ASSERT_TRUE(std::holds_alternative<SyncConflictKept>(*kept));
  const auto& k = std::get<SyncConflictKept>(*kept);
  // The conflict name keeps the folder and the extension and puts the stamp between stem and
  // extension: "d/n.txt" becomes "d/n (conflict <stamp> remote).txt".
  const std::string copy = "d/n (conflict " + remote_stamp("p/d/n.txt") + " remote).txt";
  EXPECT_EQ(k.conflict_path, copy);
  // A download does not write to the bucket, so the copy exists on disk alone and there is no
  // second synced pair to record.
  EXPECT_FALSE(k.copy.has_value());
  EXPECT_EQ(k.entry, conflict_entry_values(baseline, listed("p/d/n.txt"), kStarted));
  EXPECT_EQ(read_file(folder / "d/n.txt"), "edited locally");
  EXPECT_EQ(read_file(folder / copy), "remote, newest");
  EXPECT_EQ(object("p/d/n.txt"), "remote, newest");

  // Replacing needs the records.
  auto no_entry = execute(action(SyncActionKind::download(true), "d/n.txt", now, listed("p/d/n.txt")), "d/n.txt");
  EXPECT_EQ(no_entry.error(), internal_error("Sync has no record of the version it would replace."));
  auto no_local = execute(
      action(SyncActionKind::download(true), "d/n.txt", std::nullopt, listed("p/d/n.txt"), baseline), "d/n.txt");
  EXPECT_EQ(no_local.error(), internal_error("Sync has no record of the file it would replace."));
  auto no_object = execute(action(SyncActionKind::download(false), "d/n.txt", std::nullopt, std::nullopt), "d/n.txt");
  EXPECT_EQ(no_object.error(), internal_error("Sync planned a download for an object that is not there."));
  // Exactly the edited file and its one conflict copy: the refused plans left nothing behind, not
  // even a temporary file.
  EXPECT_EQ(files(), (std::set<std::string>{"d/n.txt", copy}));
}

TEST_P(SyncExecutorTest, AReplacingDownloadComparesTheRecordedTimeInWholeMilliseconds) {
  // Recorded 1,999,999 ns after 1970: the condition carries 1 ms, which the file still has. A
  // file written before 1970 is recorded without a time, and the condition carries none.
  struct Case {
    // sec and nsec are set as the file's modification time; recorded is what the walk's record
    // should then hold, in nanoseconds.
    std::int64_t sec;
    long nsec;
    std::optional<std::int64_t> recorded;
  };
  // 1,999,999 ns divided by 1,000,000 is 1 ms, with 999,999 ns dropped. A condition that compared
  // this 1 ms with the full nanoseconds would see a change that never happened and keep a conflict
  // copy instead of replacing the file.
  for (const Case& c : std::vector<Case>{{0, 1999999, 1999999}, {-5, 0, std::nullopt}}) {
    SCOPED_TRACE(c.sec);
    write_file(folder / "t.txt", "old");
    struct timespec t[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(c.sec), c.nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "t.txt").c_str(), t, 0), 0);
    const LocalFileRecord record = walked("t.txt");
    EXPECT_EQ(record.modified, c.recorded);
    // The text differs in each round ("new 0", then "new -5"), so content left from the previous
    // round cannot make the check pass.
    const std::string bytes = "new " + std::to_string(c.sec);
    f.put(moto, bucket, "p/t.txt", bytes);
    // An empty baseline is enough here. A replacing download has to be given an entry, but the
    // decision rests on the file's record and the listed object.
    auto out =
        execute(action(SyncActionKind::download(true), "t.txt", record, listed("p/t.txt"), BaselineEntry{}), "t.txt");
    sent(out);
    EXPECT_EQ(read_file(folder / "t.txt"), bytes);
  }
  // No conflict copy was made in either round, which is how a false mismatch of the times would
  // show.
  EXPECT_EQ(files(), (std::set<std::string>{"t.txt"}));
}

TEST_P(SyncExecutorTest, ConflictsWithTheSameContentAreAdopted) {
  // A plain-MD5 ETag decides without a request; a multipart-looking one asks HeadObject for the
  // whole-object checksum the engine stored.
  write_file(folder / "same.txt", "identical");
  f.put(moto, bucket, "p/same.txt", "identical");
  std::string upper = *listed("p/same.txt").etag;
  // ETags are hexadecimal text, so the same MD5 may come in capitals. Quotes and digits pass
  // through toupper unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::optional<std::string>> etags = {listed("p/same.txt").etag, upper};
  for (const auto& etag : etags) {
    SCOPED_TRACE(etag.value_or("none"));
    ListedObjectRecord remote = listed("p/same.txt");
    remote.etag = etag;
    BaselineEntry old;
    old.extra.emplace("x", qv::json::Value::string("y"));
    auto out =
        execute(action(SyncActionKind::conflict(SyncDirection::TwoWay), "same.txt", walked("same.txt"), remote, old),
                "same.txt");
    ASSERT_TRUE(out.has_value()) << debug_text(out.error());
    ASSERT_TRUE(std::holds_alternative<SyncAdopted>(*out));
    const SyncEntryValues& v = std::get<SyncAdopted>(*out).values;
    EXPECT_EQ(v.local_size, 9u);
    EXPECT_EQ(v.local_mtime_nanos, walked("same.txt").modified);
    // The entry keeps the ETag exactly as it was listed, capitals included, and does not bring it
    // into one form.
    EXPECT_EQ(v.remote_etag, etag);
    EXPECT_EQ(v.extra.count("x"), 1u);
  }

  // Sent by the engine with its CRC32, listed with a multipart ETag.
  write_file(folder / "crc.txt", "checked by crc");
  auto up = execute(action(SyncActionKind::upload(false), "crc.txt", walked("crc.txt"), std::nullopt), "crc.txt");
  sent(up);
  // The same bytes again, possibly with a newer time. The walk's record is taken afresh below, so
  // it is the content that has to settle the conflict.
  write_file(folder / "crc.txt", "checked by crc");
  ListedObjectRecord remote = listed("p/crc.txt");
  // Changes the local copy of the listing and not the stored object. The "-2" ending marks a
  // multipart ETag, which is not the MD5 of the content, so the quick comparison cannot decide.
  remote.etag = "\"0123456789abcdef0123456789abcdef-2\"";
  auto adopted =
      execute(action(SyncActionKind::conflict(SyncDirection::TwoWay), "crc.txt", walked("crc.txt"), remote), "crc.txt");
  if (GetParam() == "rgw") {
    // RGW returns no checksums: undecided, so the remote version is to be kept beside the file;
    // its download is pinned to the listed ETag, which this made-up one is not, and fails
    // without touching anything.
    ASSERT_FALSE(adopted.has_value());
    EXPECT_EQ(adopted.error().kind(), ErrorKind::Conflict);
    EXPECT_EQ(files(), (std::set<std::string>{"same.txt", "crc.txt"}));
    EXPECT_EQ(object("p/crc.txt"), "checked by crc");
    return;
  }
  ASSERT_TRUE(adopted.has_value()) << debug_text(adopted.error());
  EXPECT_TRUE(std::holds_alternative<SyncAdopted>(*adopted));
  EXPECT_EQ(files(), (std::set<std::string>{"same.txt", "crc.txt"}));
}

TEST_P(SyncExecutorTest, ConflictsKeepBothVersionsByDirection) {
  // The expected names are placeholders, because the real ones hold stamps that are known only
  // once each round has written its file and object. named() fills them in.
  struct Case {
    SyncDirection direction;
    std::set<std::string> files;
    std::set<std::string> keys;
    std::string conflict_path;
    bool copy;
  };
  std::string remote_copy, local_copy;
  const std::vector<Case> cases = {
      {SyncDirection::TwoWay, {"c.txt", "remote copy"}, {"p/c.txt", "p/remote copy"}, "remote copy", true},
      {SyncDirection::Download, {"c.txt", "remote copy"}, {"p/c.txt"}, "remote copy", false},
      {SyncDirection::Upload, {"c.txt"}, {"p/c.txt", "local copy"}, "local copy", false},
  };
  // Taken by value, as the placeholders in the case are replaced during the round.
  for (Case c : cases) {
    SCOPED_TRACE(direction_name(c.direction));
    // action(), context() and the helpers read the bucket member at each call, so assigning it
    // moves the whole round to an empty bucket.
    bucket = test::unique_name("sync-conflict");
    f.create_bucket(moto, bucket);
    stdfs::remove_all(folder);
    write_file(folder / "c.txt", "local version");
    f.put(moto, bucket, "p/c.txt", "remote version, longer");
    // Named by the version each keeps: the object's time, the file's time.
    remote_copy = "c (conflict " + remote_stamp("p/c.txt") + " remote).txt";
    local_copy = "p/c (conflict " + local_stamp("c.txt") + " local).txt";
    const auto named = [&](std::string n) {
      // "remote copy" is 11 characters long, so cutting 11 off keeps whatever came before it:
      // "p/remote copy" becomes "p/" plus the copy's name, and a bare "remote copy" becomes the
      // name alone. The local copy needs no such step because local_copy already holds its full
      // key.
      if (n.ends_with("remote copy")) return n.substr(0, n.size() - 11) + remote_copy;
      if (n == "local copy") return local_copy;
      return n;
    };
    std::set<std::string> files_named, keys_named;
    for (const auto& n : c.files) files_named.insert(named(n));
    for (const auto& n : c.keys) keys_named.insert(named(n));
    c.files = files_named;
    c.keys = keys_named;
    c.conflict_path = named(c.conflict_path);
    // Matches neither side: the file has 13 bytes and the object 22, and the ETag is made up. Both
    // sides therefore count as changed since the last sync, and their different sizes rule out
    // equal content.
    BaselineEntry old{3, 1, "oldhash", "\"old\"", 4, 5, {}};
    auto out = execute(action(SyncActionKind::conflict(c.direction), "c.txt", walked("c.txt"), listed("p/c.txt"), old),
                       "c.txt");
    ASSERT_TRUE(out.has_value()) << debug_text(out.error());
    ASSERT_TRUE(std::holds_alternative<SyncConflictKept>(*out)) << out->index();
    const auto& k = std::get<SyncConflictKept>(*out);
    // What the path names depends on the direction: a path relative to the folder when the remote
    // version was saved beside the file, a full object key with its prefix when the local version
    // was saved in the bucket.
    EXPECT_EQ(k.conflict_path, c.conflict_path);
    EXPECT_EQ(files(), c.files);
    EXPECT_EQ(keys(), c.keys);
    // Neither original is touched in any direction. The kept version goes under a new name, and
    // the user chooses between the two.
    EXPECT_EQ(read_file(folder / "c.txt"), "local version");
    EXPECT_EQ(object("p/c.txt"), "remote version, longer");
    EXPECT_EQ(k.copy.has_value(), c.copy);
    if (c.direction == SyncDirection::Upload) {
      EXPECT_EQ(object(local_copy), "local version");
      // The entry describes the local file as sent and the remote side as the baseline had it.
      EXPECT_EQ(k.entry.local_size, 13u);
      EXPECT_EQ(k.entry.remote_etag, "\"old\"");
      EXPECT_EQ(k.entry.remote_size, 4u);
      continue;
    }
    EXPECT_EQ(read_file(folder / remote_copy), "remote version, longer");
    EXPECT_EQ(k.entry, conflict_entry_values(old, listed("p/c.txt"), kStarted));
    // Two-way puts the copy on both sides, so it becomes a synced pair of its own, with its own
    // entry. Without that entry the next pass would meet a file and an object it knows nothing
    // about. The old entry's extra members stay with the original key.
    if (c.copy) {
      EXPECT_EQ(object("p/" + remote_copy), "remote version, longer");
      EXPECT_EQ(k.copy->sync_key, remote_copy);
      EXPECT_EQ(k.copy->values.local_size, 22u);
      EXPECT_EQ(k.copy->values.remote_etag, listed("p/" + remote_copy).etag);
      EXPECT_TRUE(k.copy->values.extra.empty());
    }
  }
}

TEST_P(SyncExecutorTest, ARefusedConflictCopyKeepsBothAndFailsOnlyWhereItMust) {
  write_file(folder / "c.txt", "local version");
  f.put(moto, bucket, "p/c.txt", "remote version, longer");
  const std::string remote_copy = "c (conflict " + remote_stamp("p/c.txt") + " remote).txt";
  // Two-way: the copy's key is taken, so its upload is refused; the result still keeps both.
  f.put(moto, bucket, "p/" + remote_copy, "already there");
  ::testing::internal::CaptureStderr();
  auto two_way = execute(
      action(SyncActionKind::conflict(SyncDirection::TwoWay), "c.txt", walked("c.txt"), listed("p/c.txt")), "c.txt");
  // Ends the capture before the assertions, so that an early return cannot leave stderr redirected
  // for later tests.
  const std::string events = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(two_way.has_value()) << debug_text(two_way.error());
  ASSERT_TRUE(std::holds_alternative<SyncConflictKept>(*two_way));
  // The action still succeeds, since the remote version is on disk beside the file. copy stays
  // empty because the object under that key holds other bytes, and recording the two as synced
  // would be wrong.
  EXPECT_FALSE(std::get<SyncConflictKept>(*two_way).copy.has_value());
  EXPECT_NE(events.find(" WARN quorvane_core::sync::cycle: a sync conflict copy was kept locally but could not be "
                        "uploaded kind=Conflict"),
            std::string::npos)
      << events;
  EXPECT_EQ(read_file(folder / remote_copy), "remote version, longer");
  // The upload of the copy is made on the condition that the key is free, so the object found
  // there keeps its own bytes.
  EXPECT_EQ(object("p/" + remote_copy), "already there");

  // Upload-only: the local version's first copy key is taken by other bytes: it is left as it
  // is and the copy takes the next free key of its stamp, as a local copy takes the next free
  // name.
  const std::string local_copy = "p/c (conflict " + local_stamp("c.txt") + " local).txt";
  // The number goes after the closing bracket and before the extension, and starts at 2 because
  // the plain name counts as the first.
  const std::string next_copy = "p/c (conflict " + local_stamp("c.txt") + " local)-2.txt";
  f.put(moto, bucket, local_copy, "taken");
  auto upload = execute(
      action(SyncActionKind::conflict(SyncDirection::Upload), "c.txt", walked("c.txt"), listed("p/c.txt")), "c.txt");
  ASSERT_TRUE(upload.has_value()) << debug_text(upload.error());
  ASSERT_TRUE(std::holds_alternative<SyncConflictKept>(*upload));
  EXPECT_EQ(std::get<SyncConflictKept>(*upload).conflict_path, next_copy);
  EXPECT_EQ(object(local_copy), "taken");
  EXPECT_EQ(object(next_copy), "local version");
  EXPECT_EQ(read_file(folder / "c.txt"), "local version");
  EXPECT_EQ(object("p/c.txt"), "remote version, longer");
}

// A kill after a kept conflict's copy was made, before the pass recorded it: the next pass keeps
// the same version again. The copy already there (under any stamp) is recorded instead.
TEST_P(SyncExecutorTest, AConflictCopyAlreadyHoldingTheKeptVersionIsRecordedInsteadOfAnother) {
  for (SyncDirection direction : {SyncDirection::TwoWay, SyncDirection::Download, SyncDirection::Upload}) {
    SCOPED_TRACE(direction_name(direction));
    bucket = test::unique_name("sync-again");
    f.create_bucket(moto, bucket);
    stdfs::remove_all(folder);
    write_file(folder / "c.txt", "local version");
    f.put(moto, bucket, "p/c.txt", "remote version");  // the same size
    // Walks and lists anew on each call and passes no baseline, which is what the next pass would
    // see when the first result was never recorded.
    const auto conflict = [&] {
      return execute(action(SyncActionKind::conflict(direction), "c.txt", walked("c.txt"), listed("p/c.txt")), "c.txt");
    };
    auto first = conflict();
    ASSERT_TRUE(first.has_value()) << debug_text(first.error());
    ASSERT_TRUE(std::holds_alternative<SyncConflictKept>(*first));
    const auto files_after = files();
    const auto keys_after = keys();
    auto again = conflict();
    ASSERT_TRUE(again.has_value()) << debug_text(again.error());
    ASSERT_TRUE(std::holds_alternative<SyncConflictKept>(*again));
    const auto& k = std::get<SyncConflictKept>(*again);
    EXPECT_EQ(k.conflict_path, std::get<SyncConflictKept>(*first).conflict_path);
    // 0 because nothing had to be transferred; the first upload in
    // UploadsNewAndReplacedOnlyOverTheRecordedVersion gives 5 for its five bytes.
    EXPECT_EQ(k.engine_value, 0u);
    // Holds for two-way as well, although both halves of the copy are already in place: the
    // repeated action points to the kept version and adds no entry for it.
    EXPECT_FALSE(k.copy.has_value());
    EXPECT_EQ(files(), files_after);
    EXPECT_EQ(keys(), keys_after);
    if (direction == SyncDirection::Upload) {
      EXPECT_EQ(k.entry.local_size, 13u);
    } else {
      EXPECT_EQ(k.entry, conflict_entry_values(std::nullopt, listed("p/c.txt"), kStarted));
    }
  }

  // A copy from a pass of another day is the version kept too; one of the same size with other
  // bytes is not, and another copy is made beside it.
  bucket = test::unique_name("sync-older");
  f.create_bucket(moto, bucket);
  stdfs::remove_all(folder);
  write_file(folder / "c.txt", "local version");
  f.put(moto, bucket, "p/c.txt", "remote version");
  // The stamp has nothing to do with the object's time, so this copy can be found by the pattern
  // of its name and its content, but not by building the expected name and looking for that.
  const std::string older = "c (conflict 2001-02-03 040506 remote).txt";
  const std::string other = "c (conflict 2001-02-03 040506 remote)-2.txt";
  write_file(folder / older, "remote version");
  // Two spaces bring this text to 14 bytes, the length of "remote version". Size cannot tell the
  // two apart, so the bytes have to be compared.
  write_file(folder / other, "other  version");
  auto kept = execute(
      action(SyncActionKind::conflict(SyncDirection::Download), "c.txt", walked("c.txt"), listed("p/c.txt")), "c.txt");
  ASSERT_TRUE(kept.has_value()) << debug_text(kept.error());
  EXPECT_EQ(std::get<SyncConflictKept>(*kept).conflict_path, older);
  EXPECT_EQ(files(), (std::set<std::string>{"c.txt", older, other}));
  // With the true copy gone, just the file of equal size is left. Taking that one for the kept
  // version would lose the remote content, so a new copy must appear.
  stdfs::remove(folder / older);
  auto made = execute(
      action(SyncActionKind::conflict(SyncDirection::Download), "c.txt", walked("c.txt"), listed("p/c.txt")), "c.txt");
  ASSERT_TRUE(made.has_value()) << debug_text(made.error());
  const std::string copy = std::get<SyncConflictKept>(*made).conflict_path;
  EXPECT_NE(copy, other);
  EXPECT_EQ(read_file(folder / copy), "remote version");
  EXPECT_EQ(files(), (std::set<std::string>{"c.txt", copy, other}));
}

// The content check through the fault proxy, which counts its requests.
class SyncContentCheckTest : public SyncExecutorTest {};

TEST_P(SyncContentCheckTest, CheapestTestFirstAndOneHeadObjectAtMost) {
  test::FaultProxy proxy(moto_info);
  auto ctx = std::const_pointer_cast<SyncActionShared>(context());
  // The executor's own requests go through the proxy, while listings, puts and engine uploads use
  // moto directly. The proxy's log therefore holds the content check's requests and none from the
  // setup.
  ctx->client = f.client(proxy.server());
  write_file(folder / "c.txt", "content");
  f.put(moto, bucket, "p/c.txt", "content");
  write_file(folder / "crc.txt", "crc content");
  // Sent by the engine, so that the stored object has a CRC32 of its whole content. c.txt is put
  // by the fixture and serves as the object without one.
  sent(execute(action(SyncActionKind::upload(false), "crc.txt", walked("crc.txt"), std::nullopt), "crc.txt"));
  f.put(moto, bucket, "p/big.txt", "content, but longer");
  const std::string multipart = "\"0123456789abcdef0123456789abcdef-2\"";
  // Both files are hashed once up front and stay unchanged, so the cases differ in the remote
  // record and the proxy's rule alone.
  const ContentHashes hashes = *f.run(hash_sync_file(folder / "c.txt"));
  const ContentHashes crc_hashes = *f.run(hash_sync_file(folder / "crc.txt"));

  // rule is an optional change the proxy makes to the answer, verdict the expected decision or
  // kind of error, and heads the exact number of requests the decision may cost.
  struct Case {
    std::string name;
    std::string local;
    ListedObjectRecord remote;
    std::optional<std::string> rule;
    std::expected<ContentVerdict, ErrorKind> verdict;
    std::size_t heads;
  };
  ListedObjectRecord plain = listed("p/c.txt");
  ListedObjectRecord other_size = plain;
  // "content" has 7 bytes, so a listed size of 8 settles the matter before any hash is looked at.
  other_size.size = 8;
  ListedObjectRecord other_md5 = plain;
  other_md5.etag = "\"00000000000000000000000000000000\"";
  ListedObjectRecord crc = listed("p/crc.txt");
  crc.etag = multipart;
  // The same record as crc; what sets its case apart is the 503 answer injected by the rule.
  ListedObjectRecord crc_changed = crc;
  ListedObjectRecord crc_kms = crc;
  // Has the form of a plain MD5 but does not match the file. Taken at face value it would mean
  // different content; the encryption headers added by the rules show that it is not an MD5, so
  // the checksum has to decide.
  crc_kms.etag = "\"0123456789abcdef0123456789abcdef\"";
  ListedObjectRecord no_checksum = plain;
  no_checksum.etag = multipart;
  ListedObjectRecord head_size = listed("p/big.txt");
  head_size.size = 7;  // listed as the local size, but the object is longer
  head_size.etag = multipart;
  // The first two cases cost nothing, as size or MD5 decide from the listing. An MD5 that differs
  // costs one HeadObject, because the listing cannot tell whether the object's encryption gives it
  // an ETag that is not an MD5. The result is Undecided, not Different, where the answer offers no
  // usable proof.
  const std::vector<Case> cases = {
      {"sizes differ", "c.txt", other_size, std::nullopt, ContentVerdict::Different, 0},
      {"plain MD5 equal", "c.txt", plain, std::nullopt, ContentVerdict::Same, 0},
      {"plain MD5 differs", "c.txt", other_md5, std::nullopt, ContentVerdict::Different, 1},
      {"plain MD5 differs under SSE-S3", "c.txt", other_md5,
       R"({"match": {"method": "HEAD"}, "action": {"response_headers": {"x-amz-server-side-encryption": "AES256"}}})",
       ContentVerdict::Different, 1},
      {"KMS ETag, whole-object CRC32 equal", "crc.txt", crc_kms,
       R"({"match": {"method": "HEAD"}, "action": {"response_headers": {"x-amz-server-side-encryption": "aws:kms"}}})",
       ContentVerdict::Same, 1},
      {"SSE-C ETag, whole-object CRC32 equal", "crc.txt", crc_kms,
       R"({"match": {"method": "HEAD"}, "action": {"response_headers": {"x-amz-server-side-encryption-customer-algorithm": "AES256"}}})",
       ContentVerdict::Same, 1},
      {"whole-object CRC32 equal", "crc.txt", crc, std::nullopt, ContentVerdict::Same, 1},
      {"no whole-object checksum", "c.txt", no_checksum, std::nullopt, ContentVerdict::Undecided, 1},
      {"HeadObject's size differs", "c.txt", head_size, std::nullopt, ContentVerdict::Undecided, 1},
      {"HeadObject refused", "crc.txt", crc_changed,
       R"({"match": {"method": "HEAD"}, "action": {"respond": {"status": 503, "code": "SlowDown"}}})",
       std::unexpected(ErrorKind::Throttled), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rules and log from the previous case are dropped, so each count belongs to one case and no
    // altered header carries over.
    proxy.clear_rules();
    if (c.rule) proxy.add_rule(*c.rule);
    proxy.clear_log();
    auto got =
        f.run(compare_conflict_content(ctx, walked(c.local), c.local == "c.txt" ? hashes : crc_hashes, c.remote));
    if (c.verdict) {
      ASSERT_TRUE(got.has_value()) << debug_text(got.error());
      EXPECT_EQ(*got, *c.verdict);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), c.verdict.error());
    }
    // Anything other than HEAD fails, so the check may not download the object to compare it. The
    // exact count also shows that the injected 503 is reported as Throttled after one request,
    // with no repeat.
    std::size_t heads = 0;
    for (const auto& entry : proxy.log()) {
      EXPECT_EQ(entry["method"], "HEAD") << entry.dump();
      ++heads;
    }
    EXPECT_EQ(heads, c.heads);
  }
}

// Runs against moto alone, because several cases depend on the whole-object checksum in
// HeadObject's answer, which RGW does not return. The tests of the base class belong to their own
// suite and are not repeated here.
INSTANTIATE_TEST_SUITE_P(Servers, SyncContentCheckTest, ::testing::Values("moto"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// Both servers run the same tests. The one place that expects different results is the multipart
// case in ConflictsWithTheSameContentAreAdopted, so a new test that relies on stored checksums
// needs a branch of that kind too.
INSTANTIATE_TEST_SUITE_P(Servers, SyncExecutorTest, ::testing::Values("moto", "rgw"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace qv::core::sync
