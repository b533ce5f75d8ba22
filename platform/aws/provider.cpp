/*
 * Supplies fixed answers from two simple providers and caches a third party's through
 * IdentityCache. In get, a caller returns usable credentials, waits for a running resolution, or
 * starts one itself; mutex_ guards that choice but is never held across a suspension.
 */
#include "platform/aws/provider.hpp"

namespace qv::aws {

boost::asio::awaitable<CredentialsOutcome> StaticCredentialsProvider::provide_credentials() { co_return credentials_; }

boost::asio::awaitable<CredentialsOutcome> FailingCredentialsProvider::provide_credentials() {
  co_return std::unexpected(error_);
}

IdentityCache::IdentityCache(SharedCredentialsProvider provider, std::chrono::seconds margin)
    : provider_(std::move(provider)), margin_(margin) {}

bool IdentityCache::usable_locked(std::chrono::system_clock::time_point now) const {
  if (!locked_.credentials) return false;
  // The comparison is strict: with a margin of 300 seconds, credentials expiring exactly 300
  // seconds from now are already resolved again.
  return !locked_.credentials->expiry || *locked_.credentials->expiry > now + margin_;
}

void IdentityCache::invalidate() {
  std::lock_guard lock(mutex_);
  locked_.credentials.reset();
}

boost::asio::awaitable<CredentialsOutcome> IdentityCache::get() {
  for (;;) {
    std::optional<rt::Notified> wait_for;
    {
      std::lock_guard lock(mutex_);
      if (usable_locked(std::chrono::system_clock::now())) co_return *locked_.credentials;
      if (locked_.resolving) {
        // Armed under the mutex while resolving is set; Clear notifies only after clearing that
        // flag, so the notification comes later.
        wait_for.emplace(resolved_.arm());
      } else {
        locked_.resolving = true;
      }
    }
    if (wait_for) {
      co_await wait_for->wait();
      // After a failed resolution the cache is still empty, so one waiter becomes the next
      // resolver.
      continue;
    }
    // The resolving flag must be cleared even when the task is cancelled mid-resolution,
    // or every later request would wait forever.
    struct Clear {
      IdentityCache* self;
      ~Clear() {
        {
          std::lock_guard lock(self->mutex_);
          self->locked_.resolving = false;
        }
        self->resolved_.notify_all();
      }
    };
    std::optional<CredentialsOutcome> outcome;
    {
      Clear clear{this};
      outcome = co_await provider_->provide_credentials();
      if (*outcome) {
        std::lock_guard lock(mutex_);
        locked_.credentials = **outcome;
      }
    }
    co_return std::move(*outcome);
  }
}

}  // namespace qv::aws
