// A sync job as the page runs it: the test host's WebSocket, an access-key account on moto, a
// folder granted through the host's scripted picker, sync_jobs_create and sync_jobs_run_now,
// and the job's statuses on the sync channel until its run ends Idle with files on both sides.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/aws/s3_requests.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/host_client.hpp"
#include "tests/support/server.hpp"
#include "tests/unit/core/transfer/support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;

std::string field(const std::string& frame, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const auto at = frame.find(key);
  if (at == std::string::npos) return {};
  return frame.substr(at + key.size(), frame.find('"', at + key.size()) - at - key.size());
}

class SyncHost : public ::testing::Test {
 protected:
  std::string call(const char* command, const std::string& args) {
    const std::uint64_t id = next_id_++;
    host_.invoke(id, command, args);
    return host_.answer(id);
  }

  // An access-key account on `s3`, a bucket on moto, a folder granted through the host's
  // picker and an enabled TwoWay job of the prefix "jobs/" over them; returns the job's id.
  std::string make_job(const qv::test::ServerInfo& s3, const std::string& bucket, const stdfs::path& folder) {
    std::string add;
    qv::json::Writer w(add);
    w.begin_object().key("request").begin_object();
    w.member("source", "AccessKey").member("displayName", "s3").member("region", s3.region);
    w.key("credentials")
        .begin_object()
        .member("accessKeyId", s3.access_key)
        .member("secretAccessKey", s3.secret_key)
        .end_object();
    w.key("endpoint").begin_object().member("url", s3.endpoint).member("forcePathStyle", true).end_object();
    w.end_object().end_object();
    const std::string account = field(call("accounts_add", add), "accountContextId");
    if (account.empty()) return {};
    call("accounts_connect", R"({"request":{"accountContextId":")" + account + R"("}})");
    call("host_pick", R"({"paths":[)" + qv::json::to_quoted(folder.string()) + "]}");
    const std::string grant = field(call("fs_pick_sync_folder", "{}"), "grantId");
    std::string create;
    qv::json::Writer c(create);
    c.begin_object().key("request").begin_object().member("accountContextId", account).member("bucket", bucket);
    c.member("prefix", "jobs/").member("folder", grant).member("direction", "TwoWay");
    c.member("intervalSecs", std::int64_t{3600}).member("enabled", true).end_object().end_object();
    return field(call("sync_jobs_create", create), "jobId");
  }

  // Writes a file dated an hour ago, so that no run holds it back.
  static void write_settled(const stdfs::path& p, const std::string& bytes) {
    qv::testing::write_file(p, bytes);
    struct timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= 3600;
    t[1] = t[0];
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
  }

