// The IPC bridge in a real window: a test page served from an in-test asset table drives calls,
// channels and a reload through WebKit, and reports what it saw back through the bridge.

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/app.hpp"
#include "tests/e2e/window/packed_asset.hpp"

namespace qv::desktop {
namespace {

using qv::testing::brotli;
using qv::testing::bytes_of;

using nlohmann::json;

// Both window tests serve this page and put their own script at /test.js. The script is a separate
// asset, not inline, because the tests' policy allows scripts from 'self' only.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge test</title>
<script type="module" src="/test.js"></script></head><body>bridge test</body></html>)";

// The page side of the protocol as IPC.md describes it, then a fixed script of calls.
constexpr const char* kScript = R"JS(
const pending = new Map();
const channels = new Map();
let nextId = 1;
window.__qvIpcReceive = (text) => {
  const f = JSON.parse(text);
  if (f.type === 'answer') {
    const p = pending.get(f.id); pending.delete(f.id);
    if (p) (f.ok ? p.resolve : p.reject)(f.error === undefined ? f.value : f.error);
  } else if (f.type === 'channel') {
    const c = channels.get(f.channel);
    if (c) c.push(f);
  }
};
function send(frame) { window.webkit.messageHandlers.qv.postMessage(JSON.stringify(frame)); }
function invoke(cmd, args) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, {resolve, reject});
    send({type: 'invoke', id, cmd, args: JSON.stringify(args)});
  });
}
function settle(p) { return p.then((v) => ({ok: true, v}), (e) => ({ok: false, e})); }
function channel(n) {
  const frames = [];
  channels.set(n, frames);
  return frames;
}
async function waitFor(pred) {
  for (let i = 0; i < 500 && !pred(); i++) await new Promise((r) => setTimeout(r, 10));
}

async function firstLoad() {
  const report = {};
  report.echo = await settle(invoke('echo', {request: {x: 1, s: '</script>\u2028"'}}));
  const frames = channel(7);
  report.stream = await settle(invoke('stream', {onEvent: {'$channel': 7}}));
  await waitFor(() => frames.some((f) => f.end));
  report.indices = frames.map((f) => f.index);
  report.ends = frames.filter((f) => f.end).length;
  report.last = frames.length ? frames[frames.length - 2].message : null;
  report.missing = await settle(invoke('no_such_command', {}));
  report.raw = await new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, {resolve: (v) => resolve({ok: true, v}), reject: (e) => resolve({ok: false, e})});
    send({type: 'raw', id, cmd: 'raw_echo', bytes: btoa('\x00\x01bytes')});
  });
  report.malformed = await new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, {resolve: (v) => resolve({ok: true, v}), reject: (e) => resolve({ok: false, e})});
    send({type: 'invoke', id, cmd: 'echo', args: {notText: true}});
  });
  channel(9);
  await invoke('hold', {onEvent: {'$channel': 9}});
  // The first-frame report goes beside the command channel; a second one of the same page
  // is not passed on.
  window.webkit.messageHandlers.qvFirstFrame.postMessage('');
  window.webkit.messageHandlers.qvFirstFrame.postMessage('');
  report.frameNotCommand = await settle(invoke('app_first_frame', {}));
  await invoke('report', {request: report});
  sessionStorage.setItem('reloaded', '1');
  location.reload();
}

async function secondLoad() {
  // Frames for the old page's channel 9 must not reach this page.
  const frames = channel(9);
  window.webkit.messageHandlers.qvFirstFrame.postMessage('');
  const after = await settle(invoke('after_reload', {}));
  await new Promise((r) => setTimeout(r, 200));
  await invoke('report2', {request: {after, stale: frames.length}});
}

(sessionStorage.getItem('reloaded') ? secondLoad() : firstLoad()).catch((e) =>
  invoke('report', {request: {failure: String(e)}}));
)JS";

