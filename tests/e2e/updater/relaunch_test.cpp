// An update installed and relaunched by a real window program under Xvfb. The test copies its
// own binary into a temporary folder as "the program" and publishes, on a local HTTPS server,
// a new version: the same binary with a version trailer appended. Started with --app, the
// binary runs the desktop application with the real exit handling, command table and
// installer; the old version checks, installs and relaunches; the new one, started by the
// relaunch in the same process, claims the data directory and answers a command.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "core/app/core.hpp"
#include "core/instance/claim.hpp"
#include "core/updater/updater.hpp"
#include "platform/desktop/app.hpp"
#include "platform/json/reader.hpp"
#include "platform/runtime/runtime.hpp"
#include "shell/commands/command.hpp"
#include "shell/lib/exit.hpp"
#include "shell/updater/updater.hpp"
#include "tests/e2e/window/packed_asset.hpp"
#include "tests/support/update_fixtures.hpp"
#include "tests/unit/core/service/test_logging.hpp"

namespace qv {
namespace {

namespace fx = qv::test::update;
using namespace std::chrono_literals;

constexpr std::string_view kTrailer = "\nQV-E2E-VERSION:";

// ---- the program (--app) ----

std::mutex g_status_mutex;
std::filesystem::path g_status;
// The late relaunch: asked for only after the event loop has ended.
bool g_late = false;
std::promise<void> g_loop_ended;
std::promise<void> g_relaunch_asked;

void status(const std::string& line) {
  std::lock_guard g(g_status_mutex);
  std::ofstream out(g_status, std::ios::app);
  out << line << "\n";
}

// The version this file carries: the trailer's, or 1.4.0 for the original copy.
std::string own_version(const std::filesystem::path& program) {
  const std::string bytes = fx::read_tail(program, 64);
  const std::size_t at = bytes.rfind(kTrailer);
  if (at == std::string::npos) return "1.4.0";
  std::string v = bytes.substr(at + kTrailer.size());
  while (!v.empty() && (v.back() == '\n' || v.back() == '\0')) v.pop_back();
  return v;
}

struct RecordingChannel final : desktop::Channel {
  bool send(std::string json_text) override {
    status("event " + json_text);
    return true;
  }
  void close() override {}
  std::uint64_t id() const override { return 1; }
};

const std::string kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>u</title></head><body>u</body></html>";
const std::string kPagePacked = qv::testing::brotli(kPage);
const std::array<desktop::EmbeddedAsset, 1> kAssets = {{
    {"/index.html",
     "text/html; charset=utf-8",
     {reinterpret_cast<const unsigned char*>(kPagePacked.data()), kPagePacked.size()},
     kPage.size()},
}};

shell::CommandFn command(std::string_view name) {
  for (const shell::CommandSpec& spec : shell::command_table())
    if (spec.name == name) return spec.run;
  return nullptr;
}

std::string outcome(const shell::CommandResult& r) {
  if (r) return *r;
  if (auto* e = std::get_if<core::CoreError>(&r.error())) return "error " + core::to_json_text(*e);
  return "rejected " + std::get<shell::ArgumentRejection>(r.error()).text;
}

shell::CommandContext context(std::shared_ptr<core::Core> core, std::shared_ptr<const shell::ShellHooks> hooks,
                              std::string_view name) {
  shell::CommandContext c;
  c.name = name;
  c.core = std::move(core);
  c.hooks = std::move(hooks);
  return c;
}

// The old version checks, installs and relaunches; the new one answers a command and quits.
boost::asio::awaitable<void> drive(std::shared_ptr<core::Core> core, std::shared_ptr<const shell::ShellHooks> hooks,
                                   std::string version, desktop::App* app) {
  if (version != "1.4.0") {
    shell::CommandResult info;
    auto run = command("app_info")(context(core, hooks, "app_info"));
    info = co_await std::move(run);
    status("answered " + outcome(info));
    app->request_exit(0);
    co_return;
  }
  shell::CommandResult checked;
  auto check = command("updates_check")(context(core, hooks, "updates_check"));
  checked = co_await std::move(check);
  status("check " + outcome(checked));
  shell::CommandContext install = context(core, hooks, "updates_install");
  install.request = *json::parse(R"({"version":"1.5.0"})");
  install.on_event = std::make_shared<RecordingChannel>();
  shell::CommandResult installed;
  auto run = command("updates_install")(std::move(install));
  installed = co_await std::move(run);
  status("install " + outcome(installed));
  if (g_late) {
    app->request_exit(0);
    g_loop_ended.get_future().wait();
  }
  // Accepted, this never answers: the program starts anew.
  shell::CommandResult relaunched;
  auto relaunch = command("updates_relaunch")(context(core, hooks, "updates_relaunch"));
  relaunched = co_await std::move(relaunch);
  status("relaunch answered " + outcome(relaunched));
  app->request_exit(1);
}

int run_app(const std::filesystem::path& work) {
  qv::testing::install_test_logger();
  g_status = work / "status.txt";
  char self_buf[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self_buf, sizeof self_buf - 1);
  const std::filesystem::path program(std::string(self_buf, n > 0 ? static_cast<std::size_t>(n) : 0));
  const std::string version = own_version(program);
  auto settings = json::parse(fx::read_file(work / "config.json"));
  if (!settings) return 90;
  const std::string endpoint = settings->find("endpoint")->as_string();
  const std::string key = settings->find("key")->as_string();
  g_late = settings->find("late") && settings->find("late")->as_bool();
  const std::filesystem::path data_dir = work / "data";

  auto claim = core::instance::claim_data_directory(data_dir);
  status("started version=" + version + " pid=" + std::to_string(::getpid()) +
         (claim ? " lock=claimed" : " lock=refused"));
  if (!claim) return 3;

  rt::Runtime runtime{{.workers = 2, .blocking_threads = 1}};
  shell::ShellState state;
  state.instance_lock = std::make_shared<shell::InstanceLockSlot>();
  state.instance_lock->lock.emplace(std::move(*claim));
  state.core_shutdown = [] { status("sync stopped"); };

  desktop::AppConfig config;
  config.identifier = "com.example.updatertest";
  config.product_name = "Updater test";
  config.version = version;
  config.asset_scheme = "updatertest";
  config.window.title = "updater test";
  config.csp = desktop::ContentSecurityPolicy{{{"default-src", "'self'"}}};
  config.assets = desktop::AssetTable{kAssets, {}};

  desktop::AppHooks hooks;
  hooks.setup = [&](desktop::App& app) -> std::expected<void, desktop::SetupError> {
    state.tray = std::make_shared<shell::TrayShell>(false);
    core::CoreOptions options;
    options.version = version;
    options.account_options.data_dir = data_dir;
    auto core = core::new_core(std::move(options));
    core->updater = std::make_shared<core::updater::Updater>(
        core::updater::updater_config_for(endpoint, key, version, core::updater::InstallFlavour::SelfUpdating));
    auto hooks = std::make_shared<shell::ShellHooks>();
    desktop::UpdaterPluginConfig plugin;
    plugin.endpoint = endpoint;
    plugin.pubkey = key;
    plugin.target = std::string(core::updater::kTarget);
    plugin.current_version = version;
    plugin.user_agent = "Quorvane/" + version;
    auto registered = std::make_shared<const desktop::UpdaterPlugin>(plugin);
    desktop::App* raw = &app;
    hooks->make_update_installer = [registered, raw]() -> std::shared_ptr<core::updater::UpdateInstaller> {
      return std::make_shared<shell::ShellUpdateInstaller>(shell::UpdaterAppHandle{registered, [raw] {
                                                                                     // Written first: once a restart is
                                                                                     // taken the exec may come before
                                                                                     // this thread runs again, and a
                                                                                     // line after it would be lost.
                                                                                     // That it was taken shows in 1.5.0
                                                                                     // starting in the same process.
                                                                                     status("restart asked");
                                                                                     const bool taken = raw->restart();
                                                                                     if (!taken)
                                                                                       status("restart not taken");
                                                                                     g_relaunch_asked.set_value();
                                                                                     return taken;
                                                                                   }});
    };
    runtime.spawn(drive(core, hooks, version, raw));
    return {};
  };
  auto app = desktop::App::build(std::move(config), std::move(hooks));
  if (!app) return 91;
  desktop::App* raw = app->get();
  const int code = (*app)->run([&state, raw](desktop::App&, const desktop::RunEvent& event) {
    shell::on_run_event(event, state, [raw](int c) { raw->request_exit(c); });
  });
  status("exit " + std::to_string(code));
  if (g_late && version == "1.4.0") {
    // The relaunch arrives now, with the App still there and its run over.
    g_loop_ended.set_value();
    g_relaunch_asked.get_future().wait();
  }
  return code;
}

// ---- the test ----

// Runs the program (old version 1.4.0) until it ends by itself; returns its status lines and
// standard error, checking that it ended with code 0, replaced the program and started the new
// version in the same process.
struct Ran {
  std::string lines;
  std::string log;
};

Ran run_program(bool late) {
  fx::TempDir dir;
  fx::Server server(dir.path);
  fx::Key key = fx::make_key(dir.path);
  const std::filesystem::path app_dir = dir.path / "app";
  std::filesystem::create_directories(app_dir);
  const std::filesystem::path program = app_dir / "quorvane";
  // Without its debug sections the copy is a fraction of the size to download and verify.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  if (std::system(("objcopy --strip-debug '" + self.string() + "' '" + program.string() + "' 2>/dev/null").c_str()) !=
      0) {
    std::filesystem::remove(program);
    std::filesystem::copy_file(self, program);
  }
  ::chmod(program.c_str(), 0755);

