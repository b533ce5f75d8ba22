/*
 * Turns drag events on the window into JSON messages and hands them to the subscribed page
 * channels. A finished drop goes through handle_window_drop, which has the paths granted in the
 * hub's grant store, reduces the grants to their page view and broadcasts the result. The
 * subscriber list is the state shared between threads, and mutex_ guards it.
 */
#include "core/transfer/grants/drops.hpp"

#include <algorithm>
#include <limits>

#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace qv::core::transfer {

std::string to_json(const DropEvent& event) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (std::holds_alternative<DropHover>(event)) {
    w.key("event").string("Hover");
  } else if (std::holds_alternative<DropCancelled>(event)) {
    w.key("event").string("Cancelled");
  } else {
    const auto& dropped = std::get<DropDropped>(event);
    w.key("event").string("Dropped");
    // The grants array is written by the grants' own writer and spliced in.
    w.key("grants").raw(to_json(dropped.grants));
    w.key("rejected").u64(dropped.rejected);
  }
  w.end_object();
  return out;
}

void DropHub::subscribe(DropSubscriber subscriber) {
  std::lock_guard lock(mutex_);
  subscribers_.push_back(std::move(subscriber));
}

void DropHub::broadcast(const DropEvent& event) {
  // The text is built once, before the lock is taken, so all subscribers get the same string and
  // the lock is not held while formatting.
  const std::string text = to_json(event);
  std::lock_guard lock(mutex_);
  // Delivery happens inside the predicate, with mutex_ held. A subscriber that called back into
  // this hub's locking methods would deadlock, since the mutex is not recursive.
  std::erase_if(subscribers_, [&text](const DropSubscriber& s) { return !s(text); });
}

std::size_t DropHub::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

boost::asio::awaitable<void> handle_window_drop(std::shared_ptr<DropHub> hub, std::vector<std::filesystem::path> paths,
                                                std::uint32_t already_rejected) {
  DroppedGrants granted;
  auto grant = grant_dropped(hub->grants(), std::move(paths), GrantAccess::Read);
  granted = co_await std::move(grant);
  DropDropped dropped;
  dropped.grants.reserve(granted.grants.size());
  for (const Grant& g : granted.grants) dropped.grants.push_back(file_grant_view(g));
  // Summed in 64 bits so that the clamp below sees the true total instead of a wrapped one.
  const std::uint64_t rejected = std::uint64_t(granted.rejected) + already_rejected;
  dropped.rejected =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(rejected, std::numeric_limits<std::uint32_t>::max()));
  // Logged before the broadcast because `dropped` is moved from there.
  QV_DEBUG("quorvane_core::transfer::drops", "items dropped on the window", {"granted", dropped.grants.size()},
           {"rejected", dropped.rejected});
  hub->broadcast(DropEvent(std::move(dropped)));
}

}  // namespace qv::core::transfer
