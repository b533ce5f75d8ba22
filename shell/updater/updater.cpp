/*
 * Installs an update through the desktop updater plug-in and restarts the program afterwards. The
 * installer's install hands over to a coroutine that builds a plug-in updater, has it check the
 * server again, compares the offer with the release verified earlier, and only then passes on the
 * bytes. Each failure ends that chain early with a CoreError holding a fixed message, while the
 * detailed error text, where there is one, goes redacted to standard error. Relaunching is a
 * separate call that does not come back.
 */
#include "shell/updater/updater.hpp"

#include <unistd.h>

#include <cstdio>

#include "core/redact/redact.hpp"
#include "platform/desktop/app.hpp"

namespace qv::shell {
namespace {

namespace asio = boost::asio;
using core::CoreError;
namespace errors = core::errors;

// One diagnostic line, redacted, written whole to standard error.
void write_line(const std::string& line) {
  const std::string text = core::redact(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

asio::awaitable<std::expected<void, CoreError>> install_with_plugin(UpdaterAppHandle app,
                                                                    core::updater::VerifiedRelease verified,
                                                                    std::shared_ptr<const std::string> bytes) {
  // The comparator accepts any version, so the plug-in does not filter the offer by version; the
  // comparison with verified below decides.
  auto built = app.plugin->builder()
                   .version_comparator([](const std::string&, const std::string&) { return true; })
                   .clear_headers()
                   .build();
  if (!built) {
    write_line("updater: could not build the plugin updater: " + built.error());
    co_return std::unexpected(CoreError(errors::Internal{.message = "Could not prepare the update."}));
  }
  auto updater = std::make_shared<desktop::PluginUpdater>(std::move(*built));
  std::expected<std::optional<desktop::OfferedUpdate>, std::string> checked;
  auto check = updater->check();
  checked = co_await std::move(check);
  if (!checked) {
    write_line("updater: plugin check failed: " + checked.error());
    co_return std::unexpected(
        CoreError(errors::UpdateUnavailable{.reason = core::UpdateUnavailableReason::CheckFailed,
                                            .message = "Could not confirm the update before installing."}));
  }
  if (!*checked) {
    co_return std::unexpected(
        CoreError(errors::UpdateVerificationFailed{.message = "The update server no longer offers this release."}));
  }
  const desktop::OfferedUpdate& offered = **checked;
  // All three must match: the same version at another URL, or with another signature text, is
  // refused, because the bytes belong to the verified release alone.
  if (offered.version != verified.version || offered.url != verified.url || offered.signature != verified.signature) {
    write_line("updater: refusing install, plugin release " + offered.version + " does not match the verified " +
               verified.version);
    co_return std::unexpected(CoreError(errors::UpdateVerificationFailed{
        .message = "The update offered has changed since it was verified. Check again."}));
  }
  std::expected<void, std::string> installed;
  auto install = updater->install(std::move(bytes));
  installed = co_await std::move(install);
  if (!installed) {
    write_line("updater: install failed: " + installed.error());
    co_return std::unexpected(CoreError(errors::Internal{.message = "The update could not be installed."}));
  }
  co_return std::expected<void, CoreError>{};
}

void relaunch_after_update(const UpdaterAppHandle& app) {
  // pause returns after a handled signal, so it has to sit in a loop for the thread to stay here.
  if (app.restart()) {
    // The event loop ends the process; this thread waits for that without a time limit.
    while (true) ::pause();
  }
  // Nothing is left to start the program after the event loop: its exit clean-up has run, so
  // the program starts anew from here.
  desktop::restart_process();
}

asio::awaitable<std::expected<void, CoreError>> ShellUpdateInstaller::install(
    core::updater::VerifiedRelease release, std::shared_ptr<const std::string> bytes) {
  std::expected<void, CoreError> installed;
  // app_ is copied rather than moved, so the handle is still there for relaunch.
  auto install = install_with_plugin(app_, std::move(release), std::move(bytes));
  installed = co_await std::move(install);
  co_return installed;
}

// No value is returned because the called function is noreturn.
std::expected<void, CoreError> ShellUpdateInstaller::relaunch() { relaunch_after_update(app_); }

}  // namespace qv::shell