// The page drives this test: its first load makes the calls, sends its findings with `report` and
// reloads; the second load tries the old channel and sends `report2`, which ends the event loop
// with code 7. The hooks only answer and record, and the checks follow once run() has returned and
// the threads are joined.
TEST(BridgeWindow, CallsChannelsAndReloadThroughARealWebView) {
  const std::string page = kPage;
  const std::string script = kScript;
  const std::string page_packed = brotli(page);
  const std::string script_packed = brotli(script);
  // Each entry pairs the packed bytes with the size of the unpacked text. The packed strings are
  // named locals so that they outlive the run that serves them.
  const std::array<EmbeddedAsset, 2> assets = {{
      {"/index.html", "text/html; charset=utf-8", bytes_of(page_packed), page.size()},
      {"/test.js", "text/javascript; charset=utf-8", bytes_of(script_packed), script.size()},
  }};

  AppConfig config;
  config.identifier = "com.example.bridgetest";
  config.product_name = "Bridge test";
  config.version = "1";
  config.asset_scheme = "bridgetest";
  config.window.title = "bridge test";
  config.csp = ContentSecurityPolicy{{{"default-src", "'self'"}, {"script-src", "'self'"}}};
  config.assets = AssetTable{assets, {}};

  std::mutex mutex;
  std::optional<json> report;
  std::optional<json> report2;
  // Keeps channel 9 open past the `hold` call, so that `after_reload` can send on it once the page
  // that made it is gone.
  ChannelPtr held;
  std::vector<std::thread> workers;
  App* app_ptr = nullptr;
  int first_frames = 0;
  // -1 marks a report that never arrived, which a count of 0 could not be told from.
  int first_frames_at_report = -1;
  int first_frames_at_report2 = -1;

  AppHooks hooks;
  hooks.on_first_frame = [&](App&) { ++first_frames; };
  // The result says whether the command is known. False leaves the answer to the bridge, which
  // rejects the page's call with "command ... not found"; each handled branch answers through the
  // responder itself.
  hooks.invoke = [&](InvokeCall& call) -> bool {
    const json args = call.args_json ? json::parse(*call.args_json) : json();
    if (call.command == "echo") {
      call.responder->resolve(args.dump());
    } else if (call.command == "raw_echo") {
      // The payload goes back as a JSON string, which works because the bytes sent are all ASCII;
      // dump() throws on bytes that are not valid UTF-8.
      call.responder->resolve(json(call.raw_payload.value_or("<none>")).dump());
    } else if (call.command == "stream") {
      ChannelPtr ch = call.open_channel(args["onEvent"]["$channel"].get<std::uint64_t>());
      // Answer first, then stream from another thread: messages may outlive the answer.
      call.responder->resolve("null");
      // The channel is captured by value because the local `ch` ends with this hook call, while
      // the thread goes on sending.
      workers.emplace_back([ch] {
        for (int i = 0; i < 500; ++i) ch->send(json{{"event", "Page"}, {"n", i}}.dump());
        ch->close();
      });
    } else if (call.command == "hold") {
      held = call.open_channel(args["onEvent"]["$channel"].get<std::uint64_t>());
      call.responder->resolve("null");
    } else if (call.command == "report") {
      std::lock_guard lock(mutex);
      // The page's catch handler uses this command too, so a failure in the second load replaces
      // the report of the first.
      report = args["request"];
      first_frames_at_report = first_frames;
      call.responder->resolve("null");
    } else if (call.command == "after_reload") {
      const bool delivered = held && held->send(R"({"event":"Stale"})");
      // The responder takes JSON text, so the page receives a boolean here and not a string.
      call.responder->resolve(delivered ? "true" : "false");
    } else if (call.command == "report2") {
      report2 = args["request"];
      first_frames_at_report2 = first_frames;
      call.responder->resolve("null");
      app_ptr->request_exit(7);
    } else {
      return false;
    }
    return true;
  };

  auto app = App::build(std::move(config), std::move(hooks));
  // This check has to come before the watchdog starts: a return past a joinable std::thread would
  // terminate the process.
  ASSERT_TRUE(app.has_value()) << app.error();
  app_ptr = app->get();
  // Bounds a page that never finishes: after 600 * 100 ms, about a minute, the loop is ended with
  // 99, which the check for code 7 then reports.
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !report2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!report2) app_ptr->request_exit(99);
  });
  const int code = (*app)->run({});
  watchdog.join();
  for (auto& w : workers) w.join();

  ASSERT_EQ(code, 7) << "the page did not finish its script";
  ASSERT_TRUE(report.has_value());
  SCOPED_TRACE(report->dump());
  ASSERT_FALSE(report->contains("failure"));
  // The string holds what breaks JSON pasted into a script: a closing script tag, a quote, and
  // U+2028, which older JavaScript treats as a line end within a literal. The whole argument
  // object comes back, hence the outer "request".
  EXPECT_EQ((*report)["echo"], json::parse(R"({"ok":true,"v":{"request":{"x":1,"s":"</script>\u2028\""}}})"));
  EXPECT_EQ((*report)["stream"]["ok"], true);
  // 500 messages take the indices 0 to 499 and the closing frame takes 500. Comparing the full
  // list catches lost, repeated and reordered frames alike.
  std::vector<int> expected(501);
  for (int i = 0; i < 501; ++i) expected[i] = i;
  EXPECT_EQ((*report)["indices"].get<std::vector<int>>(), expected);
  EXPECT_EQ((*report)["ends"], 1);
  // The page takes the frame before the last, since the last one is the end mark; with n counting
  // from 0, that is message 499.
  EXPECT_EQ((*report)["last"], json::parse(R"({"event":"Page","n":499})"));
  EXPECT_EQ((*report)["missing"], json::parse(R"({"ok":false,"e":"command no_such_command not found"})"));
  // The length is explicit because the first byte is NUL, which would otherwise end the string at
  // once: 2 + 5 = 7. The literal is split because "\x01b" would read the b as another hex digit.
  EXPECT_EQ((*report)["raw"]["v"], std::string("\x00\x01"
                                               "bytes",
                                               7));
  // This call passed its args as an object where the protocol wants JSON text. Only the rejection
  // is checked, not its wording.
  EXPECT_EQ((*report)["malformed"]["ok"], false);
  // Once per loaded page, and never as a command.
  EXPECT_EQ(first_frames_at_report, 1);
  EXPECT_EQ((*report)["frameNotCommand"], json::parse(R"({"ok":false,"e":"command app_first_frame not found"})"));

  ASSERT_TRUE(report2.has_value());
  SCOPED_TRACE(report2->dump());
  // The reload ended the page that made channel 9: its send reports "not delivered".
  EXPECT_EQ((*report2)["after"], json::parse(R"({"ok":true,"v":false})"));
  // The new page registers its own channel 9 before the old one is tried, and waits 200 ms more,
  // so a frame sent to the wrong page would be counted here.
  EXPECT_EQ((*report2)["stale"], 0);
  // The counter runs on across the reload: one for the first page, whose second post is dropped,
  // and one for the new page.
  EXPECT_EQ(first_frames_at_report2, 2);
}

