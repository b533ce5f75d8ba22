/*
 * Checks when IdentityCache asks its provider for credentials and when it reuses what it has. A
 * slow provider numbers its calls, and many() sends a batch of concurrent requests through the
 * cache, so the call count and the returned ids show which resolution served whom. The tests keep
 * their own pointer to the provider and change its expiry or refusal between block_on calls, when
 * no request is in flight.
 */
#include "platform/aws/provider.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/aws/credential_process.hpp"
#include "platform/aws/time_format.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::aws {
namespace {

using boost::asio::awaitable;

// A provider that counts resolutions and takes a while, like an AssumeRole call that spends a
// one-time MFA code.
class SlowProvider final : public CredentialsProvider {
 public:
  std::atomic<int> calls{0};
  std::optional<std::chrono::system_clock::time_point> expiry;
  bool refuse = false;
  awaitable<CredentialsOutcome> provide_credentials() override {
    // The number is taken before the wait and ends up in the key id or in the error's source, so a
    // result can be traced to its call. The 50 ms pause gives the other requests time to arrive
    // while this one is still pending.
    const int n = ++calls;
    co_await rt::sleep_for(std::chrono::milliseconds(50));
    if (refuse) co_return std::unexpected(CredentialsError{"no code", std::any(n)});
    co_return Credentials("AKID" + std::to_string(n), "s", std::nullopt, expiry, "test");
  }
};

awaitable<void> many(std::shared_ptr<IdentityCache> cache, int n, std::shared_ptr<std::vector<std::string>> ids) {
  std::vector<rt::JoinHandle<CredentialsOutcome>> hs;
  // Starts all requests before joining the first; awaiting them one by one would never let them
  // overlap.
  for (int i = 0; i < n; ++i) hs.push_back(rt::spawn(cache->get()));
  for (auto& h : hs) {
    std::optional<rt::JoinResult<CredentialsOutcome>> r;
    r = co_await h.join();
    // The outer check covers the task itself and the inner one the credentials, so either kind of
    // failure is recorded as "failed".
    ids->push_back((*r && **r) ? (**r)->access_key_id : "failed");
  }
}

TEST(IdentityCache, ConcurrentRequestsShareOneResolution) {
  rt::Runtime runtime{rt::RuntimeOptions{4, 2}};
  auto provider = std::make_shared<SlowProvider>();
  auto cache = std::make_shared<IdentityCache>(provider);
  auto ids = std::make_shared<std::vector<std::string>>();
  runtime.block_on(many(cache, 8, ids));
  EXPECT_EQ(provider->calls.load(), 1);
  EXPECT_EQ(*ids, std::vector<std::string>(8, "AKID1"));
  runtime.block_on(many(cache, 2, ids));
  EXPECT_EQ(provider->calls.load(), 1);  // no expiry: reused
  cache->invalidate();
  runtime.block_on(many(cache, 1, ids));
  EXPECT_EQ(provider->calls.load(), 2);
}

TEST(IdentityCache, RefreshesNearExpiryAndDoesNotCacheFailures) {
  rt::Runtime runtime{rt::RuntimeOptions{2, 2}};
  auto provider = std::make_shared<SlowProvider>();
  provider->expiry = std::chrono::system_clock::now() + std::chrono::minutes(4);  // inside the 5-minute margin
  auto cache = std::make_shared<IdentityCache>(provider);
  auto ids = std::make_shared<std::vector<std::string>>();
  runtime.block_on(many(cache, 1, ids));
  runtime.block_on(many(cache, 1, ids));
  // Four minutes left is less than the margin of five, so the second request resolves again.
  EXPECT_EQ(provider->calls.load(), 2);
  provider->refuse = true;
  auto r = runtime.block_on(cache->get());
  ASSERT_FALSE(r.has_value());
  // The refusal was call 3. The next request succeeds as call 4, which shows that the failure was
  // not kept.
  EXPECT_EQ(std::any_cast<int>(r.error().source), 3);
  provider->refuse = false;
  provider->expiry.reset();
  EXPECT_TRUE(runtime.block_on(cache->get()).has_value());
  EXPECT_EQ(provider->calls.load(), 4);
}

TEST(IdentityCache, ExpiriesAtTheEdgesOfTheClockNeitherOverflowNorLoop) {
  rt::Runtime runtime{rt::RuntimeOptions{2, 2}};
  auto provider = std::make_shared<SlowProvider>();
  // What a credential process that "never expires" answers.
  auto never = parse_credential_process_output(
      R"({"Version":1,"AccessKeyId":"AK","SecretAccessKey":"SK","Expiration":"9999-12-31T23:59:59Z"})");
  ASSERT_TRUE(never.has_value()) << never.error();
  provider->expiry = never->expiry;
  auto cache = std::make_shared<IdentityCache>(provider);
  auto ids = std::make_shared<std::vector<std::string>>();
  runtime.block_on(many(cache, 5, ids));
  runtime.block_on(many(cache, 5, ids));
  EXPECT_EQ(provider->calls.load(), 1);

  // A time long past counts as expired, every time.
  provider->expiry = *parse_iso8601("1200-01-01T00:00:00Z");
  // The cached credentials carry the far expiry, so the new one is not seen until they are
  // dropped. Both requests then resolve, 1 + 2 = 3 calls; if subtracting the margin wrapped
  // around, the old time would look fresh.
  cache->invalidate();
  runtime.block_on(many(cache, 1, ids));
  runtime.block_on(many(cache, 1, ids));
  EXPECT_EQ(provider->calls.load(), 3);
}

}  // namespace
}  // namespace qv::aws
