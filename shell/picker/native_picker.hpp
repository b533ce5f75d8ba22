#pragma once
// The shell's PathPicker: the system's file and folder dialogs (GtkFileChooserNative, through
// the desktop portal where there is one), owned by the window "main" when it exists. A pick
// waits on a one-answer reply, never on the main thread; an answer that is not a local path is
// dropped with a warning (quorvane_lib::picker). When the application is gone, or its event
// loop ends while the dialog is open, the pick completes with nothing chosen.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/transfer/grants/picks.hpp"
#include "platform/desktop/app.hpp"
#include "shell/picker/app_link.hpp"

namespace qv::shell {

// The local path of one dialog location: its path, or the path its file URI names; none, with
// WARN "a dialog answered with a location that is not a path; ignoring it", otherwise.
std::optional<std::filesystem::path> dialog_answer_path(const desktop::DialogLocation& location);

class NativeDialogPicker final : public core::transfer::PathPicker {
 public:
  explicit NativeDialogPicker(std::shared_ptr<AppLink> app) : app_(std::move(app)) {}

  boost::asio::awaitable<std::vector<std::filesystem::path>> dialog_pick_upload_files() override;
  boost::asio::awaitable<std::optional<std::filesystem::path>> dialog_pick_upload_folder() override;
  boost::asio::awaitable<std::optional<std::filesystem::path>> dialog_pick_download_dir() override;
  boost::asio::awaitable<std::optional<std::filesystem::path>> dialog_pick_sync_folder() override;

 private:
  boost::asio::awaitable<std::optional<std::filesystem::path>> pick_folder(std::string title);
  std::shared_ptr<AppLink> app_;
};

}  // namespace qv::shell
