// The tray, the window's close and the exit path against a real GTK session under Xvfb, with a
// private session bus that this test starts itself (dbus-daemon --session) and a stand-in
// StatusNotifier watcher on it.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "core/app/core.hpp"
#include "platform/desktop/app.hpp"
#include "platform/runtime/runtime.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/drag_drop/drag_drop.hpp"
#include "shell/lib/exit.hpp"
#include "shell/lib/window.hpp"
#include "shell/tray/tray.hpp"
#include "tests/e2e/desktop/fake_watcher.hpp"
#include "tests/e2e/desktop/xdnd_source.hpp"
#include "tests/e2e/window/packed_asset.hpp"
#include "tests/unit/core/service/test_logging.hpp"

// Last: the X11 headers define macros (Bool, None, Status) that clash with names above.
#include <gdk/gdkx.h>

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::brotli;
using testing::FakeWatcher;
using testing::MenuEntry;

// ---- the private bus ----

struct Bus {
  GPid pid = 0;
  std::string address;
};
Bus* g_bus = nullptr;
// Started by the tests that need a watcher and kept for the tests after them; TearDown deletes it.
FakeWatcher* g_watcher = nullptr;

// Gives the whole test program one private session bus and one initialised GTK, so that the tests
// stay off the bus of the desktop they are run from.
class BusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    qv::testing::install_test_logger();
    static Bus bus;
    // With --nofork the spawned pid is the daemon itself, which TearDown can then signal. The
    // address is printed to descriptor 1, the pipe read below.
    gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>("--session"), const_cast<gchar*>("--nofork"),
                     const_cast<gchar*>("--print-address=1"), nullptr};
    gint out = -1;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &bus.pid,
                                         nullptr, &out, nullptr, &error))
        << (error ? error->message : "");
    // Read byte by byte up to the newline: the daemon keeps running with its output open, so
    // reading to the end of the stream would block.
    std::string line;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out);
    ASSERT_FALSE(line.empty()) << "dbus-daemon printed no address";
    bus.address = line;
    // Has to come before gtk_init_check and the first use of the session bus, since GLib looks up
    // the address when it connects.
    g_setenv("DBUS_SESSION_BUS_ADDRESS", line.c_str(), TRUE);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    g_bus = &bus;
  }
  // The watcher goes first, while the daemon still runs, because its destructor closes a
  // connection to that daemon.
  void TearDown() override {
    delete g_watcher;
    g_watcher = nullptr;
    if (g_bus && g_bus->pid) ::kill(g_bus->pid, SIGTERM);
  }
};
const auto* const kBus = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