  // Until the proxy has received a request its rule `id` held (a minute at most).
  static bool wait_for_held(qv::test::FaultProxy& proxy, int id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      for (const auto& e : proxy.log())
        if (e.contains("rule") && e["rule"].is_number() && e["rule"].get<int>() == id) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Sends a command and reads frames up to its answer; tells whether the job's run ended (its
  // status with a finish time) before the answer came.
  std::pair<bool, std::string> answer_after_run(const char* command, const std::string& args, const std::string& job) {
    const std::uint64_t id = next_id_++;
    host_.invoke(id, command, args);
    bool ended = false;
    for (;;) {
      const std::string frame(host_.next());
      if (frame.find(R"("event":"StatusChanged")") != std::string::npos && frame.find(job) != std::string::npos &&
          frame.find(R"("lastRunFinishedAt":null)") == std::string::npos)
        ended = true;
      auto doc = qv::json::parse(frame);
      if (!doc) continue;
      auto obj = qv::json::ObjectReader::open(*doc);
      if (obj && obj->string("type").value_or("") == "answer" && obj->u64("id").value_or(0) == id)
        return {ended, frame};
    }
  }

  stdfs::path state_dir(const std::string& job) const {
    return dir_ / "home" / "data" / "com.quorvane.objectbrowse" / "sync" / job;
  }

  // A bucket on moto behind a fault proxy, a job over it and the folder "Sync" holding
  // "held.txt", and a run of the job whose upload of that file the proxy holds for 3 s.
  struct HeldRun {
    const qv::test::ServerInfo& moto = qv::test::server("moto");
    qv::test::FaultProxy proxy{moto};
    qv::core::transfer::testing::Fixture f;
    qv::core::ClientHandle s3 = f.client(moto);
    std::string bucket;
    stdfs::path folder;
    std::string job;
  };

  // Starts `run` (its bucket already holding what the test put there) and returns once the
  // held upload reached the proxy; `channel` receives the job's statuses.
  void start_held_run(HeldRun& run, int channel) {
    run.folder = dir_ / "home" / "Sync";
    stdfs::create_directories(run.folder);
    write_settled(run.folder / "held.txt", "held on its way up");
    const int held =
        run.proxy.add_rule(R"({"match": {"method": "PUT", "path": "/held\\.txt$"}, "action": {"delay_request": 3}})");
    run.job = make_job(run.proxy.server(), run.bucket, run.folder);
    ASSERT_FALSE(run.job.empty());
    call("sync_subscribe", fmt::format(R"({{"onEvent":{{"$channel":{}}}}})", channel));
    call("sync_jobs_run_now", R"({"request":{"jobId":")" + run.job + R"("}})");
    ASSERT_TRUE(wait_for_held(run.proxy, held));
  }

  // The object's body as stored, or a failure of the test.
  static std::string body_of(HeldRun& run, const std::string& key) {
    qv::aws::s3::GetObjectInput in;
    in.bucket = run.bucket;
    in.key = key;
    auto got = run.f.run(run.s3.client->get_object(std::move(in)));
    EXPECT_TRUE(got.has_value()) << got.error().message;
    return got ? got->body : std::string();
  }

  // An access-key account on `s3`, connected; its id.
  std::string add_account(const qv::test::ServerInfo& s3) {
    std::string add;
    qv::json::Writer w(add);
    w.begin_object().key("request").begin_object();
    w.member("source", "AccessKey").member("displayName", s3.endpoint).member("region", s3.region);
    w.key("credentials")
        .begin_object()
        .member("accessKeyId", s3.access_key)
        .member("secretAccessKey", s3.secret_key)
        .end_object();
    w.key("endpoint").begin_object().member("url", s3.endpoint).member("forcePathStyle", true).end_object();
    w.end_object().end_object();
    const std::string account = field(call("accounts_add", add), "accountContextId");
    if (!account.empty()) call("accounts_connect", R"({"request":{"accountContextId":")" + account + R"("}})");
    return account;
  }

  // A paused TwoWay job of the prefix "jobs/" over `folder`, granted through the picker (the
  // job records the folder as it is now); its id.
  std::string make_paused_job(const std::string& account, const std::string& bucket, const stdfs::path& folder) {
    call("host_pick", R"({"paths":[)" + qv::json::to_quoted(folder.string()) + "]}");
    const std::string grant = field(call("fs_pick_sync_folder", "{}"), "grantId");
    if (grant.empty()) return {};
    std::string create;
    qv::json::Writer c(create);
    c.begin_object().key("request").begin_object().member("accountContextId", account).member("bucket", bucket);
    c.member("prefix", "jobs/").member("folder", grant).member("direction", "TwoWay");
    c.member("intervalSecs", std::int64_t{3600}).member("enabled", false).end_object().end_object();
    return field(call("sync_jobs_create", create), "jobId");
  }

  // Asks for a run of the job (enabling the paused job asks for its first; run now after that)
  // and reads the sync channel (subscribed already) up to the status that ends that run: one
  // that finished after `after` (the end of the run before, 0 for none). Gives the status
  // frame; `after` becomes this run's end.
  std::string run_to_end(const std::string& job, std::int64_t& after) {
    if (after == 0)
      call("sync_jobs_update", R"({"request":{"jobId":")" + job + R"(","enabled":true}})");
    else
      call("sync_jobs_run_now", R"({"request":{"jobId":")" + job + R"("}})");
    static const std::regex finished(R"re("lastRunFinishedAt":(-?[0-9]+))re");
    for (;;) {
      const std::string frame(host_.next());
      if (frame.find(R"("event":"StatusChanged")") == std::string::npos || frame.find(job) == std::string::npos)
        continue;
      std::smatch m;
      if (!std::regex_search(frame, m, finished)) continue;
      const std::int64_t at = std::stoll(m[1].str());
      if (at <= after) continue;
      after = at;
      return frame;
    }
  }

  qv::testing::TempDir dir_;
  qv::test::HostClient host_{std::string(std::getenv("QV_BINARY_DIR")) + "/tests/host/qv_test_host", dir_ / "home"};
  std::uint64_t next_id_ = 1;
};

TEST_F(SyncHost, ARunNowJobEndsIdleWithFilesOnBothSides) {
  const qv::test::ServerInfo& moto = qv::test::server("moto");
  std::string add;
  qv::json::Writer w(add);
  w.begin_object().key("request").begin_object();
  w.member("source", "AccessKey").member("displayName", "moto").member("region", moto.region);
  w.key("credentials")
      .begin_object()
      .member("accessKeyId", moto.access_key)
      .member("secretAccessKey", moto.secret_key)
      .end_object();
  w.key("endpoint").begin_object().member("url", moto.endpoint).member("forcePathStyle", true).end_object();
  w.end_object().end_object();
  const std::string account = field(call("accounts_add", add), "accountContextId");
  ASSERT_FALSE(account.empty());
  call("accounts_connect", R"({"request":{"accountContextId":")" + account + R"("}})");

  const std::string bucket = qv::test::unique_name("qv-sync-host");
  qv::core::transfer::testing::Fixture f;
  const auto s3 = f.client(moto);
  f.create_bucket(s3, bucket);
  f.put(s3, bucket, "jobs/from-bucket.txt", "from the bucket");

  // A local file written an hour ago, so the run does not hold it back.
  const stdfs::path folder = dir_ / "home" / "Sync";
  stdfs::create_directories(folder / "notes");
  qv::testing::write_file(folder / "notes" / "from-folder.txt", "from the folder");
  struct timespec t[2];
  ::clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec -= 3600;
  t[1] = t[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "notes" / "from-folder.txt").c_str(), t, 0), 0);

  call("host_pick", R"({"paths":[)" + qv::json::to_quoted(folder.string()) + "]}");
  const std::string grant = field(call("fs_pick_sync_folder", "{}"), "grantId");
  ASSERT_FALSE(grant.empty());
  std::string create;
  qv::json::Writer c(create);
  c.begin_object().key("request").begin_object().member("accountContextId", account).member("bucket", bucket);
  c.member("prefix", "jobs/").member("folder", grant).member("direction", "TwoWay");
  c.member("intervalSecs", std::int64_t{3600}).member("enabled", true).end_object().end_object();
  const std::string job = field(call("sync_jobs_create", create), "jobId");
  ASSERT_FALSE(job.empty());

  call("sync_subscribe", R"({"onEvent":{"$channel":40}})");
  host_.invoke(next_id_++, "sync_jobs_run_now", R"({"request":{"jobId":")" + job + R"("}})");
  // The statuses of the run, until one that finished it.
  std::string last;
  for (;;) {
    const std::string frame(host_.next());
    if (frame.find(R"("event":"StatusChanged")") == std::string::npos || frame.find(job) == std::string::npos) continue;
    if (frame.find(R"("lastRunFinishedAt":null)") != std::string::npos) continue;
    last = frame;
    break;
  }
  EXPECT_NE(last.find(R"("state":"Idle")"), std::string::npos) << last;
  EXPECT_NE(last.find(R"("lastError":null)"), std::string::npos) << last;
  EXPECT_EQ(qv::testing::read_file(folder / "from-bucket.txt"), "from the bucket");
  qv::aws::s3::GetObjectInput in;
  in.bucket = bucket;
  in.key = "jobs/notes/from-folder.txt";
  auto got = f.run(s3.client->get_object(std::move(in)));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->body, "from the folder");
  EXPECT_TRUE(stdfs::exists(dir_ / "home" / "data" / "com.quorvane.objectbrowse" / "sync" / job / "baseline.json"));
}

