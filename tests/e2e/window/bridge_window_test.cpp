// The IPC bridge in a real window: a test page served from an in-test asset table drives calls,
// channels and a reload through WebKit, and reports what it saw back through the bridge.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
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
  await invoke('report', {request: report});
  sessionStorage.setItem('reloaded', '1');
  location.reload();
}

async function secondLoad() {
  // Frames for the old page's channel 9 must not reach this page.
  const frames = channel(9);
  const after = await settle(invoke('after_reload', {}));
  await new Promise((r) => setTimeout(r, 200));
  await invoke('report2', {request: {after, stale: frames.length}});
}

(sessionStorage.getItem('reloaded') ? secondLoad() : firstLoad()).catch((e) =>
  invoke('report', {request: {failure: String(e)}}));
)JS";

TEST(BridgeWindow, CallsChannelsAndReloadThroughARealWebView) {
  const std::string page = kPage;
  const std::string script = kScript;
  const std::string page_packed = brotli(page);
  const std::string script_packed = brotli(script);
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
  ChannelPtr held;
  std::vector<std::thread> workers;
  App* app_ptr = nullptr;

  AppHooks hooks;
  hooks.invoke = [&](InvokeCall& call) -> bool {
    const json args = call.args_json ? json::parse(*call.args_json) : json();
    if (call.command == "echo") {
      call.responder->resolve(args.dump());
    } else if (call.command == "raw_echo") {
      call.responder->resolve(json(call.raw_payload.value_or("<none>")).dump());
    } else if (call.command == "stream") {
      ChannelPtr ch = call.open_channel(args["onEvent"]["$channel"].get<std::uint64_t>());
      // Answer first, then stream from another thread: messages may outlive the answer.
      call.responder->resolve("null");
      workers.emplace_back([ch] {
        for (int i = 0; i < 500; ++i) ch->send(json{{"event", "Page"}, {"n", i}}.dump());
        ch->close();
      });
    } else if (call.command == "hold") {
      held = call.open_channel(args["onEvent"]["$channel"].get<std::uint64_t>());
      call.responder->resolve("null");
    } else if (call.command == "report") {
      std::lock_guard lock(mutex);
      report = args["request"];
      call.responder->resolve("null");
    } else if (call.command == "after_reload") {
      const bool delivered = held && held->send(R"({"event":"Stale"})");
      call.responder->resolve(delivered ? "true" : "false");
    } else if (call.command == "report2") {
      report2 = args["request"];
      call.responder->resolve("null");
      app_ptr->request_exit(7);
    } else {
      return false;
    }
    return true;
  };

  auto app = App::build(std::move(config), std::move(hooks));
  ASSERT_TRUE(app.has_value()) << app.error();
  app_ptr = app->get();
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
  EXPECT_EQ((*report)["echo"], json::parse(R"({"ok":true,"v":{"request":{"x":1,"s":"</script>\u2028\""}}})"));
  EXPECT_EQ((*report)["stream"]["ok"], true);
  std::vector<int> expected(501);
  for (int i = 0; i < 501; ++i) expected[i] = i;
  EXPECT_EQ((*report)["indices"].get<std::vector<int>>(), expected);
  EXPECT_EQ((*report)["ends"], 1);
  EXPECT_EQ((*report)["last"], json::parse(R"({"event":"Page","n":499})"));
  EXPECT_EQ((*report)["missing"], json::parse(R"({"ok":false,"e":"command no_such_command not found"})"));
  EXPECT_EQ((*report)["raw"]["v"], std::string("\x00\x01" "bytes", 7));
  EXPECT_EQ((*report)["malformed"]["ok"], false);

  ASSERT_TRUE(report2.has_value());
  SCOPED_TRACE(report2->dump());
  // The reload ended the page that made channel 9: its send reports "not delivered".
  EXPECT_EQ((*report2)["after"], json::parse(R"({"ok":true,"v":false})"));
  EXPECT_EQ((*report2)["stale"], 0);
}

TEST(OwnPage, OnlyTheAssetSchemeOnLocalhost) {
  EXPECT_TRUE(is_own_page("quorvane://localhost/index.html", "quorvane"));
  EXPECT_FALSE(is_own_page("quorvane://LOCALHOST/index.html", "quorvane"));
  EXPECT_FALSE(is_own_page("http://quorvane.localhost/index.html", "quorvane"));
  EXPECT_FALSE(is_own_page("about:blank", "quorvane"));
  EXPECT_FALSE(is_own_page("other://localhost/", "quorvane"));
}

}  // namespace
}  // namespace qv::desktop
