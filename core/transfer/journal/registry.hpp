#pragma once
// The process-wide registry of open journals. A journal path is held from the moment a
// transfer starts to open it until that transfer drops or discards it, so two live transfers
// of one identity never share a journal and a partial file: the second opener waits, first
// come first served, until the first lets go. The start-up sweep claims each journal before it
// acts on it and skips those that are held.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/runtime/semaphore.hpp"

namespace qv::core::transfer {

namespace detail {
struct JournalSlot;
struct RegistryState;
}  // namespace detail

// Holds one journal path; releasing (destroying) it lets the longest waiter for that path in.
// Movable, not copyable; may be released on any thread.
class JournalClaim {
 public:
  JournalClaim() = default;
  JournalClaim(JournalClaim&&) noexcept = default;
  JournalClaim& operator=(JournalClaim&&) noexcept;
  JournalClaim(const JournalClaim&) = delete;
  JournalClaim& operator=(const JournalClaim&) = delete;
  ~JournalClaim();

  bool held() const noexcept { return slot_ != nullptr; }
  void release() noexcept;

 private:
  friend class JournalRegistry;
  JournalClaim(std::shared_ptr<detail::JournalSlot> slot, qv::rt::Permit permit)
      : slot_(std::move(slot)), permit_(std::move(permit)) {}
  std::shared_ptr<detail::JournalSlot> slot_;
  qv::rt::Permit permit_;
};

class JournalRegistry {
 public:
  // The one registry of the process.
  static JournalRegistry& instance();

  // Waits until no one else holds `path`, then holds it. Cancellable: a cancelled waiter
  // leaves the queue. Paths are compared as written (callers pass the folder joined with the
  // journal's name).
  boost::asio::awaitable<JournalClaim> claim(std::filesystem::path path);

  // Holds `path` when no one holds it or waits for it; otherwise nothing.
  std::optional<JournalClaim> try_claim(const std::filesystem::path& path);

  // Whether someone holds or waits for `path`.
  bool is_open(const std::filesystem::path& path) const;

 private:
  std::shared_ptr<detail::JournalSlot> slot_for(const std::string& key);

  std::shared_ptr<detail::RegistryState> impl_;
  JournalRegistry();
};

}  // namespace qv::core::transfer
