// The transfer flows of the page against the real backend: the test host with accounts on moto
// and on RGW, two of them behind the fault proxy. A folder picked through the host's scripted
// picker uploads to completion; a large upload to RGW (held back by the proxy so it is seen
// running) is paused, resumed and finished, and a second one is cancelled; a folder downloaded
// twice comes back as conflicts the second time, decided in the dialog with Keep both; objects
// are copied and a folder is moved between the two panes through the plan dialog, with both
// panes reloading; an upload whose server goes down mid-transfer fails on its row and Retry
// finishes it; a folder of only folder markers downloads as its empty folders; a copy and a move that the service refuses leave the source pane's note saying
// they failed, in the failure's colours. Screenshots of every dialog and of the panel in light and dark themes go to the
// screenshot folder. Skipped unless run with the test host and the moto and RGW fixtures
// (ctest -R e2e.transfers); a case whose backend command answers NotImplemented fails with
// the command's name.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { ensureBuilt, launchBrowser, openPageIn, screenshotDir, settled } from "./support.mjs";
import { accountRequest, hostCall, hostCommand, hostInvoke, s3Client, startHost } from "./panes-support.mjs";

const hostBinary = process.env.QV_TEST_HOST;
const serversDir = process.env.QV_TEST_SERVERS_DIR;

const shot = (page, name) => page.screenshot({ path: path.join(screenshotDir(), `transfers-${name}.png`) });
const MiB = 1024 * 1024;

// One request of every command the cases need, shaped well enough to pass decoding: a backend
// that has the command answers something else than NotImplemented.
const PROBES = {
  transfers_subscribe: { onEvent: { $channel: 1 } },
  transfers_enqueue_upload: {
    request: { accountContextId: "probe", bucket: "probe", keyPrefix: "", sources: [], onConflict: "Ask", overwriteConfirmed: false },
  },
  transfers_enqueue_download: {
    request: { accountContextId: "probe", bucket: "probe", keys: [], prefixes: [], destination: "probe", onConflict: "Ask", overwriteConfirmed: false },
  },
  transfers_pause: { request: { transferId: "trf-0-0" } },
  transfers_resume: { request: { transferId: "trf-0-0" } },
  transfers_cancel: { request: { transferId: "trf-0-0" } },
  transfers_retry: { request: { transferId: "trf-0-0" } },
  transfers_resolve_conflict: { request: { transferId: "trf-0-0", decision: "Skip", applyToAll: false, overwriteConfirmed: false } },
  transfers_plan_copy: {
    request: {
      operation: "Copy",
      source: { accountContextId: "probe", bucket: "probe", basePrefix: "", keys: ["k"], prefixes: [] },
      destination: { accountContextId: "probe", bucket: "probe-two", keyPrefix: "" },
    },
  },
  transfers_enqueue_copy: { request: { copyPlanId: "cpl-probe", onConflict: "Ask", overwriteConfirmed: false, moveConfirmed: false } },
};

async function missingCommands(ws) {
  const missing = new Set();
  for (const [cmd, args] of Object.entries(PROBES)) {
    const frame = await hostInvoke(ws, cmd, args);
    const notThere = !frame.ok && (frame.error?.kind === "NotImplemented" || (typeof frame.error === "string" && frame.error.includes("not found")));
    if (notThere) missing.add(cmd);
  }
  return missing;
}

// Every file under `dir`, as path relative to it → content.
function filesUnder(dir) {
  const out = {};
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else out[path.relative(dir, p)] = readFileSync(p, "utf8");
    }
  };
  walk(dir);
  return out;
}

// A file of `size` bytes that is not all one byte.
function writeBig(file, size) {
  const block = Buffer.alloc(MiB);
  for (let i = 0; i < block.length; i++) block[i] = (i * 31 + 7) & 0xff;
  const parts = [];
  for (let done = 0; done < size; done += MiB) parts.push(block.subarray(0, Math.min(MiB, size - done)));
  writeFileSync(file, Buffer.concat(parts));
}

