// The browser panes against the real backend: the test host with accounts on moto. Browses a
// bucket with nested folders in both panes, walks the grid with the keyboard, opens the details
// and versions of an object in a versioned bucket, makes a shareable link and downloads through
// it, and streams a folder of 100,000 keys while the grid stays responsive. Skipped unless run
// with the test host and the moto fixture (ctest -R e2e.panes).

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import path from "node:path";
import { ensureBuilt, launchBrowser, openPageIn, screenshotDir } from "./support.mjs";
import { accountRequest, announced, hostCall, s3Client, startHost } from "./panes-support.mjs";

const hostBinary = process.env.QV_TEST_HOST;
const serversDir = process.env.QV_TEST_SERVERS_DIR;
const BIG = Number(process.env.QV_PANES_BIG_FOLDER ?? 100_000);

// A moto server of the test's own whose bucket "big" is filled inside moto's process: filling
// 100,000 keys over HTTP takes moto many minutes, inside it a few seconds.
const PREFILL = `
import json, sys, time
from moto.server import ThreadedMotoServer
from moto.s3.models import s3_backends
from moto.core import DEFAULT_ACCOUNT_ID
server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
server.start()
host, port = server.get_host_and_port()
started = time.time()
backend = s3_backends[DEFAULT_ACCOUNT_ID]["aws"]
backend.create_bucket("big", "us-east-1")
for i in range(int(sys.argv[1])):
    backend.put_object("big", "many/key-%06d" % i, b"")
print(json.dumps({"endpoint": "http://%s:%d" % (host, port), "fillMs": int((time.time() - started) * 1000)}), flush=True)
sys.stdin.read()
server.stop()
`;

