// The page's flows against the real backend: the test host with an account on moto. Files
// dragged over the window (the host's scripted drags) outline it, and a drop asks before it
// uploads; a download asks for its folder (the host's scripted picker) and then confirms; a
// folder is deleted with the typed confirmation its plan asks for, and the pane reloads without
// it; one version of an object is permanently deleted from the versions panel. Whatever the backend answers to a queue it cannot run yet is shown in the pane. Skipped
// unless run with the test host and the moto fixture (ctest -R e2e.flows).

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { ensureBuilt, launchBrowser, openPageIn, screenshotDir } from "./support.mjs";
import { accountRequest, hostCall, hostCommand, s3Client, startHost } from "./panes-support.mjs";

const hostBinary = process.env.QV_TEST_HOST;
const serversDir = process.env.QV_TEST_SERVERS_DIR;

const shot = (page, name) => page.screenshot({ path: path.join(screenshotDir(), `hostflows-${name}.png`) });

// Opens the account and the bucket in the pane and waits for the listing.
async function openBucket(page, bucket) {
  const sidebar = page.locator("#app-sidebar");
  await sidebar.getByRole("button", { name: /^moto S3/ }).click();
  await sidebar.getByRole("list", { name: "Buckets" }).getByRole("button", { name: new RegExp(`^${bucket}`) }).click();
  const grid = page.getByRole("grid", { name: "Objects" });
  await grid.getByText("keep.txt").waitFor();
  await page.getByText("All loaded").waitFor();
  return grid;
}

// The queue answered: queued, or a refusal shown in the pane.
async function queueAnswer(page, queuedNote) {
  const queued = page.getByText(queuedNote);
  const refused = page.locator(".notice--error, .notice--warning").first();
  await Promise.race([queued.waitFor(), refused.waitFor()]);
  return (await queued.count()) > 0;
}

