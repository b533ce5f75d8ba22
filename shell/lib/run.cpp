#include "shell/lib/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "core/redact/logging.hpp"
#include "platform/desktop/app.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/config/app_config.hpp"
#include "shell/lib/data_dir.hpp"
#include "shell/lib/exit.hpp"
#include "shell/lib/first_frame.hpp"
#include "shell/lib/nav_guard.hpp"
#include "shell/lib/setup.hpp"
#include "shell/lib/window.hpp"
#include "shell/updater/updater.hpp"

namespace qv::shell {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// The application context is built on a thread of its own with a large stack: the asset table
// and the configuration are assembled there and moved back once it ends.
std::optional<desktop::AppConfig> build_context_on_thread() {
  struct Job {
    std::optional<desktop::AppConfig> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        pthread_setname_np(pthread_self(), "app-context");
        static_cast<Job*>(data)->result = build_app_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
  }
  return std::move(job.result);
}

}  // namespace

int run() {
  core::init_logging();
  // Before any other thread exists: it sets environment variables WebKit reads.
  desktop::prepare_process_environment();

  auto context = build_context_on_thread();
  if (!context) return desktop::kStartupFailedExitCode;
  // The web view keeps the page's own storage (the theme) beside the program's data. Without a
  // data folder the set-up fails anyway.
  if (auto data_dir = resolve_data_dir(kIdentifier)) context->web_storage_dir = (*data_dir / "webview").string();

  // The runtime on which commands run. Declared first, so it ends last: tasks still running at
  // exit are cancelled and waited for after the window is gone.
  rt::Runtime runtime;
  auto core_slot = std::make_shared<CoreSlot>();
  ShellState state;
  auto app_link = std::make_shared<AppLink>();
  DropRelay drop_relay(runtime);

  auto shell_hooks = std::make_shared<ShellHooks>();
  shell_hooks->post_tray_setting = [app_link, &state](bool keep_running, std::string& err) {
    const bool posted = app_link->with_app([&](desktop::App& app) {
      app.post_to_main([&state, keep_running] {
        if (state.tray_icon) state.tray_icon->apply_tray_setting(keep_running);
      });
    });
    if (!posted) err = "the application is not running";
    return posted;
  };

  shell_hooks->refresh_tray = [app_link, &state] {
    const bool posted = app_link->with_app([&](desktop::App& app) {
      app.post_to_main([&state] {
        if (state.tray_icon) state.tray_icon->refresh_tray();
      });
    });
    if (!posted) {
      QV_WARN("quorvane_lib::tray", "could not reach the main thread to refresh the tray",
              {"err", "the application is not running"});
    }
  };

  // The framework's updater, registered before the application is built, with the same
  // endpoint and key as the core's updater.
  const core::updater::UpdaterConfig fixed =
      core::updater::build_updater_config(std::string(kVersion), core::updater::InstallFlavour::SelfUpdating);
  auto update_plugin = std::make_shared<const desktop::UpdaterPlugin>(
      desktop::UpdaterPluginConfig{.endpoint = fixed.endpoint,
                                   .pubkey = fixed.public_key,
                                   .target = fixed.target,
                                   .current_version = fixed.current_version,
                                   .user_agent = fixed.user_agent,
                                   .headers = {},
                                   .program = {}});
  shell_hooks->make_update_installer = [app_link, update_plugin]() -> std::shared_ptr<core::updater::UpdateInstaller> {
    UpdaterAppHandle handle{update_plugin, [app_link] {
                              bool taken = false;
                              app_link->with_app([&taken](desktop::App& a) { taken = a.restart(); });
                              return taken;
                            }};
    return std::make_shared<ShellUpdateInstaller>(std::move(handle));
  };

  desktop::AppHooks hooks;
  hooks.allow_navigation = [](const desktop::Url& url) { return allow_navigation(url); };
  hooks.on_window_event = [&state, &drop_relay, core_slot](desktop::App& app, const desktop::WindowEvent& event) {
    on_main_window_event(app, event, state, drop_relay, *core_slot);
  };
  hooks.setup = [&state, &runtime, core_slot, app_link](desktop::App& app) {
    return setup_app(app, state, SetupContext{runtime, core_slot, app_link});
  };
  hooks.invoke = invoke_handler(runtime, core_slot, shell_hooks);
  hooks.on_first_frame = [notice = first_frame_notice()](desktop::App&) { notice(); };

  auto app = desktop::App::build(std::move(*context), std::move(hooks));
  if (!app) {
    std::fprintf(stderr, "error while building Quorvane: %s\n", app.error().c_str());
    return desktop::kStartupFailedExitCode;
  }
  app_link->link(app->get());
  const int code = (*app)->run([&state](desktop::App& a, const desktop::RunEvent& event) {
    on_run_event(event, state, [&a](int c) { a.request_exit(c); });
  });
  app_link->link(nullptr);
  // The icon leaves the notification area while the application still exists.
  state.tray_icon.reset();
  return code;
}

}  // namespace qv::shell
