// The transfer and delete flows of the built page in headless chromium, against a stand-in
// backend that also speaks on channels: the transfers panel with a queue of every state (light
// and dark), the conflict dialog, the queue confirmations, the copy plan dialog and the delete
// dialogs. Screenshots of each go to the screenshot folder.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { firstRunBackend, launchBrowser, openPageIn, screenshotDir, servePage, StubBackend } from "./support.mjs";

let server;
let chrome;

before(async () => {
  server = await servePage();
  chrome = await launchBrowser();
});

after(async () => {
  await chrome?.close();
  await server?.close();
});

const shot = (page, name) => page.screenshot({ path: path.join(screenshotDir(), `flows-${name}.png`) });

const account = {
  accountContextId: "acc",
  displayName: "Work",
  source: "AccessKey",
  status: "Connected",
  accountId: "123456789012",
  principalArn: null,
  region: "us-east-1",
  endpoint: null,
  credentialsExpireAt: null,
  lastConnectedAt: 1,
  plaintextOnDisk: false,
  sessionOnly: false,
  locations: [],
};

let seq = 0;
function transfer(extra) {
  seq += 1;
  return {
    transferId: `trf-1-${seq}`,
    direction: "Upload",
    accountContextId: "acc",
    bucket: "photos",
    key: `holiday/img-${seq}.jpg`,
    localPath: `/home/u/holiday/img-${seq}.jpg`,
    remappedLocalName: null,
    destination: null,
    route: null,
    failedAt: null,
    moveRefusal: null,
    verification: null,
    state: "Queued",
    bytesDone: 0,
    bytesTotal: 4_000_000,
    error: null,
    createdAt: 1,
    ...extra,
  };
}

const QUEUE = [
  transfer({ state: "NeedsDecision" }),
  transfer({ state: "Failed", bytesDone: 1_000_000, error: { kind: "Network", message: "The connection to S3 dropped." } }),
  transfer({ state: "Running", bytesDone: 2_500_000 }),
  transfer({ state: "Paused", bytesDone: 1_200_000 }),
  transfer({ state: "Queued" }),
  transfer({
    direction: "Move",
    localPath: "",
    key: "reports/q1.csv",
    destination: { accountContextId: "acc", bucket: "archive", key: "2024/q1.csv" },
    route: "ServerSide",
    state: "Failed",
    failedAt: "DeleteSource",
    error: { kind: "AccessDenied", message: "Access Denied" },
    verification: { method: "Checksum", algorithm: "CRC64NVME" },
    bytesDone: 4_000_000,
  }),
  transfer({ direction: "Download", key: "a:b.txt", localPath: "/home/u/Downloads/a_b.txt", remappedLocalName: "a_b.txt", state: "Completed", bytesDone: 4_000_000 }),
  transfer({ state: "Completed", bytesDone: 4_000_000 }),
  transfer({ state: "Cancelled" }),
];

const TREE = {
  "": { prefixes: ["holiday/", "reports/"], keys: ["notes.txt", "readme.md"] },
  "holiday/": { prefixes: [], keys: ["holiday/img-1.jpg"] },
};

// A stand-in whose handlers may send channel messages: a handler gets a `send(message)` for the
// call's channel, and the messages go out after the answer.
class ChannelBackend extends StubBackend {
  async invoke(text) {
    const frame = JSON.parse(text);
    const args = JSON.parse(frame.args);
    const channel = args.onEvent?.$channel;
    const extra = [];
    let index = 0;
    const send = (message) => extra.push(JSON.stringify({ type: "channel", channel, index: index++, message }));
    this.calls.push({ cmd: frame.cmd, request: args.request });
    const handler = this.handlers[frame.cmd];
    if (!handler) return [JSON.stringify({ type: "answer", id: frame.id, ok: false, error: `command ${frame.cmd} not found` })];
    try {
      const value = await handler(args.request, send);
      return [JSON.stringify({ type: "answer", id: frame.id, ok: true, value: value ?? null }), ...extra];
    } catch (err) {
      return [JSON.stringify({ type: "answer", id: frame.id, ok: false, error: err.coreError ?? String(err) })];
    }
  }
}