if (!hostBinary || !serversDir) {
  test("the flows with the real backend", { skip: "needs QV_TEST_HOST and the moto fixture" }, () => {});
} else {
  const { server, uniqueName } = await import("../../support/js/qvtest.mjs");
  let host;
  let chrome;
  let files;
  const bucket = uniqueName("flows-del");
  const versioned = uniqueName("flows-ver");

  before(async () => {
    const dist = ensureBuilt();
    const moto = server("moto");
    const s3 = s3Client(moto);
    await s3.createBucket(bucket);
    await s3.putMany(bucket, ["old/a.txt", "old/b.txt", "old/deeper/c.txt", "keep.txt"], 4);
    await s3.createBucket(versioned);
    await s3.enableVersioning(versioned);
    await s3.putObject(versioned, "keep.txt", "first version");
    await s3.putObject(versioned, "keep.txt", "second version");
    host = await startHost(hostBinary, dist);
    await hostCall(host.ws, "accounts_add", accountRequest("moto S3", moto));
    chrome = await launchBrowser();
    files = mkdtempSync(path.join(tmpdir(), "qv-flows-files-"));
    writeFileSync(path.join(files, "photo.jpg"), "not really a photo");
  });

  after(async () => {
    await chrome?.close();
    await host?.stop();
    if (files) rmSync(files, { recursive: true, force: true });
  });

  describe("the flows with the real backend", () => {
    test("files dragged over the window: the outline, then a drop that asks before it uploads", async () => {
      const { page, context, errors } = await openPageIn(chrome.browser, host.page, { width: 1300, height: 900 });
      await openBucket(page, bucket);
      await hostCommand(host.ws, "host_drag", { event: "enter" });
      await page.getByTestId("drop-outline").waitFor();
      await shot(page, "drag-over");
      await hostCommand(host.ws, "host_drag", { event: "leave" });
      await page.getByTestId("drop-outline").waitFor({ state: "detached" });
      await hostCommand(host.ws, "host_drag", { event: "enter" });
      await hostCommand(host.ws, "host_drag", { event: "drop", uris: `file://${path.join(files, "photo.jpg")}\r\n` });
      const dialog = page.getByRole("dialog", { name: "Upload this to the bucket?" });
      await dialog.getByText(path.join(files, "photo.jpg")).waitFor();
      assert.equal(await page.getByTestId("drop-outline").count(), 0);
      await shot(page, "confirm-upload");
      await dialog.getByRole("button", { name: "Upload" }).click();
      // A small upload may end at once, and its note then tells that instead.
      if (await queueAnswer(page, /^(Queued 1 item for upload\.|Uploaded 1 file\.)$/)) {
        await page.getByRole("region", { name: "Transfers" }).locator(".transfers__key", { hasText: "photo.jpg" }).waitFor();
      }
      await shot(page, "upload-answer");
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("a download asks for its folder, then confirms what it will fetch", async () => {
      const { page, context, errors } = await openPageIn(chrome.browser, host.page, { width: 1300, height: 900 });
      const grid = await openBucket(page, bucket);
      await hostCommand(host.ws, "host_pick", { paths: [files] });
      await grid.getByText("keep.txt").click();
      await page.getByRole("toolbar", { name: "Object actions" }).getByRole("button", { name: /^Download/ }).click();
      const dialog = page.getByRole("dialog", { name: "Download to this folder?" });
      await dialog.getByText(`Existing files with the same name will be reported back to you before anything is replaced. Saving to ${files}.`).waitFor();
      await shot(page, "confirm-download");
      await dialog.getByRole("button", { name: "Download" }).click();
      await queueAnswer(page, "Queued 1 item for download.");
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("a folder: the plan, the typed confirmation, the run, the note and the pane reloaded", async () => {
      const { page, context, errors } = await openPageIn(chrome.browser, host.page, { width: 1300, height: 900 });
      const grid = await openBucket(page, bucket);

      // The folder sorts first: select it with the keyboard (a click would open it).
      await grid.focus();
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Delete");
      const dialog = page.getByRole("dialog", { name: "Delete 3 objects?" });
      const refused = page.getByText("Not available in this build");
      await Promise.race([dialog.waitFor(), refused.waitFor()]);
      assert.equal(await refused.count(), 0, "the backend refused objects_delete_plan");
      await dialog.getByText("Includes everything inside old/.").waitFor();
      await dialog.getByText("old/deeper/c.txt").waitFor();
      const confirm = dialog.getByRole("button", { name: "Delete", exact: true });
      const field = dialog.getByLabel(/^Type .* to confirm$/);
      if (await field.count()) {
        // The confirming button waits for the exact phrase.
        const label = await dialog.locator("label", { hasText: /^Type / }).innerText();
        const phrase = /^Type (.*) to confirm$/.exec(label)[1];
        await field.fill(phrase.toUpperCase() === phrase ? phrase.toLowerCase() + "x" : phrase.toUpperCase());
        assert.equal(await confirm.isDisabled(), true);
        await field.fill(phrase);
      }
      await shot(page, "delete-dialog");
      assert.equal(await confirm.isDisabled(), false);
      await confirm.click();

      await page.getByText("Deleted 3 objects.").waitFor();
      await shot(page, "delete-done");
      // The pane showing the bucket root reloaded: the folder is gone, the object stays.
      await grid.getByText("keep.txt").waitFor();
      await page.waitForFunction(
        () => ![...document.querySelectorAll('[role="row"][data-index] .grid__cell--name')].some((c) => c.textContent?.trim().endsWith("old")),
      );
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("one version of an object, permanently deleted from the versions panel", async () => {
      const { page, context, errors } = await openPageIn(chrome.browser, host.page, { width: 1500, height: 900 });
      const grid = await openBucket(page, versioned);
      await grid.getByText("keep.txt").dblclick();
      const versions = page.getByRole("complementary", { name: "Object details" }).getByRole("region", { name: "Versions" });
      const boxes = versions.getByRole("checkbox");
      await boxes.nth(1).waitFor();
      assert.equal(await boxes.count(), 2);
      // The older version (the list is newest first).
      await boxes.nth(1).check();
      await versions.getByRole("button", { name: "Permanently delete versions…" }).click();
      const dialog = page.getByRole("dialog", { name: "Permanently delete 1 version?" });
      await dialog.getByText("This permanently deletes the selected versions. This can't be undone.").waitFor();
      await shot(page, "versions-dialog");
      const field = dialog.getByLabel(/^Type .* to confirm$/);
      if (await field.count()) {
        const label = await dialog.locator("label", { hasText: /^Type / }).innerText();
        await field.fill(/^Type (.*) to confirm$/.exec(label)[1]);
      }
      await dialog.getByRole("button", { name: "Permanently delete", exact: true }).click();
      await page.getByText("Permanently deleted 1 version.").waitFor();
      // The details reload with the one version left.
      await page.waitForFunction(
        () => document.querySelectorAll('[aria-label="Versions"] input[type="checkbox"]').length === 1,
      );
      assert.deepEqual(errors, []);
      await context.close();
    });
  });
}
