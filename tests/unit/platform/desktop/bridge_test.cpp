#include "platform/desktop/bridge.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>
#include <vector>

namespace qv::desktop {
namespace {

using nlohmann::json;

TEST(CallFrame, ReadsInvokeAndRawFrames) {
  auto invoke = parse_call_frame(
      R"({"type":"invoke","id":17,"cmd":"objects_list","args":"{\"request\":{},\"onEvent\":{\"$channel\":4}}"})");
  ASSERT_TRUE(invoke.has_value());
  EXPECT_EQ(invoke->id, 17u);
  EXPECT_EQ(invoke->command, "objects_list");
  // The arguments stay text, exactly as the page wrote them.
  EXPECT_EQ(invoke->args_json, R"({"request":{},"onEvent":{"$channel":4}})");
  EXPECT_FALSE(invoke->raw_payload.has_value());

  auto raw = parse_call_frame(R"({"type":"raw","id":18,"cmd":"app_info","bytes":"AAEC"})");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->raw_payload, std::string("\x00\x01\x02", 3));
  EXPECT_FALSE(raw->args_json.has_value());
}

TEST(CallFrame, RefusesMalformedFramesNamingTheCallWhenItCan) {
  struct Case {
    const char* text;
    bool has_id;
  };
  const std::vector<Case> cases = {
      {"not json", false},
      {"[1,2]", false},
      {R"({"type":"invoke","cmd":"app_info","args":"{}"})", false},
      {R"({"type":"invoke","id":0,"cmd":"app_info","args":"{}"})", false},
      {R"({"type":"invoke","id":-3,"cmd":"app_info","args":"{}"})", false},
      {R"({"type":"invoke","id":1.5,"cmd":"app_info","args":"{}"})", false},
      {R"({"type":"invoke","id":"7","cmd":"app_info","args":"{}"})", false},
      {R"({"type":"invoke","id":7,"args":"{}"})", true},
      {R"({"type":"invoke","id":7,"cmd":"app_info","args":{}})", true},
      {R"({"type":"invoke","id":7,"cmd":"app_info"})", true},
      {R"({"type":"raw","id":7,"cmd":"app_info"})", true},
      {R"({"type":"other","id":7,"cmd":"app_info","args":"{}"})", true},
  };
  for (const Case& c : cases) {
    auto frame = parse_call_frame(c.text);
    ASSERT_FALSE(frame.has_value()) << c.text;
    EXPECT_EQ(frame.error().id.has_value(), c.has_id) << c.text;
  }
}

TEST(PageFrames, HaveTheDocumentedShapes) {
  EXPECT_EQ(json::parse(answer_value_frame(3, R"({"a":1})")),
            json::parse(R"({"type":"answer","id":3,"ok":true,"value":{"a":1}})"));
  EXPECT_EQ(json::parse(answer_error_frame(3, R"({"kind":"Internal","message":"x"})")),
            json::parse(R"({"type":"answer","id":3,"ok":false,"error":{"kind":"Internal","message":"x"}})"));
  EXPECT_EQ(json::parse(answer_text_error_frame(3, "command \"x\"\n not found")),
            json::parse(R"({"type":"answer","id":3,"ok":false,"error":"command \"x\"\n not found"})"));
  EXPECT_EQ(json::parse(channel_message_frame(4, 0, R"({"event":"Done"})")),
            json::parse(R"({"type":"channel","channel":4,"index":0,"message":{"event":"Done"}})"));
  EXPECT_EQ(json::parse(channel_end_frame(4, 2)),
            json::parse(R"({"type":"channel","channel":4,"index":2,"end":true})"));
  // Text that is not UTF-8 still gives valid JSON.
  EXPECT_TRUE(json::accept(answer_text_error_frame(1, "bad \xff byte")));
}

// An outbox on a private main context that the test iterates itself.
class Outbox : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = g_main_context_new();
    outbox_ = PageOutbox::create(context_, [this](std::vector<std::string> frames) {
      batches_.push_back(frames.size());
      for (auto& f : frames) delivered_.push_back(json::parse(f));
    });
  }
  void TearDown() override {
    outbox_.reset();
    while (g_main_context_iteration(context_, FALSE)) {}
    g_main_context_unref(context_);
  }
  void drain() {
    while (g_main_context_iteration(context_, FALSE)) {}
  }

  GMainContext* context_ = nullptr;
  std::shared_ptr<PageOutbox> outbox_;
  std::vector<json> delivered_;
  std::vector<std::size_t> batches_;
};

