// The shared credentials cache: one inner request for concurrent callers, reuse until shortly
// before expiry, failures not kept.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>

#include "core/accounts/credentials/cache.hpp"
#include "tests/unit/core/accounts/support.hpp"

namespace qv::core::accounts::credentials {
namespace {

using namespace std::chrono_literals;
using Result = std::expected<aws::Credentials, ProviderFailure>;

// The scripted inner provider behind the cache. Its call count shows whether the cache went
// through to it, and the number in each access key tells which call produced the credentials.
class CountingProvider final : public CredentialsProvider {
 public:
  std::atomic<int> calls{0};
  // How many of the coming calls fail; each failure uses one up.
  std::atomic<int> fail_next{0};
  std::optional<std::chrono::system_clock::time_point> expiry;
  std::chrono::milliseconds delay{0};

  asio::awaitable<Result> resolve() override {
    // Numbered before the delay, so the first call yields AKID1 even if others start while it
    // waits.
    const int n = ++calls;
    if (delay.count() > 0) {
      // Suspends the coroutine without blocking the thread, so the other requests on the same
      // io_context reach the cache while this one is pending.
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (fail_next > 0) {
      --fail_next;
      co_return std::unexpected(ProviderFailure{
          ProviderFailureKind::ProviderError, "scripted",
          CoreError(errors::MfaRequired{.account_context_id = "acct-1", .mfa_serial = "serial", .message = "code"})});
    }
    co_return aws::Credentials("AKID" + std::to_string(n), "secret", std::nullopt, expiry, "test");
  }
};

TEST(CredentialsCache, ConcurrentRequestsShareOneRefresh) {
  auto inner = std::make_shared<CountingProvider>();
  inner->delay = 30ms;
  auto cache = std::make_shared<CachedCredentialsProvider>(inner);
  asio::io_context io;
  std::vector<std::optional<Result>> results(5);
  // The slots exist before any coroutine starts, so the captured references stay valid. All five
  // begin inside io.run(), well within the 30 ms of the first call.
  for (auto& slot : results)
    asio::co_spawn(
        io, [&slot, cache]() -> asio::awaitable<void> { slot.emplace(co_await cache->resolve()); }, asio::detached);
  io.run();
  EXPECT_EQ(inner->calls, 1);
  for (auto& r : results) {
    // The optional tells that the coroutine finished, the expected inside it that credentials came
    // back.
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->access_key_id, "AKID1");
  }
}

TEST(CredentialsCache, ConcurrentWaitersShareAFailureAndTheNextRequestAsksAgain) {
  auto inner = std::make_shared<CountingProvider>();
  inner->delay = 30ms;
  // Only one failure is scripted: a waiter that made its own call would succeed and raise the
  // count to 2.
  inner->fail_next = 1;
  auto cache = std::make_shared<CachedCredentialsProvider>(inner);
  asio::io_context io;
  std::vector<std::optional<Result>> results(3);
  for (auto& slot : results)
    asio::co_spawn(
        io, [&slot, cache]() -> asio::awaitable<void> { slot.emplace(co_await cache->resolve()); }, asio::detached);
  io.run();
  EXPECT_EQ(inner->calls, 1);  // two waiters never race the leader for a one-time code
  for (auto& r : results) {
    ASSERT_TRUE(r && !*r);
    ASSERT_TRUE((*r).error().cause);
    EXPECT_EQ((*r).error().cause->kind(), ErrorKind::MfaRequired);
  }
  // The scripted failure is used up, so this success shows that the cache did not keep the error.
  auto again = testing::run(cache->resolve());
  ASSERT_TRUE(again);
  EXPECT_EQ(inner->calls, 2);
}

TEST(CredentialsCache, ReusesUntilShortlyBeforeExpiry) {
  struct Case {
    std::chrono::seconds lifetime;
    std::chrono::seconds advance;
    // Total inner calls after two requests, one at the start and one after the advance.
    int expected_calls;
  };
  const std::vector<Case> cases = {
      {3600s, 0s, 1},     // fresh: reused
      {3600s, 3000s, 1},  // 10 minutes left: reused
      {3600s, 3400s, 2},  // under 5 minutes left: refreshed
      {3600s, 7200s, 2},  // expired: refreshed
      {200s, 0s, 2},      // born inside the margin: never reused
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::system_clock::now();
    // The cache reads its time through this shared value, so the test moves the clock without
    // sleeping.
    auto now = std::make_shared<std::chrono::system_clock::time_point>(start);
    auto inner = std::make_shared<CountingProvider>();
    // The expiry is a fixed point in time. With a lifetime of 3600 s and an advance of 3400 s, 200
    // s remain, less than the five-minute margin, so the second request makes call 2.
    inner->expiry = start + c.lifetime;
    auto cache = std::make_shared<CachedCredentialsProvider>(inner, kDefaultRefreshMargin, [now] { return *now; });
    ASSERT_TRUE(testing::run(cache->resolve()));
    *now += c.advance;
    ASSERT_TRUE(testing::run(cache->resolve()));
    EXPECT_EQ(inner->calls, c.expected_calls) << c.lifetime.count() << "/" << c.advance.count();
  }
  // Without an expiry the credentials are kept.
  auto inner = std::make_shared<CountingProvider>();
  auto cache = std::make_shared<CachedCredentialsProvider>(inner);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(testing::run(cache->resolve()));
  EXPECT_EQ(inner->calls, 1);
  // Drops credentials that would otherwise be kept indefinitely, so the next request must reach
  // the inner provider.
  cache->invalidate();
  ASSERT_TRUE(testing::run(cache->resolve()));
  EXPECT_EQ(inner->calls, 2);
}

TEST(CredentialsCache, APoisonedPinRefusesEvenCachedCredentials) {
  auto inner = std::make_shared<CountingProvider>();
  auto pin = std::make_shared<AccountPin>(std::string("111111111111"));
  auto cache = std::make_shared<CachedCredentialsProvider>(inner, kDefaultRefreshMargin,
                                                           CachedCredentialsProvider::Clock{}, pin);
  ASSERT_TRUE(testing::run(cache->resolve()));
  // The pin already holds another account, so this call is refused and also poisons the pin for
  // later requests.
  ASSERT_FALSE(pin->pin_account("222222222222"));
  // Asked twice to show that the refusal persists and is not cleared by being reported once.
  for (int i = 0; i < 2; ++i) {
    auto r = testing::run(cache->resolve());
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().cause);
    EXPECT_EQ(r.error().cause->kind(), ErrorKind::AccountMismatch);
  }
  // Still the one call from before the mismatch: the refusals came without asking the inner
  // provider.
  EXPECT_EQ(inner->calls, 1);
}

}  // namespace
}  // namespace qv::core::accounts::credentials
