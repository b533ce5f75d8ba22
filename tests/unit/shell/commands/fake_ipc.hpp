#pragma once
// In-memory stand-ins for the transport's Responder and Channel, with waits for answers.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop/ipc.hpp"

namespace qv::testing {

struct Answer {
  enum class Type { Resolved, RejectedJson, RejectedText } type;
  std::string text;
  int order = 0;  // 1 for the first answer recorded by the board, 2 for the next...
};

// Collects the answers of many calls, in the order they arrive.
class AnswerBoard {
 public:
  void record(int call, Answer answer) {
    std::lock_guard lock(mutex_);
    answer.order = ++count_;
    answers_.resize(std::max<std::size_t>(answers_.size(), call + 1));
    answers_[call] = std::move(answer);
    cv_.notify_all();
  }
  // Waits until `call` is answered (or the timeout passes) and returns its answer.
  std::optional<Answer> wait(int call, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return static_cast<std::size_t>(call) < answers_.size() && answers_[call]; });
    if (static_cast<std::size_t>(call) < answers_.size()) return answers_[call];
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
  std::vector<std::optional<Answer>> answers_;
};

class FakeResponder final : public desktop::Responder {
 public:
  FakeResponder(std::shared_ptr<AnswerBoard> board, int call) : board_(std::move(board)), call_(call) {}
  void resolve(std::string json_text) override { answer(Answer::Type::Resolved, std::move(json_text)); }
  void reject_json(std::string json_text) override { answer(Answer::Type::RejectedJson, std::move(json_text)); }
  void reject_text(std::string text) override { answer(Answer::Type::RejectedText, std::move(text)); }

 private:
  void answer(Answer::Type type, std::string text) {
    if (answered_) return;
    answered_ = true;
    board_->record(call_, Answer{type, std::move(text)});
  }
  std::shared_ptr<AnswerBoard> board_;
  int call_;
  bool answered_ = false;
};

class FakeChannel final : public desktop::Channel {
 public:
  explicit FakeChannel(std::uint64_t id) : id_(id) {}
  bool send(std::string json_text) override {
    std::lock_guard lock(mutex_);
    if (!alive || closed_) return false;
    messages.push_back(std::move(json_text));
    return true;
  }
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  std::uint64_t id() const override { return id_; }

  std::mutex mutex_;
  bool alive = true;
  std::vector<std::string> messages;

 private:
  std::uint64_t id_;
  bool closed_ = false;
};

// Invokes commands the way the page does, through a dispatcher, and keeps every channel a call
// opens, by its id.
class IpcCaller {
 public:
  // Runs `command` with its arguments' JSON and waits for its answer ("<none>" after the
  // timeout, with a failure recorded).
  template <class Dispatch>
  Answer invoke(Dispatch& dispatch, std::string command, std::string args_json, std::chrono::milliseconds timeout) {
    desktop::InvokeCall c;
    c.command = std::move(command);
    c.args_json = std::move(args_json);
    const int id = calls_++;
    c.responder = std::make_unique<FakeResponder>(board_, id);
    c.open_channel = [this](std::uint64_t n) -> desktop::ChannelPtr {
      auto ch = std::make_shared<FakeChannel>(n);
      std::lock_guard lock(mutex_);
      channels_[n] = ch;
      return ch;
    };
    EXPECT_TRUE(dispatch(c));
    auto a = board_->wait(id, timeout);
    EXPECT_TRUE(a.has_value());
    return a.value_or(Answer{Answer::Type::RejectedText, "<none>"});
  }

  // The channel a call opened under `id`; throws std::out_of_range when none did.
  std::shared_ptr<FakeChannel> channel(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    return channels_.at(id);
  }

  // How many calls were made so far.
  int calls() const { return calls_; }

 private:
  std::shared_ptr<AnswerBoard> board_ = std::make_shared<AnswerBoard>();
  int calls_ = 0;
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<FakeChannel>> channels_;
};

}  // namespace qv::testing