// Runs the default main context until `pred` holds or the time is up.
template <class Pred>
bool pump_until(Pred pred, std::chrono::milliseconds limit = 10s) {
  // The predicate is called repeatedly and once more after the loop, so a condition met in the
  // last round still counts. With a predicate that is never true this is a plain wait that keeps
  // serving the main loop, as the 300 ms calls below use it.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {}
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Runs a blocking bus call on another thread while this one serves the main loop.
template <class F>
auto off_main(F f) {
  // The icon lives in this process and its menu is answered from the main loop, so a blocking call
  // made here would wait for an answer that this same thread has to give.
  std::optional<decltype(f())> out;
  std::atomic<bool> done{false};
  std::thread t([&] {
    out.emplace(f());
    done.store(true);
  });
  // A watcher call such as menu makes two bus calls of at most 5 s each, so 20 s covers it. After
  // that the join waits without serving the loop.
  pump_until([&] { return done.load(); }, 20s);
  t.join();
  return std::move(*out);
}

// ---- the tray over a test host ----

struct TrayRig {
  // The counters record what the tray asked of its host. The host's callbacks capture this, so the
  // rig has to stay where it was built.
  std::mutex mutex;
  shell::SyncTraySummary summary;  // guarded by mutex
  int shown = 0;
  int unavailable = 0;
  std::vector<int> exits;
  shell::ShellState state;
  int shutdowns = 0;
  std::shared_ptr<shell::Tray> tray;

  explicit TrayRig(bool keep) {
    // The exit handling and the tray share this one TrayShell, so a flag set by either is seen by
    // the other.
    state.tray = std::make_shared<shell::TrayShell>(keep);
    state.core_shutdown = [this] { ++shutdowns; };
    shell::TrayHost host;
    // The work is moved to the heap because the idle source runs after this call returns; the
    // source's destroy function frees it. Nothing runs until a test pumps the main loop.
    host.post_to_main = [](std::function<void()> work) {
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          +[](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
          },
          new std::function<void()>(std::move(work)),
          +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
      return true;
    };
    host.show_main_window = [this] {
      ++shown;
      return true;
    };
    host.summary = [this] {
      std::lock_guard lock(mutex);
      return summary;
    };
    host.mark_unavailable = [this] { ++unavailable; };
    // The menu's quit enters the shell's one exit path, as the event loop would deliver it.
    host.request_exit = [this](int code) { request(code); };
    tray = std::make_shared<shell::Tray>(state.tray, std::move(host));
  }
  // Returns whether the exit went ahead.
  bool request(std::optional<int> code) {
    bool prevented = false;
    desktop::RunEvent event{desktop::RunEvent::Kind::ExitRequested, code, &prevented};
    shell::on_run_event(event, state, [this](int c) { exits.push_back(c); });
    return !prevented;
  }
  // Turns the tray on where no icon can be made: it stays unavailable, the window is shown, and
  // the log says why (`why`, the start of the error text).
  void expect_unavailable_when_turned_on(const std::string& why) {
    ::testing::internal::CaptureStderr();
    tray->apply_tray_setting(true);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(tray->present());
    EXPECT_FALSE(state.tray->tray_available.load());
    EXPECT_EQ(unavailable, 1);
    EXPECT_EQ(shown, 1);
    EXPECT_NE(log.find("ERROR quorvane_lib::tray: the tray icon could not be created err=" + why), std::string::npos)
        << log;
  }
};

// Needs a bus on which no watcher has been started yet, so it stands before the tests that create
// one.
TEST(Tray, WithoutAWatcherTheTrayIsUnavailable) {
  ASSERT_NE(g_bus, nullptr);
  TrayRig rig(true);
  rig.expect_unavailable_when_turned_on("no StatusNotifier watcher");
  // For the rest of the run: turning it on again does nothing, and refreshes post nothing.
  rig.tray->apply_tray_setting(true);
  EXPECT_FALSE(rig.tray->present());
  EXPECT_EQ(rig.unavailable, 1);
}

// Run on its own (e2e.desktop.tray_library) with a file in the library path that has the
// AppIndicator library's name but cannot be loaded: with a watcher on the bus, the icon still
// cannot be made, and the program goes on without a tray, showing its window.
TEST(Tray, WithoutItsLibraryTheTrayIsUnavailable) {
  if (!g_getenv("QV_TRAY_LIBRARY_UNLOADABLE")) GTEST_SKIP() << "runs as e2e.desktop.tray_library";
  ASSERT_NE(g_bus, nullptr);
  if (!g_watcher) {
    g_watcher = new FakeWatcher(g_bus->address);
    ASSERT_TRUE(g_watcher->start());
  }
  for (int attempt = 0; attempt < 2; ++attempt) {  // the failure is kept, not retried
    TrayRig rig(true);
    rig.expect_unavailable_when_turned_on("the tray library could not be loaded: ");
  }
  // Leaves a late registration 300 ms to arrive, so that the empty list means something.
  pump_until([] { return false; }, 300ms);
  EXPECT_TRUE(g_watcher->items().empty());
}

TEST(Tray, TheIconShowsItsMenuFollowsSyncAndQuitsThroughTheExitPath) {
  ASSERT_NE(g_bus, nullptr);
  g_watcher = new FakeWatcher(g_bus->address);
  ASSERT_TRUE(g_watcher->start());
  TrayRig rig(true);
  rig.tray->apply_tray_setting(true);
  ASSERT_TRUE(rig.tray->present());
  ASSERT_TRUE(pump_until([] { return !g_watcher->items().empty(); })) << "the icon never registered";
  rig.tray->apply_tray_setting(true);  // already present: no second icon
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(g_watcher->items().size(), 1u);

  auto menu = off_main([] { return g_watcher->menu(); });
  ASSERT_TRUE(menu.has_value());
  ASSERT_EQ(menu->size(), 4u);
  EXPECT_EQ((*menu)[0].label, "No sync jobs");
  EXPECT_FALSE((*menu)[0].enabled);
  EXPECT_EQ((*menu)[1].label, "Open Quorvane");
  EXPECT_TRUE((*menu)[1].enabled);
  EXPECT_TRUE((*menu)[2].separator);
  EXPECT_EQ((*menu)[3].label, "Quit Quorvane");

  // The tray's subscriber survives any number of page subscriptions.
  core::CoreOptions options;
  options.account_options.data_dir = "/nonexistent";
  auto core = core::new_core(std::move(options));
  core->sync_subscribers->add_resident(rig.tray->sync_subscriber());
  // Seventeen page subscribers are added but sixteen are counted, so the limit has been reached;
  // the resident must still receive the broadcast below.
  for (int i = 0; i < 17; ++i) core->sync_subscribers->add([](const core::SyncEvent&) { return true; });
  EXPECT_EQ(core->sync_subscribers->page_count(), 16u);
  {
    // Three enabled and two active jobs with none failing: the first text that applies is "Syncing
    // 2". The lock ends before the broadcast because host.summary takes the same mutex.
    std::lock_guard lock(rig.mutex);
    rig.summary.enabled = 3;
    rig.summary.active = 2;
  }
  core->sync_subscribers->broadcast(core::SyncEvent{core::SyncEvent::Type::StatusChanged, "{}"});
  std::string first;
  // The label changes only after the posted rebuild has run, so the menu is fetched again until it
  // matches. first keeps the last label seen for the failure message.
  EXPECT_TRUE(pump_until([&] {
    auto m = off_main([] { return g_watcher->menu(); });
    first = m && !m->empty() ? (*m)[0].label : "";
    return first == "Syncing 2";
  })) << first;

  // "Open Quorvane" shows the window; "Quit Quorvane" asks for exit code 0, which stops sync once.
  // (The rebuilt menu has new entry ids.)
  menu = off_main([] { return g_watcher->menu(); });
  ASSERT_TRUE(menu && menu->size() == 4u);
  const int shown_before = rig.shown;
  ASSERT_TRUE(off_main([&] { return g_watcher->click((*menu)[1].id); }));
  EXPECT_TRUE(pump_until([&] { return rig.shown == shown_before + 1; }));
  // The click comes back through the tray's menu event, request_exit and request into
  // on_run_event, which runs core_shutdown and passes code 0 on to exits.
  ASSERT_TRUE(off_main([&] { return g_watcher->click((*menu)[3].id); }));
  ASSERT_TRUE(pump_until([&] { return !rig.exits.empty(); }));
  EXPECT_EQ(rig.exits, std::vector<int>{0});
  EXPECT_EQ(rig.shutdowns, 1);
  EXPECT_TRUE(rig.request(0));  // the repeated request goes ahead
  EXPECT_TRUE(rig.request(0));
  EXPECT_EQ(rig.shutdowns, 1);

  // Turning the setting off takes the icon away and shows the window.
  const int shown_now = rig.shown;
  rig.tray->apply_tray_setting(false);
  EXPECT_FALSE(rig.tray->present());
  EXPECT_EQ(rig.shown, shown_now + 1);
}

// ---- a real window ----

const std::string kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>t</title></head><body>t</body></html>";
// Must be defined before kAssets, which points into its bytes; objects in one file are initialised
// in order of definition.
const std::string kPagePacked = brotli(kPage);
const std::array<desktop::EmbeddedAsset, 1> kAssets = {{
    {"/index.html",
     "text/html; charset=utf-8",
     {reinterpret_cast<const unsigned char*>(kPagePacked.data()), kPagePacked.size()},
     kPage.size()},
}};

// The window title set here is what main_gtk_window searches for, so the two strings must stay
// equal.
desktop::AppConfig window_config() {
  desktop::AppConfig config;
  config.identifier = "com.example.desktoptest";
  config.product_name = "Desktop test";
  config.version = "1";
  config.asset_scheme = "desktoptest";
  config.window.title = "desktop test";
  config.csp = desktop::ContentSecurityPolicy{{{"default-src", "'self'"}}};
  config.assets = desktop::AssetTable{kAssets, {}};
  return config;
}

// Returns null while no toplevel has the title, so callers check the result. Only the list is
// freed; the windows in it are not owned.
GtkWindow* main_gtk_window() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* w = all; w; w = w->next) {
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(w->data)), "desktop test") == 0) found = GTK_WINDOW(w->data);
  }
  g_list_free(all);
  return found;
}

