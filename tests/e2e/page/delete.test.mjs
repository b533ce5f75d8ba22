// Deleting a folder from the page against the real backend: the test host with an account on
// moto. Plans the delete, types the confirmation the plan asks for, runs it, and sees the note
// and the pane reloaded without the folder. Skipped unless run with the test host and the moto
// fixture (ctest -R e2e.delete).

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { ensureBuilt, launchBrowser, openPageIn, screenshotDir } from "./support.mjs";
import { hostCall, s3Client, startHost } from "./panes-support.mjs";

const hostBinary = process.env.QV_TEST_HOST;
const serversDir = process.env.QV_TEST_SERVERS_DIR;

const shot = (page, name) => page.screenshot({ path: path.join(screenshotDir(), `delete-${name}.png`) });

if (!hostBinary || !serversDir) {
  test("deleting with the real backend", { skip: "needs QV_TEST_HOST and the moto fixture" }, () => {});
} else {
  const { server, uniqueName } = await import("../../support/js/qvtest.mjs");
  let host;
  let chrome;
  const bucket = uniqueName("flows-del");

  before(async () => {
    const dist = ensureBuilt();
    const moto = server("moto");
    const s3 = s3Client(moto);
    await s3.createBucket(bucket);
    await s3.putMany(bucket, ["old/a.txt", "old/b.txt", "old/deeper/c.txt", "keep.txt"], 4);
    host = await startHost(hostBinary, dist);
    await hostCall(host.ws, "accounts_add", {
      source: "AccessKey",
      displayName: "moto S3",
      region: "us-east-1",
      credentials: { accessKeyId: moto.access_key, secretAccessKey: moto.secret_key },
      endpoint: { url: moto.endpoint + "/", forcePathStyle: true },
    });
    chrome = await launchBrowser();
  });

  after(async () => {
    await chrome?.close();
    await host?.stop();
  });

  describe("deleting with the real backend", () => {
    test("a folder: the plan, the typed confirmation, the run, the note and the pane reloaded", async (t) => {
      const { page, context, errors } = await openPageIn(chrome.browser, host.page, { width: 1300, height: 900 });
      const sidebar = page.locator("#app-sidebar");
      await sidebar.getByRole("button", { name: /^moto S3/ }).click();
      await sidebar.getByRole("list", { name: "Buckets" }).getByRole("button", { name: new RegExp(`^${bucket}`) }).click();
      const grid = page.getByRole("grid", { name: "Objects" });
      await grid.getByText("keep.txt").waitFor();
      await page.getByText("All loaded").waitFor();

      // The folder sorts first: select it with the keyboard (a click would open it).
      await grid.focus();
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Delete");
      const dialog = page.getByRole("dialog", { name: "Delete 3 objects?" });
      const refused = page.getByText("Not available in this build");
      await Promise.race([dialog.waitFor(), refused.waitFor()]);
      if (await refused.count()) {
        await context.close();
        t.skip("this backend does not implement objects_delete_plan yet");
        return;
      }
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
      await shot(page, "dialog");
      assert.equal(await confirm.isDisabled(), false);
      await confirm.click();

      await page.getByText("Deleted 3 objects.").waitFor({ timeout: 30_000 });
      await shot(page, "done");
      // The pane showing the bucket root reloaded: the folder is gone, the object stays.
      await grid.getByText("keep.txt").waitFor();
      await page.waitForFunction(
        () => ![...document.querySelectorAll('[role="row"][data-index] .grid__cell--name')].some((c) => c.textContent?.trim().endsWith("old")),
      );
      assert.deepEqual(errors, []);
      await context.close();
    });
  });
}
