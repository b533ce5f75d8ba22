#pragma once
// A PathPicker for tests: each dialog takes the next scripted answer. While `hold` is set, a
// dialog stays "open" (its awaitable waits) until release() is called, so tests can overlap
// picks. A dialog with no scripted answer left answers as cancelled. Thread-safe.

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "core/transfer/grants/picks.hpp"
#include "platform/runtime/notify.hpp"

namespace qv::testing {

class ScriptedPicker final : public core::transfer::PathPicker {
 public:
  using Paths = std::vector<std::filesystem::path>;

  // Queues the answer of one later dialog (files: all of them; folders: the first or none).
  void push(Paths answer);
  void set_hold(bool hold);
  // Lets every held dialog answer.
  void release();
  // How many dialogs were shown, and how many are open now.
  std::size_t shown() const { return shown_.load(); }
  std::size_t open() const { return open_.load(); }

  boost::asio::awaitable<Paths> dialog_pick_upload_files() override;
  boost::asio::awaitable<std::optional<std::filesystem::path>> dialog_pick_upload_folder() override;
  boost::asio::awaitable<std::optional<std::filesystem::path>> dialog_pick_download_dir() override;
  boost::asio::awaitable<std::optional<std::filesystem::path>> dialog_pick_sync_folder() override;

 private:
  boost::asio::awaitable<Paths> answer();
  boost::asio::awaitable<std::optional<std::filesystem::path>> folder();

  mutable std::mutex mutex_;
  std::deque<Paths> answers_;   // guarded by mutex_
  bool hold_ = false;           // guarded by mutex_
  std::uint64_t releases_ = 0;  // guarded by mutex_
  qv::rt::Notify released_;
  std::atomic<std::size_t> shown_{0};
  std::atomic<std::size_t> open_{0};
};

}  // namespace qv::testing