// A step run on the main loop every 50 ms until it answers true.
void every_tick(desktop::App& app, std::function<bool()> step) {
  // The first run is posted to the main thread, and each false answer schedules one more run 50 ms
  // later. The step is copied and outlives this call, so whatever it refers to has to last as long
  // as the loop.
  auto repeat = std::make_shared<std::function<void()>>();
  *repeat = [&app, step, repeat] {
    if (step()) return;
    g_timeout_add(
        50,
        +[](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(*repeat));
  };
  app.post_to_main(*repeat);
}

struct WindowRig {
  rt::Runtime runtime{{.workers = 2, .blocking_threads = 1}};
  shell::ShellState state;
  shell::CoreSlot slot;
  std::unique_ptr<shell::DropRelay> drops = std::make_unique<shell::DropRelay>(runtime);
  int shutdowns = 0;

  WindowRig() {
    state.core_shutdown = [this] { ++shutdowns; };
  }

  // Runs the event loop to its end and returns the exit code, or -1 when the application could not
  // be built. Window and run events go through the shell's real handlers.
  int run(desktop::SetupHandler setup) {
    desktop::AppHooks hooks;
    hooks.on_window_event = [this](desktop::App& app, const desktop::WindowEvent& event) {
      shell::on_main_window_event(app, event, state, *drops, slot);
    };
    hooks.setup = std::move(setup);
    auto app = desktop::App::build(window_config(), std::move(hooks));
    EXPECT_TRUE(app.has_value());
    if (!app) return -1;
    desktop::App* raw = app->get();
    std::atomic<bool> ended{false};
    // Ends a hanging loop: 300 rounds of 100 ms make 30 s, then exit code 99 is requested, which
    // fails the tests' check for 0.
    std::thread watchdog([&] {
      for (int i = 0; i < 300 && !ended.load(); ++i) std::this_thread::sleep_for(100ms);
      if (!ended.load()) raw->request_exit(99);
    });
    const int code = (*app)->run([this, raw](desktop::App&, const desktop::RunEvent& event) {
      shell::on_run_event(event, state, [raw](int c) { raw->request_exit(c); });
    });
    // The watchdog uses raw, so it has to be joined before app is destroyed on return.
    ended.store(true);
    watchdog.join();
    return code;
  }
};

TEST(Window, CloseHidesWhileTheTrayIsInUseAndQuitsOtherwise) {
  WindowRig rig;
  rig.state.tray = std::make_shared<shell::TrayShell>(true);
  bool hidden_after_first_close = false;
  bool survived_first_close = false;
  const int code = rig.run([&](desktop::App& app) -> std::expected<void, desktop::SetupError> {
    auto stage_box = std::make_shared<int>(0);
    every_tick(app, [&, stage_box] {
      int& stage = *stage_box;
      GtkWindow* w = main_gtk_window();
      if (stage == 0 && w && gtk_widget_get_mapped(GTK_WIDGET(w))) {
        gtk_window_close(w);  // as the window manager's close button does
        stage = 1;
        return false;
      }
      // A tick later, so the loop has had time to handle the close. The window must still exist,
      // only hidden.
      if (stage == 1) {
        survived_first_close = app.has_main_window();
        hidden_after_first_close = w && !gtk_widget_get_visible(GTK_WIDGET(w));
        // Without the tray, the same close ends the application.
        rig.state.tray->keep_running_in_tray.store(false);
        // Shown again so that the second close starts from a mapped window, as the first did; only
        // the flag differs.
        app.show_main_window();
        stage = 2;
        return false;
      }
      if (stage == 2 && w && gtk_widget_get_mapped(GTK_WIDGET(w))) {
        gtk_window_close(w);
        return true;
      }
      return false;
    });
    return {};
  });
  EXPECT_TRUE(survived_first_close);
  EXPECT_TRUE(hidden_after_first_close);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rig.shutdowns, 1);
}