TEST_F(Outbox, AnswersOnceAndSettlesAnAbandonedCall) {
  const auto gen = outbox_->generation();
  {
    auto responder = outbox_->responder(5, gen);
    responder->resolve("42");
    responder->reject_text("ignored: the call is answered");
  }
  { auto abandoned = outbox_->responder(6, gen); }
  drain();
  ASSERT_EQ(delivered_.size(), 2u);
  EXPECT_EQ(delivered_[0], json::parse(R"({"type":"answer","id":5,"ok":true,"value":42})"));
  EXPECT_EQ(delivered_[1]["id"], 6);
  EXPECT_EQ(delivered_[1]["ok"], false);
  EXPECT_TRUE(delivered_[1]["error"].is_string());
}

TEST_F(Outbox, ChannelMessagesFromManyThreadsArriveNumberedInOrderAndEnd) {
  const auto gen = outbox_->generation();
  auto channel = outbox_->channel(4, gen);
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(outbox_->channel(4, gen), channel);  // one channel per page-chosen number
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(channel->send(json{{"event", "Progress"}, {"t", t}, {"i", i}}.dump()));
      }
    });
  }
  for (auto& th : threads) th.join();
  channel->close();
  channel->close();
  EXPECT_FALSE(channel->send(R"({"event":"Late"})"));
  drain();

  ASSERT_EQ(delivered_.size(), std::size_t{kThreads * kEach + 1});
  std::vector<int> last_of_thread(kThreads, -1);
  for (std::size_t i = 0; i < delivered_.size(); ++i) {
    EXPECT_EQ(delivered_[i]["index"], i);
    if (i + 1 == delivered_.size()) {
      EXPECT_EQ(delivered_[i]["end"], true);
    } else {
      // Each thread's messages keep their order too.
      const int t = delivered_[i]["message"]["t"];
      const int n = delivered_[i]["message"]["i"];
      EXPECT_EQ(n, last_of_thread[t] + 1);
      last_of_thread[t] = n;
    }
  }
  // Messages queued before the main loop ran reach the page in few batches, not one by one.
  EXPECT_LT(batches_.size(), delivered_.size());
}

TEST_F(Outbox, AGonePageGetsNothingAndItsChannelsReportNotDelivered) {
  const auto old_gen = outbox_->generation();
  auto channel = outbox_->channel(1, old_gen);
  auto responder = outbox_->responder(9, old_gen);
  ASSERT_TRUE(channel->send(R"({"event":"Queued"})"));
  outbox_->next_generation();  // reload: queued frames of the old page are dropped
  EXPECT_FALSE(channel->send(R"({"event":"After"})"));
  responder->resolve("1");
  EXPECT_EQ(outbox_->channel(2, old_gen), nullptr);

  const auto new_gen = outbox_->generation();
  EXPECT_NE(new_gen, old_gen);
  auto fresh = outbox_->channel(1, new_gen);
  ASSERT_NE(fresh, channel);
  EXPECT_TRUE(fresh->send(R"({"event":"New"})"));
  drain();
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0]["message"]["event"], "New");
  EXPECT_EQ(delivered_[0]["index"], 0);

  outbox_->shut();  // window closed
  EXPECT_FALSE(fresh->send(R"({"event":"Closed"})"));
  EXPECT_EQ(outbox_->channel(3, outbox_->generation()), nullptr);
  EXPECT_FALSE(outbox_->push(outbox_->generation(), "{}"));
}

TEST_F(Outbox, ResponderOutlivingTheOutboxIsHarmless) {
  auto responder = outbox_->responder(1, outbox_->generation());
  auto channel = outbox_->channel(1, outbox_->generation());
  outbox_.reset();
  responder->resolve("1");
  EXPECT_FALSE(channel->send("{}"));
  drain();
  EXPECT_TRUE(delivered_.empty());
}

}  // namespace
}  // namespace qv::desktop
