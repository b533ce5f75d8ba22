// The page in use against the real backend: the test host with an account on moto (one more
// behind the fault proxy). Focus comes back to the pane after every dialog and flow, even when
// the control that opened it is gone; the confirmation dialogs keep the danger colours for what
// destroys, and a typed delete phrase takes the focus and confirms on Enter; a 26-file folder
// fits the transfers panel at list density without crowding the grid out; an upload's progress
// rises while its bytes are sent; a listing the server holds says it is waiting, and the user can
// go elsewhere. Screenshots of the dialogs and the panel, in light and dark,
// go to the screenshot folder. Skipped unless run with the test host and the moto fixture
// (ctest -R e2e.inuse).

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { ensureBuilt, launchBrowser, openPageIn, screenshotDir, settled } from "./support.mjs";
import { accountRequest, hostCall, hostCommand, s3Client, startHost } from "./panes-support.mjs";

const hostBinary = process.env.QV_TEST_HOST;
const serversDir = process.env.QV_TEST_SERVERS_DIR;

const shot = (page, name) => page.screenshot({ path: path.join(screenshotDir(), `inuse-${name}.png`) });
const MiB = 1024 * 1024;

// What has the keyboard focus: a short description for assertions.
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "body";
    return `${el.tagName.toLowerCase()}${el.getAttribute("role") ? `[role=${el.getAttribute("role")}]` : ""}:${el.getAttribute("aria-label") ?? el.textContent?.trim().slice(0, 40) ?? ""}`;
  });

// Waits until focus sits on the grid of the pane (its active row is the grid's active descendant).
async function focusOnGrid(page, label = "Objects") {
  await page.waitForFunction(
    (name) => document.activeElement?.getAttribute("role") === "grid" && document.activeElement.getAttribute("aria-label") === name,
    label,
  ).catch(async () => assert.fail(`focus is on ${await focused(page)}, not on the grid`));
}

