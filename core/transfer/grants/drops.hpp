#pragma once
// Drops on the window: the messages the page receives about a drag (Hover, Cancelled, Dropped)
// and the hub that holds the page's drop subscribers beside the grant table the dropped items
// are granted into.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/transfer/grants/grants.hpp"

namespace qv::core::transfer {

struct DropHover {};
struct DropCancelled {};
struct DropDropped {
  std::vector<FileGrant> grants;  // in the order of the dropped items
  std::uint32_t rejected = 0;     // dropped items that were not granted
};
using DropEvent = std::variant<DropHover, DropDropped, DropCancelled>;

// {"event":"Hover"}, {"event":"Dropped","grants":[...],"rejected":n}, {"event":"Cancelled"}
std::string to_json(const DropEvent& event);

// A drop subscriber: delivers one message (its JSON text) to a page channel and answers
// whether the channel accepted it. It must not block (a channel queues and returns).
using DropSubscriber = std::function<bool(const std::string& json_text)>;

class DropHub {
 public:
  explicit DropHub(std::shared_ptr<GrantStore> grants) : grants_(std::move(grants)) {}

  const std::shared_ptr<GrantStore>& grants() const noexcept { return grants_; }

  // Appends a subscriber; nothing is sent to it now. No limit.
  void subscribe(DropSubscriber subscriber);

  // Delivers the event to every subscriber in subscription order and removes those whose
  // delivery failed. The list stays locked for the whole broadcast, so one subscriber receives
  // messages one at a time, in the order the broadcasts took the lock. Any thread.
  void broadcast(const DropEvent& event);

  std::size_t subscriber_count() const;

 private:
  std::shared_ptr<GrantStore> grants_;
  mutable std::mutex mutex_;
  std::vector<DropSubscriber> subscribers_;  // guarded by mutex_
};

// The drop task: grants the dropped paths (for reading), logs DEBUG "items dropped on the
// window" {granted, rejected} and broadcasts Dropped. `already_rejected` counts the dropped
// items that never became paths (links, non-local locations) and joins `rejected`. Runs on the
// runtime; nobody waits for it.
boost::asio::awaitable<void> handle_window_drop(std::shared_ptr<DropHub> hub, std::vector<std::filesystem::path> paths,
                                                std::uint32_t already_rejected = 0);

}  // namespace qv::core::transfer