TEST_F(SyncHost, RemovingAJobWhileItsCycleRunsAnswersAfterTheCycleAndLeavesBothSidesAlone) {
  HeldRun run;
  run.bucket = qv::test::unique_name("qv-sync-remove");
  run.f.create_bucket(run.s3, run.bucket);
  ASSERT_NO_FATAL_FAILURE(start_held_run(run, 41));
  const std::string& job = run.job;
  ASSERT_TRUE(stdfs::exists(state_dir(job) / "log.jsonl"));

  const auto [ended, answer] = answer_after_run("sync_jobs_remove", R"({"request":{"jobId":")" + job + R"("}})", job);
  EXPECT_TRUE(ended) << "the removal answered while the cycle still ran";
  EXPECT_NE(answer.find(R"("ok":true)"), std::string::npos) << answer;
  EXPECT_FALSE(stdfs::exists(state_dir(job)));
  EXPECT_EQ(call("sync_jobs_list", "{}").find(job), std::string::npos);
  // The upload under way finished; nothing was taken from either side.
  EXPECT_EQ(qv::testing::read_file(run.folder / "held.txt"), "held on its way up");
  EXPECT_EQ(body_of(run, "jobs/held.txt"), "held on its way up");
}

TEST_F(SyncHost, MovingAJobsPrefixWhileItsCycleRunsAnswersAfterTheCycleAndResetsItsBaseline) {
  HeldRun run;
  run.bucket = qv::test::unique_name("qv-sync-update");
  run.f.create_bucket(run.s3, run.bucket);
  run.f.put(run.s3, run.bucket, "jobs/early.txt", "synced first");
  ASSERT_NO_FATAL_FAILURE(start_held_run(run, 42));
  const std::string& job = run.job;

  // A new prefix (and the job paused, so that no run with it starts before the look below).
  const auto [ended, answer] = answer_after_run(
      "sync_jobs_update", R"({"request":{"jobId":")" + job + R"(","prefix":"other/","enabled":false}})", job);
  EXPECT_TRUE(ended) << "the update answered while the cycle still ran";
  EXPECT_NE(answer.find(R"("prefix":"other/")"), std::string::npos) << answer;
  EXPECT_FALSE(stdfs::exists(state_dir(job) / "baseline.json"));
  EXPECT_FALSE(stdfs::exists(state_dir(job) / "retry.json"));
  EXPECT_TRUE(stdfs::exists(state_dir(job) / "log.jsonl"));
  // The cycle that ran finished with the old prefix, both ways.
  EXPECT_EQ(qv::testing::read_file(run.folder / "early.txt"), "synced first");
  EXPECT_EQ(body_of(run, "jobs/held.txt"), "held on its way up");
}

