/*
 * Runs the file and folder picks: each one claims the single dialog slot, asks the installed
 * picker for paths and turns the answer into grants. The claim is an atomic flag shared by all
 * four picks, and it stays held until the grants are issued, not just until the dialog closes. An
 * empty answer ends a pick successfully with nothing in it, so callers see an error only when
 * issuing grants fails. The three folder picks share one routine that differs by dialog and
 * access.
 */
#include "core/transfer/grants/picks.hpp"

#include "platform/log/log.hpp"

namespace qv::core::transfer {

namespace {

// Releases the dialog claim when the pick ends, however it ends: an answer, a refusal, or the
// awaiting task being dropped while it waits for the dialog or the grants.
class ClaimRelease {
 public:
  explicit ClaimRelease(std::atomic<bool>& flag) : flag_(flag) {}
  ~ClaimRelease() { flag_.store(false); }
  ClaimRelease(const ClaimRelease&) = delete;
  ClaimRelease& operator=(const ClaimRelease&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

boost::asio::awaitable<std::vector<std::filesystem::path>> NoDialogPicker::dialog_pick_upload_files() {
  co_return std::vector<std::filesystem::path>{};
}
boost::asio::awaitable<std::optional<std::filesystem::path>> NoDialogPicker::dialog_pick_upload_folder() {
  co_return std::nullopt;
}
boost::asio::awaitable<std::optional<std::filesystem::path>> NoDialogPicker::dialog_pick_download_dir() {
  co_return std::nullopt;
}
boost::asio::awaitable<std::optional<std::filesystem::path>> NoDialogPicker::dialog_pick_sync_folder() {
  co_return std::nullopt;
}

// The drop hub is built from the grant store, which works because grant_store_ is declared before
// drops_ and so is initialised first.
LocalFiles::LocalFiles()
    : grant_store_(std::make_shared<GrantStore>()),
      drops_(std::make_shared<DropHub>(grant_store_)),
      picker_(std::make_shared<NoDialogPicker>()) {}

// Tests and sets the flag in one atomic step, so of two picks racing on different threads exactly
// one gets true.
bool LocalFiles::claim_dialog() {
  bool expected = false;
  if (file_dialog_open_.compare_exchange_strong(expected, true)) return true;
  QV_DEBUG("quorvane_core::service", "a file dialog is already open; answering as a cancel");
  return false;
}

boost::asio::awaitable<std::expected<std::vector<FileGrant>, CoreError>> LocalFiles::pick_upload_files() {
  std::expected<std::vector<FileGrant>, CoreError> out{std::in_place};
  if (!claim_dialog()) co_return out;
  // Made only after the claim succeeded: a refused pick that built this would clear the flag of
  // the pick still holding it.
  ClaimRelease release(file_dialog_open_);
  // The local handle keeps this picker alive across the suspension, even if set_picker installs
  // another one meanwhile.
  std::shared_ptr<PathPicker> current = picker();
  std::vector<std::filesystem::path> chosen;
  auto ask = current->dialog_pick_upload_files();
  chosen = co_await std::move(ask);
  if (chosen.empty()) co_return out;
  std::expected<std::vector<Grant>, CoreError> granted;
  auto grant = grant_selection(grant_store_, std::move(chosen), GrantAccess::Read);
  granted = co_await std::move(grant);
  if (!granted) co_return std::unexpected(std::move(granted.error()));
  out->reserve(granted->size());
  for (const Grant& g : *granted) out->push_back(file_grant_view(g));
  co_return out;
}

boost::asio::awaitable<std::expected<std::optional<FileGrant>, CoreError>> LocalFiles::pick_folder(Folder which) {
  std::expected<std::optional<FileGrant>, CoreError> out{std::in_place};
  if (!claim_dialog()) co_return out;
  ClaimRelease release(file_dialog_open_);
  std::shared_ptr<PathPicker> current = picker();
  std::optional<std::filesystem::path> chosen;
  // Read stands for the upload case; the other two branches overwrite it before the grant is made,
  // so Folder::Download ends with Write.
  GrantAccess access = GrantAccess::Read;
  if (which == Folder::Upload) {
    auto ask = current->dialog_pick_upload_folder();
    chosen = co_await std::move(ask);
  } else if (which == Folder::Download) {
    access = GrantAccess::Write;
    auto ask = current->dialog_pick_download_dir();
    chosen = co_await std::move(ask);
  } else {
    access = GrantAccess::Sync;
    auto ask = current->dialog_pick_sync_folder();
    chosen = co_await std::move(ask);
  }
  if (!chosen) co_return out;
  std::expected<FileGrant, CoreError> granted;
  auto grant = grant_picked_paths(grant_store_, std::move(*chosen), access);
  granted = co_await std::move(grant);
  if (!granted) co_return std::unexpected(std::move(granted.error()));
  // Fills the optional inside the expected, which until here held a success with no folder.
  out->emplace(std::move(*granted));
  co_return out;
}

boost::asio::awaitable<std::expected<std::optional<FileGrant>, CoreError>> LocalFiles::pick_upload_folder() {
  // Hands on the awaitable unstarted, so the claim is taken when the caller awaits it, and this
  // object must live until it completes.
  return pick_folder(Folder::Upload);
}
boost::asio::awaitable<std::expected<std::optional<FileGrant>, CoreError>> LocalFiles::pick_download_dir() {
  return pick_folder(Folder::Download);
}
boost::asio::awaitable<std::expected<std::optional<FileGrant>, CoreError>> LocalFiles::pick_sync_folder() {
  return pick_folder(Folder::Sync);
}

}  // namespace qv::core::transfer
