#pragma once
// The file and folder pickers as the core sees them: the PathPicker interface that the desktop
// shell fills with its native dialogs, and LocalFiles, the core's one part for local files
// (the grant table, the drop hub, the picker in use and the one-dialog-at-a-time claim) with
// the four pick operations behind the fs_pick_* commands.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error/core_error.hpp"
#include "core/transfer/grants/drops.hpp"
#include "core/transfer/grants/grants.hpp"

namespace qv::core::transfer {

// What shows the dialogs. Each operation starts its dialog only when the returned awaitable is
// first resumed and never fails: a cancelled dialog, one that could not open and an answer that
// is not a local path all give the empty answer. The awaitable may be dropped before it
// completes (the command's task ended); the dialog's later answer is then discarded.
// Implementations are shared and called from any runtime thread.
class PathPicker {
 public:
  virtual ~PathPicker() = default;
  // One or more files; empty when nothing was chosen.
  virtual boost::asio::awaitable<std::vector<std::filesystem::path>> dialog_pick_upload_files() = 0;
  // One folder each, or none.
  virtual boost::asio::awaitable<std::optional<std::filesystem::path>> dialog_pick_upload_folder() = 0;
  virtual boost::asio::awaitable<std::optional<std::filesystem::path>> dialog_pick_download_dir() = 0;
  virtual boost::asio::awaitable<std::optional<std::filesystem::path>> dialog_pick_sync_folder() = 0;
};

// The picker of a core that no desktop shell completed: every pick ends at once as cancelled.
class NoDialogPicker final : public PathPicker {
 public:
  boost::asio::awaitable<std::vector<std::filesystem::path>> dialog_pick_upload_files() override;
  boost::asio::awaitable<std::optional<std::filesystem::path>> dialog_pick_upload_folder() override;
  boost::asio::awaitable<std::optional<std::filesystem::path>> dialog_pick_download_dir() override;
  boost::asio::awaitable<std::optional<std::filesystem::path>> dialog_pick_sync_folder() override;
};

// Local files of one core service. Thread-safe.
class LocalFiles {
 public:
  LocalFiles();

  const std::shared_ptr<GrantStore>& grant_store() const noexcept { return grant_store_; }
  // Holds a second handle to the same grant table.
  const std::shared_ptr<DropHub>& drops() const noexcept { return drops_; }

  // The picker in use: NoDialogPicker until the shell installs its own during set-up.
  std::shared_ptr<PathPicker> picker() const { return picker_.load(); }
  void set_picker(std::shared_ptr<PathPicker> picker) { picker_.store(std::move(picker)); }

  // True while a pick holds the dialog claim (its dialog is open or its grants are being issued).
  bool file_dialog_open() const noexcept { return file_dialog_open_.load(); }

  // The four picks. While another pick holds the claim each answers at once as cancelled (none,
  // or an empty list) after DEBUG "a file dialog is already open; answering as a cancel". The
  // claim is released on every outcome, also when the awaiting task is dropped. Refusals of
  // grant issuing pass through unchanged; more than 1024 files: InvalidInput{"selection"}.
  boost::asio::awaitable<std::expected<std::vector<FileGrant>, CoreError>> pick_upload_files();
  boost::asio::awaitable<std::expected<std::optional<FileGrant>, CoreError>> pick_upload_folder();
  boost::asio::awaitable<std::expected<std::optional<FileGrant>, CoreError>> pick_download_dir();
  boost::asio::awaitable<std::expected<std::optional<FileGrant>, CoreError>> pick_sync_folder();

 private:
  enum class Folder { Upload, Download, Sync };
  boost::asio::awaitable<std::expected<std::optional<FileGrant>, CoreError>> pick_folder(Folder which);
  bool claim_dialog();

  std::shared_ptr<GrantStore> grant_store_;
  std::shared_ptr<DropHub> drops_;
  std::atomic<std::shared_ptr<PathPicker>> picker_;
  std::atomic<bool> file_dialog_open_{false};
};

}  // namespace qv::core::transfer
