// The page's dialogs in use against the real backend: the test host with an account on moto.
// The add-account dialog opens on a way in that works when there is no shared profile, shows a
// refused field at the field by its label and keeps what was typed, and keeps its buttons in a
// 900 px window; the conflict dialog sets what comes in beside what is there; the replace
// confirmations name what they replace and speak of versioning only where it may help; focus
// comes back to the grid after a move; accounts that cannot connect are titled by their cause;
// a dialog whose code does not arrive can be closed and
// tried again. Each dialog is shot in light and in dark. Skipped unless
// run with the test host and the moto fixture (ctest -R e2e.dialogs).

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { ensureBuilt, launchBrowser, openPageIn, shotsInBothThemes } from "./support.mjs";
import { accountRequest, hostCall, hostCommand, s3Client, startHost } from "./panes-support.mjs";

const hostBinary = process.env.QV_TEST_HOST;
const serversDir = process.env.QV_TEST_SERVERS_DIR;

// The page as it is now, in light and then in dark.
const shots = (page, name) => shotsInBothThemes(page, `dialogs-${name}`);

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
  async function upload(page, picked, shotName) {
    await hostCommand(host.ws, "host_pick", { paths: picked });
    await page.getByRole("toolbar", { name: "Object actions" }).getByRole("button", { name: /^Upload/ }).click();
    await page.getByRole("menuitem", { name: /^Upload files…/ }).click();
    const dialog = page.getByRole("dialog", { name: picked.length === 1 ? "Upload this to the bucket?" : `Upload ${picked.length} items to the bucket?` });
    await dialog.getByText(picked[0], { exact: true }).waitFor();
    if (shotName) await shots(page, shotName);
    await dialog.getByRole("button", { name: "Upload", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
  }
  async function resolve(page, tail) {
    const waiting = row(page, tail, "NeedsDecision");
    await waiting.waitFor();
    // From the keyboard: a pointer click on a row the list has just moved is not taken.
    await waiting.getByRole("button", { name: "Resolve…" }).press("Enter");
  }
  const focusOnGrid = (page, name) =>
    page.waitForFunction(
      (label) => document.activeElement?.getAttribute("role") === "grid" && document.activeElement.getAttribute("aria-label") === label,
      name,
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
      await dialog.getByLabel("Access key ID").fill("short key");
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
      assert.match(description, /^An access key ID is 1 to 128 characters without spaces\./);
      // What was typed stays, except the secrets, which the dialog says it cleared.
      assert.equal(await field.inputValue(), "short key");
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

    test("upload conflicts: what comes in beside what is there; replacing all names each object and leaves versioning out for a bucket that keeps none", async () => {
      const { page, context, errors } = await open();
      const grid = await openBucket(page, up, "a.txt");
      await upload(page, [path.join(files, "a.txt"), path.join(files, "b.txt")], "upload-confirm");
      await row(page, "b.txt", "NeedsDecision").waitFor();
      await resolve(page, "a.txt");
      const conflict = page.getByRole("dialog", { name: "That object already exists" });
      await conflict.waitFor();
      const shown = await facts(conflict);
      assert.equal(shown[0], `Existing: ${up}/a.txt`);
      assert.equal(shown[1], "Its size: 5 B");
      assert.match(shown[2], /^Last modified: .*\d{4}/);
      assert.equal(shown[3], `Incoming: ${path.join(files, "a.txt")}`);
      assert.equal(shown[4], `Its size: ${statSync(path.join(files, "a.txt")).size} B`);
      await shots(page, "conflict-upload");

      await conflict.getByRole("checkbox", { name: "Apply to all 2 waiting uploads for this account" }).check();
      await conflict.getByRole("radio", { name: /^Replace/ }).check();
      await conflict.getByRole("button", { name: "Continue…" }).click();
      const replace = page.getByRole("dialog", { name: "Replace 2 files?" });
      await replace.waitFor();
      // The pane read the bucket's versioning: it keeps none, so versioning is not mentioned.
      await replace.getByText("This replaces 2 objects in S3 with the local files. The previous contents are gone.", { exact: true }).waitFor();
      assert.deepEqual(await listed(replace), [`${up}/a.txt`, `${up}/b.txt`]);
      await shots(page, "conflict-replace-all");
      await replace.getByRole("button", { name: "Replace 2" }).click();
      await row(page, "a.txt", "Completed").waitFor();
      await row(page, "b.txt", "Completed").waitFor();
      for (const key of ["a.txt", "b.txt"]) {
        const head = await s3.headObject(up, key);
        assert.equal(Number(head.headers.get("content-length")), statSync(path.join(files, key)).size);
      }
      await focusOnGrid(page, "Objects");
      assert.equal(await grid.count(), 1);
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("a bucket that keeps versions says so in its replace confirmation", async () => {
      const { page, context, errors } = await open();
      await openBucket(page, kept, "v.txt");
      await upload(page, [path.join(files, "v.txt")]);
      await resolve(page, "v.txt");
      const conflict = page.getByRole("dialog", { name: "That object already exists" });
      await conflict.getByRole("radio", { name: /^Replace/ }).check();
      await conflict.getByRole("button", { name: "Continue…" }).click();
      const replace = page.getByRole("dialog", { name: "Replace this file?" });
      await replace
        .getByText("This replaces 1 object in S3 with the local file. The bucket keeps versions, so the previous contents stay as an older version.", { exact: true })
        .waitFor();
      assert.deepEqual(await listed(replace), [`${kept}/v.txt`]);
      // Not replaced after all: skipped, and the row leaves the attention list.
      await replace.getByRole("button", { name: "Cancel" }).click();
      await conflict.getByRole("radio", { name: /^Skip/ }).check();
      await conflict.getByRole("button", { name: "Apply" }).click();
      await row(page, "v.txt", "NeedsDecision").waitFor({ state: "detached" });
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("a download conflict shows the object's size and time beside the file's", async () => {
      const { page, context, errors } = await open();
      const grid = await openBucket(page, up, "a.txt");
      const target = path.join(files, "downloads");
      writeFileSync(path.join(target, "a.txt"), "local");
      await hostCommand(host.ws, "host_pick", { paths: [target] });
      await grid.getByText("a.txt", { exact: true }).click();
      await page.getByRole("toolbar", { name: "Object actions" }).getByRole("button", { name: /^Download/ }).click();
      const confirm = page.getByRole("dialog", { name: "Download to this folder?" });
      await confirm.waitFor();
      await shots(page, "download-confirm");
      await confirm.getByRole("button", { name: "Download", exact: true }).click();
      await resolve(page, "a.txt");
      const conflict = page.getByRole("dialog", { name: "That file already exists" });
      await conflict.waitFor();
      // The object's time comes from its details read: wait for it to arrive.
      await page.waitForFunction(() => {
        const dts = [...document.querySelectorAll('[role="dialog"] .kv dt')];
        return dts.length === 6 && dts[5].nextElementSibling?.textContent !== "—";
      });
      const shown = await facts(conflict);
      assert.equal(shown[0], `Existing: ${path.join(target, "a.txt")}`);
      assert.equal(shown[1], "Its size: 5 B");
      assert.equal(shown[3], "Incoming: a.txt");
      const size = Number((await s3.headObject(up, "a.txt")).headers.get("content-length"));
      assert.equal(shown[4], `Its size: ${size} B`);
      assert.match(shown[5], /^Last modified: .*\d{4}/);
      await shots(page, "conflict-download");
      await conflict.getByRole("radio", { name: /^Replace/ }).check();
      await conflict.getByRole("button", { name: "Continue…" }).click();
      const replace = page.getByRole("dialog", { name: "Replace this file?" });
      await replace.getByText("This replaces 1 file on this computer. The previous contents are gone.", { exact: true }).waitFor();
      assert.deepEqual(await listed(replace), [path.join(target, "a.txt")]);
      await replace.getByRole("button", { name: "Cancel" }).click();
      await conflict.getByRole("radio", { name: /^Skip/ }).check();
      await conflict.getByRole("button", { name: "Apply" }).click();
      await row(page, "a.txt", "NeedsDecision").waitFor({ state: "detached" });
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("split view: the copy's replace confirmation names its objects; a move gives the focus back to the grid", async () => {
      const { page, context, errors } = await open({ width: 1500 });
      await openBucket(page, src, "loose.txt");
      const right = page.getByRole("region", { name: "Right pane" });
      if ((await right.count()) === 0) await page.keyboard.press("Control+\\");
      await right.click();
      await openBucket(page, dst, "f", "Objects in the right pane");
      const left = page.getByRole("grid", { name: "Objects in the left pane" });
      // The folder f is the first row (a click on its name would open it).
      await left.focus();
      await page.keyboard.press("Home");
      await page.keyboard.press("F5");
      const plan = page.getByRole("dialog", { name: "Copy 2 objects to the other pane?" });
      await plan.getByText("One object is already at the destination. What should Quorvane do?").waitFor();
      await shots(page, "copy-plan");
      await plan.getByRole("radio", { name: /^Replace them/ }).check();
      await plan.getByRole("button", { name: "Continue…" }).click();
      const replace = page.getByRole("dialog", { name: "Replace the object at the destination?" });
      await replace.waitFor();
      // The right pane read the destination's versioning: none, so none is mentioned.
      await replace.getByText("This replaces 1 object already at the destination with the copies. The previous contents are gone.", { exact: true }).waitFor();
      const lines = await listed(replace);
      assert.ok(lines[0].startsWith(`Copying from ${src} (bucket root) · Moto`), lines[0]);
      assert.deepEqual(lines.slice(1), ["f/one.txt", "f/two.txt"]);
      await replace.getByText("1 of these 2 objects is already there; only that one is replaced.").waitFor();
      await shots(page, "copy-replace");
      await replace.getByRole("button", { name: "Cancel" }).click();
      await plan.getByRole("button", { name: "Cancel" }).click();
      await plan.waitFor({ state: "detached" });

      // Move loose.txt: its row leaves the left grid, and the focus comes back to that grid.
      await left.getByText("loose.txt", { exact: true }).click();
      await page.keyboard.press("F6");
      const move = page.getByRole("dialog", { name: "Move 1 object to the other pane?" });
      await move.getByText("Move out of").waitFor();
      await shots(page, "move-plan");
      await move.getByRole("button", { name: "Move", exact: true }).click();
      await move.waitFor({ state: "detached" });
      await panel(page).getByRole("button", { name: "1 moved" }).waitFor();
      await left.getByText("loose.txt", { exact: true }).waitFor({ state: "detached" });
      await focusOnGrid(page, "Objects in the left pane");
      await page.keyboard.press("Control+\\");
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("an account that cannot connect is titled by its cause: no variables in the environment, a source account that cannot assume a role", async () => {
      const { page, context } = await open({ width: 1280, height: 900 });
      const sidebar = page.locator("#app-sidebar");
      await sidebar.getByRole("button", { name: /^Moto/ }).first().waitFor();
      const dialog = page.getByRole("dialog", { name: "Add account" });
      // The host runs without any AWS_ variable.
      await sidebar.getByRole("button", { name: "Add account" }).click();
      await dialog.getByRole("tab", { name: "Environment" }).click();
      await dialog.getByLabel("Display name").fill("Bare environment");
      await dialog.getByRole("button", { name: "Add account" }).click();
      await dialog.waitFor({ state: "detached" });
      await sidebar.getByRole("button", { name: /^Bare environment/ }).click();
      // The account's notice and the buckets section's, each titled by the cause below it.
      const bare = sidebar.getByRole("alert").filter({ hasText: "No credentials were found in the environment." });
      await bare.first().waitFor();
      for (const title of await bare.locator(".notice__title").allInnerTexts()) assert.equal(title, "No usable credentials in the environment");
      assert.equal(await sidebar.getByText("AWS rejected the access key", { exact: false }).count(), 0);
      assert.equal(await sidebar.getByText("Credentials not recognised", { exact: false }).count(), 0);

      // An assumed role whose source account uses a custom endpoint.
      await sidebar.getByRole("button", { name: "Add account" }).click();
      await dialog.getByRole("tab", { name: "Assume role" }).click();
      await dialog.getByLabel("Display name").fill("Role through moto");
      const source = dialog.getByLabel("Credentials to assume from");
      await source.selectOption(await source.locator("option", { hasText: "Moto" }).first().getAttribute("value"));
      await dialog.getByLabel("Role ARN").fill("arn:aws:iam::123456789012:role/qv-e2e");
      await dialog.getByRole("button", { name: "Add account" }).click();
      const refusedAtAdd = dialog.getByText("custom S3 endpoint", { exact: false });
      await Promise.race([dialog.waitFor({ state: "detached" }), refusedAtAdd.waitFor()]);
      if (await dialog.count()) {
        // Refused in the form: the field is named by its label there.
        assert.equal(await dialog.getByText("sourceAccountContextId", { exact: false }).count(), 0);
        await dialog.getByRole("button", { name: "Cancel" }).click();
      } else {
        await sidebar.getByRole("button", { name: /^Role through moto/ }).click();
        const role = sidebar.getByRole("alert").filter({ hasText: "custom S3 endpoint" });
        await role.first().waitFor();
        for (const title of await role.locator(".notice__title").allInnerTexts()) assert.equal(title, "Its source account cannot be used");
        assert.equal(await sidebar.getByText("“sourceAccountContextId”", { exact: false }).count(), 0);
      }
      await shots(page, "account-causes");
      await context.close();
    });

    test("a dialog whose code does not arrive closes with Escape or Close, and Try again opens it once the code comes", async () => {
      // The settings dialog's chunk is refused until the test lets it through.
      let refuse = true;
      const { page, context } = await open({
        prepare: (c) => c.route(/\/assets\/SettingsDialog-[^/]*\.js$/, (route) => (refuse ? route.abort() : route.continue())),
      });
      const settingsButton = page.getByRole("button", { name: "Settings", exact: true });
      const failed = page.getByRole("dialog", { name: "This dialog could not be opened" });
      await settingsButton.click();
      await failed.getByText("Its code did not arrive. Try again, or close it and carry on in the window.").waitFor();
      assert.equal(await page.getByText("the rest of the window works meanwhile", { exact: false }).count(), 0);
      await shots(page, "chunk-failed");
      await page.keyboard.press("Escape");
      await failed.waitFor({ state: "detached" });
      // The window is the user's again: the focus is back on the button that opened it.
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Settings");
      await settingsButton.click();
      await failed.getByRole("button", { name: "Close" }).click();
      await failed.waitFor({ state: "detached" });
      await page.getByRole("button", { name: "Sync", exact: true }).click();
      await page.getByTestId("sync-view").waitFor();
      await settingsButton.click();
      refuse = false;
      await failed.getByRole("button", { name: "Try again" }).click();
      const settings = page.getByRole("dialog", { name: "Settings" });
      await settings.waitFor();
      await page.keyboard.press("Escape");
      await settings.waitFor({ state: "detached" });
      await context.close();
    });
  });
}
