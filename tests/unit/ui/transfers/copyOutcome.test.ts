import { describe, expect, test } from "vitest";
import type { Transfer } from "../../../../ui/src/ipc/transfers";
import { copyOutcomeNote, settleCopyBatches, type CopyBatch } from "../../../../ui/src/transfers/copyOutcome";
import { applySnapshot, deriveView, freshItem, type QueueModel } from "../../../../ui/src/transfers/queueModel";
import { downloadNote } from "../../../../ui/src/transfers/flowTexts";
import { move, transfer } from "./fixtures";

const DEST = "archive (bucket root) · Work";
const copy = (extra: Partial<Transfer> = {}) =>
  transfer({ direction: "Copy", localPath: "", destination: { accountContextId: "acc-1", bucket: "archive", key: "k" }, route: "ServerSide", ...extra });
const failed = (t: Transfer, error: Transfer["error"]) => freshItem({ ...t, state: "Failed", error });
const done = (t: Transfer) => freshItem({ ...t, state: "Completed" });

describe("the note of a copy or move once its transfers have ended", () => {
  // Each case: what the transfers ended as, and the note's words and tone.
  const cases: Array<{ name: string; operation: "Copy" | "Move"; items: () => ReturnType<typeof freshItem>[]; text: string; tone: string }> = [
    {
      name: "a copy whose read was refused wrote nothing",
      operation: "Copy",
      items: () => [failed(copy(), { kind: "Internal", message: "The object's bytes did not match its checksum." })],
      text: "1 copy failed — nothing was written.",
      tone: "failed",
    },
    {
      name: "a copy whose verification refused what was written asks to check the destination",
      operation: "Copy",
      items: () => [failed(copy(), { kind: "Conflict", target: "archive/k", message: "The copied object failed its CRC32 integrity check." })],
      text: "1 copy failed — check what is at the destination before using it.",
      tone: "failed",
    },
    {
      name: "a copy refused because its source changed wrote nothing",
      operation: "Copy",
      items: () => [failed(copy(), { kind: "Conflict", target: "photos/k", message: "The object being copied changed on the server." })],
      text: "1 copy failed — nothing was written.",
      tone: "failed",
    },
    { name: "every copy landed", operation: "Copy", items: () => [done(copy()), done(copy())], text: `Copied 2 objects to ${DEST}.`, tone: "done" },
    {
      name: "some copies failed and others landed",
      operation: "Copy",
      items: () => [done(copy()), failed(copy(), { kind: "Network", message: "down" }), failed(copy(), { kind: "Network", message: "down" })],
      text: `2 copies failed — nothing was written. Copied 1 of 3 objects to ${DEST}.`,
      tone: "warning",
    },
    {
      name: "copies skipped and cancelled are counted, not called copied",
      operation: "Copy",
      items: () => [done(copy()), freshItem({ ...copy(), state: "Skipped" }), freshItem({ ...copy(), state: "Cancelled" })],
      text: `Copied 1 of 3 objects to ${DEST}. 1 skipped, already at the destination. 1 cancelled.`,
      tone: "warning",
    },
    {
      name: "copies that were all already there",
      operation: "Copy",
      items: () => [freshItem({ ...copy(), state: "Skipped" })],
      text: "1 skipped, already at the destination.",
      tone: "info",
    },
    {
      name: "a move whose copy failed kept its original",
      operation: "Move",
      items: () => [failed(move(), { kind: "Network", message: "down" })].map((i) => ({ ...i, failedAt: "Copy" as const })),
      text: "1 move failed — the original was kept.",
      tone: "failed",
    },
    {
      name: "a move copied but not verified is a warning",
      operation: "Move",
      items: () => [done(move()), { ...failed(move(), { kind: "Internal", message: "x" }), failedAt: "Verify" as const }],
      text: `1 object was copied but its original kept — the transfers panel says why. Moved 1 of 2 objects to ${DEST}.`,
      tone: "warning",
    },
    { name: "every move landed", operation: "Move", items: () => [done(move())], text: `Moved 1 object to ${DEST}.`, tone: "done" },
  ];
  test.each(cases)("$name", ({ operation, items, text, tone }) => {
    expect(copyOutcomeNote(operation, items(), DEST)).toEqual({ text, tone });
  });

  test("no note when none of the batch was seen ending", () => {
    expect(copyOutcomeNote("Copy", [], DEST)).toBeNull();
  });
});

describe("a tracked batch", () => {
  const viewOf = (ts: Transfer[]) => {
    const model: QueueModel = new Map();
    applySnapshot(model, ts);
    return deriveView(model, 0);
  };
  test("waits for an id not yet seen and for one still running, and leaves out one cleared after it was seen", () => {
    const a = copy();
    const b = copy();
    const batch: CopyBatch<string> = { ids: [a.transferId, b.transferId], seen: new Set(), finished: new Map(), tag: "ask" };
    // Only a is in the queue so far, running.
    let r = settleCopyBatches([batch], viewOf([{ ...a, state: "Running" }]));
    expect(r.done).toEqual([]);
    // Both there, a failed, b running.
    r = settleCopyBatches(r.pending, viewOf([{ ...a, state: "Failed" }, { ...b, state: "Running" }]));
    expect(r.done).toEqual([]);
    // b finished; a cleared from the panel since.
    r = settleCopyBatches(r.pending, viewOf([{ ...b, state: "Completed" }]));
    expect(r.pending).toEqual([]);
    expect(r.done.map((d) => d.items.map((i) => [i.transferId, i.state]))).toEqual([
      [
        [a.transferId, "Failed"],
        [b.transferId, "Completed"],
      ],
    ]);
  });
  test("a transfer retried after it failed keeps its batch waiting", () => {
    const a = copy();
    const batch: CopyBatch<string> = { ids: [a.transferId], seen: new Set([a.transferId]), finished: new Map(), tag: "ask" };
    const r = settleCopyBatches([batch], viewOf([{ ...a, state: "Queued" }]));
    expect(r.pending).toHaveLength(1);
  });
});

describe("the note of a queued download", () => {
  const cases: Array<[string, number, string[], string]> = [
    ["files", 1, ["docs/a.txt", "docs/b/"], "Queued 1 item for download."],
    ["one folder of markers", 1, ["blank/a/", "blank/b/c/"], "Queued 1 item for download. It holds no files, so only its 2 empty folders are made."],
    ["one marker", 1, ["blank/"], "Queued 1 item for download. It holds no files, so only its empty folder is made."],
    ["two folders of markers", 2, ["x/", "y/"], "Queued 2 items for download. They hold no files, so only their 2 empty folders are made."],
    ["nothing told", 3, [], "Queued 3 items for download."],
  ];
  test.each(cases)("%s", (_name, n, keys, text) => {
    expect(downloadNote(n, keys.map((key) => ({ key })))).toBe(text);
  });
});
