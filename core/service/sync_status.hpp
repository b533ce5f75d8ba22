#pragma once
// What the core service keeps of sync for its subscribers and its scheduler: the events the
// page and the tray receive, the page subscribers' cap, and the running scheduler's slot.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

namespace qv::core {

// One sync event as the subscribers receive it: "StatusChanged" or "LogAppended", and the
// message's JSON text as the page receives it.
struct SyncEvent {
  enum class Type { StatusChanged, LogAppended } type;
  std::string json;
};

// Page subscriptions held at once; the tray's own subscriber is resident, outside the cap.
inline constexpr std::size_t kSyncPageSubscriberCap = 16;

// The running scheduler's shared state, as far as the core service stops it.
struct SyncSchedulerState {
  std::atomic<bool> stopping{false};
  std::function<void()> wake;  // wakes the scheduler task so it sees `stopping`
};

}  // namespace qv::core
