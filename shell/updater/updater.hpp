#pragma once
// The shell's update installer: the framework's updater installs only the release that the
// core verified, from the bytes the core downloaded and verified; the restart after an
// installation goes through the framework's restart.
//
// Diagnostic lines ("updater: ...") go straight to standard error, outside the structured log,
// each passed through the redaction first (a package address may be a presigned URL).

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error/core_error.hpp"
#include "core/updater/updater.hpp"
#include "platform/desktop/updater.hpp"

namespace qv::shell {

// What the installer reaches through the application: the registered updater plug-in and the
// framework's restart (App::restart, thread-safe): true when the running application took the
// request, false when its event loop has ended or it is gone.
struct UpdaterAppHandle {
  std::shared_ptr<const desktop::UpdaterPlugin> plugin;
  std::function<bool()> restart;
};

// Builds the plug-in updater (every release accepted by its version comparison, no extra
// headers), has it check the server, and installs `bytes` only when it offers the same
// version, package URL and signature text as `verified`.
boost::asio::awaitable<std::expected<void, core::CoreError>> install_with_plugin(
    UpdaterAppHandle app, core::updater::VerifiedRelease verified, std::shared_ptr<const std::string> bytes);

// Asks the framework to restart and keeps the calling thread from returning. When the request
// is not taken (the event loop has ended, and with it the exit handling), starts the program
// anew at once (desktop::restart_process). Never returns.
[[noreturn]] void relaunch_after_update(const UpdaterAppHandle& app);

class ShellUpdateInstaller final : public core::updater::UpdateInstaller {
 public:
  explicit ShellUpdateInstaller(UpdaterAppHandle app) : app_(std::move(app)) {}
  boost::asio::awaitable<std::expected<void, core::CoreError>> install(
      core::updater::VerifiedRelease release, std::shared_ptr<const std::string> bytes) override;
  std::expected<void, core::CoreError> relaunch() override;

 private:
  UpdaterAppHandle app_;
};

}  // namespace qv::shell
