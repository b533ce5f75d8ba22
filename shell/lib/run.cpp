#include "shell/lib/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/desktop/app.hpp"
#include "shell/config/app_config.hpp"
#include "shell/lib/exit.hpp"
#include "shell/lib/nav_guard.hpp"
#include "shell/lib/setup.hpp"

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
  auto context = build_context_on_thread();
  if (!context) return desktop::kStartupFailedExitCode;

  ShellState state;
  desktop::AppHooks hooks;
  hooks.allow_navigation = allow_navigation;
  hooks.setup = [&state](desktop::App& app) { return setup_app(app, state); };
  hooks.invoke = [](desktop::InvokeCall&) { return false; };

  auto app = desktop::App::build(std::move(*context), std::move(hooks));
  if (!app) {
    std::fprintf(stderr, "error while building Quorvane: %s\n", app.error().c_str());
    return desktop::kStartupFailedExitCode;
  }
  return (*app)->run([&state](desktop::App& a, const desktop::RunEvent& event) {
    on_run_event(event, state, [&a](int code) { a.request_exit(code); });
  });
}

}  // namespace qv::shell
