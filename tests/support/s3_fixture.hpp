#pragma once
// A runtime, an HTTP client and a client source over one test server (or a fault proxy in
// front of it), plus a sink that collects channel messages.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/browse/browse.hpp"
#include "core/validate/validate.hpp"
#include "platform/aws/http_transport.hpp"
#include "platform/aws/provider.hpp"
#include "platform/aws/s3_client.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/s3_client.hpp"
#include "tests/support/server.hpp"

namespace qv::core::browse::testing {

inline constexpr const char* kAccount = "acct-test";

// One account over one server; any region name builds a client against the same endpoint.
class TestSource final : public S3ClientSource {
 public:
  TestSource(std::shared_ptr<aws::Transport> transport, test::ServerInfo server)
      : transport_(std::move(transport)), server_(std::move(server)) {}

  std::expected<ClientHandle, CoreError> account_client_lookup(const std::string& account,
                                                               const std::string& bucket) override {
    std::string region = server_.region;
    if (auto r = learned(bucket)) region = *r;
    return s3_client_for(account, region);
  }

  std::expected<ClientHandle, CoreError> account_client(const std::string& account) override {
    return s3_client_for(account, server_.region);
  }

  std::expected<ClientHandle, CoreError> s3_client_for(const std::string& account, const std::string& region) override {
    if (account != kAccount)
      return std::unexpected(errors::UnknownAccountContext{
          .account_context_id = account, .message = "That account is not configured. Reload the account list."});
    if (auto v = validate_region_name(region); !v) return std::unexpected(v.error());
    std::lock_guard lock(mutex_);
    auto& slot = clients_[region];
    if (!slot) {
      slot = test::s3_client(server_, transport_, test::S3ClientOptions{.region = region});
    }
    return ClientHandle{slot, account, region};
  }

  void remember_bucket_region(const std::string&, const std::string& bucket, const std::string& region) override {
    if (bucket.empty() || !validate_region_name(region)) return;
    std::lock_guard lock(mutex_);
    learned_[bucket] = region;
  }

  std::optional<std::int64_t> credentials_expire_at_ms(const std::string&) override { return expiry_ms; }

  std::optional<std::string> learned_region(const std::string&, const std::string& bucket) override {
    return learned(bucket);
  }

  std::optional<std::string> learned(const std::string& bucket) {
    std::lock_guard lock(mutex_);
    auto it = learned_.find(bucket);
    if (it == learned_.end()) return std::nullopt;
    return it->second;
  }

  std::optional<std::int64_t> expiry_ms;

 private:
  std::shared_ptr<aws::Transport> transport_;
  test::ServerInfo server_;
  std::mutex mutex_;
  std::map<std::string, std::string> learned_;
  std::map<std::string, std::shared_ptr<aws::S3Client>> clients_;
};

// Collects the messages of one listing; refuses every send after `accept_limit` messages.
class Collector {
 public:
  explicit Collector(std::size_t accept_limit = SIZE_MAX) : limit_(accept_limit) {}

  ListingSink sink() {
    return [this](const ListingEvent& event) { return take(to_json_text(event)); };
  }

  DeletedListingSink deleted_sink() {
    return [this](const DeletedListingEvent& event) { return take(to_json_text(event)); };
  }

  // Waits for a final message (Done or Failed); false on time-out.
  bool wait_final(std::chrono::seconds timeout = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return final_locked(); });
  }
  bool wait_count(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
  }
  std::vector<nlohmann::json> parsed() {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& m : messages_) out.push_back(nlohmann::json::parse(m));
    return out;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::size_t attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

 private:
  bool take(std::string text) {
    std::lock_guard lock(mutex_);
    ++attempts_;
    if (messages_.size() >= limit_) return false;
    messages_.push_back(std::move(text));
    cv_.notify_all();
    return true;
  }
  bool final_locked() const {
    if (messages_.empty()) return false;
    auto j = nlohmann::json::parse(messages_.back());
    return j["event"] != "Page";
  }
  std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  std::size_t attempts_ = 0;
};

struct BrowseHarness {
  explicit BrowseHarness(const test::ServerInfo& server)
      : source(std::make_shared<TestSource>(transport, server)), state(runtime, source) {}
  ~BrowseHarness() {
    state.source.reset();
    source.reset();
    transport.reset();
    http.reset();
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return runtime.block_on(std::move(a));
  }

  // A direct client of the server (for setting up buckets and objects).
  std::shared_ptr<aws::S3Client> client() { return source->s3_client_for(kAccount, "us-east-1")->client; }

  rt::Runtime runtime{rt::RuntimeOptions{4, 4}};
  std::shared_ptr<http::Client> http = std::make_shared<http::Client>(runtime.executor());
  std::shared_ptr<aws::Transport> transport = aws::make_http_transport(http);
  std::shared_ptr<TestSource> source;
  BrowseState state;
};

// Waits (up to ten seconds) until the proxy has received `count` requests that the rule `rule`
// matched; false when they did not come. A request a delaying rule holds is in flight.
bool wait_for_requests(const test::FaultProxy& proxy, int rule, int count = 1);

boost::asio::awaitable<bool> create_bucket(std::shared_ptr<aws::S3Client> c, std::string bucket);
boost::asio::awaitable<bool> enable_versioning(std::shared_ptr<aws::S3Client> c, std::string bucket,
                                               std::string status);
// Puts every key (small bodies), `parallel` requests at a time.
boost::asio::awaitable<bool> put_objects(std::shared_ptr<aws::S3Client> c, std::string bucket,
                                         std::vector<std::string> keys, std::size_t parallel);

// One small object; answers its version id ("" when unversioned), none on failure.
boost::asio::awaitable<std::optional<std::string>> put_one(std::shared_ptr<aws::S3Client> c, std::string bucket,
                                                           std::string key, std::string body = "x");
// DeleteObject without a version: answers the new delete marker's version id, none on failure.
boost::asio::awaitable<std::optional<std::string>> delete_one(std::shared_ptr<aws::S3Client> c, std::string bucket,
                                                              std::string key);

}  // namespace qv::core::browse::testing
