// The window returning to the truth by itself after an ordinary failure, against the real
// backend: the test host with accounts on moto behind the fault proxy. A copy that the service
// refused stays in the transfers panel, and a move of the same object to the same key then runs
// without asking about an object that is not there; an account whose first connect failed is
// connected with Try again and its buckets are listed, with no word of expired temporary
// credentials; a bucket whose versioning state could not be read says so in its toolbar, and
// Refresh reads it again and brings back the deleted-objects switch. Skipped unless run with the
// test host and the moto fixture (ctest -R e2e.recover).

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { ensureBuilt, launchBrowser, openPageIn, screenshotDir } from "./support.mjs";
import { accountRequest, hostCall, hostCommand, s3Client, startHost } from "./panes-support.mjs";

const hostBinary = process.env.QV_TEST_HOST;
const serversDir = process.env.QV_TEST_SERVERS_DIR;

const shot = (page, name) => page.screenshot({ path: path.join(screenshotDir(), `recover-${name}.png`) });

if (!hostBinary || !serversDir) {
  test("recovering after failures with the real backend", { skip: "needs QV_TEST_HOST and the moto fixture" }, () => {});
} else {
  const { server, uniqueName, startFaultProxy } = await import("../../support/js/qvtest.mjs");
  let host;
  let chrome;
  let moto;
  let flakyProxy;
  let stallProxy;
  const src = uniqueName("rc-src");
  const dst = uniqueName("rc-dst");
  const ver = uniqueName("rc-ver");
  const listed = uniqueName("rc-listed");

  before(async () => {
    const dist = ensureBuilt();
    moto = server("moto");
    const s3 = s3Client(moto);
    await s3.createBucket(src);
    await s3.putObject(src, "marker.txt", "m");
    await s3.putObject(src, "c.txt", "to be moved");
    await s3.createBucket(dst);
    await s3.putObject(dst, "marker.txt", "m");
    await s3.createBucket(ver);
    await s3.enableVersioning(ver);
    await s3.putObject(ver, "marker.txt", "m");
    await s3.createBucket(listed);
    flakyProxy = await startFaultProxy(moto);
    stallProxy = await startFaultProxy(moto);
    host = await startHost(hostBinary, dist, { timeout: 580 });
    await hostCall(host.ws, "accounts_add", accountRequest("Flaky Moto", { ...moto, endpoint: flakyProxy.endpoint }));
    await hostCall(host.ws, "accounts_add", accountRequest("Stalling Moto", { ...moto, endpoint: stallProxy.endpoint }));
    chrome = await launchBrowser();
  });

  after(async () => {
    await chrome?.close();
    await host?.stop();
    await flakyProxy?.close();
    await stallProxy?.close();
  });

  const open = () => openPageIn(chrome.browser, host.page, { width: 1500, height: 1000 });
  const panel = (page) => page.getByRole("region", { name: "Transfers" });
  const sidebar = (page) => page.locator("#app-sidebar");

  // Opens `bucket` of `account` in the active pane and waits until `marker` is listed.
  async function openBucket(page, account, bucket, marker = "marker.txt") {
    await sidebar(page).getByRole("button", { name: new RegExp(`^${account}`) }).click();
    await sidebar(page).getByRole("list", { name: "Buckets" }).getByRole("button", { name: new RegExp(`^${bucket}`) }).click();
    await page.getByText(marker, { exact: true }).first().waitFor();
  }

  // The state of the newest row of `direction` once it has settled (finished, or waiting for a
  // decision).
  async function settledState(page, direction) {
    const handle = await page.waitForFunction(
      (dir) => {
        const rows = [...document.querySelectorAll(".transfers__row")].filter((r) => r.querySelector(".transfers__direction")?.textContent === dir);
        const state = rows.at(-1)?.dataset.state ?? "";
        return ["Completed", "Failed", "Skipped", "Cancelled", "NeedsDecision"].includes(state) ? state : null;
      },
      direction,
    );
    return handle.jsonValue();
  }

  describe("recovering after failures with the real backend", () => {
    test("a copy the service refused stays in the panel, and a move of the same object to its key runs without asking", async () => {
      const { page, context, errors } = await open();
      await openBucket(page, "Flaky Moto", src, "c.txt");
      const right = page.getByRole("region", { name: "Right pane" });
      if ((await right.count()) === 0) await page.keyboard.press("Control+\\");
      await right.click();
      await openBucket(page, "Flaky Moto", dst);
      const left = page.getByRole("grid", { name: "Objects in the left pane" });

      const refused = await flakyProxy.addRule({
        match: { method: "PUT", headers: { "x-amz-copy-source": "." } },
        action: { respond: { status: 403, code: "AccessDenied", message: "Refused by the test." } },
      });
      await left.getByText("c.txt", { exact: true }).click();
      await page.keyboard.press("F5");
      assert.equal(await settledState(page, "Copy"), "Failed");
      await flakyProxy.removeRule(refused);
      // Nothing was written at the destination.
      await assert.rejects(s3Client(moto).headObject(dst, "c.txt"), /404/);

      // The failed row stays; the move to the same key goes ahead.
      await left.getByText("c.txt", { exact: true }).click();
      await page.keyboard.press("F6");
      const moveDialog = page.getByRole("dialog", { name: "Move 1 object to the other pane?" });
      await moveDialog.getByRole("button", { name: "Move", exact: true }).click();
      const state = await settledState(page, "Move");
      await shot(page, "move-beside-failed-copy");
      assert.equal(state, "Completed", "the move waited for a decision about an object that is not there");
      assert.equal(await panel(page).getByText(/already exists/).count(), 0);
      assert.equal(await page.getByRole("dialog", { name: /already exists|Another transfer writes there/ }).count(), 0);
      assert.equal(await panel(page).locator('.transfers__row[data-state="Failed"]').count(), 1);
      assert.equal(await s3Client(moto).getObject(dst, "c.txt"), "to be moved");
      assert.ok(!(await s3Client(moto).listKeys(src)).includes("c.txt"));
      await page.keyboard.press("Control+\\");
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("an account whose connect failed connects with Try again, and its buckets are listed", async () => {
      const { page, context, errors } = await open();
      // The server does not answer the connect's listing: the connection is dropped unanswered.
      const dropped = await stallProxy.addRule({ match: { method: "GET", path: "^/$" }, action: { close: "before" } });
      await sidebar(page).getByRole("button", { name: /^Stalling Moto/ }).click();
      const buckets = page.getByRole("region", { name: "Buckets" });
      await buckets.getByRole("heading", { name: "Cannot reach AWS" }).waitFor();
      await shot(page, "connect-failed");
      await stallProxy.removeRule(dropped);

      await buckets.getByRole("button", { name: "Try again" }).click();
      await buckets.getByRole("button", { name: new RegExp(`^${listed}`) }).waitFor();
      await shot(page, "connected-again");
      assert.equal(await page.getByText(/temporary credentials/).count(), 0);
      assert.equal(await page.getByRole("heading", { name: "Session expired" }).count(), 0);
      const accounts = await hostCall(host.ws, "accounts_list");
      assert.equal(accounts.find((a) => a.displayName === "Stalling Moto")?.status, "Connected");
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("a versioning state that could not be read is said in the toolbar, and Refresh reads it again", async () => {
      const { page, context, errors } = await open();
      const denied = await flakyProxy.addRule({
        match: { method: "GET", query: "versioning" },
        action: { respond: { status: 403, code: "AccessDenied", message: "Refused by the test." } },
      });
      await openBucket(page, "Flaky Moto", ver);
      const toolbar = page.getByRole("toolbar", { name: "Object actions" });
      const unknown = toolbar.getByText("(versioning state not known — Refresh to try again)");
      await unknown.waitFor();
      const box = toolbar.getByRole("checkbox", { name: /Show deleted objects/ });
      assert.equal(await box.isDisabled(), true);
      await shot(page, "versioning-unknown");
      await flakyProxy.removeRule(denied);

      await toolbar.getByRole("button", { name: "Refresh" }).click();
      await unknown.waitFor({ state: "detached" });
      assert.equal(await box.isDisabled(), false);
      await box.check();
      await toolbar.getByText("No deleted objects in this folder").waitFor();
      assert.deepEqual(errors, []);
      await context.close();
    });
  });
}
