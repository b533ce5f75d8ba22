// The same scenarios against the real backend: the test host serves the built page and carries
// the IPC protocol over its WebSocket. Skipped when the host binary is not given (QV_TEST_HOST).

import { after, before, test } from "node:test";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { ensureBuilt, launchBrowser, openPageIn } from "./support.mjs";
import { hostAddress } from "./panes-support.mjs";
import { pageScenarios } from "./scenarios.mjs";

const hostBinary = process.env.QV_TEST_HOST;

if (!hostBinary || !existsSync(hostBinary)) {
  test("the page with the real backend", { skip: "QV_TEST_HOST does not name the test host binary" }, () => {});
} else {
  let host;
  let chrome;
  let home;
  let pageUrl;

  before(async () => {
    const dist = ensureBuilt();
    home = mkdtempSync(path.join(tmpdir(), "qv-page-e2e-"));
    const env = {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: path.join(home, "data"),
      XDG_CONFIG_HOME: path.join(home, "config"),
      XDG_CACHE_HOME: path.join(home, "cache"),
      GSETTINGS_BACKEND: "memory",
      ASAN_OPTIONS: "detect_leaks=0",
    };
    for (const dir of [env.XDG_DATA_HOME, env.XDG_CONFIG_HOME, env.XDG_CACHE_HOME]) mkdirSync(dir, { recursive: true });
    host = spawn(hostBinary, ["--assets", dist, "--timeout", "240"], { env, stdio: ["pipe", "pipe", "inherit"] });
    pageUrl = await hostAddress(host, /QV_TEST_HOST .*page=(\S+)/, (m) => m[1]);
    chrome = await launchBrowser();
  });

  after(async () => {
    await chrome?.close();
    if (host && host.exitCode === null) {
      host.stdin.end(); // the host stops when its standard input closes
      await new Promise((r) => {
        const t = setTimeout(() => {
          host.kill("SIGTERM");
          r();
        }, 5000);
        host.on("exit", () => {
          clearTimeout(t);
          r();
        });
      });
    }
    if (home) rmSync(home, { recursive: true, force: true });
  });

  pageScenarios("the page with the real backend", {
    shotPrefix: "",
    open: (options = {}) => openPageIn(chrome.browser, pageUrl, options),
  });
}