TEST(Window, SigtermDuringAnOpenFileDialogStillExits) {
  WindowRig rig;
  rig.state.tray = std::make_shared<shell::TrayShell>(false);
  std::atomic<bool> answered{false};
  std::size_t open_when_signalled = 0;
  const int code = rig.run([&](desktop::App& app) -> std::expected<void, desktop::SetupError> {
    app.choose_files("Choose files to upload", [&](desktop::DialogAnswer) { answered.store(true); });
    every_tick(app, [&] {
      if (app.open_dialog_count() == 0) return false;
      open_when_signalled = app.open_dialog_count();
      ::kill(::getpid(), SIGTERM);
      return true;
    });
    return {};
  });
  EXPECT_EQ(open_when_signalled, 1u);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rig.shutdowns, 1);
  EXPECT_FALSE(answered.load()) << "a dialog closed by the exit has no answer";
}

TEST(Window, FilesDraggedOntoTheWindowReachTheDropSubscribers) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qv-drop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Canonical because the path in the Dropped message is compared in full, and the temporary
  // directory may be reached through a symbolic link.
  const std::filesystem::path file = std::filesystem::canonical(dir) / "drop me.txt";
  { std::ofstream(file) << "1234"; }
  // Two entries: the file, its space written as %20 as a URI requires, and a web address that is
  // not a local file and should be counted as rejected.
  const std::string uris =
      "file://" + (std::filesystem::canonical(dir) / "drop%20me.txt").string() + "\r\nhttps://example.com/page\r\n";

  WindowRig rig;
  rig.state.tray = std::make_shared<shell::TrayShell>(false);
  core::CoreOptions options;
  options.account_options.data_dir = dir / "data";
  auto core = core::new_core(std::move(options));
  rig.slot.set(core);
  std::mutex mutex;
  std::vector<std::string> messages;  // guarded by mutex
  core->local_files->drops()->subscribe([&](const std::string& m) {
    std::lock_guard lock(mutex);
    messages.push_back(m);
    return true;
  });
  auto count = [&] {
    std::lock_guard lock(mutex);
    return messages.size();
  };

  std::thread source;
  std::atomic<bool> dropped{false};
  const int code = rig.run([&](desktop::App& app) -> std::expected<void, desktop::SetupError> {
    auto started = std::make_shared<bool>(false);
    auto waited = std::make_shared<int>(0);
    every_tick(app, [&, started, waited] {
      GtkWindow* w = main_gtk_window();
      if (!*started) {
        if (!w || !gtk_widget_get_mapped(GTK_WIDGET(w))) return false;
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
        int x = 0, y = 0;
        gdk_window_get_origin(gw, &x, &y);
        // The middle of the window in root coordinates: an origin of 100 and a width of 800 give x
        // = 500.
        x += gdk_window_get_width(gw) / 2;
        y += gdk_window_get_height(gw) / 2;
        const unsigned long xid = gdk_x11_window_get_xid(gw);
        *started = true;
        // The drag source needs its own thread, because the window can answer it only while the
        // main loop runs. If it cannot start, dropped stays false and the tick limit below ends
        // the run.
        source = std::thread([&, xid, x, y] {
          testing::XdndSource drag(xid, uris);
          if (!drag.ok()) return;
          drag.enter(x, y);
          std::this_thread::sleep_for(300ms);
          drag.leave();
          std::this_thread::sleep_for(500ms);
          drag.enter(x, y);
          drag.drop(5000);
          dropped.store(true);
        });
        return false;
      }
      // Done at four messages: Hover, Cancelled, Hover, Dropped. Otherwise the run ends after
      // about 300 ticks of 50 ms, or 15 s. That is before the 30 s watchdog, so the message count
      // and not the exit code reports the failure.
      if ((dropped.load() && count() >= 4) || ++*waited > 300) {
        app.request_exit(0);
        return true;
      }
      return false;
    });
    return {};
  });
  if (source.joinable()) source.join();
  EXPECT_EQ(code, 0);
  std::lock_guard lock(mutex);
  ASSERT_EQ(messages.size(), 4u) << (messages.empty() ? "" : messages.back());
  EXPECT_EQ(messages[0], R"({"event":"Hover"})");
  EXPECT_EQ(messages[1], R"({"event":"Cancelled"})");
  EXPECT_EQ(messages[2], R"({"event":"Hover"})");
  // The rest of the grant id is not known here, so only the text around it is checked. Size 4 is
  // the length of "1234", and the one rejected entry is the web address.
  EXPECT_TRUE(messages[3].starts_with(R"({"event":"Dropped","grants":[{"grantId":"grt-)")) << messages[3];
  EXPECT_TRUE(messages[3].ends_with(R"("path":")" + file.string() +
                                    R"(","isDir":false,"size":4,"access":"Read"}],"rejected":1})"))
      << messages[3];
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv
