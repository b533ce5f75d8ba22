// The journals of interrupted multipart uploads whose account was not connected when the
// start-up sweep ran (accounts start disconnected): the account's first connection of the run
// sweeps them by the same rules. Against Ceph RGW, which checks signatures, so an account with
// a wrong secret really fails to connect.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "core/app/app.hpp"
#include "core/transfer/journal/journal.hpp"
#include "core/transfer/recovery/recovery.hpp"
#include "platform/aws/multipart_uploads.hpp"
#include "platform/fs/time.hpp"
#include "platform/runtime/runtime.hpp"
#include "shell/commands/dispatcher.hpp"
#include "tests/support/s3_fixture.hpp"
#include "tests/support/server.hpp"
#include "tests/unit/core/accounts/support.hpp"
#include "tests/unit/shell/commands/fake_ipc.hpp"

namespace qv::core::app {
namespace {

using namespace qv::core::accounts::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using qv::testing::Answer;

constexpr std::int64_t kDay = 86'400'000;

class AccountJournalSweep : public ::testing::Test {
 protected:
  const qv::test::ServerInfo& rgw = qv::test::server("rgw");
  browse::testing::BrowseHarness seed{rgw};
  TempDir dir;
  rt::Runtime runtime{{.workers = 2, .blocking_threads = 4}};
  std::shared_ptr<shell::CoreSlot> slot = std::make_shared<shell::CoreSlot>();
  shell::Dispatcher dispatcher{runtime, slot, nullptr};
  qv::testing::IpcCaller ipc;
  std::shared_ptr<Core> core;
  const std::string bucket = qv::test::unique_name("qv-sweep");

  void SetUp() override {
    CapturedLog::instance();
    CoreOptions options;
    options.version = "1.0.0";
    options.account_options.data_dir = dir.path / "data";
    auto env = env_of({{"HOME", dir.path.string()}, {"AWS_CONFIG_FILE", (dir.path / "aws-config").string()}});
    auto store = std::make_shared<ScriptedStore>();
    AppOptions app;
    app.account_config = [env, store](const accounts::AccountOptions& o) {
      accounts::AccountManagerConfig c;
      c.data_dir = o.data_dir;
      c.default_region = o.default_region;
      c.env = env;
      c.secret_store = store;
      c.blocking = accounts::runtime_blocking_pool();
      return c;
    };
    core = new_app_core(std::move(options), runtime, std::move(app));
    ASSERT_TRUE(runtime.block_on(build_core(core)));
    slot->set(core);
    ASSERT_TRUE(seed.run(browse::testing::create_bucket(seed.client(), bucket)));
  }

  void TearDown() override { slot->set(nullptr); }

  Answer call(std::string command, std::string request_json) {
    return ipc.invoke(dispatcher, std::move(command), "{\"request\":" + request_json + "}", std::chrono::seconds(60));
  }

  std::string add_account(const std::string& secret) {
    Answer added =
        call("accounts_add", R"({"source":"AccessKey","displayName":"rgw","region":"us-east-1",)"
                             R"("credentials":{"accessKeyId":")" +
                                 rgw.access_key + R"(","secretAccessKey":")" + secret + R"("},"endpoint":{"url":")" +
                                 rgw.endpoint + R"(","forcePathStyle":true}})");
    EXPECT_EQ(added.type, Answer::Type::Resolved) << added.text;
    return json::parse(added.text).value("accountContextId", "");
  }

  Answer connect(const std::string& account) {
    return call("accounts_connect", R"({"accountContextId":")" + account + R"("})");
  }

  std::string create_upload(const std::string& key) {
    aws::s3::CreateMultipartUploadInput in;
    in.bucket = bucket;
    in.key = key;
    auto made = seed.run(seed.client()->create_multipart_upload(std::move(in)));
    if (!made) throw std::runtime_error(made.error().message);
    return made->upload_id;
  }

  // The upload ids the bucket lists as open.
  std::set<std::string> open_uploads() {
    aws::s3::ListMultipartUploadsInput in;
    in.bucket = bucket;
    auto answer = seed.run(seed.client()->send(aws::s3::list_multipart_uploads(in), {}, {}, {}));
    if (!answer) throw std::runtime_error(answer.error().message);
    auto page = aws::s3::parse_list_multipart_uploads(answer->body);
    if (!page) throw std::runtime_error("unreadable ListMultipartUploads answer");
    std::set<std::string> out;
    for (const auto& u : page->uploads) out.insert(u.upload_id);
    return out;
  }

  // A journal of an interrupted upload of `key` to `account`, created `age_ms` ago.
  std::filesystem::path journal(const std::string& account, const std::string& key,
                                std::optional<std::string> upload_id, std::int64_t age_ms,
                                std::optional<std::int64_t> upload_requested_at = std::nullopt) {
    transfer::JournalHeader h;
    h.direction = transfer::TransferDirection::Upload;
    h.account_context_id = account;
    h.bucket = bucket;
    h.key = key;
    h.local_path = (dir.path / key).string();
    h.total_bytes = 40 * 1024 * 1024;
    h.part_size = 16 * 1024 * 1024;
    h.upload_id = std::move(upload_id);
    h.upload_requested_at = upload_requested_at;
    h.created_at = qv::fs::now_unix_millis() - age_ms;
    std::filesystem::create_directories(core->journals->dir);
    const std::filesystem::path p = core->journals->dir / transfer::journal_digest(h);
    std::ofstream(p, std::ios::binary) << *transfer::serialize_journal_header(h);
    return p;
  }

  // The start-up sweep, as the set-up starts it, run to its end.
  void startup_sweep() {
    runtime.block_on(transfer::recover_retired_journals(
        transfer::JournalRecovery{core->journals, core->clients->source(ClientPurpose::Transfer)}));
  }
};