function startPrefilledMoto(count) {
  const child = spawn(process.env.QV_PYTHON || "python3", ["-c", PREFILL, String(count)], { stdio: ["pipe", "pipe", "inherit"] });
  return announced(child, /^(\{.*)\n/m, (m) => ({ ...JSON.parse(m[1]), stop: () => child.stdin.end() }), {
    name: "the prefilled moto",
    silent: "the prefilled moto did not start",
  });
}

const shot = (page, name) => page.screenshot({ path: path.join(screenshotDir(), `panes-${name}.png`) });

if (!hostBinary || !serversDir) {
  test("browser panes with the real backend", { skip: "needs QV_TEST_HOST and the moto fixture" }, () => {});
} else {
  const { server, uniqueName } = await import("../../support/js/qvtest.mjs");
  let host;
  let chrome;
  let bigMoto;
  let moto;
  const tree = uniqueName("panes-tree");
  const versioned = uniqueName("panes-ver");

  before(async () => {
    const dist = ensureBuilt();
    moto = server("moto");
    const s3 = s3Client(moto);
    await s3.createBucket(tree);
    await s3.putMany(tree, ["top.txt", "docs/readme.md", "docs/2024/report.txt", "docs/2024/q1/data.csv", "images/cat.png"], 5);
    await s3.createBucket(versioned);
    await s3.enableVersioning(versioned);
    await s3.putObject(versioned, "notes.txt", "first version");
    await s3.putObject(versioned, "notes.txt", "second version");
    bigMoto = await startPrefilledMoto(BIG);
    console.log(`filled ${BIG} keys in ${bigMoto.fillMs} ms`);
    host = await startHost(hostBinary, dist);
    await hostCall(host.ws, "accounts_add", accountRequest("moto S3", moto));
    await hostCall(host.ws, "accounts_add", accountRequest("Big folder", { ...moto, endpoint: bigMoto.endpoint }));
    chrome = await launchBrowser();
  });

  after(async () => {
    await chrome?.close();
    await host?.stop();
    bigMoto?.stop();
  });

  const open = (options = {}) => openPageIn(chrome.browser, host.page, { width: 1500, height: 900, ...options });

  // Picks the account in the sidebar for the active pane, then the bucket.
  async function openBucket(page, accountName, bucket) {
    const sidebar = page.locator("#app-sidebar");
    await sidebar.getByRole("button", { name: new RegExp(`^${accountName}`) }).click();
    await sidebar.getByRole("list", { name: "Buckets" }).getByRole("button", { name: new RegExp(`^${bucket}`) }).click();
  }

  const rowNames = (grid) => grid.locator('[role="row"][data-index] .grid__cell--name').allInnerTexts();

  describe("browser panes with the real backend", () => {
    test("a bucket with nested folders in both panes, walked with the keyboard", async () => {
      const { page, context, errors } = await open();
      await openBucket(page, "moto S3", tree);
      const grid = page.getByRole("grid", { name: "Objects" });
      await grid.getByText("top.txt").waitFor();
      assert.deepEqual((await rowNames(grid)).map((t) => t.replace(/^(Folder|File)\s*/, "").trim()), ["docs", "images", "top.txt"]);
      await page.getByText("All loaded").waitFor();
      await shot(page, "bucket");

      // Keyboard: down onto "docs", Enter into it, into "2024", Backspace back up.
      await grid.focus();
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      await grid.getByText("readme.md").waitFor();
      const crumbs = page.getByRole("navigation", { name: "Prefix" });
      assert.equal(await crumbs.getByRole("button", { name: "docs" }).getAttribute("aria-current"), "page");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      await grid.getByText("report.txt").waitFor();
      await shot(page, "keyboard-deep");
      await page.keyboard.press("Backspace");
      await grid.getByText("readme.md").waitFor();
      await crumbs.getByRole("button", { name: tree }).click();
      await grid.getByText("top.txt").waitFor();

      // Split view: the right pane opens on the left pane's account, then the same bucket deeper down.
      await page.keyboard.press("Control+\\");
      const right = page.getByRole("region", { name: "Right pane" });
      await right.getByText("Select a bucket to browse it.").waitFor();
      await right.click();
      await openBucket(page, "moto S3", tree);
      const rightGrid = right.getByRole("grid", { name: "Objects in the right pane" });
      await rightGrid.getByText("docs").click();
      await rightGrid.getByText("2024").click();
      await rightGrid.getByText("q1").waitFor();
      const leftGrid = page.getByRole("region", { name: "Left pane" }).getByRole("grid", { name: "Objects in the left pane" });
      await leftGrid.getByText("top.txt").waitFor();
      await shot(page, "split");

      // The divider: keys change the share.
      const divider = page.getByRole("separator", { name: "Resize the panes" });
      await divider.focus();
      await page.keyboard.press("Home");
      assert.equal(await divider.getAttribute("aria-valuenow"), "20");
      await page.keyboard.press("Enter");
      assert.equal(await divider.getAttribute("aria-valuenow"), "50");

      // Dragging top.txt from the left pane onto the right pane starts a copy into the right
      // pane's folder: nothing is there under that name, so it is queued without a dialog, the
      // left pane announces it and the right pane reloads with the copy.
      const source = leftGrid.getByText("top.txt");
      const box = await source.boundingBox();
      const targetBox = await rightGrid.boundingBox();
      await page.mouse.move(box.x + 5, box.y + 5);
      await page.mouse.down();
      await page.mouse.move(box.x + 40, box.y + 20, { steps: 4 });
      await page.mouse.move(targetBox.x + 80, targetBox.y + targetBox.height - 30, { steps: 8 });
      await page.getByTestId("drag-ghost").waitFor();
      assert.match(await page.getByTestId("drag-ghost").innerText(), /^Copy\s+1 item/);
      await shot(page, "drag");
      await page.mouse.up();
      const left = page.getByRole("region", { name: "Left pane" });
      await rightGrid.getByText("top.txt").waitFor();
      // The source pane's note said the copy was queued, and says it was made once it has landed.
      await left.getByRole("status").filter({ hasText: /^Copied 1 object to / }).waitFor({ state: "attached" });
      await shot(page, "drop-answer");
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("details and versions of an object in a versioned bucket, and a shareable link", async () => {
      const { page, context, errors } = await open();
      await openBucket(page, "moto S3", versioned);
      const grid = page.getByRole("grid", { name: "Objects" });
      await grid.getByText("notes.txt").dblclick();
      const details = page.getByRole("complementary", { name: "Object details" });
      await details.getByText("Version", { exact: true }).waitFor();
      assert.equal(await details.getByText("notes.txt").first().innerText(), "notes.txt");
      // The versions panel lists both versions as the backend orders them, the current one first.
      const versions = details.getByRole("region", { name: "Versions" });
      await versions.waitFor();
      await versions.getByRole("checkbox").nth(1).waitFor();
      assert.equal(await versions.locator(".notice").count(), 0);
      const items = versions.locator(".versions__item");
      assert.equal(await items.count(), 2);
      assert.match(await items.nth(0).innerText(), /Latest/);
      assert.doesNotMatch(await items.nth(1).innerText(), /Latest|Delete marker/);
      await versions.scrollIntoViewIfNeeded();
      await shot(page, "details");

      // The bucket keeps versions, so deleted objects can be asked for: there are none here, or
      // a listing the backend cannot make explains itself above the grid; either way the
      // objects stay shown.
      const toolbar = page.getByRole("toolbar", { name: "Object actions" });
      const inline = toolbar.getByRole("checkbox", { name: "Show deleted objects" });
      if (await inline.count()) await inline.check();
      else {
        await toolbar.getByRole("button", { name: "More" }).click();
        await page.getByRole("menuitemcheckbox", { name: "Show deleted objects" }).click();
      }
      await Promise.race([
        page.getByText(/^Deleted objects are not shown/).waitFor(),
        page.getByText("No deleted objects in this folder").waitFor(),
      ]);
      await grid.getByText("notes.txt").waitFor();
      await shot(page, "deleted-objects");

      await details.getByRole("button", { name: "Create shareable link…" }).click();
      const dialog = page.getByRole("dialog", { name: "Create a shareable link" });
      await dialog.getByRole("button", { name: "Create link" }).click();
      const link = dialog.getByLabel("Link", { exact: true });
      await link.waitFor();
      assert.equal(await link.getAttribute("type"), "password");
      await dialog.getByRole("button", { name: "Show link" }).click();
      const url = await link.inputValue();
      assert.match(url, /X-Amz-Expires=900/);
      await shot(page, "presign");
      const body = await (await fetch(url)).text();
      assert.equal(body, "second version");
      await dialog.getByRole("button", { name: "Done" }).click();
      assert.deepEqual(errors, []);
      await context.close();
    });

    test(`a folder of ${BIG.toLocaleString("en")} keys streams in while the grid stays responsive`, async () => {
      const { page, context, errors } = await open();
      await openBucket(page, "Big folder", "big");
      const grid = page.getByRole("grid", { name: "Objects" });
      await grid.getByText("many").waitFor();
      await page.getByText("All loaded").waitFor();
      const started = Date.now();
      await grid.getByText("many").click();
      const grid2 = page.getByRole("grid", { name: "Objects" });
      await grid2.getByText("key-000000").waitFor();
      const firstRows = Date.now() - started;
      // While pages keep arriving, the page answers and the grid follows the keyboard.
      const latencies = [];
      await grid2.focus();
      while (!(await page.getByText("All loaded").isVisible())) {
        const rowcount = await grid2.getAttribute("aria-rowcount");
        const t = Date.now();
        await page.keyboard.press("ArrowDown");
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
        latencies.push(Date.now() - t);
        const drawn = await page.locator('[role="row"][data-index]').count();
        assert.ok(drawn <= 80, `${drawn} rows in the document while streaming`);
        // The next key press comes with the next page of the listing.
        await grid2
          .and(page.locator(`:not([aria-rowcount="${rowcount}"])`))
          .or(page.getByText("All loaded"))
          .first()
          .waitFor({ timeout: Math.max(1, 240_000 - (Date.now() - started)) })
          .catch(() => {});
        if (Date.now() - started > 240_000) throw new Error("the listing did not finish");
      }
      const allLoaded = Date.now() - started;
      await page.getByText(`0 folders · ${BIG.toLocaleString("en")} objects · 0 B`).waitFor();
      await page.keyboard.press("End");
      await grid2.getByText(`key-${String(BIG - 1).padStart(6, "0")}`).waitFor();
      const drawn = await page.locator('[role="row"][data-index]').count();
      assert.ok(drawn <= 80, `${drawn} rows in the document`);
      latencies.sort((a, b) => a - b);
      const worst = latencies.at(-1) ?? 0;
      console.log(
        `${BIG} keys: first rows after ${firstRows} ms, all loaded after ${allLoaded} ms; ` +
          `key press to frame while streaming: median ${latencies[latencies.length >> 1] ?? 0} ms, worst ${worst} ms over ${latencies.length}; ${drawn} rows drawn`,
      );
      assert.ok(worst < 1500, `a key press took ${worst} ms to reach the screen`);
      await shot(page, "big-folder");
      assert.deepEqual(errors, []);
      await context.close();
    });
  });
}