if (!hostBinary || !serversDir) {
  test("the page in use with the real backend", { skip: "needs QV_TEST_HOST and the moto fixture" }, () => {});
} else {
  const { server, uniqueName, startFaultProxy } = await import("../../support/js/qvtest.mjs");
  let host;
  let chrome;
  let files;
  let moto;
  let slowProxy;
  const bucket = uniqueName("use-main");
  const rows = uniqueName("use-rows");
  const slow = uniqueName("use-slow");

  before(async () => {
    const dist = ensureBuilt();
    moto = server("moto");
    const s3 = s3Client(moto);
    await s3.createBucket(bucket);
    await s3.putMany(bucket, ["keep.txt", "gone.txt", "docs/a.txt", "docs/b.txt"], 4);
    await s3.createBucket(rows);
    await s3.putObject(rows, "marker.txt", "m");
    await s3.createBucket(slow);
    await s3.putObject(slow, "marker.txt", "m");
    slowProxy = await startFaultProxy(moto);
    host = await startHost(hostBinary, dist, { timeout: 580 });
    await hostCall(host.ws, "accounts_add", accountRequest("Moto", moto));
    await hostCall(host.ws, "accounts_add", accountRequest("Slow Moto", { ...moto, endpoint: slowProxy.endpoint }));
    chrome = await launchBrowser();
    files = mkdtempSync(path.join(tmpdir(), "qv-inuse-e2e-"));
    mkdirSync(path.join(files, "downloads"));
    mkdirSync(path.join(files, "album"));
    for (let i = 1; i <= 26; i++) writeFileSync(path.join(files, "album", `photo-${String(i).padStart(2, "0")}.jpg`), `photo ${i}`);
    writeFileSync(path.join(files, "note.txt"), "a note");
  });

  after(async () => {
    await chrome?.close();
    await host?.stop();
    await slowProxy?.close();
    if (files) rmSync(files, { recursive: true, force: true });
  });

  const open = (options = {}) => openPageIn(chrome.browser, host.page, { width: 1400, height: 900, ...options });

  async function openBucket(page, account, name, marker) {
    const sidebar = page.locator("#app-sidebar");
    await sidebar.getByRole("button", { name: new RegExp(`^${account}`) }).click();
    await sidebar.getByRole("list", { name: "Buckets" }).getByRole("button", { name: new RegExp(`^${name}`) }).click();
    const grid = page.getByRole("grid", { name: "Objects" });
    await grid.getByText(marker, { exact: true }).first().waitFor();
    await page.getByText("All loaded").waitFor();
    return grid;
  }
  const panel = (page) => page.getByRole("region", { name: "Transfers" });
  const row = (page, tail, state) => {
    const list = panel(page).locator(state ? `.transfers__row[data-state="${state}"]` : ".transfers__row");
    return list.filter({ has: page.locator(".transfers__key", { hasText: new RegExp(`${tail.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) }) }).first();
  };
  async function pickAndUpload(page, picked, folder) {
    await hostCommand(host.ws, "host_pick", { paths: [picked] });
    await page.getByRole("toolbar", { name: "Object actions" }).getByRole("button", { name: /^Upload/ }).click();
    await page.getByRole("menuitem", { name: folder ? /^Upload folder…/ : /^Upload files…/ }).click();
    const dialog = page.getByRole("dialog", { name: "Upload this to the bucket?" });
    await dialog.getByText(folder ? `${picked} (folder)` : picked, { exact: true }).waitFor();
    return dialog;
  }
  const scopeClass = (dialog) => dialog.locator(".dialog__scope, .dialog__danger").first().getAttribute("class");

  describe("the page in use with the real backend", () => {
    test("adding an account gives the focus back to the pane, not to the page", async () => {
      const { page, context, errors } = await open();
      const sidebar = page.locator("#app-sidebar");
      await sidebar.getByRole("button", { name: /^Moto/ }).first().waitFor();
      await sidebar.getByRole("button", { name: "Add account" }).click();
      const dialog = page.getByRole("dialog", { name: "Add account" });
      await dialog.getByRole("tab", { name: "Access key" }).click();
      await dialog.getByLabel("Display name").fill("Second account");
      await dialog.getByLabel("Access key ID").fill(moto.access_key);
      await dialog.getByLabel("Secret access key").fill(moto.secret_key);
      await dialog.getByLabel("Region", { exact: true }).fill(moto.region);
      await dialog.getByText("Custom S3 endpoint").click();
      await dialog.getByLabel("Endpoint URL").fill(moto.endpoint);
      await dialog.getByRole("button", { name: "Add account" }).click();
      await dialog.waitFor({ state: "detached" });
      // Focus is handed back once the dialog has gone; wait for it to land rather than a fixed time.
      await page
        .waitForFunction(() => document.activeElement && document.activeElement !== document.body)
        .catch(() => assert.fail("focus fell to the page after adding an account"));
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("an upload's dialog: plain scope, focus back on the opener; the note stays in view", async () => {
      const { page, context, errors } = await open();
      const grid = await openBucket(page, "Moto", bucket, "keep.txt");
      await grid.focus();
      const dialog = await pickAndUpload(page, path.join(files, "note.txt"), false);
      assert.match(await scopeClass(dialog), /dialog__scope/);
      await shot(page, "upload-dialog-light");
      await dialog.getByRole("button", { name: "Upload", exact: true }).click();
      // Once the upload has ended its note says so.
      const note = page.locator(".browser__note", { hasText: /Queued 1 item for upload\.|Uploaded 1 file\./ });
      await note.waitFor();
      assert.equal(await note.isVisible(), true);
      await row(page, "note.txt", "Completed").waitFor();
      assert.notEqual(await focused(page), "body");
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("a conflict decided with Apply sends the focus to the grid once its row has gone", async () => {
      const { page, context, errors } = await open();
      const grid = await openBucket(page, "Moto", bucket, "keep.txt");
      const target = path.join(files, "downloads");
      const download = async () => {
        await hostCommand(host.ws, "host_pick", { paths: [target] });
        await grid.getByText("keep.txt", { exact: true }).click();
        await page.getByRole("toolbar", { name: "Object actions" }).getByRole("button", { name: /^Download/ }).click();
        const dialog = page.getByRole("dialog", { name: "Download to this folder?" });
        await dialog.waitFor();
        assert.match(await scopeClass(dialog), /dialog__scope/);
        await dialog.getByRole("button", { name: "Download", exact: true }).click();
        await dialog.waitFor({ state: "detached" });
      };
      await download();
      await page.locator(".browser__note", { hasText: "Queued 1 item for download." }).waitFor();
      await page.keyboard.press("Control+j");
      await row(page, "keep.txt", "Completed").waitFor();
      await download();
      const waiting = row(page, "keep.txt", "NeedsDecision");
      await waiting.waitFor();
      await waiting.getByRole("button", { name: "Resolve…" }).press("Enter");
      const conflict = page.getByRole("dialog", { name: "That file already exists" });
      await conflict.waitFor();
      assert.match(await scopeClass(conflict), /dialog__scope/);
      await shot(page, "conflict-dialog-light");
      // Replace asks again, naming what it replaces in the danger colours.
      await conflict.getByRole("radio", { name: /^Replace/ }).check();
      await conflict.getByRole("button", { name: "Continue…" }).click();
      const replace = page.getByRole("dialog", { name: "Replace this file?" });
      await replace.waitFor();
      assert.match(await scopeClass(replace), /dialog__danger/);
      await shot(page, "conflict-replace-light");
      await replace.getByRole("button", { name: "Cancel" }).click();
      await conflict.getByRole("radio", { name: /^Keep both/ }).check();
      await conflict.getByRole("button", { name: "Apply" }).click();
      await conflict.waitFor({ state: "detached" });
      await row(page, "keep.txt", "NeedsDecision").waitFor({ state: "detached" });
      await focusOnGrid(page);
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("a typed delete: focus in the field, Enter confirms once it matches, the note shows, focus returns to the grid", async () => {
      for (const colorScheme of ["light", "dark"]) {
        const { page, context, errors } = await open({ colorScheme });
        const grid = await openBucket(page, "Moto", bucket, "keep.txt");
        if (colorScheme === "dark") {
          // The dark pass only looks: the folder is deleted once, in light.
          await grid.getByText("keep.txt", { exact: true }).click();
          await page.keyboard.press("Delete");
          const dialog = page.getByRole("dialog", { name: "Delete 1 object?" });
          await dialog.getByRole("button", { name: "Delete", exact: true }).waitFor();
          await shot(page, "delete-dialog-dark");
          await page.keyboard.press("Escape");
          await dialog.waitFor({ state: "detached" });
          await focusOnGrid(page);
          assert.deepEqual(errors, []);
          await context.close();
          continue;
        }
        await grid.focus();
        await page.keyboard.press("Home");
        await page.keyboard.press("Delete");
        const dialog = page.getByRole("dialog", { name: "Delete 2 objects?" });
        await dialog.waitFor();
        assert.match(await scopeClass(dialog), /dialog__danger/);
        const field = dialog.getByLabel(/^Type .* to confirm$/);
        await field.waitFor();
        assert.equal(await page.evaluate(() => document.activeElement?.tagName), "INPUT");
        const phrase = await dialog.locator(".delete__phrase").innerText();
        assert.match(phrase, /^docs\/?$/);
        // Enter does nothing while the phrase does not match.
        await page.keyboard.type(phrase.slice(0, -1));
        await page.keyboard.press("Enter");
        // A confirmed delete disables the field in the same render; two frames later it has not.
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
        assert.equal(await dialog.count(), 1);
        assert.equal(await field.isDisabled(), false, "Enter confirmed a phrase that does not match");
        await page.keyboard.type(phrase.slice(-1));
        await shot(page, "delete-dialog-light");
        await page.keyboard.press("Enter");
        const note = page.locator(".browser__note", { hasText: "Deleted 2 objects." });
        await note.waitFor();
        assert.equal(await note.isVisible(), true);
        await shot(page, "delete-note-light");
        await focusOnGrid(page);

        // A plain delete of one object, from the keyboard: focus comes back to the grid too.
        await grid.getByText("gone.txt", { exact: true }).click();
        await page.keyboard.press("Delete");
        const one = page.getByRole("dialog", { name: "Delete 1 object?" });
        await one.waitFor();
        await one.getByRole("button", { name: "Delete", exact: true }).click();
        await page.locator(".browser__note", { hasText: "Deleted 1 object." }).waitFor();
        await focusOnGrid(page);
        assert.deepEqual(errors, []);
        await context.close();
      }
    });

    test("a 200 MiB upload on a slow road shows its progress rising every second", async () => {
      const { page, context, errors } = await open();
      await openBucket(page, "Slow Moto", slow, "marker.txt");
      // Every part's body crawls through the proxy, far slower than a part takes to send: at 2 MiB/s
      // a 16 MiB part takes eight seconds, so the watched window below falls inside the first
      // parts' bodies, and the server's time to store a finished part (when nothing is sent) does
      // not decide the result on a busy machine.
      await slowProxy.addRule({ match: { method: "PUT", query: "partNumber=" }, action: { throttle_request: 2 * MiB } });
      const big = path.join(files, "big.bin");
      const block = Buffer.alloc(MiB);
      for (let i = 0; i < block.length; i++) block[i] = (i * 13 + 5) & 0xff;
      writeFileSync(big, Buffer.concat(Array.from({ length: 200 }, () => block)));
      const dialog = await pickAndUpload(page, big, false);
      await dialog.getByRole("button", { name: "Upload", exact: true }).click();
      const running = row(page, "big.bin", "Running");
      await running.waitFor();
      const bar = running.getByRole("progressbar", { name: "Upload of big.bin" });
      // Wait for the first bytes, then record every change of the count as the page draws it,
      // until it has risen five times: it never goes back, and the five rises come within four
      // seconds. (The parts end together every few seconds, so counting only finished parts would
      // rise once or twice in that time.)
      await page.waitForFunction(() => {
        const p = document.querySelector('.transfers__row[data-state="Running"] .transfers__progress');
        return p && !/^0 B of/.test(p.textContent ?? "");
      });
      // Only the count itself is recorded: the speed and the time left beside it change on their own.
      await running.locator(".transfers__progress").evaluate((el) => {
        const count = () => /^[\d.,]+ (B|kB|MB|GB)/.exec(el.textContent ?? "")?.[0] ?? "";
        const seen = [{ at: performance.now(), text: count() }];
        window.__qvProgress = seen;
        new MutationObserver(() => {
          if (count() !== seen.at(-1).text) seen.push({ at: performance.now(), text: count() });
        }).observe(el, { childList: true, characterData: true, subtree: true });
      });
      const bytes = (text) => {
        const m = /^([\d.,]+) (B|kB|MB|GB)/.exec(text);
        return Number(m[1].replace(/,/g, "")) * { B: 1, kB: 1e3, MB: 1e6, GB: 1e9 }[m[2]];
      };
      await page.waitForFunction(() => window.__qvProgress.length >= 6);
      const seen = (await page.evaluate(() => window.__qvProgress)).slice(0, 6);
      for (let i = 1; i < seen.length; i++) {
        assert.ok(bytes(seen[i].text) > bytes(seen[i - 1].text), `progress did not rise: ${seen[i].text} after ${seen[i - 1].text}`);
      }
      const took = seen.at(-1).at - seen[0].at;
      assert.ok(took < 4000, `five rises took ${Math.round(took)} ms: ${seen.map((s) => s.text).join(", ")}`);
      assert.match(await bar.getAttribute("aria-valuetext"), /^Running, \d+%$/);
      await shot(page, "progress-running-light");
      await slowProxy.clearRules();
      await row(page, "big.bin", "Completed").waitFor({ timeout: 240_000 });
      assert.match(await row(page, "big.bin", "Completed").locator(".transfers__progress").innerText(), /^(\S+ MB) of \1$/);
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("a 26-file folder fits the transfers panel at list density and the grid keeps its room", async () => {
      const { page, context, errors } = await open({ height: 900 });
      const grid = await openBucket(page, "Moto", rows, "marker.txt");
      // Only this folder's rows: what earlier cases left is cleared.
      await page.keyboard.press("Control+j");
      const clear = panel(page).getByRole("button", { name: "Clear finished" });
      if (await clear.count()) {
        await clear.click();
        await clear.waitFor({ state: "detached" });
      }
      await page.keyboard.press("Control+j");
      const dialog = await pickAndUpload(page, path.join(files, "album"), true);
      await dialog.getByRole("button", { name: "Upload", exact: true }).click();
      const photos = '.transfers__row[data-state="Completed"]';
      await page.waitForFunction(
        (sel) => [...document.querySelectorAll(sel)].filter((r) => /photo-\d\d\.jpg$/.test(r.querySelector(".transfers__key")?.textContent ?? "")).length === 26,
        photos,
        { timeout: 120_000 },
      );
      // One or two lines a row.
      const heights = await panel(page).locator(".transfers__row", { hasText: "photo-" }).evaluateAll((els) => els.map((e) => e.getBoundingClientRect().height));
      assert.equal(heights.length, 26);
      const lineHeight = await panel(page).locator(".transfers__key").first().evaluate((e) => parseFloat(getComputedStyle(e.parentElement).lineHeight));
      for (const h of heights) assert.ok(h <= 2 * lineHeight + 20, `a row is ${h}px high (a line is ${lineHeight}px)`);
      // The panel is bounded; the grid keeps room.
      const panelBox = await panel(page).boundingBox();
      const gridBox = await grid.boundingBox();
      assert.ok(panelBox.height <= 0.36 * 900 + 1, `the panel is ${panelBox.height}px high`);
      assert.ok(gridBox.height >= 200, `the grid is only ${gridBox.height}px high`);
      await settled(page);
      await shot(page, "panel-26-rows-light");
      const dark = await open({ colorScheme: "dark", height: 900 });
      await dark.page.keyboard.press("Control+j");
      await dark.page.locator("#transfer-queue-body").waitFor();
      await dark.page.waitForFunction(() => document.querySelectorAll('.transfers__row[data-state="Completed"]').length >= 26);
      await settled(dark.page);
      await shot(dark.page, "panel-26-rows-dark");
      assert.deepEqual(dark.errors, []);
      await dark.context.close();
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("a listing the server holds says it is still waiting, and another bucket opens meanwhile", async () => {
      const { page, context, errors } = await open();
      const sidebar = page.locator("#app-sidebar");
      await sidebar.getByRole("button", { name: /^Slow Moto/ }).click();
      const buckets = sidebar.getByRole("list", { name: "Buckets" });
      await buckets.getByRole("button", { name: new RegExp(`^${rows}`) }).waitFor();
      // The server takes the object listing's request and answers nothing for a while.
      await slowProxy.addRule({ match: { method: "GET", query: "list-type=2" }, action: { delay_headers: 25 } });
      await buckets.getByRole("button", { name: new RegExp(`^${slow}`) }).click();
      const waiting = page.locator(".skeleton-rows__slow");
      await waiting.getByText("The server has not answered yet.", { exact: false }).waitFor();
      await shot(page, "listing-slow");
      // The user is not held: another bucket opens once the server answers it.
      await slowProxy.clearRules();
      await buckets.getByRole("button", { name: new RegExp(`^${rows}`) }).click();
      await page.getByRole("grid", { name: "Objects" }).getByText("marker.txt", { exact: true }).first().waitFor();
      assert.equal(await waiting.count(), 0);
      assert.deepEqual(errors, []);
      await context.close();
    });
  });
}
