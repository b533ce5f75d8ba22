// The delete commands as the page calls them: through the dispatcher, with the request records
// read from the call's arguments and the run's messages on the call's channel.

#include <gtest/gtest.h>

#include <thread>

#include "core/app/core.hpp"
#include "shell/commands/dispatcher.hpp"
#include "tests/integration/delete/fixture.hpp"
#include "tests/unit/shell/commands/fake_ipc.hpp"

namespace qv::core::deletion::testing {
namespace {

using nlohmann::json;
using qv::testing::Answer;

// Each test gets its own core, slot and bucket. A call goes from `ipc_` through `dispatcher_` to
// the core in `slot_`, whose delete service works on the harness's runtime and client source, so
// `h_` can prepare and inspect the same server.
class DeleteCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    CoreOptions options;
    options.version = "1.0.0";
    options.account_options.data_dir = std::filesystem::temp_directory_path() / test::unique_name("qv-del-cmd");
    core_ = new_core(std::move(options));
    // Swapped in before the slot is filled, so no command can reach the service the core was built
    // with.
    core_->deletes = std::make_shared<DeleteService>(h_.runtime, h_.source, DeleteHarness::fast());
    slot_->set(core_);
    ASSERT_TRUE(h_.run(browse::testing::create_bucket(h_.client(), bucket_)));
  }
  // Empties the slot while the harness is still alive; `h_` is declared first and so destroyed
  // last.
  void TearDown() override { slot_->set(nullptr); }

  // The arguments are joined as text so that a request of any shape goes in unchanged. Channel 0
  // means no channel; `{}` with channel 7 gives `{"request":{},"onEvent":{"$channel":7}}`.
  Answer call(std::string command, std::string request_json, std::uint64_t channel = 0) {
    std::string args = "{\"request\":" + request_json;
    if (channel != 0) args += ",\"onEvent\":{\"$channel\":" + std::to_string(channel) + "}";
    return ipc_.invoke(dispatcher_, std::move(command), args + "}", std::chrono::seconds(60));
  }

  // Polls until the last message is something other than Progress, which marks the end of a run.
  // 1200 rounds of 50 ms give it about a minute.
  std::vector<json> wait_final(std::uint64_t channel) {
    for (int i = 0; i < 1200; ++i) {
      {
        // The lock is released before the sleep below, so the sender can append messages between
        // two looks.
        auto ch = ipc_.channel(channel);
        std::lock_guard lock(ch->mutex_);
        if (!ch->messages.empty() && json::parse(ch->messages.back())["event"] != "Progress") {
          std::vector<json> out;
          for (const auto& m : ch->messages) out.push_back(json::parse(m));
          return out;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the delete did not end";
    // The empty list makes the caller's size assertion end the test.
    return {};
  }

  // Members are built in declaration order: `dispatcher_` takes the runtime of `h_` and a filled
  // `slot_` pointer, so both must stay above it.
  DeleteHarness h_{test::server("moto")};
  std::string bucket_ = test::unique_name("qv-del-cmd");
  std::shared_ptr<Core> core_;
  std::shared_ptr<shell::CoreSlot> slot_ = std::make_shared<shell::CoreSlot>();
  shell::Dispatcher dispatcher_{h_.runtime, slot_, nullptr};
  qv::testing::IpcCaller ipc_;
};

TEST_F(DeleteCommands, PlanExecuteAndListThroughTheDispatcher) {
  ASSERT_TRUE(h_.run(browse::testing::put_objects(h_.client(), bucket_, {"f/a", "f/b", "keep"}, 3)));
  // The array form of the request plans like the object form.
  Answer planned =
      call("objects_delete_plan", json::array({kAccount, bucket_, {"Current", json::array(), {"f/"}}}).dump());
  ASSERT_EQ(planned.type, Answer::Type::Resolved) << planned.text;
  const json plan = json::parse(planned.text);
  std::vector<std::string> members;
  for (const auto& [k, v] : plan.items()) members.push_back(k);
  EXPECT_EQ(plan["objectCount"], 2);
  EXPECT_EQ(plan["confirmationPhrase"], "f");
  EXPECT_EQ(planned.text.find(' '), std::string::npos);
  // Parsing into `json` sorts the members, so the order is checked on the raw text: these 16
  // characters show that the plan id is written first.
  EXPECT_EQ(planned.text.substr(0, 16), "{\"deletePlanId\":");

  // The phrase differs in case only. The refusal must leave the plan in place, because the next
  // call uses the same id. It has its own channel, so channel 8 holds nothing but the real run.
  Answer wrong =
      call("objects_delete_execute", json{{"deletePlanId", plan["deletePlanId"]}, {"confirmation", "F"}}.dump(), 7);
  EXPECT_EQ(wrong.type, Answer::Type::RejectedJson);
  EXPECT_NE(wrong.text.find("\"field\":\"confirmation\""), std::string::npos) << wrong.text;
  Answer started =
      call("objects_delete_execute", json{{"deletePlanId", plan["deletePlanId"]}, {"confirmation", "f"}}.dump(), 8);
  ASSERT_EQ(started.type, Answer::Type::Resolved) << started.text;
  const std::string delete_id = json::parse(started.text)["deleteId"];
  EXPECT_EQ(delete_id.rfind("del-", 0), 0u);
  const auto messages = wait_final(8);
  // Two objects fit in one request, which gives one Progress and then the final message.
  ASSERT_EQ(messages.size(), 2u);
  // Both sides go through `json` and are dumped again, so this compares the exact set of members
  // and values but not their order.
  EXPECT_EQ(messages[0].dump(), json::parse(R"({"event":"Progress","deleteId":")" + delete_id +
                                            R"(","accountContextId":"acct-test","bucket":")" + bucket_ +
                                            R"(","deleted":2,"failed":0,"total":2})")
                                    .dump());
  EXPECT_EQ(messages[1]["event"], "Done");
  EXPECT_EQ(all_keys(h_, bucket_), std::vector<std::string>{"keep"});

  // The run is already over here; cancelling it still resolves, with null.
  Answer cancelled = call("objects_delete_cancel", json{{"deleteId", delete_id}}.dump());
  EXPECT_EQ(cancelled.type, Answer::Type::Resolved);
  EXPECT_EQ(cancelled.text, "null");

  Answer listed =
      call("objects_list_versions", json{{"accountContextId", kAccount}, {"bucket", bucket_}, {"key", "keep"}}.dump());
  ASSERT_EQ(listed.type, Answer::Type::Resolved) << listed.text;
  const json listing = json::parse(listed.text);
  ASSERT_EQ(listing["versions"].size(), 1u);
  EXPECT_EQ(listing["versions"][0]["key"], "keep");
  EXPECT_EQ(listing["truncated"], false);
}

TEST_F(DeleteCommands, UnreadableRequestsNeverReachTheService) {
  // `text` is the start of the expected message. The check uses `rfind` at position 0, so whatever
  // the parser adds after it may vary.
  struct Case {
    const char* command;
    std::string request;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"objects_delete_plan",
       json{{"accountContextId", kAccount},
            {"bucket", bucket_},
            {"selection", {{"mode", "current"}, {"keys", json::array()}, {"prefixes", json::array()}}}}
           .dump(),
       "invalid args `request` for command `objects_delete_plan`: unknown variant `current`, expected `Current` or "
       "`Versions`"},
      {"objects_delete_plan",
       json{{"accountContextId", kAccount}, {"bucket", bucket_}, {"selection", {{"keys", json::array()}}}}.dump(),
       "invalid args `request` for command `objects_delete_plan`: missing field `mode`"},
      {"objects_delete_execute", "{}",
       "invalid args `request` for command `objects_delete_execute`: missing field `deletePlanId`"},
      {"objects_delete_cancel", "[]", "invalid args `request` for command `objects_delete_cancel`: invalid length 0"},
      {"objects_list_versions", json{{"accountContextId", kAccount}, {"bucket", bucket_}, {"key", 1}}.dump(),
       "invalid args `request` for command `objects_list_versions`: invalid type"},
  };
  for (const auto& c : cases) {
    Answer a = call(c.command, c.request, 3);
    // A request that cannot be read is rejected as plain text, while a refusal by the service,
    // such as a wrong phrase, arrives as JSON with a field. The type therefore shows which layer
    // answered.
    EXPECT_EQ(a.type, Answer::Type::RejectedText) << c.command;
    EXPECT_EQ(a.text.rfind(c.text, 0), 0u) << a.text;
  }
}

}  // namespace
}  // namespace qv::core::deletion::testing
