/*
 * Turns the desktop layer's callback dialogs into awaitable picks. Each pick goes through ask,
 * which opens the dialog over the application link and suspends on a shared reply; the dialog's
 * callback fills the reply and wakes the pick. The locations are then reduced to local paths, and
 * an empty answer ends as an empty list or no folder.
 */
#include "shell/picker/native_picker.hpp"

#include <mutex>

#include "platform/desktop/uri_list.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/notify.hpp"

namespace qv::shell {

namespace {

// The one answer of a dialog. The sending side lives in the dialog's callback; when that
// callback is destroyed without having run (the request never reached the main loop, or the
// loop ended with the dialog open) the reply closes empty, so the waiting pick never hangs.
class DialogReply {
 public:
  // The first answer wins. After a normal answer the sender's destructor still calls close, which
  // finds done_ set and changes nothing.
  void deliver(desktop::DialogAnswer answer) {
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      answer_ = std::move(answer);
    }
    notify_.notify_all();
  }
  void close() { deliver(std::nullopt); }

  boost::asio::awaitable<desktop::DialogAnswer> wait() {
    for (;;) {
      // Armed before done_ is read, so that an answer arriving between the check and the wait
      // still wakes this coroutine.
      auto armed = notify_.arm();
      {
        std::lock_guard lock(mutex_);
        if (done_) break;
      }
      // mutex_ is already released here; held across the suspension, it would block deliver.
      co_await armed.wait();
    }
    std::lock_guard lock(mutex_);
    // The answer is moved out, so a reply serves one waiter only.
    co_return std::move(answer_);
  }

 private:
  std::mutex mutex_;
  bool done_ = false;             // guarded by mutex_
  desktop::DialogAnswer answer_;  // guarded by mutex_
  rt::Notify notify_;
};

// Ties the closing of the reply to the callback's lifetime: copies of the callback share one
// sender, and the reply closes when the last of them goes.
struct ReplySender {
  explicit ReplySender(std::shared_ptr<DialogReply> r) : reply(std::move(r)) {}
  ~ReplySender() { reply->close(); }
  std::shared_ptr<DialogReply> reply;
};

// Opens the dialog and waits for its answer.
boost::asio::awaitable<desktop::DialogAnswer> ask(std::shared_ptr<AppLink> link, std::string title, bool folder) {
  auto reply = std::make_shared<DialogReply>();
  {
    // The block ends before the wait, dropping this local reference. Kept in the coroutine, it
    // would hold the sender alive, and a callback destroyed without running would leave the pick
    // waiting.
    auto sender = std::make_shared<ReplySender>(reply);
    desktop::DialogCallback callback = [sender](desktop::DialogAnswer answer) {
      sender->reply->deliver(std::move(answer));
    };
    // The link is locked during this call, so the dialog is only opened here and awaited
    // afterwards.
    const bool linked = link->with_app([&](desktop::App& app) {
      if (folder) {
        app.choose_folder(title, std::move(callback));
      } else {
        app.choose_files(title, std::move(callback));
      }
    });
    if (!linked) reply->close();
  }
  desktop::DialogAnswer answer;
  auto waiting = reply->wait();
  answer = co_await std::move(waiting);
  co_return answer;
}

}  // namespace

std::optional<std::filesystem::path> dialog_answer_path(const desktop::DialogLocation& location) {
  if (location.path) return std::filesystem::path(*location.path);
  if (auto path = desktop::file_uri_to_path(location.uri)) return std::filesystem::path(*path);
  QV_WARN("quorvane_lib::picker", "a dialog answered with a location that is not a path; ignoring it");
  return std::nullopt;
}

boost::asio::awaitable<std::vector<std::filesystem::path>> NativeDialogPicker::dialog_pick_upload_files() {
  desktop::DialogAnswer answer;
  auto asking = ask(app_, "Choose files to upload", false);
  answer = co_await std::move(asking);
  std::vector<std::filesystem::path> paths;
  if (answer) {
    for (const desktop::DialogLocation& location : *answer) {
      // An unusable location is skipped and the rest are kept: three locations, one without a
      // local path, give two paths.
      if (auto path = dialog_answer_path(location)) paths.push_back(std::move(*path));
    }
  }
  co_return paths;
}

boost::asio::awaitable<std::optional<std::filesystem::path>> NativeDialogPicker::pick_folder(std::string title) {
  desktop::DialogAnswer answer;
  auto asking = ask(app_, std::move(title), true);
  answer = co_await std::move(asking);
  std::optional<std::filesystem::path> path;
  if (answer && !answer->empty()) path = dialog_answer_path(answer->front());
  co_return path;
}

boost::asio::awaitable<std::optional<std::filesystem::path>> NativeDialogPicker::dialog_pick_upload_folder() {
  return pick_folder("Choose a folder to upload");
}
boost::asio::awaitable<std::optional<std::filesystem::path>> NativeDialogPicker::dialog_pick_download_dir() {
  return pick_folder("Choose where to save downloads");
}
boost::asio::awaitable<std::optional<std::filesystem::path>> NativeDialogPicker::dialog_pick_sync_folder() {
  return pick_folder("Choose a folder to keep in sync");
}

}  // namespace qv::shell