function flowsBackend() {
  const base = firstRunBackend().handlers;
  let listing = 0;
  return new ChannelBackend({
    ...base,
    accounts_list: () => [account],
    buckets_list: () => [
      { name: "photos", region: "us-east-1", createdAt: null },
      { name: "archive", region: "us-east-1", createdAt: null },
    ],
    buckets_get_versioning: () => "Unversioned",
    objects_list_cancel: () => null,
    objects_list: (req, send) => {
      const listingId = `L${++listing}`;
      const place = TREE[req.prefix] ?? { prefixes: [], keys: [] };
      send({
        event: "Page",
        listingId,
        accountContextId: req.accountContextId,
        seq: 0,
        prefixes: place.prefixes,
        objects: place.keys.map((key) => ({ key, size: 2048, lastModified: 0, etag: null, storageClass: "STANDARD" })),
      });
      send({ event: "Done", listingId, accountContextId: req.accountContextId, totalObjects: place.keys.length, totalPrefixes: place.prefixes.length });
      return { listingId };
    },
    fs_subscribe_drops: () => null,
    transfers_subscribe: () => QUEUE,
    transfers_resolve_conflict: () => null,
    transfers_retry: () => null,
    fs_pick_upload_files: () => [
      { grantId: "g1", path: "/home/u/holiday", isDir: true, size: null, access: "Read" },
      { grantId: "g2", path: "/home/u/cv.pdf", isDir: false, size: 1000, access: "Read" },
    ],
    transfers_enqueue_upload: () => [],
    fs_pick_download_dir: () => ({ grantId: "g-dl", path: "/home/u/Downloads", isDir: true, size: null, access: "Write" }),
    transfers_enqueue_download: () => [],
    transfers_plan_copy: (req) => ({
      copyPlanId: "cpl-1",
      operation: req.operation,
      source: { accountContextId: "acc", bucket: req.source.bucket, basePrefix: req.source.basePrefix },
      destination: req.destination,
      route: "ServerSide",
      objectCount: 14,
      totalBytes: 56_000_000,
      existingAtDestination: 3,
      unavailableCount: 0,
      sampleKeys: ["notes.txt", "holiday/img-1.jpg", "holiday/img-2.jpg", "holiday/img-3.jpg", "holiday/img-4.jpg", "holiday/img-5.jpg", "holiday/img-6.jpg"],
      prefixes: ["holiday/"],
      needsConfirmation: true,
      expiresAt: Date.now() + 600_000,
    }),
    transfers_enqueue_copy: () => [],
    objects_delete_plan: (req) => ({
      deletePlanId: "dpl-1",
      accountContextId: "acc",
      bucket: req.bucket,
      mode: "Current",
      versioning: "Unversioned",
      recoverable: false,
      objectCount: 61,
      totalBytes: 120_000_000,
      sampleKeys: Array.from({ length: 20 }, (_, i) => `holiday/img-${i + 1}.jpg`),
      prefixes: ["holiday/"],
      confirmationPhrase: "photos/holiday/",
      expiresAt: Date.now() + 600_000,
    }),
    objects_delete_execute: (_req, send) => {
      const addressed = { deleteId: "del-1-0", accountContextId: "acc", bucket: "photos" };
      send({ event: "Progress", ...addressed, deleted: 0, failed: 0, total: 61 });
      send({
        event: "Done",
        ...addressed,
        deleted: 58,
        failures: [
          { key: "holiday/locked.jpg", versionId: null, reason: "ObjectLocked", message: "" },
          { key: "holiday/secret.jpg", versionId: null, reason: "AccessDenied", message: "Access Denied" },
          { key: "holiday/odd.jpg", versionId: null, reason: "Other", message: "We encountered an internal error." },
        ],
      });
      return { deleteId: "del-1-0" };
    },
  });
}

async function openBucket(page, bucket) {
  const sidebar = page.locator("#app-sidebar");
  await sidebar.getByRole("button", { name: /^Work/ }).click();
  await sidebar.getByRole("list", { name: "Buckets" }).getByRole("button", { name: new RegExp(`^${bucket}`) }).click();
}

