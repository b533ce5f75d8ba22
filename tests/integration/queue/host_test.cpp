// The queue as the page reaches it: the test host's WebSocket, an access-key account on moto,
// grants from the host's scripted dialogs, a folder uploaded and downloaded again, and every
// row's final StateChanged on the transfers channel.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include <fmt/format.h>

#include "platform/json/writer.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/host_client.hpp"
#include "tests/support/server.hpp"
#include "tests/unit/core/transfer/support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;

// Drives the transfer queue through a real test host process, sending JSON commands over its
// socket and reading back answers and event frames. Each test gets its own temporary directory and
// host, and every request takes the next id so its answer can be matched. A test must connect an
// account and subscribe to transfers before it calls run, because run learns the outcome of rows
// only from StateChanged events. Local paths reach the queue as grant ids, obtained by scripting
// the host's dialog first.
class QueueHost : public ::testing::Test {
 protected:
  std::string call(const char* command, const std::string& args) {
    const std::uint64_t id = next_id_++;
    host_.invoke(id, command, args);
    return host_.answer(id);
  }
  // A plain text search, not a parser: it returns the first string value under that name at any
  // depth, leaves escapes undecoded, and gives an empty string when the name is missing or its
  // value is not a string.
  std::string field(const std::string& frame, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    const auto at = frame.find(key);
    if (at == std::string::npos) return {};
    return frame.substr(at + key.size(), frame.find('"', at + key.size()) - at - key.size());
  }
  // The scripted pick has to be set before the command that opens the dialog, since that command
  // takes its answer from it.
  std::string grant(const stdfs::path& path, const char* command) {
    call("host_pick", R"({"paths":[)" + qv::json::to_quoted(path.string()) + "]}");
    return field(call(command, "{}"), "grantId");
  }
  // Sends the enqueue and reads frames until every row it answered has a final state; returns
  // the final state names by id.
  std::map<std::string, std::string> run(const char* command, const std::string& request) {
    const std::uint64_t id = next_id_++;
    host_.invoke(id, command, R"({"request":)" + request + "}");
    std::set<std::string> rows;
    std::map<std::string, std::string> finals;
    bool answered = false;
    // Events can arrive before the answer that names their rows, so finals are collected from the
    // start and the loop ends only once the answer is in and the counts match. An answer with no
    // rows ends it at once.
    while (!answered || finals.size() < rows.size()) {
      const std::string frame(host_.next());
      if (frame.starts_with(R"({"type":"answer")")) {
        // The comma after the id keeps request 1 from matching an answer to request 12.
        if (frame.find(fmt::format(R"("id":{},)", id)) == std::string::npos) continue;
        EXPECT_NE(frame.find(R"("ok":true)"), std::string::npos) << frame;
        // EXPECT_NE does not leave the function, and a refused enqueue names no rows to wait for.
        if (frame.find(R"("ok":true)") == std::string::npos) return finals;
        answered = true;
        for (auto at = frame.find(R"("transferId":")"); at != std::string::npos;
             at = frame.find(R"("transferId":")", at + 1)) {
          // 14 is the length of the searched key with its opening quote, so the id runs from there
          // to the next quote.
          rows.insert(frame.substr(at + 14, frame.find('"', at + 14) - at - 14));
        }
        continue;
      }
      if (frame.find(R"("event":"StateChanged")") == std::string::npos) continue;
      const std::string state = field(frame, "state");
      if (state == "Completed" || state == "Skipped" || state == "Failed" || state == "Cancelled") {
        finals[field(frame, "transferId")] = state;
      }
    }
    return finals;
  }

  qv::testing::TempDir dir_;
  // Declared after dir_ because its home lies inside it; members are destroyed in reverse, so the
  // host goes before the directory.
  qv::test::HostClient host_{std::string(std::getenv("QV_BINARY_DIR")) + "/tests/host/qv_test_host", dir_ / "home"};
  std::uint64_t next_id_ = 1;
};

TEST_F(QueueHost, AFolderGoesUpAndComesBackDownThroughTheHost) {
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
  const std::string bucket = qv::test::unique_name("qv-queue-host");
  {
    qv::core::transfer::testing::Fixture f;
    f.create_bucket(f.client(moto), bucket);
  }
  // A fresh home has no transfers, so the subscription answers with an empty list.
  EXPECT_NE(call("transfers_subscribe", R"({"onEvent":{"$channel":1}})").find(R"("value":[])"), std::string::npos);

  const stdfs::path src = dir_ / "tree";
  stdfs::create_directories(src / "sub");
  // Odd numbers go into sub and even ones into the top folder, each file holding its own number:
  // f7.txt is in sub with "7", f4.txt is on top with "4".
  for (int i = 0; i < 20; ++i)
    qv::testing::write_file(src / (i % 2 ? "sub" : ".") / fmt::format("f{}.txt", i), std::to_string(i));
  const std::string folder = grant(src, "fs_pick_upload_folder");
  const auto up = run("transfers_enqueue_upload", R"({"accountContextId":")" + account + R"(","bucket":")" + bucket +
                                                      R"(","keyPrefix":"h","sources":[")" + folder +
                                                      R"("],"onConflict":"Ask","overwriteConfirmed":false})");
  ASSERT_EQ(up.size(), 20u);
  for (const auto& [id, state] : up) EXPECT_EQ(state, "Completed") << id;

  const stdfs::path dl = dir_ / "dl";
  stdfs::create_directories(dl);
  const std::string into = grant(dl, "fs_pick_download_dir");
  // This command takes its request as a positional array, where the upload takes an object; run
  // wraps either under "request".
  const auto down_ok =
      run("transfers_enqueue_download",
          R"([")" + account + R"(", ")" + bucket + R"(", [], ["h/"], ")" + into + R"(", {"Skip": null}, false])");
  ASSERT_EQ(down_ok.size(), 20u);
  for (const auto& [id, state] : down_ok) EXPECT_EQ(state, "Completed") << id;
  EXPECT_EQ(qv::testing::read_file(dl / "h" / "tree" / "sub" / "f7.txt"), "7");
  EXPECT_EQ(qv::testing::read_file(dl / "h" / "tree" / "f4.txt"), "4");
}

}  // namespace
