// Helpers of the page's end-to-end tests: the built page served under the program's release
// content-security policy, Debian's chromium driven by playwright-core, and a stand-in backend
// reached through the same WebKit message-handler bridge the program provides.

import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmdirSync, statSync } from "node:fs";
import { createServer } from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../../..");
export const uiDir = path.join(repoRoot, "ui");
const require = createRequire(path.join(uiDir, "package.json"));
const { chromium } = require("playwright-core");

export const RELEASE_POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self'",
  "img-src 'self' data:",
  "font-src 'self'",
  "connect-src 'self'",
  "object-src 'none'",
  "frame-src 'none'",
  "frame-ancestors 'none'",
  "form-action 'none'",
  "base-uri 'none'",
].join("; ");

// How long any step of a page test waits for what it needs (an element to show or to become
// clickable, a function to hold, a page to load): far above its normal time, which is well under
// a second, so that a step passes on a machine busy with other work and a page that never gets
// there still fails with the step's own message. Playwright's own default is 30 s.
export const PAGE_WAIT = 120_000;

export function screenshotDir() {
  const dir = process.env.QV_SCREENSHOT_DIR ?? path.join(repoRoot, "build", "screenshots");
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Resolves once the page has drawn a frame after its finite animations and transitions ended (a
// hover fading in, a dialog sliding open), so a screenshot shows where they end. Spinners and
// other endless animations are not waited for.
export async function settled(page) {
  await page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    await frame();
    // A few rounds: a transition may start the next one; a bar fed by live progress never rests.
    for (let round = 0; round < 5; round++) {
      const running = document
        .getAnimations()
        .filter((a) => a.playState === "running" && a.effect?.getComputedTiming().endTime !== Infinity);
      if (running.length === 0) break;
      await Promise.all(running.map((a) => a.finished.catch(() => {})));
      await frame();
    }
    await frame();
  });
}

// Screenshots of the page as it is now in light and then in dark (the theme follows the system's
// scheme), each once settled, as <name>-light.png and <name>-dark.png in the screenshot folder;
// the page is left in light.
export async function shotsInBothThemes(page, name) {
  await settled(page);
  await page.screenshot({ path: path.join(screenshotDir(), `${name}-light.png`) });
  await page.emulateMedia({ colorScheme: "dark" });
  await settled(page);
  await page.screenshot({ path: path.join(screenshotDir(), `${name}-dark.png`) });
  await page.emulateMedia({ colorScheme: "light" });
  await settled(page);
}

function newestSource(dir) {
  let newest = 0;
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    newest = Math.max(newest, entry.isDirectory() ? newestSource(p) : statSync(p).mtimeMs);
  }
  return newest;
}

// Builds the page when ui/dist is missing or older than its sources. The test files of one
// directory run start at the same time, so the build is taken under a lock (a folder beside
// ui/dist, made atomically) and the staleness is judged again once it is held.
export function ensureBuilt() {
  const index = path.join(uiDir, "dist", "index.html");
  const stale = () => !existsSync(index) || statSync(index).mtimeMs < newestSource(path.join(uiDir, "src"));
  if (!stale()) return path.join(uiDir, "dist");
  const lock = path.join(uiDir, ".dist-build.lock");
  const pause = new Int32Array(new SharedArrayBuffer(4));
  for (let waited = 0; ; waited += 100) {
    try {
      mkdirSync(lock);
      break;
    } catch (e) {
      if (e.code !== "EEXIST") throw e;
      // A lock older than ten minutes was left by a killed run.
      if (Date.now() - statSync(lock).mtimeMs > 600_000) rmdirSync(lock);
      else Atomics.wait(pause, 0, 0, 100);
    }
  }
  try {
    if (stale()) execFileSync("npm", ["run", "build", "--silent"], { cwd: uiDir, stdio: "inherit" });
  } finally {
    rmdirSync(lock);
  }
  return path.join(uiDir, "dist");
}

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css" };

