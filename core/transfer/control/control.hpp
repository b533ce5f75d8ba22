#pragma once
// The pause and cancel cell of one run (a queued transfer or a running delete), shared by
// every task of the run. Commands flip the flags from any thread; the run stops at
// control_checkpoint between its steps. A pause never interrupts work in flight. The cancel
// flag is the run's shared cancel signal, so work that must stop at once (a wait for a
// conflict decision) can also race against it.

#include <atomic>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/error/core_error.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/runtime/notify.hpp"

namespace qv::core::transfer {

class TransferControl {
 public:
  static std::shared_ptr<TransferControl> create() { return std::make_shared<TransferControl>(); }

  // Sets the cancel flag (never cleared), then wakes every waiting checkpoint.
  void cancel() noexcept;
  // Sets the pause flag; wakes no one.
  void pause() noexcept;
  // Clears the pause flag, then wakes every waiting checkpoint.
  void resume() noexcept;

  bool is_cancelled() const noexcept { return cancel_->cancelled(); }
  bool is_paused() const noexcept { return paused_.load(); }

  const qv::rt::Notify& wake() const noexcept { return wake_; }
  const qv::rt::CancelSignalPtr& cancel_signal() const noexcept { return cancel_; }

 private:
  qv::rt::Notify wake_;
  qv::rt::CancelSignalPtr cancel_ = std::make_shared<qv::rt::CancelSignal>();
  std::atomic<bool> paused_{false};
};

// The error of a cancelled run: Cancelled "The transfer was cancelled.".
CoreError transfer_cancelled();

// Returns at once while the run is neither paused nor cancelled; fails with
// transfer_cancelled() once it is cancelled (paused or not); waits while it is paused until a
// resume or a cancel. A wake-up sent after the checkpoint has looked at the flags is never
// lost. Cancellable like any await.
boost::asio::awaitable<std::expected<void, CoreError>> control_checkpoint(std::shared_ptr<TransferControl> control);

}  // namespace qv::core::transfer
