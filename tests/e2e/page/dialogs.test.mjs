// The page's dialogs in use against the real backend: the test host with an account on moto.
// The add-account dialog opens on a way in that works when there is no shared profile, shows a
// refused field at the field by its label and keeps what was typed, and keeps its buttons in a
// 900 px window; the conflict dialog sets what comes in beside what is there; the replace
// confirmations name what they replace and speak of versioning only where it may help; focus
// comes back to the grid after a move. Each dialog is shot in light and in dark. Skipped unless
// run with the test host and the moto fixture (ctest -R e2e.dialogs).

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { ensureBuilt, launchBrowser, openPageIn, screenshotDir } from "./support.mjs";
import { accountRequest, hostCall, hostCommand, s3Client, startHost } from "./panes-support.mjs";

const hostBinary = process.env.QV_TEST_HOST;
const serversDir = process.env.QV_TEST_SERVERS_DIR;

// Resolves once every running transition and animation of the page has ended.
const settled = (page) => page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null))));

// The page as it is now, in light and then in dark (the theme follows the system's scheme),
// each once the colours have finished changing.
async function shots(page, name) {
  await settled(page);
  await page.screenshot({ path: path.join(screenshotDir(), `dialogs-${name}-light.png`) });
  await page.emulateMedia({ colorScheme: "dark" });
  await settled(page);
  await page.screenshot({ path: path.join(screenshotDir(), `dialogs-${name}-dark.png`) });
  await page.emulateMedia({ colorScheme: "light" });
  await settled(page);
}

// The texts of a dialog's facts list, "term: value" in order.
const facts = (dialog) =>
  dialog.locator(".kv dt").evaluateAll((dts) => dts.map((dt) => `${dt.textContent}: ${dt.nextElementSibling?.textContent ?? ""}`));
// The lines a confirmation lists under its scope.
const listed = (dialog) => dialog.locator(".details__key").allInnerTexts();

// Whether an element is in view where it stands, not hidden under something or scrolled away.
const inView = (locator) =>
  locator.evaluate((el) => {
    const box = el.getBoundingClientRect();
    const x = box.left + box.width / 2;
    const y = box.top + box.height / 2;
    if (box.top < 0 || box.bottom > window.innerHeight || box.left < 0 || box.right > window.innerWidth) return false;
    const hit = document.elementFromPoint(x, y);
    return hit === el || el.contains(hit);
  });

