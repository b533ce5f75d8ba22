// What the transfers panel and the pane's note say against the real backend (the test host with
// accounts on moto, one of them behind the fault proxy): an upload paused while its parts are on
// their way says it is still pausing and how many parts it is finishing, and its row shows what
// the service holds beside what was sent; a folder of only folder markers is downloaded as its
// folders and reported as folders made, not as objects saved under other names; a finished
// upload's note says what became of it. Screenshots go to the screenshot folder. Skipped unless
// run with the test host and the moto fixture (ctest -R e2e.transfertexts).

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { ensureBuilt, launchBrowser, openPageIn, screenshotDir } from "./support.mjs";
import { accountRequest, hostCall, hostCommand, s3Client, startHost } from "./panes-support.mjs";

const hostBinary = process.env.QV_TEST_HOST;
const serversDir = process.env.QV_TEST_SERVERS_DIR;

const shot = (page, name) => page.screenshot({ path: path.join(screenshotDir(), `transfertexts-${name}.png`) });
const MiB = 1024 * 1024;
const PART = 16 * MiB;

if (!hostBinary || !serversDir) {
  test("transfer texts with the real backend", { skip: "needs QV_TEST_HOST and the moto fixture" }, () => {});
} else {
  const { server, uniqueName, startFaultProxy } = await import("../../support/js/qvtest.mjs");
  let host;
  let chrome;
  let files;
  let moto;
  let slowProxy;
  const slow = uniqueName("tt-slow");
  const blank = uniqueName("tt-blank");
  const up = uniqueName("tt-up");
  const SIZE = 3 * PART;

  before(async () => {
    const dist = ensureBuilt();
    moto = server("moto");
    const s3 = s3Client(moto);
    await s3.createBucket(slow);
    await s3.putObject(slow, "marker.txt", "m");
    await s3.createBucket(blank);
    for (const key of ["blank/", "blank/a/", "blank/b/c/"]) await s3.putObject(blank, key, "");
    await s3.putObject(blank, "keep.txt", "k");
    await s3.createBucket(up);
    await s3.putObject(up, "marker.txt", "m");
    // Every part waits three seconds in the proxy before it goes on, so the parts of the upload
    // are still on their way when it is paused.
    slowProxy = await startFaultProxy(moto, { rules: [{ match: { method: "PUT", query: "partNumber=" }, action: { delay_request: 3 } }] });
    host = await startHost(hostBinary, dist, { timeout: 280 });
    await hostCall(host.ws, "accounts_add", accountRequest("Moto", moto));
    await hostCall(host.ws, "accounts_add", accountRequest("Slow Moto", { ...moto, endpoint: slowProxy.endpoint }));
    chrome = await launchBrowser();
    files = mkdtempSync(path.join(tmpdir(), "qv-transfertexts-e2e-"));
    const block = Buffer.alloc(MiB);
    for (let i = 0; i < block.length; i++) block[i] = (i * 31 + 7) & 0xff;
    writeFileSync(path.join(files, "big.bin"), Buffer.concat(Array.from({ length: SIZE / MiB }, () => block)));
    writeFileSync(path.join(files, "small.txt"), "small");
    mkdirSync(path.join(files, "downloads"));
  });

  after(async () => {
    await chrome?.close();
    await host?.stop();
    await slowProxy?.close();
    if (files) rmSync(files, { recursive: true, force: true });
  });

  const open = () => openPageIn(chrome.browser, host.page, { width: 1400, height: 1000 });

  async function openBucket(page, account, bucket, marker = "marker.txt") {
    const sidebar = page.locator("#app-sidebar");
    await sidebar.getByRole("button", { name: new RegExp(`^${account}`) }).click();
    await sidebar.getByRole("list", { name: "Buckets" }).getByRole("button", { name: new RegExp(`^${bucket}`) }).click();
    await page.getByText(marker, { exact: true }).first().waitFor();
  }
  const panel = (page) => page.getByRole("region", { name: "Transfers" });
  const row = (page, tail, state) => {
    const rows = panel(page).locator(state ? `.transfers__row[data-state="${state}"]` : ".transfers__row");
    return rows.filter({ has: page.locator(".transfers__key", { hasText: new RegExp(`${tail.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) }) }).first();
  };
  async function expandPanel(page) {
    const toggle = panel(page).getByRole("button", { name: /^Transfers/ });
    if ((await toggle.getAttribute("aria-expanded")) !== "true") await toggle.click();
    await page.locator("#transfer-queue-body").waitFor();
  }
  async function upload(page, picked) {
    await hostCommand(host.ws, "host_pick", { paths: [picked] });
    await page.getByRole("toolbar", { name: "Object actions" }).getByRole("button", { name: /^Upload/ }).click();
    await page.getByRole("menuitem", { name: /^Upload files…/ }).click();
    const dialog = page.getByRole("dialog", { name: "Upload this to the bucket?" });
    await dialog.getByText(picked, { exact: true }).waitFor();
    await dialog.getByRole("button", { name: "Upload", exact: true }).click();
  }
  // The queue's own record of a transfer, read through a session of the test's own.
  async function queueRecord(tail) {
    const list = await hostCommand(host.ws, "transfers_subscribe", { onEvent: { $channel: 1 } });
    return list.filter((t) => t.key.endsWith(tail)).at(-1);
  }
  async function until(check, what) {
    for (let i = 0; i < 600; i++) {
      if (await check()) return;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.fail(`gave up waiting: ${what}`);
  }

  describe("transfer texts with the real backend", () => {
    test("an upload paused with parts in flight says it is finishing them, and shows only finished parts as stored", async () => {
      const { page, context, errors } = await open();
      await openBucket(page, "Slow Moto", slow);
      await upload(page, path.join(files, "big.bin"));
      const running = row(page, "big.bin", "Running");
      await running.waitFor();
      await until(async () => (await queueRecord("big.bin"))?.partsInFlight > 0, "parts in flight");
      // From the keyboard: never held back by the row motion guard.
      await running.getByRole("button", { name: "Pause upload of big.bin" }).press("Enter");
      const paused = row(page, "big.bin", "Paused");
      const state = paused.locator(".transfers__state");
      await state.getByText(/^Pausing — finishing \d+ parts?$/).waitFor();
      assert.equal(await state.evaluate((el) => el.classList.contains("transfers__state--pausing")), true);
      // The longer label stays in its own column, clear of the key beside it.
      const label = await state.evaluate((el) => ({ right: el.getBoundingClientRect().right, scroll: el.scrollWidth, client: el.clientWidth }));
      const what = await paused.locator(".transfers__what").boundingBox();
      assert.ok(label.scroll <= label.client + 1 && label.right <= what.x + 0.5, `state ${JSON.stringify(label)} runs into ${JSON.stringify(what)}`);
      await shot(page, "pausing");
      // Once the parts have landed the pause is one; the service holds those parts and no more.
      await state.getByText(/^Paused$/).waitFor({ timeout: 60_000 });
      const record = await queueRecord("big.bin");
      assert.equal(record.state, "Paused");
      assert.equal(record.partsInFlight, 0);
      assert.ok(record.bytesStored <= record.bytesDone, JSON.stringify(record));
      assert.ok(record.bytesStored > 0 && (record.bytesStored % PART === 0 || record.bytesStored === SIZE), JSON.stringify(record));
      const progress = await paused.locator(".transfers__progress").innerText();
      assert.match(progress, /^[\d.]+ MB of 50 MB sent · [\d.]+ MB stored$/);
      await shot(page, "paused");
      await paused.getByRole("button", { name: "Resume upload of big.bin" }).press("Enter");
      const done = row(page, "big.bin", "Completed");
      await done.waitFor({ timeout: 120_000 });
      assert.equal(await done.locator(".transfers__progress").innerText(), "50 MB of 50 MB");
      const finished = await queueRecord("big.bin");
      assert.equal(finished.bytesStored, SIZE);
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("a folder of only folder markers is reported as folders made, not as objects saved under other names", async () => {
      const { page, context, errors } = await open();
      await openBucket(page, "Moto", blank, "keep.txt");
      const target = mkdtempSync(path.join(files, "blank-"));
      await hostCommand(host.ws, "host_pick", { paths: [target] });
      const grid = page.getByRole("grid", { name: "Objects" });
      await grid.focus();
      await page.keyboard.press("Home");
      await page.getByRole("toolbar", { name: "Object actions" }).getByRole("button", { name: /^Download/ }).click();
      const dialog = page.getByRole("dialog", { name: "Download to this folder?" });
      await dialog.getByText("blank/", { exact: true }).waitFor();
      await dialog.getByRole("button", { name: "Download", exact: true }).click();
      await until(() => existsSync(path.join(target, "blank", "b", "c")), "the folders");
      assert.ok(statSync(path.join(target, "blank", "a")).isDirectory());
      await expandPanel(page);
      for (const key of ["blank/a/", "blank/b/c/"]) {
        const made = row(page, key, "Completed");
        await made.waitFor();
        await made.getByText("Folder made.").waitFor();
        assert.equal(await made.locator(".transfers__remapped").count(), 0, `${key} reads as renamed`);
      }
      const body = page.locator("#transfer-queue-body");
      assert.equal(await body.getByText(/saved under (a )?different names?/).count(), 0);
      assert.equal(await body.getByText(/^Saved locally as/).count(), 0);
      await shot(page, "markers");
      for (const t of await hostCommand(host.ws, "transfers_subscribe", { onEvent: { $channel: 1 } })) {
        if (t.key.startsWith("blank/")) assert.equal(t.remappedLocalName, null, JSON.stringify(t));
      }
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("a finished upload's note says it was uploaded, in the tone of a success", async () => {
      const { page, context, errors } = await open();
      await openBucket(page, "Moto", up);
      await upload(page, path.join(files, "small.txt"));
      const note = page.locator(".browser__note", { hasText: "Uploaded 1 file." });
      await note.waitFor();
      assert.equal(await note.getAttribute("data-tone"), "done");
      assert.equal(await page.getByText("Queued 1 item for upload.").count(), 0);
      assert.deepEqual(errors, []);
      await context.close();
    });
  });
}