describe("transfer and delete flows with a stand-in backend", () => {
  for (const colorScheme of ["light", "dark"]) {
    test(`the transfers panel with a queue of every state (${colorScheme})`, async () => {
      const backend = flowsBackend();
      const { context, page, errors } = await openPageIn(chrome.browser, server.url, {
        colorScheme,
        width: 1300,
        height: 900,
        prepare: (c) => backend.attach(c),
        backend,
      });
      const panel = page.getByRole("region", { name: "Transfers" });
      await panel.locator(".transfers__summary").getByText("1 item waiting for you · 2 failed · 2 items in progress · 1 paused · 3 finished").waitFor();
      // A queue that needs attention expands on its own.
      await panel.getByRole("region", { name: "Needs attention (3)" }).waitFor();
      await panel.getByText("One object was saved under a different name").waitFor();
      await panel.getByText(/^Copied, but the original could not be removed: Access Denied$/).waitFor();
      await panel.getByText("The copy was checked against the original by CRC64NVME checksum.").waitFor();
      await shot(page, `panel-${colorScheme}`);
      if (colorScheme === "light") {
        await panel.getByRole("button", { name: "Resolve…" }).click();
        const dialog = page.getByRole("dialog", { name: "That object already exists" });
        await dialog.waitFor();
        await shot(page, "conflict-light");
        await dialog.getByLabel(/^Replace/).check();
        await dialog.getByRole("button", { name: "Continue…" }).click();
        await page.getByRole("dialog", { name: "Replace this file?" }).waitFor();
        await shot(page, "conflict-replace-light");
        await page.getByRole("button", { name: "Replace", exact: true }).click();
        await page.getByRole("dialog").waitFor({ state: "detached" });
        const sent = backend.called("transfers_resolve_conflict");
        assert.deepEqual(sent[0].request, { transferId: QUEUE[0].transferId, decision: "Overwrite", applyToAll: false, overwriteConfirmed: true });
      }
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  for (const colorScheme of ["light", "dark"]) test(`upload and download confirmations, the copy plan and the delete dialogs (${colorScheme})`, async () => {
    const shot = (page, name) => page.screenshot({ path: path.join(screenshotDir(), `flows-${name}-${colorScheme}.png`) });
    const backend = flowsBackend();
    const { context, page, errors } = await openPageIn(chrome.browser, server.url, {
      colorScheme,
      width: 1300,
      height: 900,
      prepare: (c) => backend.attach(c),
      backend,
    });
    await openBucket(page, "photos");
    const grid = page.getByRole("grid", { name: "Objects" });
    await grid.getByText("notes.txt").waitFor();

    await page.keyboard.press("Control+u");
    const upload = page.getByRole("dialog", { name: "Upload 2 items to the bucket?" });
    await upload.getByText("/home/u/holiday (folder)").waitFor();
    await shot(page, "confirm-upload");
    await upload.getByRole("button", { name: "Upload" }).click();
    await page.getByText("Queued 2 items for upload.").waitFor();
    assert.deepEqual(backend.called("transfers_enqueue_upload")[0].request, {
      accountContextId: "acc",
      bucket: "photos",
      keyPrefix: "",
      sources: ["g1", "g2"],
      onConflict: "Ask",
      overwriteConfirmed: false,
    });

    await grid.getByText("notes.txt").click();
    await page.getByRole("toolbar", { name: "Object actions" }).getByRole("button", { name: /^Download/ }).click();
    const download = page.getByRole("dialog", { name: "Download to this folder?" });
    await download.waitFor();
    await shot(page, "confirm-download");
    await download.getByRole("button", { name: "Download" }).click();
    await page.getByText("Queued 1 item for download.").waitFor();

    // Split view, the archive bucket on the right, then F5 copies the left pane's selection.
    await page.keyboard.press("Control+\\");
    const right = page.getByRole("region", { name: "Right pane" });
    await right.click();
    await openBucket(page, "archive");
    await right.getByRole("grid").getByText("notes.txt").waitFor();
    const left = page.getByRole("region", { name: "Left pane" });
    await left.getByRole("grid").getByText("readme.md").click();
    await page.keyboard.press("F5");
    const plan = page.getByRole("dialog", { name: "Copy 14 objects to the other pane?" });
    await plan.getByText("3 objects are already at the destination. What should Quorvane do?").waitFor();
    await shot(page, "copy-plan");
    await plan.getByLabel(/^Replace them/).check();
    await plan.getByRole("button", { name: "Continue…" }).click();
    await page.getByRole("dialog", { name: "Replace 3 objects at the destination?" }).waitFor();
    await shot(page, "copy-replace");
    await page.getByRole("button", { name: "Replace 3" }).click();
    await left.getByText(/^Copying 14 objects to archive \(bucket root\)/).waitFor();
    assert.deepEqual(backend.called("transfers_enqueue_copy")[0].request, {
      copyPlanId: "cpl-1",
      onConflict: "Overwrite",
      overwriteConfirmed: true,
      moveConfirmed: false,
    });

    // Delete with the typed phrase the plan asks for; three keys are refused.
    await left.getByRole("grid").getByText("notes.txt").click();
    await page.keyboard.press("Delete");
    const del = page.getByRole("dialog", { name: "Delete 61 objects?" });
    await del.getByText("and 41 more").waitFor();
    await shot(page, "delete-confirm");
    const button = del.getByRole("button", { name: "Delete", exact: true });
    assert.equal(await button.isDisabled(), true);
    await del.getByLabel("Type photos/holiday/ to confirm").fill("photos/holiday/");
    await button.click();
    const result = page.getByRole("dialog", { name: "Some objects were not deleted" });
    await result.getByText("Protected by Object Lock or a legal hold, so S3 refused to delete it.").waitFor();
    await shot(page, "delete-result");
    assert.deepEqual(backend.called("objects_delete_execute")[0].request, { deletePlanId: "dpl-1", confirmation: "photos/holiday/" });
    await result.getByRole("button", { name: "Close" }).click();
    assert.deepEqual(errors, []);
    await context.close();
  });
});