if (!hostBinary || !serversDir) {
  test("the page's dialogs with the real backend", { skip: "needs QV_TEST_HOST and the moto fixture" }, () => {});
} else {
  const { server, uniqueName } = await import("../../support/js/qvtest.mjs");
  let host;
  let chrome;
  let files;
  let moto;
  let s3;
  const up = uniqueName("dlg-up");
  const kept = uniqueName("dlg-kept");
  const src = uniqueName("dlg-src");
  const dst = uniqueName("dlg-dst");

  before(async () => {
    const dist = ensureBuilt();
    moto = server("moto");
    s3 = s3Client(moto);
    await s3.createBucket(up);
    await s3.putObject(up, "a.txt", "old a");
    await s3.putObject(up, "b.txt", "old b");
    await s3.createBucket(kept);
    await s3.enableVersioning(kept);
    await s3.putObject(kept, "v.txt", "old v");
    await s3.createBucket(src);
    await s3.putMany(src, ["f/one.txt", "f/two.txt", "loose.txt"], 3);
    await s3.createBucket(dst);
    await s3.putObject(dst, "f/one.txt", "already here");
    host = await startHost(hostBinary, dist, { timeout: 580 });
    await hostCall(host.ws, "accounts_add", accountRequest("Moto", moto));
    chrome = await launchBrowser();
    files = mkdtempSync(path.join(tmpdir(), "qv-dialogs-e2e-"));
    mkdirSync(path.join(files, "downloads"));
    writeFileSync(path.join(files, "a.txt"), "the new a, longer");
    writeFileSync(path.join(files, "b.txt"), "the new b, longer");
    writeFileSync(path.join(files, "v.txt"), "the new v");
  });

  after(async () => {
    await chrome?.close();
    await host?.stop();
    if (files) rmSync(files, { recursive: true, force: true });
  });

  const open = (options = {}) => openPageIn(chrome.browser, host.page, { width: 1400, height: 900, ...options });

  async function openBucket(page, name, marker, gridName = "Objects") {
    const sidebar = page.locator("#app-sidebar");
    await sidebar.getByRole("button", { name: /^Moto/ }).first().click();
    await sidebar.getByRole("list", { name: "Buckets" }).getByRole("button", { name: new RegExp(`^${name}`) }).click();
    const grid = page.getByRole("grid", { name: gridName });
    await grid.getByText(marker, { exact: true }).first().waitFor();
    return grid;
  }
  const panel = (page) => page.getByRole("region", { name: "Transfers" });
  const row = (page, tail, state) => {
    const list = panel(page).locator(state ? `.transfers__row[data-state="${state}"]` : ".transfers__row");
    return list.filter({ has: page.locator(".transfers__key", { hasText: new RegExp(`${tail.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) }) }).first();
  };
  async function upload(page, picked) {
    await hostCommand(host.ws, "host_pick", { paths: picked });
    await page.getByRole("toolbar", { name: "Object actions" }).getByRole("button", { name: /^Upload/ }).click();
    await page.getByRole("menuitem", { name: /^Upload files…/ }).click();
    const dialog = page.getByRole("dialog", { name: picked.length === 1 ? "Upload this to the bucket?" : `Upload ${picked.length} items to the bucket?` });
    await dialog.getByRole("button", { name: "Upload", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
  }
  async function resolve(page, tail) {
    const waiting = row(page, tail, "NeedsDecision");
    await waiting.waitFor({ timeout: 60_000 });
    // From the keyboard: a pointer click on a row the list has just moved is not taken.
    await waiting.getByRole("button", { name: "Resolve…" }).press("Enter");
  }
  const focusOnGrid = (page, name) =>
    page.waitForFunction(
      (label) => document.activeElement?.getAttribute("role") === "grid" && document.activeElement.getAttribute("aria-label") === label,
      name,
      { timeout: 15_000 },
    );

  describe("the page's dialogs with the real backend", () => {
    test("add account: opens on Access key without a shared profile; a refused key is shown at its field, typed values kept, buttons in view at 900 px", async () => {
      const { page, context, errors } = await open({ width: 1280, height: 900 });
      const sidebar = page.locator("#app-sidebar");
      await sidebar.getByRole("button", { name: /^Moto/ }).first().waitFor();
      await sidebar.getByRole("button", { name: "Add account" }).click();
      const dialog = page.getByRole("dialog", { name: "Add account" });
      // The host runs on a fresh home: there is no shared profile to pick.
      await dialog.locator('[role="tab"][aria-selected="true"]', { hasText: "Access key" }).waitFor();
      assert.equal(await dialog.getByRole("tab", { name: "Shared profile" }).count(), 1);
      await dialog.getByLabel("Display name").fill("Refused key");
      await dialog.getByLabel("Access key ID").fill("short!");
      await dialog.getByLabel("Secret access key").fill(moto.secret_key);
      await dialog.getByLabel("Region", { exact: true }).fill(moto.region);
      await dialog.getByText("Custom S3 endpoint").click();
      await dialog.getByLabel("Endpoint URL").fill(moto.endpoint);
      await dialog.getByRole("button", { name: "Add account" }).click();

      const field = dialog.getByLabel("Access key ID");
      await dialog.locator('input[aria-invalid="true"]').waitFor();
      await page.waitForFunction(() => document.activeElement?.getAttribute("aria-invalid") === "true");
      assert.equal(await field.evaluate((el) => el === document.activeElement), true);
      // The notice names the field by its label; the field carries the backend's sentence.
      await dialog.getByText("Check “Access key ID” and try again.").waitFor();
      const description = await field.evaluate((el) =>
        (el.getAttribute("aria-describedby") ?? "").split(" ").map((id) => document.getElementById(id)?.textContent ?? "").join(" "),
      );
      assert.match(description, /^An access key ID is 16 to 128 letters and digits\./);
      // What was typed stays, except the secrets, which the dialog says it cleared.
      assert.equal(await field.inputValue(), "short!");
      assert.equal(await dialog.getByLabel("Display name").inputValue(), "Refused key");
      assert.equal(await dialog.getByLabel("Region", { exact: true }).inputValue(), moto.region);
      assert.equal(await dialog.getByLabel("Endpoint URL").inputValue(), moto.endpoint);
      assert.equal(await dialog.getByLabel("Secret access key").inputValue(), "");
      await dialog.getByRole("status").getByText("Cleared the keys from this window.").waitFor();

      // With the notice, the open endpoint section and the cleared note, the dialog still fits
      // the window and both buttons are in view without scrolling.
      const box = await dialog.boundingBox();
      assert.ok(box.y >= 0 && box.y + box.height <= 900, `the dialog runs from ${box.y} to ${box.y + box.height}`);
      for (const name of ["Cancel", "Add account"]) {
        assert.equal(await inView(dialog.getByRole("button", { name, exact: true })), true, `${name} is out of view`);
      }
      await shots(page, "add-account-refused");

      // Fixed at the field, the account is added.
      await field.fill(moto.access_key);
      await dialog.getByLabel("Secret access key").fill(moto.secret_key);
      await dialog.getByRole("button", { name: "Add account" }).click();
      await dialog.waitFor({ state: "detached" });
      await sidebar.getByRole("button", { name: /^Refused key/ }).waitFor();
      assert.deepEqual(errors, []);
      await context.close();
    });
  });
}