  const std::filesystem::path package = dir.path / "pkg.bin";
  std::filesystem::copy_file(program, package);
  { std::ofstream(package, std::ios::binary | std::ios::app) << kTrailer << "1.5.0\n"; }
  const std::uint64_t package_size = std::filesystem::file_size(package);
  const std::string pkg_sig = fx::sign_file(key, package, "timestamp:1\tfile:Quorvane_1.5.0_amd64");
  nlohmann::json manifest = {
      {"version", "1.5.0"},
      {"platforms",
       {{std::string(core::updater::kTarget), {{"url", server.base() + "/pkg"}, {"signature", pkg_sig}}}}}};
  const std::string text = manifest.dump();
  fx::write_file(dir.path / "latest.json", text);
  fx::write_file(dir.path / "latest.json.sig", fx::sign(key, dir.path, text, "manifest"));
  server.routes({{"/latest.json", {{"body_file", (dir.path / "latest.json").string()}}},
                 {"/latest.json.sig", {{"body_file", (dir.path / "latest.json.sig").string()}}},
                 {"/pkg", {{"body_file", (dir.path / "pkg.bin").string()}}}});
  fx::write_file(
      dir.path / "config.json",
      nlohmann::json{{"endpoint", server.base() + "/latest.json"}, {"key", key.text()}, {"late", late}}.dump());

