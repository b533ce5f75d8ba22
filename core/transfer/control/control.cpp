#include "core/transfer/control/control.hpp"

namespace qv::core::transfer {

void TransferControl::cancel() noexcept {
  cancel_->cancel();
  wake_.notify_all();
}

void TransferControl::pause() noexcept { paused_.exchange(true); }

void TransferControl::resume() noexcept {
  paused_.exchange(false);
  wake_.notify_all();
}

CoreError transfer_cancelled() { return errors::Cancelled{.message = "The transfer was cancelled."}; }

boost::asio::awaitable<std::expected<void, CoreError>> control_checkpoint(std::shared_ptr<TransferControl> control) {
  std::expected<void, CoreError> out;
  for (;;) {
    if (control->is_cancelled()) {
      out = std::unexpected(transfer_cancelled());
      break;
    }
    if (!control->is_paused()) break;
    // Armed before the flags are tested again, so a resume or cancel from here on wakes us.
    qv::rt::Notified armed = control->wake().arm();
    if (control->is_paused() && !control->is_cancelled()) {
      co_await armed.wait();
    }
  }
  co_return out;
}

}  // namespace qv::core::transfer
