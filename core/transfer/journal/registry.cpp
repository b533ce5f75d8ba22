#include "core/transfer/journal/registry.hpp"

#include <map>
#include <mutex>

namespace qv::core::transfer {

namespace detail {
struct RegistryState {
  std::mutex mutex;
  // Guarded by mutex: one slot per path that someone holds or waits for.
  std::map<std::string, std::weak_ptr<JournalSlot>> slots;
};
}  // namespace detail

namespace detail {

// One path's lock: a FIFO semaphore of one permit. The slot leaves the registry's map when
// its last user (holder or waiter) is gone.
struct JournalSlot {
  JournalSlot(std::shared_ptr<RegistryState> r, std::string k) : registry(std::move(r)), key(std::move(k)) {}
  ~JournalSlot() {
    std::lock_guard lock(registry->mutex);
    auto it = registry->slots.find(key);
    if (it != registry->slots.end() && it->second.expired()) registry->slots.erase(it);
  }
  std::shared_ptr<RegistryState> registry;
  std::string key;
  qv::rt::Semaphore lock{1};
};

}  // namespace detail

JournalRegistry::JournalRegistry() : impl_(std::make_shared<detail::RegistryState>()) {}

JournalRegistry& JournalRegistry::instance() {
  static JournalRegistry* registry = new JournalRegistry();
  return *registry;
}

std::shared_ptr<detail::JournalSlot> JournalRegistry::slot_for(const std::string& key) {
  std::lock_guard lock(impl_->mutex);
  std::weak_ptr<detail::JournalSlot>& entry = impl_->slots[key];
  std::shared_ptr<detail::JournalSlot> slot = entry.lock();
  if (!slot) {
    slot = std::make_shared<detail::JournalSlot>(impl_, key);
    entry = slot;
  }
  return slot;
}

boost::asio::awaitable<JournalClaim> JournalRegistry::claim(std::filesystem::path path) {
  std::shared_ptr<detail::JournalSlot> slot = slot_for(path.string());
  std::optional<qv::rt::Permit> permit;
  auto wait = slot->lock.acquire();
  permit = co_await std::move(wait);
  // The semaphore is never closed, so a permit always arrives.
  co_return JournalClaim(std::move(slot), std::move(*permit));
}

std::optional<JournalClaim> JournalRegistry::try_claim(const std::filesystem::path& path) {
  std::shared_ptr<detail::JournalSlot> slot = slot_for(path.string());
  std::optional<qv::rt::Permit> permit = slot->lock.try_acquire();
  if (!permit) return std::nullopt;
  return JournalClaim(std::move(slot), std::move(*permit));
}

bool JournalRegistry::is_open(const std::filesystem::path& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->slots.find(path.string());
  return it != impl_->slots.end() && !it->second.expired();
}

JournalClaim& JournalClaim::operator=(JournalClaim&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::move(other.slot_);
    permit_ = std::move(other.permit_);
  }
  return *this;
}

JournalClaim::~JournalClaim() { release(); }

void JournalClaim::release() noexcept {
  // The permit goes back before the slot is let go, so a waiter finds the slot still listed.
  permit_.release();
  slot_.reset();
}

}  // namespace qv::core::transfer
