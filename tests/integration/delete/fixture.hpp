#pragma once
// The delete service over one test server (or a fault proxy in front of it), with a retry
// timing that does not wait, and a sink that collects a delete's channel messages.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/delete/service.hpp"
#include "tests/support/s3_fixture.hpp"

namespace qv::core::deletion::testing {

using browse::testing::kAccount;
using browse::testing::TestSource;

// Retries at once: the waits between attempts are the retry loop's own business.
inline transfer::RetryTiming instant_retries() {
  return transfer::RetryTiming{[] { return std::chrono::system_clock::now(); },
                               [](std::chrono::nanoseconds) -> boost::asio::awaitable<void> { co_return; }};
}

// The messages of one delete; refuses every send after `accept_limit` messages.
class DeleteMessages {
 public:
  explicit DeleteMessages(std::size_t accept_limit = SIZE_MAX) : limit_(accept_limit) {}
  DeleteEventSink sink() {
    return [this](DeleteEvent e) {
      std::lock_guard lock(mutex_);
      ++attempts_;
      if (messages_.size() >= limit_) return false;
      messages_.push_back(nlohmann::json::parse(to_json_text(e)));
      cv_.notify_all();
      return true;
    };
  }
  // Waits for Done or Failed; false on time-out.
  bool wait_final(std::chrono::seconds timeout = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return !messages_.empty() && messages_.back()["event"] != "Progress"; });
  }
  bool wait_count(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
  }
  std::vector<nlohmann::json> all() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::size_t attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

 private:
  std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> messages_;
  std::size_t attempts_ = 0;
};

struct DeleteHarness {
  explicit DeleteHarness(const test::ServerInfo& server, DeleteServiceOptions options = fast())
      : source(std::make_shared<TestSource>(transport, server)), service(runtime, source, std::move(options)) {}
  ~DeleteHarness() {
    source.reset();
    transport.reset();
    http.reset();
  }

  static DeleteServiceOptions fast() {
    DeleteServiceOptions o;
    o.retry_timing = instant_retries();
    return o;
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return runtime.block_on(std::move(a));
  }

  std::expected<DeletePlan, CoreError> plan(std::string bucket, DeleteSelection selection) {
    return run(service.plan_delete(DeletePlanRequest{kAccount, std::move(bucket), std::move(selection)}));
  }

  // Executes and waits for the final message; answers every message.
  std::vector<nlohmann::json> execute(const DeletePlan& plan, std::optional<std::string> confirmation) {
    DeleteMessages messages;
    auto id =
        service.execute_delete(DeleteExecuteRequest{plan.delete_plan_id, std::move(confirmation)}, messages.sink());
    EXPECT_TRUE(id.has_value()) << (id ? "" : to_json_text(id.error()));
    if (!id) return {};
    EXPECT_TRUE(messages.wait_final());
    return messages.all();
  }

  std::shared_ptr<aws::S3Client> client() { return source->s3_client_for(kAccount, "us-east-1")->client; }

  rt::Runtime runtime{rt::RuntimeOptions{4, 4}};
  std::shared_ptr<http::Client> http = std::make_shared<http::Client>(runtime.executor());
  std::shared_ptr<aws::Transport> transport = aws::make_http_transport(http);
  std::shared_ptr<TestSource> source;
  DeleteService service;
};

// Every key of the bucket (flat listing of the whole bucket).
std::vector<std::string> all_keys(DeleteHarness& h, const std::string& bucket);

// A Current selection of keys and prefixes.
inline DeleteSelection current(std::vector<std::string> keys, std::vector<std::string> prefixes = {}) {
  return CurrentSelection{std::move(keys), std::move(prefixes)};
}

}  // namespace qv::core::deletion::testing