TEST_F(AccountJournalSweep, AnAccountsFirstConnectionAbortsTheUploadsOfItsRetiredJournals) {
  const std::string good = add_account(rgw.secret_key);
  const std::string bad = add_account("not-the-secret");
  ASSERT_FALSE(good.empty());
  ASSERT_FALSE(bad.empty());
  const std::string old_id = create_upload("old.bin");
  const std::string young_id = create_upload("young.bin");
  const std::string bad_old_id = create_upload("bad-old.bin");
  const std::string bad_young_id = create_upload("bad-young.bin");
  const auto old_journal = journal(good, "old.bin", old_id, 15 * kDay);
  const auto young_journal = journal(good, "young.bin", young_id, 13 * kDay);
  const auto bad_old = journal(bad, "bad-old.bin", bad_old_id, 15 * kDay);
  const auto bad_young = journal(bad, "bad-young.bin", bad_young_id, 13 * kDay);

  // At start-up no account is connected: the retired journals wait for their accounts.
  const std::size_t mark = CapturedLog::instance().mark();
  startup_sweep();
  EXPECT_EQ(CapturedLog::instance().count(
                "cannot abort an abandoned multipart upload yet; its account is not available", mark),
            2u);
  for (const auto& p : {old_journal, young_journal, bad_old, bad_young}) EXPECT_TRUE(std::filesystem::exists(p)) << p;

  // An account that fails to connect leaves its journals and uploads.
  EXPECT_NE(connect(bad).type, Answer::Type::Resolved);

  Answer connected = connect(good);
  ASSERT_EQ(connected.type, Answer::Type::Resolved) << connected.text;
  EXPECT_EQ(json::parse(connected.text)["status"], "Connected");
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::filesystem::exists(old_journal) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(std::filesystem::exists(old_journal)) << "the retired journal outlived its account's connection";
  EXPECT_TRUE(std::filesystem::exists(young_journal));
  EXPECT_TRUE(std::filesystem::exists(bad_old));
  EXPECT_TRUE(std::filesystem::exists(bad_young));
  const std::set<std::string> open = open_uploads();
  EXPECT_FALSE(open.contains(old_id));
  EXPECT_TRUE(open.contains(young_id));
  EXPECT_TRUE(open.contains(bad_old_id));
  EXPECT_TRUE(open.contains(bad_young_id));
  EXPECT_EQ(CapturedLog::instance().count("aborted a multipart upload", mark), 1u);
}

TEST_F(AccountJournalSweep, AFirstConnectionAbortsOnlyTheUploadItsJournalAskedFor) {
  // A retired journal that was stopped between sending its CreateMultipartUpload and recording
  // the answer. Another client (the same user through another tool) started an upload of the
  // key a second before: it is not this program's to abort. A journal that never asked for an
  // upload takes none of its key's with it.
  const std::string good = add_account(rgw.secret_key);
  ASSERT_FALSE(good.empty());
  const std::string theirs = create_upload("shared.bin");
  std::this_thread::sleep_for(1100ms);
  const std::int64_t asked = qv::fs::now_unix_millis();
  const std::string ours = create_upload("shared.bin");
  const std::string unasked = create_upload("unasked.bin");
  const auto asking = journal(good, "shared.bin", std::nullopt, 15 * kDay, asked);
  const auto never_asked = journal(good, "unasked.bin", std::nullopt, 15 * kDay);

  // At start-up the journal that never asked needs no account and is discarded; the other
  // waits for its account.
  const std::size_t mark = CapturedLog::instance().mark();
  startup_sweep();
  EXPECT_FALSE(std::filesystem::exists(never_asked));
  EXPECT_TRUE(std::filesystem::exists(asking));
  Answer connected = connect(good);
  ASSERT_EQ(connected.type, Answer::Type::Resolved) << connected.text;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::filesystem::exists(asking) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(std::filesystem::exists(asking));
  const std::set<std::string> open = open_uploads();
  EXPECT_FALSE(open.contains(ours)) << "the upload the journal asked for is still open";
  EXPECT_TRUE(open.contains(theirs)) << "another client's upload of the key was aborted";
  EXPECT_TRUE(open.contains(unasked)) << "a journal that never asked for an upload aborted one";
  EXPECT_EQ(CapturedLog::instance().count("aborted a multipart upload", mark), 1u);
}

}  // namespace
}  // namespace qv::core::app
