#include "shell/lib/setup.hpp"

#include <chrono>
#include <string>

#include "core/app/app.hpp"
#include "core/error/core_error.hpp"
#include "core/instance/claim.hpp"
#include "core/legal/legal.hpp"
#include "core/settings/settings.hpp"
#include "platform/desktop/updater.hpp"
#include "platform/log/log.hpp"
#include "shell/config/app_config.hpp"
#include "shell/lib/data_dir.hpp"
#include "shell/picker/native_picker.hpp"

namespace qv::shell {
namespace {

void refuse_second_instance(desktop::App& app, ShellState& state) {
  state.tray = std::make_shared<TrayShell>(false);
  state.tray->tray_available.store(false);
  QV_INFO("quorvane_lib::single_instance", kAlreadyRunningMessage);
  if (app.has_main_window() && !app.hide_main_window()) {
    QV_WARN("quorvane_lib::single_instance", "could not hide the window of the refused instance",
            {"err", "the window could not be hidden"});
  }
  // The message does not block the main loop; the exit follows its closing.
  app.show_message(std::string(kProductName), std::string(kAlreadyRunningMessage), [&app] { app.request_exit(0); });
}

}  // namespace

std::expected<void, desktop::SetupError> setup_app(desktop::App& app, ShellState& state, const SetupContext& context) {
  // The data directory.
  auto data_dir = resolve_data_dir(kIdentifier);
  if (!data_dir) return std::unexpected(desktop::SetupError{data_dir.error(), std::nullopt});

  // The claim.
  auto claim = core::instance::claim_data_directory(*data_dir);
  if (claim) {
    state.instance_lock = std::make_shared<InstanceLockSlot>();
    state.instance_lock->lock.emplace(std::move(*claim));
  } else if (claim.error().already_running()) {
    refuse_second_instance(app, state);
    return {};
  } else {
    QV_ERROR("quorvane_lib", "could not claim the data directory; starting unguarded",
             {"err", claim.error().description()});
  }

  // The unfinished core.
  core::CoreOptions options;
  options.version = std::string(kVersion);
  options.account_options.data_dir = *data_dir;
  options.account_options.default_region = "us-east-1";
  options.account_options.keychain_service = std::string(kProductName);
  options.browser = std::make_shared<core::XdgBrowserOpener>();
  std::shared_ptr<core::Core> core = core::app::new_app_core(std::move(options), context.runtime);

  // The updater as the installation's package kind says.
  const desktop::PackageKind package = desktop::installer_marker();
  const core::updater::InstallFlavour flavour =
      package == desktop::PackageKind::Deb   ? core::updater::InstallFlavour::Deb
      : package == desktop::PackageKind::Rpm ? core::updater::InstallFlavour::Rpm
                                             : core::updater::InstallFlavour::SelfUpdating;
  core->updater = std::make_shared<core::updater::Updater>(core::updater::build_updater_config(core->version, flavour));

  // The tray may be used (whether a tray host exists is checked when the icon is made).
  core->tray_available = true;

  // Settings; the settings folder and the data directory are one folder here.
  const std::filesystem::path settings_dir = *data_dir;
  core->settings = core::settings::load_settings(settings_dir);

  // The start-up load. A failure abandons the start; the files stay as they are.
  auto built = context.runtime.block_on(core::build_core(core));
  if (!built) {
    return std::unexpected(desktop::SetupError{core::display_text(built.error()), built.error().message()});
  }

  // The saved sync jobs, with the account manager's pinned-account lookup.
  core::load_saved_sync_jobs(*core);

  // The system's dialogs answer the pickers; no command ever sees the built-in picker.
  core->local_files->set_picker(std::make_shared<NativeDialogPicker>(context.app));

  // From here on commands reach the core.
  context.core_slot->set(core);
  state.core_shutdown = [core] { core->shutdown(std::chrono::seconds(5)); };
  // The sweep of old transfer journals and the sync scheduler.
  core::app::start_background_work(core, context.runtime);

  // The tray state and the icon as the setting asks.
  const bool keep_running_in_tray = core->settings_snapshot().keep_running_in_tray;
  state.tray = std::make_shared<TrayShell>(keep_running_in_tray);
  TrayHost host;
  std::shared_ptr<AppLink> link = context.app;
  host.post_to_main = [link](std::function<void()> work) {
    return link->with_app([&](desktop::App& a) { a.post_to_main(std::move(work)); });
  };
  host.show_main_window = [link] {
    bool shown = false;
    link->with_app([&](desktop::App& a) { shown = a.show_main_window(); });
    return shown;
  };
  host.request_exit = [link](int code) { link->with_app([&](desktop::App& a) { a.request_exit(code); }); };
  std::weak_ptr<core::Core> weak_core = core;
  host.summary = [weak_core] {
    auto c = weak_core.lock();
    if (!c) return SyncTraySummary{};
    const core::sync::SyncTraySummary s = c->sync->sync_tray_summary();
    return SyncTraySummary{s.enabled, s.active, s.waiting, s.failing};
  };
  host.mark_unavailable = [weak_core] {
    if (auto c = weak_core.lock()) c->tray_available.store(false);
  };
  state.tray_icon = std::make_shared<Tray>(state.tray, std::move(host));
  state.tray_icon->apply_tray_setting(keep_running_in_tray);

  // The tray follows sync status. It is a resident subscriber, outside the cap that page
  // subscriptions share, so page re-subscriptions never push it out.
  core->sync_subscribers->add_resident(state.tray_icon->sync_subscriber());
  return {};
}

}  // namespace qv::shell