// ---- the page's storage across a restart ----

// The page finds what an earlier run stored, then stores the next value and says what it found.
constexpr const char* kStorageScript = R"JS(
const found = localStorage.getItem('quorvane.theme');
localStorage.setItem('quorvane.theme', found === null ? 'dark' : found + '+');
window.webkit.messageHandlers.qv.postMessage(JSON.stringify(
    {type: 'invoke', id: 1, cmd: 'found', args: JSON.stringify({request: found})}));
)JS";

// One run of a window whose web view keeps its storage under QV_STORAGE_DIR: prints what the page
// found and ends. Run as a process of its own by the test below; skipped otherwise.
TEST(WebStorage, OneRun) {
  // The variable is both the switch and the storage folder: without it, as in a plain run of the
  // whole suite, there is nothing to do here.
  const char* dir = std::getenv("QV_STORAGE_DIR");
  if (!dir) GTEST_SKIP() << "run by WebStorage.OutlivesTheProcess";
  const std::string page = kPage;
  const std::string script = kStorageScript;
  const std::string page_packed = brotli(page);
  const std::string script_packed = brotli(script);
  const std::array<EmbeddedAsset, 2> assets = {{
      {"/index.html", "text/html; charset=utf-8", bytes_of(page_packed), page.size()},
      {"/test.js", "text/javascript; charset=utf-8", bytes_of(script_packed), script.size()},
  }};
  AppConfig config;
  config.identifier = "com.example.storagetest";
  config.product_name = "Storage test";
  config.version = "1";
  config.asset_scheme = "storagetest";
  config.window.title = "storage test";
  config.csp = ContentSecurityPolicy{{{"default-src", "'self'"}, {"script-src", "'self'"}}};
  config.assets = AssetTable{assets, {}};
  config.web_storage_dir = dir;

  std::optional<std::string> found;
  App* app_ptr = nullptr;
  AppHooks hooks;
  hooks.invoke = [&](InvokeCall& call) -> bool {
    if (call.command != "found") return false;
    // Kept as JSON text, so that an absent item (null) differs from a stored string, which keeps
    // its quotes.
    found = json::parse(*call.args_json)["request"].dump();
    call.responder->resolve("null");
    // The script stores its next value before it posts this message, so the write has been made by
    // the time the exit is asked for.
    app_ptr->request_exit(0);
    return true;
  };
  auto app = App::build(std::move(config), std::move(hooks));
  ASSERT_TRUE(app.has_value()) << app.error();
  app_ptr = app->get();
  std::atomic<bool> ended = false;
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!ended) app_ptr->request_exit(99);
  });
  const int code = (*app)->run({});
  // Releases the watchdog, which looks at the flag every 100 ms; it is joined before the checks
  // below can return.
  ended = true;
  watchdog.join();
  ASSERT_EQ(code, 0) << "the page did not report";
  ASSERT_TRUE(found.has_value());
  // The parent process looks for this exact prefix and reads up to the end of the line, so the
  // format must match the parsing in run_once.
  std::printf("FOUND %s\n", found->c_str());
}

