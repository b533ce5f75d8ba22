#include "shell/lib/setup.hpp"

#include <string>

#include "core/instance/claim.hpp"
#include "core/settings/settings.hpp"
#include "shell/config/app_config.hpp"
#include "shell/lib/data_dir.hpp"
#include "shell/lib/log.hpp"

namespace qv::shell {
namespace {

void refuse_second_instance(desktop::App& app, ShellState& state) {
  state.tray = std::make_shared<TrayShell>(false, false);
  log::info("quorvane_lib::single_instance", kAlreadyRunningMessage);
  if (app.has_main_window() && !app.hide_main_window()) {
    log::warn("quorvane_lib::single_instance", "could not hide the window of the refused instance",
              {{"err", "the window could not be hidden"}});
  }
  // The message does not block the main loop; the exit follows its closing.
  app.show_message(std::string(kProductName), std::string(kAlreadyRunningMessage),
                   [&app] { app.request_exit(0); });
}

}  // namespace

std::expected<void, desktop::SetupError> setup_app(desktop::App& app, ShellState& state) {
  auto data_dir = resolve_data_dir(kIdentifier);
  if (!data_dir) return std::unexpected(desktop::SetupError{data_dir.error(), std::nullopt});

  auto claim = core::instance::claim_data_directory(*data_dir);
  if (claim) {
    state.instance_lock = std::make_shared<InstanceLockSlot>();
    state.instance_lock->lock.emplace(std::move(*claim));
  } else if (claim.error().already_running()) {
    refuse_second_instance(app, state);
    return {};
  } else {
    log::error("quorvane_lib", "could not claim the data directory; starting unguarded",
               {{"err", std::string(claim.error().description())}});
  }

  auto settings = core::settings::load_settings(*data_dir);
  const bool keep_running_in_tray = settings->snapshot().keep_running_in_tray;
  state.tray = std::make_shared<TrayShell>(true, keep_running_in_tray);
  return {};
}

}  // namespace qv::shell