// Serves ui/dist on 127.0.0.1 with the release policy on every answer.
export async function servePage(dist = ensureBuilt()) {
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const rel = url.pathname === "/" ? "/index.html" : url.pathname;
    const file = path.join(dist, path.normalize(rel));
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream",
      "Content-Security-Policy": RELEASE_POLICY,
    });
    res.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) };
}

// playwright-core starts chromium with a fresh temporary profile of its own (it refuses an
// explicit --user-data-dir for launch()), and removes it on close.
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: process.env.QV_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    browser,
    close: () => browser.close(),
  };
}

// Page-side part of the stand-in backend: the message handler the program would provide. Each
// frame goes to the test through an exposed binding; answers come back through
// window.__qvIpcReceive, as the program delivers them.
const CSP_WATCH = `
  window.__qvCsp = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    window.__qvCsp.push(e.violatedDirective + " " + e.blockedURI);
  });
`;

const BRIDGE = `
  window.webkit = { messageHandlers: { qv: { postMessage(frameText) {
    window.__qvStubInvoke(frameText).then((frames) => {
      for (const f of frames) window.__qvIpcReceive(f);
    });
  } } } };
`;

// A backend stand-in with state that outlives reloads: handlers by command name, every call
// recorded.
export class StubBackend {
  constructor(handlers) {
    this.handlers = handlers;
    this.calls = [];
  }
  async attach(context) {
    await context.exposeFunction("__qvStubInvoke", (text) => this.invoke(text));
    await context.addInitScript(BRIDGE);
  }
  async invoke(text) {
    const frame = JSON.parse(text);
    const args = JSON.parse(frame.args);
    this.calls.push({ cmd: frame.cmd, request: args.request });
    const handler = this.handlers[frame.cmd];
    if (!handler) return [JSON.stringify({ type: "answer", id: frame.id, ok: false, error: `command ${frame.cmd} not found` })];
    try {
      const value = await handler(args.request);
      return [JSON.stringify({ type: "answer", id: frame.id, ok: true, value: value ?? null })];
    } catch (err) {
      return [JSON.stringify({ type: "answer", id: frame.id, ok: false, error: err.coreError ?? String(err) })];
    }
  }
  called(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

export function firstRunBackend() {
  let settings = { updateCheckEnabled: true, splitView: { on: false, ratio: 0.5 }, keepRunningInTray: false };
  return new StubBackend({
    app_info: () => ({ appVersion: "0.4.1", ipcContractVersion: "1.25.0", os: "linux", arch: "x86_64", trayAvailable: true }),
    settings_get: () => settings,
    settings_update: (req) => {
      settings = {
        updateCheckEnabled: req.updateCheckEnabled ?? settings.updateCheckEnabled,
        splitView: req.splitView ?? settings.splitView,
        keepRunningInTray: req.keepRunningInTray ?? settings.keepRunningInTray,
      };
      return settings;
    },
    accounts_list: () => [],
    updates_check: () => ({ state: "UpToDate", currentVersion: "0.4.1" }),
    app_open_licence_terms: () => null,
    app_open_privacy_notice: () => null,
  });
}

// Opens the page in a fresh browser context. Page errors and console errors are collected;
// `prepare` runs on the context before the page loads.
export async function openPageIn(browser, url, { colorScheme = "light", width = 1200, height = 800, prepare, backend } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme });
  context.setDefaultTimeout(PAGE_WAIT);
  context.setDefaultNavigationTimeout(PAGE_WAIT);
  await context.addInitScript(CSP_WATCH);
  if (prepare) await prepare(context);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    // The browser's own favicon request is not the page's.
    if (m.type() === "error" && !m.location().url.endsWith("/favicon.ico")) errors.push(m.text());
  });
  await page.goto(url);
  await page.getByRole("heading", { name: "Quorvane", level: 1 }).waitFor();
  return { context, page, backend, errors };
}
