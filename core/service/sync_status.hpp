#pragma once
// What the core service keeps of sync for its subscribers and its scheduler: the events the
// page and the tray receive and the page subscribers' cap.

#include <cstddef>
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

}  // namespace qv::core