// A mount that is undone when it goes.
struct Mounted {
  stdfs::path at;
  bool mounted = false;
  bool mount(const std::string& source, const char* type, unsigned long flags, const char* data = nullptr) {
    mounted = ::mount(source.c_str(), at.c_str(), type, flags, data) == 0;
    return mounted;
  }
  void unmount() {
    if (mounted && ::umount2(at.c_str(), MNT_DETACH) == 0) mounted = false;
  }
  ~Mounted() { unmount(); }
};

// The output of a shell command, its last line feed dropped.
std::string sh_out(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// An ext4 drive of 16 MiB on a loop device, detached when it goes.
struct LoopDrive {
  std::string dev;
  bool make(const stdfs::path& image) {
    if (std::system(("truncate -s 16M " + image.string() + " && mkfs.ext4 -q -F " + image.string() + " >/dev/null 2>&1")
                        .c_str()) != 0)
      return false;
    dev = sh_out("losetup --find --show " + image.string());
    return dev.starts_with("/dev/loop");
  }
  ~LoopDrive() {
    if (dev.starts_with("/dev/loop")) std::system(("losetup -d " + dev + " >/dev/null 2>&1").c_str());
  }
};

// Set in the copy of this program that runs inside a mount namespace of its own.
constexpr const char* kPrivateMounts = "QV_TEST_PRIVATE_MOUNTS";

// The mount configuration as the program reads it, from a file of the test's own bound over
// /etc/fstab in a private mount namespace. The test runs itself again under `unshare -m
// --propagation private` (the host it starts lives in that namespace too), so the machine's
// file is never touched; it needs root and skips elsewhere.
//
// | the folder at the first cycle                           | the run                | in its bare folder |
// |---------------------------------------------------------|------------------------|--------------------|
// | a sub-folder is a `noauto` fstab drive, not mounted     | Idle, says the sub-    | nothing; the drive |
// |                                                         | folder is held back    | mounted: it syncs  |
// | on a drive (not in fstab) unmounted after the job was   | Waiting, folder        | nothing; the drive |
// | made                                                    | unavailable            | back: it syncs     |
// | an fstab mount point whose source holds a '#'           | Waiting, folder        | nothing            |
// | (`sshfs#me@host:/srv`), not mounted                     | unavailable            |                    |
TEST_F(SyncHost, TheFirstCycleOfAJobWhoseDriveIsAwayDownloadsNothingIntoItsBareMountPoint) {
  if (std::getenv(kPrivateMounts) == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace and mounts need root";
    if (std::system("unshare --help >/dev/null 2>&1") != 0) GTEST_SKIP() << "no unshare(1) on this machine";
    const std::string self = stdfs::read_symlink("/proc/self/exe").string();
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The copy is told this process's mount namespace, to be sure it runs in another.
    const std::string ns = stdfs::read_symlink("/proc/self/ns/mnt").string();
    const int status = std::system(fmt::format("{}='{}' unshare -m --propagation private {} --gtest_filter=SyncHost.{}",
                                               kPrivateMounts, ns, self, name)
                                       .c_str());
    EXPECT_EQ(status, 0) << "the run in a private mount namespace failed (its output is above)";
    return;
  }
  ASSERT_NE(stdfs::read_symlink("/proc/self/ns/mnt").string(), std::string(std::getenv(kPrivateMounts)))
      << "not in a mount namespace of its own: /etc/fstab is left alone";

  const stdfs::path home = dir_ / "home";
  const stdfs::path cards_job = home / "Pictures";
  const stdfs::path drive_job = home / "Drive";
  const stdfs::path remote_job = home / "Remote";
  stdfs::create_directories(cards_job / "cards");
  stdfs::create_directories(drive_job);
  stdfs::create_directories(remote_job);
  const stdfs::path fstab = dir_ / "fstab";
  {
    std::ofstream out(fstab);
    out << "# a private mount configuration\n"
        << "LABEL=CARDS " << (cards_job / "cards").string() << " ext4 noauto,nofail 0 0\n"
        << "sshfs#me@host:/srv " << remote_job.string() << " fuse noauto 0 0\n";
  }
  Mounted bound{"/etc/fstab"};
  ASSERT_TRUE(bound.mount(fstab.string(), nullptr, MS_BIND)) << std::strerror(errno);
  LoopDrive loop;
  if (!loop.make(dir_ / "drive.img")) GTEST_SKIP() << "no mkfs.ext4 or loop device";
  Mounted drive{drive_job};
  ASSERT_TRUE(drive.mount(loop.dev, "ext4", 0)) << std::strerror(errno);
  call("sync_subscribe", R"({"onEvent":{"$channel":43}})");

  for (const char* kind : {"moto", "rgw"}) {
    SCOPED_TRACE(kind);
    const qv::test::ServerInfo& s3 = qv::test::server(kind);
    qv::core::transfer::testing::Fixture f;
    const auto client = f.client(s3);
    const std::string account = add_account(s3);
    ASSERT_FALSE(account.empty());
    std::vector<std::string> buckets;
    const auto bucket_with = [&](const std::vector<std::string>& keys) {
      buckets.push_back(qv::test::unique_name("qv-sync-fstab"));
      f.create_bucket(client, buckets.back());
      for (const std::string& key : keys) f.put(client, buckets.back(), "jobs/" + key, "from the bucket: " + key);
      return buckets.back();
    };

    {
      SCOPED_TRACE("a noauto drive on a sub-folder");
      const std::string job = make_paused_job(account, bucket_with({"top.txt", "cards/a.txt"}), cards_job);
      ASSERT_FALSE(job.empty());
      std::int64_t ended = 0;
      const std::string first = run_to_end(job, ended);
      EXPECT_NE(first.find(R"("state":"Idle")"), std::string::npos) << first;
      EXPECT_NE(first.find("cards is held back: the system's mount configuration (/etc/fstab) mounts a drive there"),
                std::string::npos)
          << first;
      EXPECT_EQ(qv::testing::read_file(cards_job / "top.txt"), "from the bucket: top.txt");
      EXPECT_TRUE(stdfs::is_empty(cards_job / "cards")) << "nothing in the bare mount point";

      Mounted card{cards_job / "cards"};
      ASSERT_TRUE(card.mount("tmpfs", "tmpfs", 0, "size=4m"));
      const std::string mounted = run_to_end(job, ended);
      EXPECT_NE(mounted.find(R"("state":"Idle")"), std::string::npos) << mounted;
      EXPECT_NE(mounted.find(R"("lastError":null)"), std::string::npos) << mounted;
      EXPECT_EQ(qv::testing::read_file(cards_job / "cards" / "a.txt"), "from the bucket: cards/a.txt");
      call("sync_jobs_remove", R"({"request":{"jobId":")" + job + R"("}})");
      stdfs::remove_all(cards_job / "cards" / "a.txt");
      stdfs::remove_all(cards_job / "top.txt");
    }
    {
      SCOPED_TRACE("a drive unmounted before the first cycle");
      if (!drive.mounted) {
        ASSERT_TRUE(drive.mount(loop.dev, "ext4", 0));
      }
      const std::string job = make_paused_job(account, bucket_with({"a.txt", "sub/b.txt"}), drive_job);
      ASSERT_FALSE(job.empty());
      drive.unmount();
      ASSERT_FALSE(drive.mounted);
      std::int64_t ended = 0;
      const std::string away = run_to_end(job, ended);
      EXPECT_NE(away.find(R"("state":"Waiting")"), std::string::npos) << away;
      EXPECT_NE(away.find(R"("waitingReason":"FolderUnavailable")"), std::string::npos) << away;
      EXPECT_TRUE(stdfs::is_empty(drive_job)) << "nothing in the bare mount point";

      ASSERT_TRUE(drive.mount(loop.dev, "ext4", 0));
      const std::string back = run_to_end(job, ended);
      EXPECT_NE(back.find(R"("state":"Idle")"), std::string::npos) << back;
      EXPECT_EQ(qv::testing::read_file(drive_job / "a.txt"), "from the bucket: a.txt");
      EXPECT_EQ(qv::testing::read_file(drive_job / "sub" / "b.txt"), "from the bucket: sub/b.txt");
      call("sync_jobs_remove", R"({"request":{"jobId":")" + job + R"("}})");
      for (const auto& e : stdfs::directory_iterator(drive_job))
        if (e.path().filename() != "lost+found") stdfs::remove_all(e.path());
    }
    {
      SCOPED_TRACE("an fstab source holding a '#'");
      const std::string job = make_paused_job(account, bucket_with({"a.txt"}), remote_job);
      ASSERT_FALSE(job.empty());
      std::int64_t ended = 0;
      const std::string away = run_to_end(job, ended);
      EXPECT_NE(away.find(R"("state":"Waiting")"), std::string::npos) << away;
      EXPECT_NE(away.find(R"("waitingReason":"FolderUnavailable")"), std::string::npos) << away;
      EXPECT_TRUE(stdfs::is_empty(remote_job)) << "nothing in the bare mount point";
      call("sync_jobs_remove", R"({"request":{"jobId":")" + job + R"("}})");
    }
  }
}

}  // namespace