  std::vector<std::string> args{program.string(), "--app", dir.path.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string err = (dir.path / "app.err").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ), 0);
  if (pid <= 0) return {};
  posix_spawn_file_actions_destroy(&fa);
  int wstatus = 0;
  // The program ends itself; the bound only keeps a hung run from outliving the test.
  for (int i = 0; i < 8400 && ::waitpid(pid, &wstatus, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  if (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wstatus, 0);
    ADD_FAILURE() << "the program did not end\n" << fx::read_file(dir.path / "status.txt") << fx::read_file(err);
    return {};
  }
  const std::string lines = fx::read_file(dir.path / "status.txt");
  const std::string log = fx::read_file(err);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << lines << log;

  const std::string pid_text = std::to_string(pid);
  std::vector<std::string> expected_in_order = {
      "started version=1.4.0 pid=" + pid_text + " lock=claimed",
      R"(check {"state":"Available","currentVersion":"1.4.0","update":{"version":"1.5.0")",
      R"(event {"event":"Started","contentLength":)" + std::to_string(package_size) + "}",
      R"(event {"event":"Progress","downloaded":)" + std::to_string(package_size) + "}",
      R"(event {"event":"Verified"})",
      R"(event {"event":"Installing"})",
      "install null",
  };
  if (late) {
    expected_in_order.insert(expected_in_order.end(), {"sync stopped", "exit 0", "restart asked", "restart not taken"});
  } else {
    // The relaunch asks for the restart, and the exit handling follows it.
    expected_in_order.insert(expected_in_order.end(), {"restart asked", "sync stopped"});
    EXPECT_EQ(lines.find("restart not taken"), std::string::npos) << lines;
  }
  expected_in_order.insert(expected_in_order.end(),
                           {"started version=1.5.0 pid=" + pid_text + " lock=claimed", "answered {", "exit 0"});
  std::size_t at = 0;
  for (const std::string& want : expected_in_order) {
    const std::size_t found = lines.find(want, at);
    EXPECT_NE(found, std::string::npos) << "missing, in order: " << want << "\n" << lines << log;
    if (found == std::string::npos) break;
    at = found + want.size();
  }
  EXPECT_EQ(lines.find("relaunch answered"), std::string::npos) << "a relaunch under way gives no answer";
  EXPECT_EQ(std::filesystem::file_size(program), package_size);
  EXPECT_EQ(fx::read_tail(program, 64), fx::read_tail(package, 64));
  return {lines, log};
}

TEST(UpdateRelaunch, InstalledUpdateStartsClaimsTheLockAndAnswers) {
  const Ran ran = run_program(false);
  EXPECT_NE(ran.log.find("an update relaunch was requested"), std::string::npos) << ran.log;
  EXPECT_NE(ran.log.find("released the instance lock for a relaunch"), std::string::npos) << ran.log;
}

TEST(UpdateRelaunch, RelaunchAfterTheEventLoopEndedStartsTheProgramAtOnce) {
  // The exit handling has run (a quit); the relaunch is not taken by the ended loop and the
  // program starts anew from the command's thread; the lock goes with the old process.
  const Ran ran = run_program(true);
  EXPECT_NE(ran.log.find("a quit was requested"), std::string::npos) << ran.log;
  EXPECT_EQ(ran.log.find("an update relaunch was requested"), std::string::npos) << ran.log;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--app") return qv::run_app(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
