#pragma once
// Lists of event subscribers, as the core service keeps them (sync, transfers, drops).
//
// A subscriber is a callback that receives each event and answers whether it stays subscribed;
// a subscriber answering false (a channel whose page is gone) is dropped by the broadcast.
//
// Page subscribers are capped: while `cap` or more are held, adding one more first drops the
// oldest page subscriber. Resident subscribers (the tray's own sync subscriber) are held apart
// from the cap: no number of page subscriptions can push them out, so the tray keeps following
// sync status however often the page re-subscribes.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qv::core {

template <class Event>
class SubscriberList {
 public:
  using Subscriber = std::function<bool(const Event&)>;

  explicit SubscriberList(std::size_t cap) : cap_(cap) {}

  // Adds a page subscriber, dropping the oldest page subscribers while `cap` or more are held.
  // Sends nothing to the new subscriber.
  void add(Subscriber subscriber) {
    std::lock_guard lock(mutex_);
    auto& pages = guarded_.pages;
    while (!pages.empty() && pages.size() >= cap_) pages.erase(pages.begin());
    pages.push_back(std::make_shared<Subscriber>(std::move(subscriber)));
  }

  // Adds a subscriber that the cap never drops (it is still dropped if it answers false).
  void add_resident(Subscriber subscriber) {
    std::lock_guard lock(mutex_);
    guarded_.residents.push_back(std::make_shared<Subscriber>(std::move(subscriber)));
  }

  // Delivers the event to every subscriber, residents first, then pages oldest first; drops
  // those that answer false. The callbacks run outside the list's lock, so a callback may add
  // subscribers; one added during a broadcast first hears the next event.
  void broadcast(const Event& event) {
    std::vector<std::shared_ptr<Subscriber>> residents, pages;
    {
      std::lock_guard lock(mutex_);
      residents = guarded_.residents;
      pages = guarded_.pages;
    }
    std::vector<std::shared_ptr<Subscriber>> failed;
    for (auto& s : residents)
      if (!(*s)(event)) failed.push_back(s);
    for (auto& s : pages)
      if (!(*s)(event)) failed.push_back(s);
    if (failed.empty()) return;
    std::lock_guard lock(mutex_);
    auto drop = [&](std::vector<std::shared_ptr<Subscriber>>& list) {
      std::erase_if(list, [&](const auto& s) { return std::find(failed.begin(), failed.end(), s) != failed.end(); });
    };
    drop(guarded_.residents);
    drop(guarded_.pages);
  }

  std::size_t page_count() const {
    std::lock_guard lock(mutex_);
    return guarded_.pages.size();
  }
  std::size_t resident_count() const {
    std::lock_guard lock(mutex_);
    return guarded_.residents.size();
  }
  std::size_t cap() const noexcept { return cap_; }

 private:
  const std::size_t cap_;
  mutable std::mutex mutex_;
  struct Guarded {
    std::vector<std::shared_ptr<Subscriber>> residents;
    std::vector<std::shared_ptr<Subscriber>> pages;
  } guarded_;  // guarded by mutex_
};

}  // namespace qv::core
