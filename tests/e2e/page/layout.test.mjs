// The pane's layout and keys against the real backend (the test host with accounts on moto):
// names keep their spaces wherever a key is shown, a click anywhere in a header cell sorts,
// going up from the keyboard keeps the folder left as the active row, Ctrl+1 focuses the one
// pane, split view leaves every column inside its pane at common window widths, and a narrow
// window keeps bucket names whole beside or above their regions; in split view each pane shows
// whole where it is and the active one stands out; the dates are whole beside the details. Skipped unless run with the test host
// and the moto fixture (ctest -R e2e.layout).

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { ensureBuilt, launchBrowser, openPageIn, screenshotDir, shotsInBothThemes } from "./support.mjs";
import { accountRequest, hostCall, s3Client, startHost } from "./panes-support.mjs";

const hostBinary = process.env.QV_TEST_HOST;
const serversDir = process.env.QV_TEST_SERVERS_DIR;

const shot = (page, name) => page.screenshot({ path: path.join(screenshotDir(), `layout-${name}.png`) });
// The page in light and then in dark.
const shots = (page, name) => shotsInBothThemes(page, `layout-${name}`);
// The texts of the elements under `root` matching `selector` that are cut (wider or taller
// than their box).
const cutTexts = (root, selector) =>
  root.evaluate(
    (el, sel) =>
      [...el.querySelectorAll(sel)]
        .filter((e) => e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1)
        .map((e) => `${e.textContent} (${e.scrollWidth}x${e.scrollHeight} in ${e.clientWidth}x${e.clientHeight})`),
    selector,
  );

