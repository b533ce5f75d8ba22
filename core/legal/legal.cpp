/*
 * Describes the running build as JSON and opens web pages in the user's browser. The coroutine
 * hands the blocking launch to a pool thread, waits for its result, and turns both a refused
 * launch and a broken task into CoreErrors. The desktop opener starts a child process and waits
 * for it to exit, which is why it must not run on a thread that serves coroutines.
 */
#include "core/legal/legal.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <cerrno>

#include <fmt/format.h>

#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/cancelled.hpp"
#include "platform/runtime/runtime.hpp"

extern char** environ;

namespace qv::core {

namespace {
constexpr std::string_view kTarget = "quorvane_core::service";

// Fixed at compile time; a target that is neither Windows nor Apple reports "linux".
constexpr std::string_view build_os() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

constexpr std::string_view build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}
}  // namespace

std::string legal_page_url(const LegalPage& page) { return std::string(kProductSite) + std::string(page.path); }

std::string app_info_json(std::string_view app_version, bool tray_available) {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .member("appVersion", app_version)
      .member("ipcContractVersion", kIpcContractVersion)
      .member("os", build_os())
      .member("arch", build_arch())
      .member("trayAvailable", tray_available)
      .end_object();
  return out;
}

boost::asio::awaitable<std::expected<void, CoreError>> open_in_browser(std::shared_ptr<BrowserOpener> opener,
                                                                       std::string url, std::string page) {
  std::expected<void, std::error_code> opened;
  try {
    // Captures copies, so the job shares ownership of the opener and has its own URL for as long
    // as it runs on the other thread.
    auto job = [opener, url] { return opener->open_url(url); };
    auto task = rt::spawn_blocking(std::move(job));
    opened = co_await std::move(task);
  } catch (const std::exception& e) {
    // Cancellation also arrives as an exception here. It must travel on, or a cancelled call would
    // be logged and reported as a failed launch.
    rt::rethrow_if_cancelled(e);
    QV_ERROR(kTarget, "the browser-launch task failed", {"error", e.what()}, {"page", page});
    co_return std::unexpected(internal_error(fmt::format("Could not open the {}.", page)));
  }
  if (!opened) {
    QV_WARN(kTarget, "could not open a page in a browser", {"error", opened.error().message()}, {"page", page});
    co_return std::unexpected(
        CoreError(errors::BrowserUnavailable{.message = "Quorvane could not open a web browser on this computer."}));
  }
  co_return std::expected<void, CoreError>{};
}

std::expected<void, std::error_code> XdgBrowserOpener::open_url(const std::string& url) {
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number itself rather than setting errno, so `rc` goes straight
  // into the error code.
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  int status = 0;
  // Waiting also reaps the child, so no zombie is left; a wait interrupted by a signal is
  // repeated.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  // A child killed by a signal and one with a non-zero status both give the same fixed code; the
  // actual status is not passed on.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return {};
}

}  // namespace qv::core
