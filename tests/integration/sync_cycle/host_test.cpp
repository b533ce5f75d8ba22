// A sync job as the page runs it: the test host's WebSocket, an access-key account on moto, a
// folder granted through the host's scripted picker, sync_jobs_create and sync_jobs_run_now,
// and the job's statuses on the sync channel until its run ends Idle with files on both sides.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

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

}  // namespace
