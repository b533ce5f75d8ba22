// A multipart upload whose host is killed while the answer of its CompleteMultipartUpload is on
// its way: the fault proxy holds the answer after the service has completed the upload, the
// test host is killed, and a new host on the same data folder is given the same upload again.
// Run against moto and against Ceph RGW (which keeps no checksums).

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json/writer.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/host_client.hpp"
#include "tests/support/server.hpp"
#include "tests/unit/core/transfer/support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` has passed.
template <class F>
bool eventually(F done, std::chrono::seconds limit = 120s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class Host {
 public:
  explicit Host(const stdfs::path& home)
      : client_(std::string(std::getenv("QV_BINARY_DIR")) + "/tests/host/qv_test_host", home) {}

  std::string call(const char* command, const std::string& args) {
    const std::uint64_t id = next_id_++;
    client_.invoke(id, command, args);
    return client_.answer(id);
  }
  static json value(const std::string& frame) { return json::parse(frame)["value"]; }

  std::string grant_file(const stdfs::path& path) {
    call("host_pick", R"({"paths":[)" + qv::json::to_quoted(path.string()) + "]}");
    const json picked = value(call("fs_pick_upload_files", "{}"));
    return picked.is_array() && !picked.empty() ? picked[0].value("grantId", "") : "";
  }

  // Enqueues one upload and reads the transfers channel (1) until its row ends or asks for a
  // decision; returns that state.
  std::string upload(const std::string& account, const std::string& bucket, const std::string& grant) {
    call("transfers_subscribe", R"({"onEvent":{"$channel":1}})");
    const std::uint64_t id = next_id_++;
    client_.invoke(id, "transfers_enqueue_upload",
                   R"({"request":{"accountContextId":")" + account + R"(","bucket":")" + bucket +
                       R"(","keyPrefix":"up","sources":[")" + grant +
                       R"("],"onConflict":"Ask","overwriteConfirmed":false}})");
    for (;;) {
      const json frame = json::parse(std::string(client_.next()));
      if (frame.value("type", "") == "answer" && frame.value("id", 0u) == id && !frame.value("ok", false)) {
        return "refused: " + frame.dump();
      }
      if (frame.value("type", "") != "channel" || !frame.contains("message")) continue;
      const json& m = frame["message"];
      if (m.value("event", "") == "ConflictDetected") return "NeedsDecision";
      if (m.value("event", "") != "StateChanged") continue;
      const std::string state = m.value("state", "");
      if (state == "Completed" || state == "Skipped" || state == "Failed" || state == "Cancelled" ||
          state == "NeedsDecision") {
        return state;
      }
    }
  }

  pid_t pid() const { return client_.pid(); }

 private:
  qv::test::HostClient client_;
  std::uint64_t next_id_ = 1;
};

std::vector<stdfs::path> journals_in(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".jsonl") out.push_back(e.path());
  }
  return out;
}

class KilledDuringComplete : public ::testing::TestWithParam<const char*> {};

TEST_P(KilledDuringComplete, TheUploadIsRecognisedAsCompletedAndItsJournalGoes) {
  const qv::test::ServerInfo& server = qv::test::server(GetParam());
  qv::core::transfer::testing::Fixture f;
  const auto direct = f.client(server);
  const std::string bucket = qv::test::unique_name("qv-kill");
  f.create_bucket(direct, bucket);
  const std::string key = "up/big.bin";

  qv::testing::TempDir dir;
  const stdfs::path home = dir / "home";
  const stdfs::path journals = home / "data" / "com.quorvane.objectbrowse" / "transfers";
  const stdfs::path file = dir / "big.bin";
  std::string bytes(16 * 1024 * 1024 + 4096, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 7);
  qv::testing::write_file(file, bytes);

  stdfs::create_directories(home / ".aws");
  qv::testing::write_file(home / ".aws" / "credentials", "[qvkill]\naws_access_key_id = " + server.access_key +
                                                             "\naws_secret_access_key = " + server.secret_key + "\n");
  qv::testing::write_file(home / ".aws" / "config", "[profile qvkill]\nregion = " + server.region + "\n");
  // The hosts inherit this environment: nothing but the profile's own settings.
  ::setenv("AWS_CONFIG_FILE", (home / ".aws" / "config").c_str(), 1);
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", (home / ".aws" / "credentials").c_str(), 1);
  for (const char* name : {"AWS_PROFILE", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                           "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL_STS"}) {
    ::unsetenv(name);
  }

  qv::test::FaultProxy proxy{server};
  // The complete is carried out by the service; its answer never reaches the host.
  const int held =
      proxy.add_rule(R"({"match": {"method": "POST", "query": "uploadId="}, "action": {"delay_headers": 600}})");

  std::string account;
  {
    std::optional<Host> first(std::in_place, home);
    // A profile account: its keys live in the shared credentials file, so the second host
    // reads them again (a secret kept only in memory would not outlive the first one).
    std::string add;
    qv::json::Writer w(add);
    w.begin_object().key("request").begin_object();
    w.member("source", "Profile")
        .member("profileName", "qvkill")
        .member("displayName", "killed")
        .member("region", server.region);
    w.key("endpoint").begin_object().member("url", proxy.endpoint()).member("forcePathStyle", true).end_object();
    w.end_object().end_object();
    account = Host::value(first->call("accounts_add", add)).value("accountContextId", "");
    ASSERT_FALSE(account.empty());
    first->call("accounts_connect", R"({"request":{"accountContextId":")" + account + R"("}})");
    const std::string grant = first->grant_file(file);
    ASSERT_FALSE(grant.empty());
    first->call("transfers_subscribe", R"({"onEvent":{"$channel":1}})");
    first->call("transfers_enqueue_upload", R"({"request":{"accountContextId":")" + account + R"(","bucket":")" +
                                                bucket + R"(","keyPrefix":"up","sources":[")" + grant +
                                                R"("],"onConflict":"Ask","overwriteConfirmed":false}})");
    // The complete has reached the service and the object stands at the key.
    ASSERT_TRUE(eventually([&] {
      for (const json& r : proxy.rules())
        if (r.value("id", -1) == held) return r.value("matched", 0) >= 1;
      return false;
    }));
    ASSERT_TRUE(eventually([&] {
      qv::aws::s3::HeadObjectInput in;
      in.bucket = bucket;
      in.key = key;
      return f.run(direct.client->head_object(std::move(in))).has_value();
    }));
    ::kill(first->pid(), SIGKILL);
    first.reset();
  }
  proxy.clear_rules();
  const auto left = journals_in(journals);
  ASSERT_EQ(left.size(), 1u) << "the killed run left no journal";
  proxy.clear_log();

  Host second(home);
  second.call("accounts_connect", R"({"request":{"accountContextId":")" + account + R"("}})");
  const std::string grant = second.grant_file(file);
  ASSERT_FALSE(grant.empty());
  EXPECT_EQ(second.upload(account, bucket, grant), "Completed");
  // The row ends before its journal's files are deleted.
  EXPECT_TRUE(eventually([&] { return journals_in(journals).empty(); }, 30s));

  // Nothing was sent again: no new multipart upload, no part, no complete.
  for (const json& r : proxy.log()) {
    const std::string method = r.value("method", "");
    EXPECT_FALSE(method == "POST" || method == "PUT") << r.dump();
  }
  qv::aws::s3::HeadObjectInput in;
  in.bucket = bucket;
  in.key = key;
  auto head = f.run(direct.client->head_object(std::move(in)));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->content_length.value_or(0), bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Servers, KilledDuringComplete, ::testing::Values("moto", "rgw"));

}  // namespace