if (!hostBinary || !serversDir) {
  test("pane layout with the real backend", { skip: "needs QV_TEST_HOST and the moto fixture" }, () => {});
} else {
  const { server, uniqueName } = await import("../../support/js/qvtest.mjs");
  let host;
  let chrome;
  const bucket = uniqueName("layout");
  // A long name, as buckets often have: it must not be cut in a narrow sidebar or a pane's path.
  const longBucket = uniqueName("layout-quarterly-reports-archive");

  before(async () => {
    const dist = ensureBuilt();
    const moto = server("moto");
    const s3 = s3Client(moto);
    await s3.createBucket(bucket);
    await s3.putMany(bucket, ["spaces  double/file  two.txt", "docs/readme.md", "docs/2024/report.txt", "zz.txt", "big.bin"], 5);
    await s3.putObject(bucket, "big.bin", "x".repeat(5000));
    await s3.createBucket(longBucket);
    await s3.putMany(longBucket, ["2024/q1/summary.txt", "readme.txt"], 2);
    host = await startHost(hostBinary, dist);
    await hostCall(host.ws, "accounts_add", accountRequest("moto S3", moto));
    chrome = await launchBrowser();
  });

  after(async () => {
    await chrome?.close();
    await host?.stop();
  });

  const open = (width, height = 900) => openPageIn(chrome.browser, host.page, { width, height });

  async function openBucket(page, name = bucket) {
    const sidebar = page.locator("#app-sidebar");
    await sidebar.getByRole("button", { name: /^moto S3/ }).click();
    await sidebar.getByRole("list", { name: "Buckets" }).getByRole("button", { name: new RegExp(`^${name}`) }).click();
  }

  // Whether every column of a grid lies inside the grid's visible width.
  const columnsInside = (grid) =>
    grid.evaluate((el) => {
      const box = el.getBoundingClientRect();
      const right = box.left + el.clientWidth;
      const headers = [...el.querySelectorAll('[role="columnheader"]')];
      const cells = headers.map((c) => c.getBoundingClientRect().right);
      // Every header's label is whole, not cut by its cell.
      const cut = headers.filter((h) => h.scrollWidth > h.clientWidth).map((h) => h.textContent);
      return { inside: cells.every((r) => r <= right + 0.5) && cut.length === 0, overflow: el.scrollWidth - el.clientWidth, right, cells, cut };
    });

  describe("pane layout with the real backend", () => {
    test("names keep their spaces in the grid, the path, the details and the buckets list", async () => {
      const { page, context, errors } = await open(1500);
      await openBucket(page);
      const grid = page.getByRole("grid", { name: "Objects" });
      const folder = grid.locator(".grid__folder", { hasText: "spaces" });
      assert.equal(await folder.innerText(), "spaces  double");
      await folder.click();
      const file = grid.locator(".grid__name", { hasText: "two.txt" });
      assert.equal(await file.innerText(), "file  two.txt");
      const crumbs = page.getByRole("navigation", { name: "Prefix" });
      assert.equal(await crumbs.locator('.crumbs__button[aria-current="page"]').innerText(), "spaces  double");
      await file.dblclick();
      const details = page.getByRole("complementary", { name: "Object details" });
      assert.equal(await details.locator(".details__key").innerText(), "spaces  double/file  two.txt");
      await shot(page, "spaces");
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("a click in a header cell away from its label sorts; going up from the keyboard keeps the folder left active", async () => {
      const { page, context, errors } = await open(1500);
      await openBucket(page);
      const grid = page.getByRole("grid", { name: "Objects" });
      await grid.getByText("zz.txt").waitFor();
      const size = grid.getByRole("columnheader", { name: /Size/ });
      const box = await size.boundingBox();
      const label = await size.getByText("Size").boundingBox();
      // Far from the label: the cell's other end.
      const x = label.x - box.x > box.width / 2 ? box.x + 4 : box.x + box.width - 4;
      await page.mouse.click(x, box.y + box.height / 2);
      assert.equal(await size.getAttribute("aria-sort"), "ascending");
      await grid.getByRole("columnheader", { name: /Name/ }).click();
      assert.equal(await grid.getByRole("columnheader", { name: /Name/ }).getAttribute("aria-sort"), "ascending");

      // Rows: docs/, spaces  double/, big.bin, zz.txt. Into "docs" and back up with Backspace.
      await grid.focus();
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      await grid.getByText("readme.md").waitFor();
      await page.keyboard.press("Backspace");
      await grid.getByText("zz.txt").waitFor();
      const activeText = () =>
        page.evaluate(() => {
          const g = document.querySelector('[role="grid"]');
          const id = g?.getAttribute("aria-activedescendant");
          return id ? document.getElementById(id)?.querySelector(".grid__cell--name")?.textContent ?? "" : "";
        });
      await page.waitForFunction(() => document.querySelector('[role="grid"]')?.getAttribute("aria-activedescendant"));
      assert.match(await activeText(), /docs$/);
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("role")), "grid");
      // Down from there goes on from the folder left, not from the top.
      await page.keyboard.press("ArrowDown");
      assert.match(await activeText(), /spaces {2}double$/);
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("Ctrl+1 with one pane focuses its grid", async () => {
      const { page, context, errors } = await open(1500);
      await openBucket(page);
      await page.getByRole("grid", { name: "Objects" }).getByText("zz.txt").waitFor();
      await page.locator("#app-sidebar").getByRole("button", { name: /^moto S3/ }).focus();
      await page.keyboard.press("Control+1");
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Objects");
      assert.deepEqual(errors, []);
      await context.close();
    });

    for (const width of [1280, 1400]) {
      test(`split view at ${width} px keeps every column inside both panes`, async () => {
        const { page, context, errors } = await open(width);
        await openBucket(page);
        await page.getByRole("grid", { name: "Objects" }).getByText("zz.txt").waitFor();
        // Split view may come on by itself: an earlier test saved it.
        const right = page.getByRole("region", { name: "Right pane" });
        if ((await right.count()) === 0) await page.keyboard.press("Control+\\");
        await right.click();
        await openBucket(page);
        for (const name of ["left", "right"]) {
          const grid = page.getByRole("grid", { name: `Objects in the ${name} pane` });
          await grid.getByText("zz.txt").waitFor();
          // The dates are read whole, not cut to "02:…".
          const cut = await grid
            .locator(".grid__cell--date")
            .evaluateAll((cells) => cells.filter((c) => c.scrollWidth > c.clientWidth + 1).map((c) => `${c.textContent} (${c.scrollWidth} > ${c.clientWidth})`));
          assert.deepEqual(cut, [], `${name} pane at ${width} px cuts dates`);
          const fit = await columnsInside(grid);
          assert.ok(fit.inside && fit.overflow <= 0, `${name} pane at ${width} px: ${JSON.stringify(fit)}`);
        }
        await shot(page, `split-${width}`);
        await page.keyboard.press("Control+\\");
        await right.waitFor({ state: "detached" });
        assert.deepEqual(errors, []);
        await context.close();
      });
    }

    test("at 800 px bucket names are whole, with their regions beside or under them", async () => {
      const { page, context, errors } = await open(800);
      const sidebar = page.locator("#app-sidebar");
      if (!(await sidebar.isVisible())) await page.getByRole("button", { name: /sidebar/i }).first().click();
      await sidebar.getByRole("button", { name: /^moto S3/ }).click();
      const list = sidebar.getByRole("list", { name: "Buckets" });
      for (const name of [bucket, longBucket]) {
        const button = list.getByRole("button", { name: new RegExp(`^${name}`) });
        await button.waitFor();
        const shown = await button.evaluate((b) => {
          const n = b.querySelector(".bucket__name");
          const r = b.querySelector(".bucket__region");
          const nb = n.getBoundingClientRect();
          const rb = r.getBoundingClientRect();
          const overlap = nb.left < rb.right && rb.left < nb.right && nb.top < rb.bottom && rb.top < nb.bottom;
          return { text: n.textContent, cut: n.scrollWidth > n.clientWidth + 1, region: r.textContent, regionCut: r.scrollWidth > r.clientWidth + 1, overlap };
        });
        assert.equal(shown.text, name);
        assert.deepEqual({ cut: shown.cut, regionCut: shown.regionCut, overlap: shown.overlap }, { cut: false, regionCut: false, overlap: false }, `${name}: ${JSON.stringify(shown)}`);
        assert.equal(shown.region, "us-east-1");
      }
      await openBucket(page, longBucket);
      await page.getByRole("grid", { name: "Objects" }).getByText("readme.txt").waitFor();
      assert.deepEqual(await cutTexts(page.getByRole("navigation", { name: "Prefix" }), ".crumbs__button, .crumbs__account"), []);
      await shots(page, "narrow");
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("split view: each pane shows whole its account, bucket and folder, and the active pane's bar stands out", async () => {
      const { page, context, errors } = await open(1280);
      await openBucket(page, longBucket);
      const leftGrid = page.getByRole("grid", { name: /^Objects/ }).first();
      await leftGrid.getByText("readme.txt").waitFor();
      const rightPane = page.getByRole("region", { name: "Right pane" });
      if ((await rightPane.count()) === 0) await page.keyboard.press("Control+\\");
      const leftPane = page.getByRole("region", { name: "Left pane" });
      // Left: two folders down in the long-named bucket; right: the other bucket's docs folder.
      const left = page.getByRole("grid", { name: "Objects in the left pane" });
      await left.getByRole("button", { name: "2024" }).click();
      await left.getByRole("button", { name: "q1" }).click();
      await left.getByText("summary.txt").waitFor();
      await rightPane.click();
      await openBucket(page, bucket);
      const right = page.getByRole("grid", { name: "Objects in the right pane" });
      await right.getByRole("button", { name: "docs" }).click();
      await right.getByText("readme.md").waitFor();

      const place = (pane) =>
        pane.getByRole("navigation", { name: "Prefix" }).evaluate((nav) => [...nav.querySelectorAll(".crumbs__button, .crumbs__account")].map((e) => e.textContent));
      const leftPlace = await place(leftPane);
      const rightPlace = await place(rightPane);
      assert.deepEqual(leftPlace.slice(0, 3), [longBucket, "2024", "q1"]);
      assert.deepEqual(rightPlace.slice(0, 2), [bucket, "docs"]);
      for (const shown of [leftPlace, rightPlace]) assert.match(shown.at(-1), /^moto S3/);
      for (const pane of [leftPane, rightPane]) {
        assert.deepEqual(await cutTexts(pane.getByRole("navigation", { name: "Prefix" }), ".crumbs__button, .crumbs__account"), []);
      }

      // The active pane's bar is tinted, the other's is not; a click in the other pane swaps them.
      const bar = (pane) => pane.locator(".crumbs").evaluate((el) => getComputedStyle(el).backgroundColor);
      const plainBar = await bar(leftPane);
      const activeBar = await bar(rightPane);
      assert.notEqual(activeBar, plainBar);
      assert.equal(await rightPane.getAttribute("aria-current"), "true");
      await shots(page, "split");
      await left.getByText("summary.txt").click();
      await page.waitForFunction(() => document.querySelector('[aria-label="Left pane"]')?.getAttribute("aria-current") === "true");
      assert.equal(await bar(leftPane), activeBar);
      assert.equal(await bar(rightPane), plainBar);
      await page.keyboard.press("Control+\\");
      await rightPane.waitFor({ state: "detached" });
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("at 1400 px with the details open the date column is whole", async () => {
      const { page, context, errors } = await open(1400);
      await openBucket(page);
      const grid = page.getByRole("grid", { name: "Objects" });
      await grid.getByText("zz.txt").dblclick();
      await page.getByRole("complementary", { name: "Object details" }).waitFor();
      const cut = await grid
        .locator(".grid__cell--date")
        .evaluateAll((cells) => cells.filter((c) => c.scrollWidth > c.clientWidth + 1).map((c) => `${c.textContent} (${c.scrollWidth} > ${c.clientWidth})`));
      assert.deepEqual(cut, []);
      const fit = await columnsInside(grid);
      assert.ok(fit.inside && fit.overflow <= 0, JSON.stringify(fit));
      assert.deepEqual(errors, []);
      await context.close();
    });
  });
}
