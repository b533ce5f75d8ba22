// Split view's menus and pane headers against the real backend (the test host with an account on
// moto): the left pane's Upload menu opens whole inside the window, with its button's tooltip
// gone while it is open, and at split width with the details open the pane's account line and
// its filter box keep apart, also in a window so short that the grid has hardly any room left
// (the bars then keep their height and the grid gives way). Screenshots of each go to the
// screenshot folder. Skipped unless run with the test host and the moto fixture
// (ctest -R e2e.splitmenus).

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { ensureBuilt, launchBrowser, openPageIn, screenshotDir } from "./support.mjs";
import { accountRequest, hostCall, s3Client, startHost } from "./panes-support.mjs";

const hostBinary = process.env.QV_TEST_HOST;
const serversDir = process.env.QV_TEST_SERVERS_DIR;

const shot = (page, name) => page.screenshot({ path: path.join(screenshotDir(), `splitmenus-${name}.png`) });

// Whether two boxes share any area.
const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

if (!hostBinary || !serversDir) {
  test("split view menus with the real backend", { skip: "needs QV_TEST_HOST and the moto fixture" }, () => {});
} else {
  const { server, uniqueName } = await import("../../support/js/qvtest.mjs");
  let host;
  let chrome;
  // A long name, as buckets often have, so the pane's header is as full as it gets.
  const bucket = uniqueName("split-menus-quarterly-reports-archive");

  before(async () => {
    const dist = ensureBuilt();
    const moto = server("moto");
    const s3 = s3Client(moto);
    await s3.createBucket(bucket);
    await s3.putMany(bucket, ["docs/readme.md", "zz.txt"], 5);
    host = await startHost(hostBinary, dist);
    await hostCall(host.ws, "accounts_add", accountRequest("moto S3 with a longer account name", moto));
    chrome = await launchBrowser();
  });

  after(async () => {
    await chrome?.close();
    await host?.stop();
  });

  const open = (width, height = 900) => openPageIn(chrome.browser, host.page, { width, height });

  // Opens the bucket in the left pane and then splits the window.
  async function openSplit(page) {
    const sidebar = page.locator("#app-sidebar");
    await sidebar.getByRole("button", { name: /^moto S3/ }).click();
    await sidebar.getByRole("list", { name: "Buckets" }).getByRole("button", { name: new RegExp(`^${bucket}`) }).click();
    await page.getByRole("grid", { name: /^Objects/ }).first().getByText("zz.txt").waitFor();
    const right = page.getByRole("region", { name: "Right pane" });
    if ((await right.count()) === 0) await page.keyboard.press("Control+\\");
    await right.waitFor();
    return { left: page.getByRole("region", { name: "Left pane" }), right };
  }

  describe("split view menus with the real backend", () => {
    for (const width of [1100, 1280]) {
      test(`at ${width} px the left pane's Upload menu is whole inside the pane and no tooltip covers it`, async () => {
        const { page, context, errors } = await open(width);
        const { left } = await openSplit(page);
        const button = left.getByRole("toolbar", { name: "Object actions" }).getByRole("button", { name: /^Upload/ });
        assert.ok(await button.getAttribute("title"), "the closed button has its tooltip");
        await button.hover();
        await button.click();
        const menu = page.getByRole("menu", { name: "Upload" });
        await menu.waitFor();
        // Open, the button has no tooltip left to cover the first item.
        assert.equal(await button.getAttribute("title"), null);
        const paneBox = await left.boundingBox();
        const menuBox = await menu.boundingBox();
        const inside = menuBox.x >= paneBox.x - 0.5 && menuBox.x + menuBox.width <= paneBox.x + paneBox.width + 0.5;
        assert.ok(inside, `menu ${JSON.stringify(menuBox)} in pane ${JSON.stringify(paneBox)}`);
        // Each item is drawn whole where it is: the topmost element at its start is the item.
        for (const name of [/^Upload files…/, /^Upload folder…/]) {
          const item = menu.getByRole("menuitem", { name });
          const box = await item.boundingBox();
          const hit = await page.evaluate(
            ([x, y]) => document.elementFromPoint(x, y)?.closest('[role="menuitem"]')?.textContent ?? null,
            [box.x + 4, box.y + box.height / 2],
          );
          assert.match(hit ?? "", name);
        }
        await shot(page, `upload-menu-${width}`);
        await page.keyboard.press("Escape");
        await menu.waitFor({ state: "detached" });
        assert.ok(await button.getAttribute("title"), "closed again, the tooltip is back");
        assert.deepEqual(errors, []);
        await context.close();
      });
    }

    for (const [width, height] of [[1100, 900], [1100, 480], [1100, 400], [1280, 420]]) {
      test(`at ${width}×${height} px with the details open the pane's account line keeps clear of its filter box`, async () => {
        const { page, context, errors } = await open(width, height);
        const { left } = await openSplit(page);
        await left.getByRole("grid").getByText("zz.txt").dblclick();
        await left.getByRole("complementary", { name: "Object details" }).waitFor();
        const account = left.locator(".crumbs__account");
        const filter = left.locator(".toolbar__filter");
        const a = await account.boundingBox();
        const f = await filter.boundingBox();
        await shot(page, `details-${width}x${height}`);
        assert.ok(a && f, "both are shown");
        assert.ok(!overlaps(a, f), `account ${JSON.stringify(a)} overlaps filter ${JSON.stringify(f)}`);
        // The account line is whole, within its own bar.
        const bar = await left.locator(".crumbs").boundingBox();
        assert.ok(a.y >= bar.y - 0.5 && a.y + a.height <= bar.y + bar.height + 0.5, `account ${JSON.stringify(a)} outside its bar ${JSON.stringify(bar)}`);
        assert.deepEqual(errors, []);
        await context.close();
      });
    }
  });
}
