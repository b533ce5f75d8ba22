/*
 * Plays file dialogs from a queue of scripted paths. The dialog methods all end in answer(), which
 * counts the dialog, waits if it is held, then takes the next entry. hold_ is read once per
 * dialog, so set_hold(false) does not free one already waiting; release() does.
 */
#include "tests/support/picker/scripted_picker.hpp"

namespace qv::testing {

void ScriptedPicker::push(Paths answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

void ScriptedPicker::set_hold(bool hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
}

void ScriptedPicker::release() {
  {
    std::lock_guard lock(mutex_);
    ++releases_;
  }
  released_.notify_all();
}

boost::asio::awaitable<ScriptedPicker::Paths> ScriptedPicker::answer() {
  shown_.fetch_add(1);
  // A guard object, so open_ also drops when the coroutine is destroyed while it waits.
  struct Open {
    std::atomic<std::size_t>& n;
    explicit Open(std::atomic<std::size_t>& c) : n(c) { n.fetch_add(1); }
    ~Open() { n.fetch_sub(1); }
  } open(open_);
  std::uint64_t seen = 0;
  bool held = false;
  {
    std::lock_guard lock(mutex_);
    held = hold_;
    seen = releases_;
  }
  while (held) {
    // Armed before the count is checked, so a release() between the check and the wait is not
    // missed.
    auto armed = released_.arm();
    {
      std::lock_guard lock(mutex_);
      held = releases_ == seen;
    }
    if (held) co_await armed.wait();
  }
  Paths out;
  {
    // Taken after the wait: held dialogs get answers in the order they resume, not the order
    // shown.
    std::lock_guard lock(mutex_);
    if (!answers_.empty()) {
      out = std::move(answers_.front());
      answers_.pop_front();
    }
  }
  co_return out;
}

boost::asio::awaitable<std::optional<std::filesystem::path>> ScriptedPicker::folder() {
  Paths paths;
  auto a = answer();
  paths = co_await std::move(a);
  std::optional<std::filesystem::path> out;
  if (!paths.empty()) out = paths.front();
  co_return out;
}

boost::asio::awaitable<ScriptedPicker::Paths> ScriptedPicker::dialog_pick_upload_files() { return answer(); }
boost::asio::awaitable<std::optional<std::filesystem::path>> ScriptedPicker::dialog_pick_upload_folder() {
  return folder();
}
boost::asio::awaitable<std::optional<std::filesystem::path>> ScriptedPicker::dialog_pick_download_dir() {
  return folder();
}
boost::asio::awaitable<std::optional<std::filesystem::path>> ScriptedPicker::dialog_pick_sync_folder() {
  return folder();
}

}  // namespace qv::testing