// What the page stored in one process is there for the page of the next one.
TEST(WebStorage, OutlivesTheProcess) {
  if (std::getenv("QV_STORAGE_DIR")) GTEST_SKIP() << "a run of its own";
  gchar* self = g_file_read_link("/proc/self/exe", nullptr);
  ASSERT_NE(self, nullptr);
  const std::string program = self;
  g_free(self);
  // The process id keeps test runs going on at the same time apart. A leftover folder with the
  // same name is removed first, because the first run must find no stored value.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qv-web-storage-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);

  // Starts this same binary for OneRun alone and returns the JSON text it printed. Failures come
  // back as text too, which can equal none of the expected values and so shows up in the failed
  // comparison.
  auto run_once = [&]() -> std::string {
    std::string filter = "--gtest_filter=WebStorage.OneRun";
    gchar* argv[] = {const_cast<gchar*>(program.c_str()), filter.data(), nullptr};
    gchar** env = g_get_environ();
    // g_environ_setenv takes over the array and may move it, so only the returned pointer may be
    // used and later freed.
    env = g_environ_setenv(env, "QV_STORAGE_DIR", dir.c_str(), TRUE);
    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    const gboolean spawned =
        g_spawn_sync(nullptr, argv, env, G_SPAWN_DEFAULT, nullptr, nullptr, &out, nullptr, &status, &error);
    g_strfreev(env);
    // The output pointer is still null when the process could not be started, and a std::string
    // must not be built from null.
    std::string text = out ? out : "";
    g_free(out);
    if (!spawned) {
      std::string why = error ? error->message : "?";
      if (error) g_error_free(error);
      return "spawn failed: " + why;
    }
    const auto at = text.find("FOUND ");
    if (at == std::string::npos) return "no report: " + text;
    // Cuts out what lies between the 6-character prefix and the line end, dropping gtest's own
    // output. With the prefix at 100 and the newline at 112, 112 - 100 - 6 = 6 characters remain:
    // "dark" with its quotes.
    return text.substr(at + 6, text.find('\n', at) - at - 6);
  };
  // Each run reports the value it found and then stores the next: null leads to dark, dark to
  // dark+. The third run shows that an overwritten value persists as well as a first one.
  EXPECT_EQ(run_once(), "null");
  EXPECT_EQ(run_once(), "\"dark\"");
  EXPECT_EQ(run_once(), "\"dark+\"");
  std::filesystem::remove_all(dir);
}

// The scheme and the host must both match, and the host is compared case-sensitively. The form
// that carries the scheme's name inside an http host is refused too.
TEST(OwnPage, OnlyTheAssetSchemeOnLocalhost) {
  EXPECT_TRUE(is_own_page("quorvane://localhost/index.html", "quorvane"));
  EXPECT_FALSE(is_own_page("quorvane://LOCALHOST/index.html", "quorvane"));
  EXPECT_FALSE(is_own_page("http://quorvane.localhost/index.html", "quorvane"));
  EXPECT_FALSE(is_own_page("about:blank", "quorvane"));
  EXPECT_FALSE(is_own_page("other://localhost/", "quorvane"));
  // Without a development page origin, the development server is no own page.
  EXPECT_FALSE(is_own_page("http://localhost:1420/index.html", "quorvane"));
}

TEST(OwnPage, TheDevelopmentPageOriginExactlyWhenGiven) {
  const std::string_view origin = "http://localhost:1420";
  EXPECT_TRUE(is_own_page("http://localhost:1420/index.html", "quorvane", origin));
  EXPECT_TRUE(is_own_page("http://localhost:1420/", "quorvane", origin));
  EXPECT_TRUE(is_own_page("quorvane://localhost/index.html", "quorvane", origin));
  // Each address misses the origin in some part: port, missing port, scheme or host. The
  // localhost.example case would pass if only the beginning of the host were compared.
  for (const char* other :
       {"http://localhost:1421/index.html", "http://localhost/index.html", "https://localhost:1420/",
        "http://127.0.0.1:1420/", "ws://localhost:1420/", "http://localhost.example:1420/", "about:blank"}) {
    EXPECT_FALSE(is_own_page(other, "quorvane", origin)) << other;
  }
  // An address without a port counts as using its scheme's default, so plain http matches an
  // origin that spells out port 80.
  EXPECT_TRUE(is_own_page("http://example.com/", "quorvane", "http://example.com:80"));
}

}  // namespace
}  // namespace qv::desktop