if (!hostBinary || !serversDir) {
  test("transfers with the real backend", { skip: "needs QV_TEST_HOST and the moto and RGW fixtures" }, () => {});
} else {
  const { server, uniqueName, startFaultProxy } = await import("../../support/js/qvtest.mjs");
  let host;
  let chrome;
  let files;
  let missing = new Set();
  let moto;
  let rgw;
  let slowProxy;
  let flakyProxy;
  const up = uniqueName("tr-up");
  const big = uniqueName("tr-big");
  const dl = uniqueName("tr-dl");
  const src = uniqueName("tr-src");
  const dst = uniqueName("tr-dst");
  const flaky = uniqueName("tr-flaky");
  const flakyDst = uniqueName("tr-flaky-dst");
  const blank = uniqueName("tr-blank");
  const BIG_SIZE = 80_000_000;
  const MID_SIZE = 40_000_000;

  before(async () => {
    const dist = ensureBuilt();
    moto = server("moto");
    rgw = server("rgw");
    const s3 = s3Client(moto);
    await s3.createBucket(up);
    await s3.putObject(up, "marker.txt", "m");
    await s3.createBucket(dl);
    await s3.putObject(dl, "docs/a.txt", "alpha");
    await s3.putObject(dl, "docs/b.txt", "bravo");
    await s3.putObject(dl, "keep.txt", "k");
    await s3.createBucket(src);
    await s3.putObject(src, "a.txt", "new a");
    await s3.putObject(src, "b.txt", "new b");
    await s3.putObject(src, "m/one.txt", "1");
    await s3.putObject(src, "m/two.txt", "2");
    await s3.createBucket(dst);
    await s3.putObject(dst, "a.txt", "old a");
    await s3.putObject(dst, "marker.txt", "m");
    await s3.createBucket(flaky);
    await s3.putObject(flaky, "marker.txt", "m");
    await s3.putObject(flaky, "c.txt", "to be copied");
    await s3.createBucket(blank);
    for (const key of ["blank/", "blank/a/", "blank/b/c/"]) await s3.putObject(blank, key, "");
    await s3.putObject(blank, "keep.txt", "k");
    await s3.createBucket(flakyDst);
    await s3.putObject(flakyDst, "marker.txt", "m");
    const s3rgw = s3Client(rgw);
    await s3rgw.createBucket(big);
    await s3rgw.putObject(big, "marker.txt", "m");

    // Upload parts to RGW wait a while in the proxy, so the upload is seen running.
    slowProxy = await startFaultProxy(rgw, { rules: [{ match: { method: "PUT", query: "partNumber=" }, action: { delay_request: 1.5 } }] });
    flakyProxy = await startFaultProxy(moto);

    host = await startHost(hostBinary, dist, { timeout: 580 });
    await hostCall(host.ws, "accounts_add", accountRequest("Moto", moto));
    await hostCall(host.ws, "accounts_add", accountRequest("Slow RGW", { ...rgw, endpoint: slowProxy.endpoint }));
    await hostCall(host.ws, "accounts_add", accountRequest("Flaky Moto", { ...moto, endpoint: flakyProxy.endpoint }));
    missing = await missingCommands(host.ws);
    if (missing.size) console.log(`not implemented by this backend: ${[...missing].join(", ")}`);

    chrome = await launchBrowser();
    files = mkdtempSync(path.join(tmpdir(), "qv-transfers-e2e-"));
    mkdirSync(path.join(files, "album", "nested"), { recursive: true });
    writeFileSync(path.join(files, "album", "one.txt"), "one");
    writeFileSync(path.join(files, "album", "two.txt"), "two two");
    writeFileSync(path.join(files, "album", "nested", "three.txt"), "three three three");
    writeBig(path.join(files, "big.bin"), BIG_SIZE);
    writeBig(path.join(files, "other.bin"), BIG_SIZE);
    writeBig(path.join(files, "mid.bin"), MID_SIZE);
    mkdirSync(path.join(files, "downloads"));
  });

  after(async () => {
    await chrome?.close();
    await host?.stop();
    await slowProxy?.close();
    await flakyProxy?.close();
    if (files) rmSync(files, { recursive: true, force: true });
  });

  // Fails the case when one of `cmds` is not in this backend.
  const needs = (cmds) => {
    const absent = cmds.filter((c) => missing.has(c));
    assert.deepEqual(absent, [], `the backend answers NotImplemented to ${absent.join(", ")}`);
  };

  const open = (options = {}) => openPageIn(chrome.browser, host.page, { width: 1400, height: 1000, ...options });

  // Opens `bucket` of `account` in the active pane and waits until it is listed whole.
  async function openBucket(page, account, bucket, marker = "marker.txt") {
    const sidebar = page.locator("#app-sidebar");
    await sidebar.getByRole("button", { name: new RegExp(`^${account}`) }).click();
    await sidebar.getByRole("list", { name: "Buckets" }).getByRole("button", { name: new RegExp(`^${bucket}`) }).click();
    await page.getByText(marker, { exact: true }).first().waitFor();
  }

  const panel = (page) => page.getByRole("region", { name: "Transfers" });
  // The row of the transfer whose key ends with `tail` (the newest first).
  const row = (page, tail, state) => {
    const rows = panel(page).locator(state ? `.transfers__row[data-state="${state}"]` : ".transfers__row");
    return rows.filter({ has: page.locator(".transfers__key", { hasText: new RegExp(`${tail.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) }) }).first();
  };
  // Expands the panel. Once the page has read a queue that is not empty it shows the panel,
  // collapsed, or expanded by itself when a transfer in it needs attention; an empty queue leaves
  // the panel out and Ctrl+J brings it. What the page will do is read from the queue itself, so
  // that nothing is pressed before the page has read it (a press then would be undone, or would
  // undo the page's own expanding).
  async function expandPanel(page) {
    const toggle = panel(page).getByRole("button", { name: /^Transfers/ });
    const queue = await hostCommand(host.ws, "transfers_subscribe", { onEvent: { $channel: 1 } });
    if (queue.length === 0) await page.keyboard.press("Control+j");
    else if (queue.some((t) => t.state === "Failed" || t.state === "NeedsDecision")) await toggle.and(page.locator('[aria-expanded="true"]')).waitFor();
    else if ((await toggle.getAttribute("aria-expanded")) !== "true") await toggle.click();
    await page.locator("#transfer-queue-body").waitFor();
  }
  async function clearFinished(page) {
    const clear = panel(page).getByRole("button", { name: "Clear finished" });
    if (await clear.count()) {
      await clear.click();
      await clear.waitFor({ state: "detached" });
    }
  }
  async function pickAndUpload(page, picked, folder) {
    await hostCommand(host.ws, "host_pick", { paths: [picked] });
    await page.getByRole("toolbar", { name: "Object actions" }).getByRole("button", { name: /^Upload/ }).click();
    await page.getByRole("menuitem", { name: folder ? /^Upload folder…/ : /^Upload files…/ }).click();
    const dialog = page.getByRole("dialog", { name: "Upload this to the bucket?" });
    await dialog.getByText(folder ? `${picked} (folder)` : picked, { exact: true }).waitFor();
    return dialog;
  }
  // A pointer click on a row button. A row that the list moved in the last 300 ms does not take
  // a pointer click (the panel says so instead, in the click's own render), so such a click is
  // made again once the button has stayed where it is for 300 ms.
  async function clickRowButton(page, button) {
    const hint = panel(page).locator(".transfers__hint", { hasText: "The list moved as you clicked, so nothing was sent." });
    for (let attempt = 0; ; attempt++) {
      await button.click();
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
      if ((await hint.count()) === 0 || !(await hint.isVisible())) return;
      assert.ok(attempt < 10, "the row kept moving under the pointer");
      await button.evaluate(
        (el) =>
          new Promise((resolve) => {
            let top = el.getBoundingClientRect().top;
            let since = performance.now();
            const tick = () => {
              const now = el.getBoundingClientRect().top;
              if (now !== top) [top, since] = [now, performance.now()];
              if (performance.now() - since > 300) resolve();
              else requestAnimationFrame(tick);
            };
            requestAnimationFrame(tick);
          }),
      );
    }
  }
  // The queue's own record of a transfer, read through a session of the test's own.
  async function queueRecord(tail) {
    const list = await hostCommand(host.ws, "transfers_subscribe", { onEvent: { $channel: 1 } });
    return list.filter((t) => t.key.endsWith(tail)).at(-1);
  }

  describe("transfers with the real backend", () => {
    test("a folder picked through the picker uploads, shows its rows finishing and the pane reloads", async () => {
      needs(["transfers_subscribe", "transfers_enqueue_upload"]);
      const { page, context, errors } = await open();
      await openBucket(page, "Moto", up);
      const dialog = await pickAndUpload(page, path.join(files, "album"), true);
      await dialog.getByText("Folders are uploaded with their contents.", { exact: false }).waitFor();
      await shot(page, "confirm-upload-folder");
      // Focus starts on Cancel, so Enter cannot upload by accident.
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Cancel");
      await dialog.getByRole("button", { name: "Upload", exact: true }).click();
      // The note tells what was queued, and what became of it once it has ended.
      await page.getByText(/^(Queued 1 item for upload\.|Uploaded 3 files\.)$/).waitFor();
      // Queuing an upload expands the panel.
      await page.locator("#transfer-queue-body").waitFor();
      for (const [name, size] of [["one.txt", "3 B"], ["two.txt", "7 B"], ["three.txt", "17 B"]]) {
        const r = row(page, name, "Completed");
        await r.waitFor();
        assert.match(await r.locator(".transfers__progress").innerText(), new RegExp(`^${size} of ${size}$`));
        assert.match(await r.locator(".transfers__path").innerText(), new RegExp(`${name}$`));
        // A finished upload offers no action.
        assert.equal(await r.locator(".transfers__actions button").count(), 0);
      }
      await panel(page).getByText("3 finished").first().waitFor();
      // The pane showing the bucket root reloaded with the new folder.
      await page.getByRole("grid", { name: "Objects" }).getByText("album", { exact: true }).waitFor();
      await shot(page, "upload-folder-done");
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("a large upload to RGW runs with progress, pauses, resumes and finishes; another is cancelled", async () => {
      needs(["transfers_subscribe", "transfers_enqueue_upload", "transfers_pause", "transfers_resume", "transfers_cancel"]);
      const { page, context, errors } = await open();
      await openBucket(page, "Slow RGW", big);
      const dialog = await pickAndUpload(page, path.join(files, "big.bin"), false);
      await shot(page, "confirm-upload-file");
      await dialog.getByRole("button", { name: "Upload", exact: true }).click();
      const running = row(page, "big.bin", "Running");
      await running.waitFor();
      // Its bar and the overall bar say how far it is.
      const bar = running.getByRole("progressbar", { name: "Upload of big.bin" });
      assert.match(await bar.getAttribute("aria-valuetext"), /^Running, \d+%$/);
      const overall = panel(page).getByRole("progressbar", { name: "Overall transfer progress" });
      assert.match(await overall.getAttribute("aria-valuetext"), /^\d+%, .* of 80 MB$/);
      await page.waitForFunction(() => {
        const p = document.querySelector('.transfers__row[data-state="Running"] .transfers__progress');
        return p && !/^0 B of/.test(p.textContent ?? "");
      });
      // The fills ease to their new width over 0.2 s.
      await settled(page);
      await shot(page, "panel-running-light");

      // Pause from the keyboard (never held back by the row motion guard).
      await running.getByRole("button", { name: "Pause upload of big.bin" }).press("Enter");
      const paused = row(page, "big.bin", "Paused");
      await paused.waitFor();
      await paused.locator(".transfers__state", { hasText: /^(Pausing…|Pausing — finishing \d+ parts?|Paused)$/ }).waitFor();
      // Parts already on their way still arrive, each restarting "Pausing…"; it turns into
      // "Paused" without any message 1.2 s after bytes last moved, and then nothing moves: every
      // change of the row from then until Resume is recorded, and there is none.
      const progress = paused.locator(".transfers__progress");
      const state = paused.locator(".transfers__state");
      await state.getByText(/^Paused$/).waitFor();
      await paused.evaluate((el) => {
        const changes = [];
        window.__qvPausedChanges = changes;
        new MutationObserver(() => changes.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
      });
      await shot(page, "panel-paused");
      const s3rgw = s3Client(rgw);
      await assert.rejects(s3rgw.headObject(big, "big.bin"), /404/);
      assert.deepEqual(await page.evaluate(() => window.__qvPausedChanges), [], "the paused upload kept moving");
      // A paused upload's count is of what was sent, and beside it what the service holds.
      assert.match(await progress.innerText(), / sent · .+ stored$/);
      if ((await progress.innerText()).startsWith("80 MB of 80 MB sent")) {
        await paused.getByText("All the bytes are across — resume to finish it.").waitFor();
      }
      await clickRowButton(page, paused.getByRole("button", { name: "Resume upload of big.bin" }));
      const done = row(page, "big.bin", "Completed");
      await done.waitFor({ timeout: 180_000 });
      assert.equal(await done.locator(".transfers__progress").innerText(), "80 MB of 80 MB");
      assert.equal(Number((await s3rgw.headObject(big, "big.bin")).headers.get("content-length")), BIG_SIZE);

      // A second one, cancelled while it runs, offers nothing afterwards and leaves no object.
      const second = await pickAndUpload(page, path.join(files, "other.bin"), false);
      await second.getByRole("button", { name: "Upload", exact: true }).click();
      const other = row(page, "other.bin", "Running");
      await other.waitFor();
      await clickRowButton(page, other.getByRole("button", { name: "Cancel upload of other.bin" }));
      const cancelled = row(page, "other.bin", "Cancelled");
      await cancelled.waitFor();
      assert.equal(await cancelled.locator(".transfers__actions button").count(), 0);
      await assert.rejects(s3rgw.headObject(big, "other.bin"), /404/);
      await shot(page, "panel-cancelled");
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("a folder downloaded a second time waits for a decision, and Keep both keeps the local edit", async () => {
      needs(["transfers_subscribe", "transfers_enqueue_download", "transfers_resolve_conflict"]);
      const { page, context, errors } = await open();
      await openBucket(page, "Moto", dl, "keep.txt");
      const grid = page.getByRole("grid", { name: "Objects" });
      const target = path.join(files, "downloads");
      const download = async () => {
        await hostCommand(host.ws, "host_pick", { paths: [target] });
        // The folder sorts first: select it with the keyboard (a click would open it).
        await grid.focus();
        await page.keyboard.press("Home");
        await page.getByRole("toolbar", { name: "Object actions" }).getByRole("button", { name: /^Download/ }).click();
        const dialog = page.getByRole("dialog", { name: "Download to this folder?" });
        await dialog.getByText("docs/", { exact: true }).waitFor();
        return dialog;
      };
      const first = await download();
      await shot(page, "confirm-download");
      await first.getByRole("button", { name: "Download", exact: true }).click();
      await page.getByText("Queued 1 item for download.").waitFor();
      // Queuing a download leaves the panel as it was.
      const toggle = panel(page).getByRole("button", { name: /^Transfers/ });
      assert.equal(await toggle.getAttribute("aria-expanded"), "false");
      await expandPanel(page);
      await row(page, "docs/a.txt", "Completed").waitFor();
      await row(page, "docs/b.txt", "Completed").waitFor();
      const fetched = filesUnder(target);
      assert.deepEqual(Object.values(fetched).sort(), ["alpha", "bravo"]);
      const localA = Object.keys(fetched).find((k) => fetched[k] === "alpha");
      writeFileSync(path.join(target, localA), "edited here");
      await clearFinished(page);
      // Collapsed with nothing queued, the panel leaves the page.
      await toggle.click();
      await panel(page).waitFor({ state: "detached" });

      // The second time both collide: the panel opens by itself for the rows waiting.
      const second = await download();
      await second.getByRole("button", { name: "Download", exact: true }).click();
      await page.locator("#transfer-queue-body").waitFor();
      const waiting = row(page, "docs/a.txt", "NeedsDecision");
      await waiting.waitFor();
      await row(page, "docs/b.txt", "NeedsDecision").waitFor();
      await waiting.locator(".transfers__conflict", { hasText: / already exists\.$/ }).waitFor();
      await waiting.locator(".transfers__state", { hasText: "Waiting for you" }).waitFor();
      await panel(page).getByText("2 items waiting for you").first().waitFor();
      await shot(page, "panel-waiting");

      await waiting.getByRole("button", { name: "Resolve…" }).press("Enter");
      const conflict = page.getByRole("dialog", { name: "That file already exists" });
      await conflict.getByText("A file with this name is already in the folder you picked.").waitFor();
      assert.equal(await conflict.getByRole("radio", { name: /^Skip/ }).isChecked(), true);
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("type")), "radio");
      const all = conflict.getByRole("checkbox", { name: "Apply to all 2 waiting downloads for this account" });
      await shot(page, "conflict-dialog");
      // Replace asks again; closing that returns to the choice.
      await conflict.getByRole("radio", { name: /^Replace/ }).check();
      await all.check();
      await conflict.getByRole("button", { name: "Continue…" }).click();
      const replace = page.getByRole("dialog", { name: "Replace 2 files?" });
      await replace.getByText("This replaces 2 files on this computer. The previous contents are gone.").waitFor();
      await shot(page, "conflict-replace");
      await replace.getByRole("button", { name: "Cancel" }).click();
      await conflict.getByRole("radio", { name: /^Keep both/ }).check();
      assert.equal(await all.isChecked(), true);
      await conflict.getByRole("button", { name: "Apply" }).click();
      await conflict.waitFor({ state: "detached" });

      await row(page, "docs/a.txt", "Completed").waitFor();
      await row(page, "docs/b.txt", "Completed").waitFor();
      const after = filesUnder(target);
      assert.equal(after[localA], "edited here");
      assert.deepEqual(Object.values(after).sort(), ["alpha", "bravo", "bravo", "edited here"]);
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("a folder of only folder markers downloads as its empty folders, and the note says it holds no files", async () => {
      needs(["transfers_subscribe", "transfers_enqueue_download"]);
      const { page, context, errors } = await open();
      await openBucket(page, "Moto", blank, "keep.txt");
      const grid = page.getByRole("grid", { name: "Objects" });
      const target = mkdtempSync(path.join(files, "blank-"));
      await hostCommand(host.ws, "host_pick", { paths: [target] });
      await grid.focus();
      await page.keyboard.press("Home");
      await page.getByRole("toolbar", { name: "Object actions" }).getByRole("button", { name: /^Download/ }).click();
      const dialog = page.getByRole("dialog", { name: "Download to this folder?" });
      await dialog.getByText("blank/", { exact: true }).waitFor();
      await dialog.getByRole("button", { name: "Download", exact: true }).click();
      const note = page.locator(".browser__note");
      await note.getByText("Queued 1 item for download. It holds no files, so only its 2 empty folders are made.").waitFor();
      assert.equal(await note.getAttribute("data-tone"), "info");
      assert.equal(await page.getByText("Object not found", { exact: false }).count(), 0);
      for (let i = 0; i < 100 && !existsSync(path.join(target, "blank", "b", "c")); i++) await new Promise((r) => setTimeout(r, 100));
      assert.ok(statSync(path.join(target, "blank", "a")).isDirectory());
      assert.ok(statSync(path.join(target, "blank", "b", "c")).isDirectory());
      assert.deepEqual(filesUnder(target), {});
      await shot(page, "download-blank-folder");
      await expandPanel(page);
      await clearFinished(page);
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("objects copied and a folder moved between the panes through the plan dialog", async () => {
      needs(["transfers_subscribe", "transfers_plan_copy", "transfers_enqueue_copy"]);
      const { page, context, errors } = await open({ width: 1500 });
      await openBucket(page, "Moto", src, "b.txt");
      const right = page.getByRole("region", { name: "Right pane" });
      if ((await right.count()) === 0) await page.keyboard.press("Control+\\");
      await right.click();
      await openBucket(page, "Moto", dst);
      const left = page.getByRole("grid", { name: "Objects in the left pane" });
      const rightGrid = page.getByRole("grid", { name: "Objects in the right pane" });
      await rightGrid.getByText("marker.txt").waitFor();
      const names = (grid) => grid.locator('[role="row"][data-index] .grid__cell--name').allInnerTexts();
      const plain = (list) => list.map((n) => n.replace(/^(Folder|File)\s*/, "").trim()).sort();

      // Copy a.txt and b.txt (a.txt is already at the destination) with F5.
      await left.getByText("a.txt", { exact: true }).click();
      await left.getByText("b.txt", { exact: true }).click({ modifiers: ["Control"] });
      await page.keyboard.press("F5");
      const copyDialog = page.getByRole("dialog", { name: "Copy 2 objects to the other pane?" });
      await copyDialog.getByText("The copy happens inside S3: no object bytes pass through this computer.").waitFor();
      await copyDialog.getByText("One object is already at the destination. What should Quorvane do?").waitFor();
      assert.equal(await copyDialog.getByRole("radio", { name: /^Ask me about each one/ }).isChecked(), true);
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Cancel");
      await shot(page, "copy-plan");
      // Replacing asks again.
      await copyDialog.getByRole("radio", { name: /^Replace them/ }).check();
      await copyDialog.getByRole("button", { name: "Continue…" }).click();
      const replace = page.getByRole("dialog", { name: "Replace the object at the destination?" });
      await replace.getByText(`Copying from ${src} (bucket root) · Moto`).waitFor();
      await shot(page, "copy-replace");
      await replace.getByRole("button", { name: "Cancel" }).click();
      await copyDialog.getByRole("radio", { name: /^Keep both/ }).check();
      await copyDialog.getByRole("button", { name: "Copy", exact: true }).click();
      // The note says the copies were queued, and once they have landed that they were made.
      await page.getByRole("region", { name: "Left pane" }).getByText(new RegExp(`^Cop(ying|ied) 2 objects to ${dst} \\(bucket root\\) · Moto`)).waitFor();
      await page.locator("#transfer-queue-body").waitFor();
      const copyRows = panel(page).locator(".transfers__row").filter({ has: page.locator(".transfers__direction", { hasText: /^Copy$/ }) });
      const copied = copyRows.and(page.locator('[data-state="Completed"]'));
      const copyFailed = copyRows.and(page.locator('[data-state="Failed"]'));
      await page.waitForFunction(
        () =>
          [...document.querySelectorAll(".transfers__row")].filter(
            (r) => r.querySelector(".transfers__direction")?.textContent === "Copy" && ["Completed", "Failed"].includes(r.dataset.state ?? ""),
          ).length === 2,
        null,
      );
      assert.equal(await copyFailed.count(), 0, `a copy failed: ${JSON.stringify((await queueRecord("b.txt"))?.error)}`);
      assert.equal(await copied.count(), 2);
      await page.getByRole("region", { name: "Left pane" }).getByText(`Copied 2 objects to ${dst} (bucket root) · Moto`).waitFor();
      const copyRoute = await copied.first().locator(".transfers__route").innerText();
      assert.match(copyRoute, new RegExp(`^Moto .*· ${src} → ${dst}/`));
      // The destination pane reloaded: b.txt beside a.txt, and the second a.txt under a new key.
      await rightGrid.getByText("b.txt", { exact: true }).waitFor();
      await page.waitForFunction(() => document.querySelectorAll('[aria-label="Objects in the right pane"] [role="row"][data-index]').length === 4);
      assert.ok(plain(await names(rightGrid)).includes("a.txt"));
      await clearFinished(page);

      // Move the folder m with F6: the dialog always asks, and the source pane reloads without it.
      await left.focus();
      await page.keyboard.press("Home");
      await page.keyboard.press("F6");
      const moveDialog = page.getByRole("dialog", { name: "Move 2 objects to the other pane?" });
      await moveDialog.getByText(
        "Each object is copied, the copy is checked against the original, and only then is the original removed from the source. The copy happens inside S3: no object bytes pass through this computer.",
      ).waitFor();
      await moveDialog.getByText("Move out of").waitFor();
      await moveDialog.getByText("m/one.txt").waitFor();
      await shot(page, "move-plan");
      await moveDialog.getByRole("button", { name: "Move", exact: true }).click();
      await page.getByRole("region", { name: "Left pane" }).getByText(new RegExp(`^Mov(ing|ed) 2 objects to ${dst} \\(bucket root\\) · Moto`)).waitFor();
      const notice = panel(page).getByText(`Moved 2 objects to ${dst} (bucket root) · Moto`);
      await notice.waitFor();
      await panel(page).getByRole("button", { name: "2 moved" }).waitFor();
      await shot(page, "move-result");
      // Both panes reloaded: the folder left the source and arrived at the destination.
      await rightGrid.getByText("m", { exact: true }).waitFor();
      await page.waitForFunction(
        () => ![...document.querySelectorAll('[aria-label="Objects in the left pane"] [role="row"][data-index] .grid__cell--name')].some((c) => /(^|\s)m$/.test(c.textContent?.trim() ?? "")),
        null,
      );
      assert.deepEqual(plain(await names(left)), ["a.txt", "b.txt"]);
      await panel(page).getByRole("button", { name: `Dismiss the summary of the move to ${dst} (bucket root) · Moto` }).click();
      await notice.waitFor({ state: "detached" });
      await clearFinished(page);
      await page.keyboard.press("Control+\\");
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("a server that goes down mid-upload fails the row with its reason, and Retry finishes it", async () => {
      needs(["transfers_subscribe", "transfers_enqueue_upload", "transfers_retry"]);
      const { page, context, errors } = await open();
      await openBucket(page, "Flaky Moto", flaky);
      await expandPanel(page);
      await clearFinished(page);
      // The first part goes through; from the second on the server is gone.
      await flakyProxy.addRule({ match: { method: "PUT", query: "partNumber=[2-9]" }, action: { close: "before" } });
      const dialog = await pickAndUpload(page, path.join(files, "mid.bin"), false);
      await dialog.getByRole("button", { name: "Upload", exact: true }).click();
      const failed = row(page, "mid.bin", "Failed");
      await failed.waitFor({ timeout: 150_000 });
      // Under "Needs attention", with the reason and a Retry.
      const attention = panel(page).getByRole("region", { name: /^Needs attention/ });
      await attention.locator(".transfers__row", { hasText: "mid.bin" }).waitFor();
      assert.notEqual((await failed.locator(".transfers__error").innerText()).trim(), "");
      await panel(page).getByText("1 failed").first().waitFor();
      await shot(page, "panel-failed-light");

      // The same queue in a dark window.
      const dark = await open({ colorScheme: "dark" });
      await expandPanel(dark.page);
      await row(dark.page, "mid.bin", "Failed").waitFor();
      await shot(dark.page, "panel-failed-dark");
      assert.deepEqual(dark.errors, []);
      await dark.context.close();

      await flakyProxy.clearRules();
      await clickRowButton(page, failed.getByRole("button", { name: "Retry upload of mid.bin" }));
      const done = row(page, "mid.bin", "Completed");
      await done.waitFor({ timeout: 120_000 });
      assert.equal(await done.locator(".transfers__error").count(), 0);
      assert.equal(Number((await s3Client(moto).headObject(flaky, "mid.bin")).headers.get("content-length")), MID_SIZE);
      await shot(page, "panel-retried-light");
      const darkAgain = await open({ colorScheme: "dark" });
      await expandPanel(darkAgain.page);
      await row(darkAgain.page, "mid.bin", "Completed").waitFor();
      await shot(darkAgain.page, "panel-retried-dark");
      await darkAgain.context.close();
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("a copy and a move that fail leave the source pane's note saying so, not a success", async () => {
      needs(["transfers_subscribe", "transfers_plan_copy", "transfers_enqueue_copy"]);
      const { page, context, errors } = await open({ width: 1500 });
      await openBucket(page, "Flaky Moto", flaky, "c.txt");
      const right = page.getByRole("region", { name: "Right pane" });
      if ((await right.count()) === 0) await page.keyboard.press("Control+\\");
      await right.click();
      await openBucket(page, "Flaky Moto", flakyDst);
      const leftPane = page.getByRole("region", { name: "Left pane" });
      const left = page.getByRole("grid", { name: "Objects in the left pane" });
      const note = leftPane.locator(".browser__note");
      // Every copy inside S3 is refused by the service.
      const refused = await flakyProxy.addRule({
        match: { method: "PUT", headers: { "x-amz-copy-source": "." } },
        action: { respond: { status: 403, code: "AccessDenied", message: "Refused by the test." } },
      });
      const copyFrom = async (key) => {
        await left.getByText(key, { exact: true }).click();
        await page.keyboard.press("F5");
      };
      await copyFrom("c.txt");
      await row(page, "c.txt", "Failed").waitFor();
      await note.getByText("1 copy failed — nothing was written.").waitFor();
      assert.equal(await note.getAttribute("data-tone"), "failed");
      assert.equal(await note.locator(".browser__note-text").innerText(), "1 copy failed — nothing was written.");
      await shot(page, "copy-failed-note");
      await clearFinished(page);

      // A move whose copy is refused keeps its original, and says that.
      await left.getByText("c.txt", { exact: true }).click();
      await page.keyboard.press("F6");
      const moveDialog = page.getByRole("dialog", { name: "Move 1 object to the other pane?" });
      await moveDialog.getByRole("button", { name: "Move", exact: true }).click();
      await note.getByText("1 move failed — the original was kept.").waitFor();
      assert.equal(await note.getAttribute("data-tone"), "failed");
      await left.getByText("c.txt", { exact: true }).waitFor();
      await clearFinished(page);

      // Once the service takes copies again, the note says the copy was made.
      await flakyProxy.removeRule(refused);
      await copyFrom("c.txt");
      await row(page, "c.txt", "Completed").waitFor();
      await note.getByText(`Copied 1 object to ${flakyDst} (bucket root) · Flaky Moto`, { exact: false }).waitFor();
      assert.equal(await note.getAttribute("data-tone"), "done");
      assert.equal(await s3Client(moto).getObject(flakyDst, "c.txt"), "to be copied");
      await clearFinished(page);
      await page.keyboard.press("Control+\\");
      assert.deepEqual(errors, []);
      await context.close();
    });
  });
}
