/*
 * Keeps the last good credentials and lets concurrent requests share one refresh. A request that
 * finds nothing usable either becomes the leader, which asks the inner provider, or waits on the
 * leader's Flight for a copy of the answer. mutex_ guards the cached value and the current flight,
 * the flight's own mutex guards its result; the two are not nested, and neither is held across a
 * co_await.
 */
#include "core/accounts/credentials/cache.hpp"

#include "platform/runtime/notify.hpp"

namespace qv::core::accounts::credentials {

using Result = std::expected<aws::Credentials, ProviderFailure>;

// One refresh, owned jointly by the leader and its waiters, so it outlives its removal from
// guarded_. The result is set before done is notified; a waiter that sees no result yet goes on
// waiting.
struct CachedCredentialsProvider::Flight {
  rt::Notify done;
  std::mutex mutex;
  std::optional<Result> result;  // guarded by mutex
};

CachedCredentialsProvider::CachedCredentialsProvider(CredentialsProviderPtr inner, std::chrono::seconds refresh_margin,
                                                     Clock clock, AccountPinPtr pin)
    : inner_(std::move(inner)), margin_(refresh_margin), clock_(std::move(clock)), pin_(std::move(pin)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

bool CachedCredentialsProvider::usable_locked(const aws::Credentials& c) const {
  if (!c.expiry) return true;
  // The comparison is strict. With a margin of 300 s and expiry at 12:00:00, credentials still
  // serve at 11:54:59 but no longer at 11:55:00.
  return clock_() + margin_ < *c.expiry;
}

void CachedCredentialsProvider::invalidate() {
  std::lock_guard lock(mutex_);
  guarded_.cached.reset();
}

asio::awaitable<Result> CachedCredentialsProvider::resolve() {
  // Tested ahead of the cache, so credentials stored before the pin was poisoned are not handed
  // out either.
  if (pin_ && pin_->pin_poisoned())
    co_return std::unexpected(
        ProviderFailure{ProviderFailureKind::ProviderError, "the account resolved to another AWS account",
                        account_mismatch_error(pin_->pinned_account_id().value_or(""), "a different account")});
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(mutex_);
    if (guarded_.cached && usable_locked(*guarded_.cached)) co_return *guarded_.cached;
    // Checking for a flight and creating one happen under the same lock, so two requests cannot
    // both become leader.
    if (!guarded_.flight) {
      guarded_.flight = std::make_shared<Flight>();
      leader = true;
    }
    flight = guarded_.flight;
  }
  if (!leader) {
    // Arm before testing, so the leader's notify cannot slip between the test and the wait.
    for (;;) {
      auto armed = flight->done.arm();
      std::optional<Result> answer;
      {
        std::lock_guard lock(flight->mutex);
        answer = flight->result;
      }
      if (answer) co_return std::move(*answer);
      co_await armed.wait();
    }
  }

  // The leader: one request to the inner provider for everybody waiting.
  std::optional<Result> answer;
  try {
    auto pending = inner_->resolve();
    answer.emplace(co_await std::move(pending));
  } catch (...) {
    // Cancelled or failed: release the waiters with a failure, then pass the exception on.
    {
      std::lock_guard lock(flight->mutex);
      flight->result = Result(std::unexpected(
          ProviderFailure{ProviderFailureKind::Unhandled, "the credentials refresh was interrupted", std::nullopt}));
    }
    {
      std::lock_guard lock(mutex_);
      // Clears the slot only while it still holds this flight, so a later one would not be removed
      // by mistake.
      if (guarded_.flight == flight) guarded_.flight.reset();
    }
    flight->done.notify_all();
    throw;
  }
  {
    std::lock_guard lock(mutex_);
    // Only a success is stored. Caching it and clearing the flight under one lock leaves no gap in
    // which a newcomer finds neither and starts a second refresh.
    if (*answer) guarded_.cached = **answer;
    if (guarded_.flight == flight) guarded_.flight.reset();
  }
  {
    std::lock_guard lock(flight->mutex);
    // Waiters get a copy, since the leader still returns its own answer below. It has to be in
    // place before notify_all, or a woken waiter would find nothing.
    flight->result = *answer;
  }
  flight->done.notify_all();
  co_return std::move(*answer);
}

CredentialsProviderPtr cached(CredentialsProviderPtr inner, AccountPinPtr pin) {
  return std::make_shared<CachedCredentialsProvider>(std::move(inner), kDefaultRefreshMargin,
                                                     CachedCredentialsProvider::Clock{}, std::move(pin));
}

}  // namespace qv::core::accounts::credentials
