// The test host: serves the page's assets over HTTP on 127.0.0.1 and carries the page–backend
// IPC protocol over a WebSocket guarded by a random token, driving the real command dispatcher
// and core service. Tests only; never installed. See README.md beside this file.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/app/app.hpp"
#include "core/instance/claim.hpp"
#include "core/legal/legal.hpp"
#include "core/redact/logging.hpp"
#include "core/settings/settings.hpp"
#include "core/updater/updater.hpp"
#include "platform/desktop/app.hpp"
#include "platform/desktop/updater.hpp"
#include "platform/desktop/uri_list.hpp"
#include "platform/json/reader.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/allocator.hpp"
#include "platform/runtime/runtime.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/config/app_config.hpp"
#include "shell/drag_drop/drag_drop.hpp"
#include "shell/lib/data_dir.hpp"
#include "shell/lib/exit.hpp"
#include "shell/updater/updater.hpp"
#include "tests/host/server.hpp"
#include "tests/host/session.hpp"
#include "tests/support/picker/scripted_picker.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using qv::test_host::kTarget;

namespace {

struct Options {
  unsigned short port = 0;
  int timeout_secs = 900;
  // Frames queued for a client that does not read are bounded; past this the session is closed.
  std::size_t max_queued_bytes = 4u << 20;
  std::optional<std::filesystem::path> assets_dir;
  // The updater under test: the manifest's address, the minisign key text and the program file
  // that an installation replaces. Without a program file the host registers no installer.
  std::string update_endpoint;
  std::string update_key;
  std::optional<std::filesystem::path> update_program;
};

int usage() {
  std::fprintf(stderr,
               "usage: qv_test_host [--port N] [--timeout SECONDS] [--assets DIR] [--max-queued-bytes N]\n"
               "                    [--update-endpoint URL --update-key KEY --update-program FILE]\n");
  return 2;
}

// A relaunch asked for through the installer: taken while the host runs, after which the host
// stops its loop, stops the core, releases the data directory and starts itself anew.
struct Relaunch {
  std::mutex mutex;
  bool marked = false;  // guarded by mutex
  bool closed = false;  // guarded by mutex
};

// Descriptors other than the standard ones do not pass to the host started anew: its sockets
// and files are its own.
void close_on_exec_all() {
  std::error_code ec;
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc() && fd > 2) fds.push_back(fd);
  }
  for (int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

int main(int argc, char** argv) {
  qv::rt::tune_allocator();  // as the program's main does
  // The file a relaunch starts anew, named before an installation can replace it, as the
  // program names its own when it builds its window.
  qv::desktop::record_program_start();
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--port") {
      options.port = static_cast<unsigned short>(std::stoul(value));
    } else if (arg == "--timeout") {
      options.timeout_secs = std::stoi(value);
    } else if (arg == "--max-queued-bytes") {
      options.max_queued_bytes = std::stoul(value);
    } else if (arg == "--assets") {
      options.assets_dir = value;
    } else if (arg == "--update-endpoint") {
      options.update_endpoint = value;
    } else if (arg == "--update-key") {
      options.update_key = value;
    } else if (arg == "--update-program") {
      options.update_program = value;
    } else {
      return usage();
    }
  }

  // The program's own set-up: QV_LOG, NO_COLOR, and every record through the redaction.
  qv::core::init_logging();

  auto data_dir = qv::shell::resolve_data_dir(qv::shell::kIdentifier);
  if (!data_dir) {
    std::fprintf(stderr, "qv_test_host: no data directory: %s\n", data_dir.error().c_str());
    return 1;
  }
  auto claim = qv::core::instance::claim_data_directory(*data_dir);
  if (!claim && claim.error().already_running()) {
    std::fprintf(stderr, "qv_test_host: %s\n", std::string(claim.error().description()).c_str());
    return 3;
  }

  qv::rt::Runtime runtime;
  qv::core::CoreOptions core_options;
  core_options.version = std::string(qv::shell::kVersion);
  core_options.account_options.data_dir = *data_dir;
  core_options.browser = std::make_shared<qv::core::XdgBrowserOpener>();
  std::shared_ptr<qv::core::Core> core = qv::core::app::new_app_core(std::move(core_options), runtime);
  asio::io_context io;
  auto relaunch = std::make_shared<Relaunch>();
  std::shared_ptr<qv::shell::ShellHooks> shell_hooks;
  if (options.update_program) {
    // The installer of the program, over a program file the test names, with the updater
    // pointed at the test's update server; the restart starts this host anew.
    const std::string version(qv::shell::kVersion);
    core->updater = std::make_shared<qv::core::updater::Updater>(qv::core::updater::updater_config_for(
        options.update_endpoint, options.update_key, version, qv::core::updater::InstallFlavour::SelfUpdating));
    auto plugin = std::make_shared<const qv::desktop::UpdaterPlugin>(
        qv::desktop::UpdaterPluginConfig{.endpoint = options.update_endpoint,
                                         .pubkey = options.update_key,
                                         .target = std::string(qv::core::updater::kTarget),
                                         .current_version = version,
                                         .user_agent = "Quorvane/" + version,
                                         .headers = {},
                                         .program = *options.update_program});
    auto restart = [relaunch, &io] {
      std::lock_guard guard(relaunch->mutex);
      if (relaunch->closed) return false;
      relaunch->marked = true;
      asio::post(io, [&io] { io.stop(); });
      return true;
    };
    shell_hooks = std::make_shared<qv::shell::ShellHooks>();
    shell_hooks->make_update_installer = [plugin, restart]() -> std::shared_ptr<qv::core::updater::UpdateInstaller> {
      return std::make_shared<qv::shell::ShellUpdateInstaller>(qv::shell::UpdaterAppHandle{plugin, restart});
    };
  }
  core->settings = qv::core::settings::load_settings(*data_dir);
  auto built = runtime.block_on(qv::core::build_core(core));
  if (!built) {
    std::fprintf(stderr, "qv_test_host: %s\n", qv::core::display_text(built.error()).c_str());
    return 101;
  }
  // Dialogs are scripted: every pick takes the next answer given by "host_pick".
  auto picker = std::make_shared<qv::testing::ScriptedPicker>();
  qv::core::load_saved_sync_jobs(*core);
  core->local_files->set_picker(picker);
  auto slot = std::make_shared<qv::shell::CoreSlot>();
  slot->set(core);
  // The program's own start-up steps (the sweep of old journals, the sync scheduler).
  qv::core::app::start_background_work(core, runtime);
  qv::shell::DropRelay drops(runtime);

  // The host's own diagnostic commands, answered before the dispatcher:
  // "host_sleep" ({"ms": N}, at most 10000): answers null after N milliseconds on the runtime,
  // so a test can hold one call open while others run.
  // "host_pick" ({"paths": [...]}): the answer of the next file dialog; answers null.
  // "host_drag" ({"event": "enter" | "leave" | "drop", "uris": text/uri-list}): a drag over the
  // window as the window reports it, through the shell's drop relay; answers null.
  qv::desktop::InvokeHandler dispatcher = qv::shell::invoke_handler(runtime, slot, shell_hooks);
  qv::desktop::InvokeHandler handler = [&runtime, dispatcher, picker, core, &drops](qv::desktop::InvokeCall& call) {
    if (call.command == "host_pick" || call.command == "host_drag") {
      std::optional<qv::json::Value> doc;
      if (call.args_json) {
        if (auto parsed = qv::json::parse(*call.args_json)) doc = std::move(*parsed);
      }
      auto obj = doc ? qv::json::ObjectReader::open(*doc) : std::unexpected(qv::json::Error{});
      if (!obj) {
        call.responder->reject_text("host command without an arguments object");
        return true;
      }
      if (call.command == "host_pick") {
        std::vector<std::filesystem::path> paths;
        if (auto list = obj->array("paths")) {
          for (const auto& v : *list) {
            if (auto p = qv::json::get_string(v)) paths.emplace_back(*p);
          }
        }
        picker->push(std::move(paths));
      } else {
        const std::string event = obj->string("event").value_or("");
        const auto hub = core->local_files->drops();
        if (event == "enter") {
          drops.hover(hub);
        } else if (event == "leave") {
          drops.cancelled(hub);
        } else {
          auto items = qv::desktop::parse_uri_list(obj->string("uris").value_or(""));
          drops.dropped(hub, std::move(items.paths), items.rejected);
        }
      }
      call.responder->resolve("null");
      return true;
    }
    if (call.command != "host_sleep") return dispatcher(call);
    std::uint64_t ms = 0;
    if (call.args_json) {
      if (auto doc = qv::json::parse(*call.args_json)) {
        if (auto obj = qv::json::ObjectReader::open(*doc)) ms = obj->u64("ms").value_or(0);
      }
    }
    ms = std::min<std::uint64_t>(ms, 10000);
    std::shared_ptr<qv::desktop::Responder> responder = std::move(call.responder);
    auto sleeper = [](std::shared_ptr<qv::desktop::Responder> r, std::uint64_t wait) -> asio::awaitable<void> {
      co_await qv::rt::sleep_for(std::chrono::milliseconds(wait));
      r->resolve("null");
    };
    runtime.spawn(sleeper(std::move(responder), ms));
    return true;
  };

  qv::test_host::Server server{io,
                               tcp::acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), options.port)),
                               qv::test_host::random_token(),
                               0,
                               qv::test_host::AssetSource(options.assets_dir),
                               handler,
                               options.max_queued_bytes};
  server.port = server.acceptor.local_endpoint().port();

  const std::string ws_url = fmt::format("ws://127.0.0.1:{}/ipc?token={}", server.port, server.token);
  std::string encoded;
  for (char c : ws_url) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_') {
      encoded += c;
    } else {
      encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  std::cout << fmt::format("QV_TEST_HOST port={} token={} ws={} page=http://127.0.0.1:{}/index.html?ipc={}",
                           server.port, server.token, ws_url, server.port, encoded)
            << std::endl;

  asio::co_spawn(io, server.accept_loop(), asio::detached);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  asio::steady_timer deadline(io, std::chrono::seconds(options.timeout_secs));
  deadline.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) {
      QV_WARN(kTarget, "stopping at the time bound", {"secs", options.timeout_secs});
      io.stop();
    }
  });
  std::thread stdin_watch([&io] {
    char buffer[256];
    while (::read(0, buffer, sizeof buffer) > 0) {}
    asio::post(io, [&io] { io.stop(); });
  });
  stdin_watch.detach();

  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  bool relaunching = false;
  {
    std::lock_guard guard(relaunch->mutex);
    relaunch->closed = true;
    relaunching = relaunch->marked;
  }
  if (relaunching) {
    // As the program's exit handling does for a relaunch: synchronisation stops, the data
    // directory is released, and the host starts anew in this process (the relaunch command's
    // thread stays asleep until then).
    qv::shell::ShellState state;
    state.core_shutdown = [core] { core->shutdown(); };
    qv::shell::stop_sync_for_exit(state, "an update relaunch was requested");
    if (claim) {
      qv::core::instance::drop_instance_lock(std::move(*claim));
      QV_INFO("quorvane_lib::single_instance", "released the instance lock for a relaunch");
    }
    close_on_exec_all();
    qv::desktop::restart_process();
  }
  core->shutdown();
  runtime.shutdown();
  std::_Exit(0);  // the stdin watcher may still block in read()
}
