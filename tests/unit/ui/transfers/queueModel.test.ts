import { describe, expect, test } from "vitest";
import { transferEvent, transferList, type TransferEvent, type TransferState } from "../../../../ui/src/ipc/transfers";
import {
  actionsFor,
  applyEvent,
  applySnapshot,
  deriveView,
  moveErrorText,
  moveOutcome,
  summaryText,
  verificationHint,
  type QueueModel,
} from "../../../../ui/src/transfers/queueModel";
import { move, transfer } from "./fixtures";

const model = (): QueueModel => new Map();

describe("queue model", () => {
  test("decoders read the backend's records and messages; move details left out read as null", () => {
    const t = transfer();
    expect(transferList([t], "")).toEqual([t]);
    expect(
      transferEvent({ event: "StateChanged", transferId: "x", state: "Paused", error: null }, ""),
    ).toEqual({
      event: "StateChanged",
      transferId: "x",
      state: "Paused",
      error: null,
      failedAt: null,
      moveRefusal: null,
      verification: null,
      partsInFlight: 0,
      bytesStored: null,
    });
    // A backend that does not tell parts in flight or stored bytes reads as none in flight, nothing told.
    const { partsInFlight: _p, bytesStored: _s, ...older } = t;
    expect(transferList([older], "")).toEqual([t]);
    expect(() => transferEvent({ event: "Progress", transferId: "x", bytesDone: "1" }, "")).toThrow(/bytesDone/);
    expect(transfer({ verification: { method: "SizeOnly" } }).verification).toEqual({ method: "SizeOnly" });
  });

  test("messages before the snapshot are applied, then the snapshot replaces the same ids", () => {
    const m = model();
    const early = transfer({ state: "Running" });
    applyEvent(m, { event: "Added", transfer: early }, 0);
    applyEvent(m, { event: "Progress", transferId: early.transferId, bytesDone: 50, bytesTotal: 100, bytesPerSec: 10, etaSecs: 5 }, 0);
    expect(m.get(early.transferId)!.bytesPerSec).toBe(10);
    // An unknown id is ignored.
    expect(applyEvent(m, { event: "Removed", transferId: "nope" }, 0)).toBe(false);
    const other = transfer();
    applySnapshot(m, [other, { ...early, bytesDone: 70 }]);
    // Re-setting keeps the first place; the snapshot's record is fresh (rate 0).
    expect([...m.keys()]).toEqual([early.transferId, other.transferId]);
    expect(m.get(early.transferId)).toMatchObject({ bytesDone: 70, bytesPerSec: 0, etaSecs: null, conflict: null });
  });

  test("pausing: 1.2 s after running stops, restarted by bytes that still move; at once from Queued", () => {
    const m = model();
    const a = transfer({ state: "Running" });
    const b = transfer({ state: "Queued" });
    applySnapshot(m, [a, b]);
    const paused = (id: string, now: number) =>
      applyEvent(m, { event: "StateChanged", transferId: id, state: "Paused", error: null, failedAt: null, moveRefusal: null, verification: null }, now);
    paused(a.transferId, 1000);
    paused(b.transferId, 1000);
    let view = deriveView(m, 1500);
    expect(view.active.map((i) => i.pausing)).toEqual([true, false]);
    expect(view.nextRefreshAt).toBe(2200);
    applyEvent(m, { event: "Progress", transferId: a.transferId, bytesDone: 10, bytesTotal: 100, bytesPerSec: 9, etaSecs: 3 }, 2000);
    expect(m.get(a.transferId)).toMatchObject({ bytesPerSec: 0, etaSecs: null, pausedProgressAt: 2000 });
    view = deriveView(m, 2300);
    expect(view.active[0]!.pausing).toBe(true);
    view = deriveView(m, 3200);
    expect(view.active[0]!.pausing).toBe(false);
    expect(view.nextRefreshAt).toBeNull();
  });

  test("groups, order and the aggregate's null-total rule", () => {
    const m = model();
    const done1 = transfer({ state: "Completed", bytesDone: 100 });
    const failed = transfer({ state: "Failed", bytesDone: 30 });
    const running = transfer({ state: "Running", bytesDone: 20, bytesTotal: 80 });
    const waiting = transfer({ state: "NeedsDecision", bytesDone: 0, bytesTotal: 40 });
    const done2 = transfer({ state: "Skipped" });
    applySnapshot(m, [done1, failed, running, waiting, done2]);
    applyEvent(m, { event: "Progress", transferId: running.transferId, bytesDone: 20, bytesTotal: 80, bytesPerSec: 10, etaSecs: 6 }, 0);
    let view = deriveView(m, 0);
    expect(view.attention.map((i) => i.transferId)).toEqual([failed.transferId, waiting.transferId]);
    expect(view.finished.map((i) => i.transferId)).toEqual([done2.transferId, done1.transferId]);
    expect(view.aggregate).toMatchObject({
      activeCount: 2,
      attentionCount: 2,
      finishedCount: 2,
      runningCount: 1,
      failedCount: 1,
      clearableCount: 3,
      bytesDone: 20,
      bytesTotal: 120,
      bytesPerSec: 10,
      etaSecs: 10,
    });
    expect(view.aggregate.fraction).toBeCloseTo(20 / 120);
    expect(summaryText(view)).toBe("1 item waiting for you · 1 failed · 1 item in progress · 2 finished");
    // One unknown total makes the whole total unknown, and with it the remaining time.
    applyEvent(m, { event: "Added", transfer: transfer({ state: "Queued", bytesTotal: null }) }, 0);
    view = deriveView(m, 0);
    expect(view.aggregate).toMatchObject({ bytesTotal: null, etaSecs: null, fraction: null, bytesPerSec: 10 });
    expect(summaryText(deriveView(model(), 0))).toBe("No transfers");
  });

  test("a paused transfer is counted as paused, not as in progress", () => {
    const m = model();
    applySnapshot(m, [transfer({ state: "Paused" }), transfer({ state: "Paused" }), transfer({ state: "Queued" })]);
    expect(summaryText(deriveView(m, 0))).toBe("1 item in progress · 2 paused");
    const only = model();
    applySnapshot(only, [transfer({ state: "Paused" })]);
    expect(summaryText(deriveView(only, 0))).toBe("1 paused");
  });

  test("a conflict is kept only while waiting; remapped downloads are listed once per target", () => {
    const m = model();
    const w = transfer({ state: "NeedsDecision" });
    const d1 = transfer({ direction: "Download", key: "a:b", localPath: "/dl/a_b", remappedLocalName: "a_b" });
    const d2 = { ...d1, transferId: "trf-dup" };
    applySnapshot(m, [w, d1, d2]);
    applyEvent(m, { event: "ConflictDetected", transferId: w.transferId, target: "photos/k", existingSize: 5, existingModified: null }, 0);
    expect(m.get(w.transferId)!.conflict).toEqual({ target: "photos/k", existingSize: 5, existingModified: null });
    expect(deriveView(m, 0).remapped.map((i) => i.transferId)).toEqual([d1.transferId]);
    applyEvent(m, { event: "StateChanged", transferId: w.transferId, state: "Running", error: null, failedAt: null, moveRefusal: null, verification: null }, 0);
    expect(m.get(w.transferId)!.conflict).toBeNull();
    applyEvent(m, { event: "KeyRemapped", transferId: d1.transferId, key: "a:b", localName: "a_b (1)" }, 0);
    expect(m.get(d1.transferId)!.remappedLocalName).toBe("a_b (1)");
    // A renamed upload shows its new key and no local name.
    applyEvent(m, { event: "KeyRemapped", transferId: w.transferId, key: "photos/k (1)", localName: "/src/k" }, 0);
    expect(m.get(w.transferId)!.key).toBe("photos/k (1)");
    expect(m.get(w.transferId)!.remappedLocalName).toBeNull();
  });

  test("an unchanged item keeps its identity across views; a changed one does not", () => {
    const m = model();
    const a = transfer({ state: "Completed" });
    const b = transfer({ state: "Running" });
    applySnapshot(m, [a, b]);
    const before = deriveView(m, 0);
    applyEvent(m, { event: "Progress", transferId: b.transferId, bytesDone: 5, bytesTotal: 100, bytesPerSec: 1, etaSecs: 1 } as TransferEvent, 0);
    const after = deriveView(m, 0);
    expect(after.finished[0]).toBe(before.finished[0]);
    expect(after.active[0]).not.toBe(before.active[0]);
  });
});

const conflict = { kind: "Conflict" as const, message: "changed" };
const gone = { kind: "NoSuchKey" as const, message: "gone" };

describe("finished moves", () => {
  test.each<[string, Parameters<typeof move>[0], string | null, string[]]>([
    ["completed", { state: "Completed" }, "moved", []],
    ["skipped", { state: "Skipped" }, "skipped", []],
    ["failed in its copy stage", { state: "Failed", failedAt: "Copy" }, "failed", ["retry"]],
    ["failed before any stage", { state: "Failed" }, "failed", ["retry"]],
    ["copy not verified", { state: "Failed", failedAt: "Verify" }, "copiedUnverified", ["retry"]],
    ["source removal failed", { state: "Failed", failedAt: "DeleteSource", error: { kind: "AccessDenied" } }, "copiedOriginalKept", ["retry"]],
    [
      "source changed, copy not checked again",
      { state: "Failed", failedAt: "DeleteSource", error: conflict, moveRefusal: "SourceVersionChangedCopyUnverified" },
      "copiedSourceChanged",
      [],
    ],
    ["source changed", { state: "Failed", failedAt: "DeleteSource", error: conflict, moveRefusal: "SourceVersionChanged" }, "copiedSourceChanged", ["retry"]],
    ["source already gone", { state: "Failed", failedAt: "DeleteSource", error: gone, moveRefusal: "SourceAlreadyGone" }, "sourceAlreadyGone", []],
    ["cancelled in the delete stage after a verified copy", { state: "Cancelled", failedAt: "DeleteSource", error: { kind: "Cancelled" } }, "copiedOriginalKept", ["retry"]],
    ["cancelled in the copy stage", { state: "Cancelled", failedAt: "Copy" }, "failed", []],
    ["still running", { state: "Running" }, null, ["pause", "cancel"]],
  ])("%s", (_name, extra, outcome, actions) => {
    const t = move(extra);
    expect(moveOutcome(t)).toBe(outcome);
    expect(actionsFor(t)).toEqual(actions);
  });

  test.each<[TransferState, string[]]>([
    ["Queued", ["pause", "cancel"]],
    ["Retrying", ["pause", "cancel"]],
    ["Paused", ["resume", "cancel"]],
    ["NeedsDecision", ["cancel"]],
    ["Failed", ["retry"]],
    ["Cancelled", []],
    ["Completed", []],
    ["Skipped", []],
  ])("an upload in %s offers %j", (state, actions) => {
    expect(actionsFor(transfer({ state }))).toEqual(actions);
  });

  test.each<[string, Parameters<typeof move>[0], string]>([
    [
      "changed without a message",
      { failedAt: "DeleteSource", error: { kind: "Conflict" }, moveRefusal: "SourceVersionChanged" },
      "Copied, but the original was kept because it changed after it was copied, so the copy is of the earlier version — compare the two before you delete either.",
    ],
    [
      "changed, copy unchecked, with a message",
      { failedAt: "DeleteSource", error: conflict, moveRefusal: "SourceVersionChangedCopyUnverified" },
      "Copied, but the original was kept because it changed after it was copied, and the copy was not checked again: changed",
    ],
    [
      "changed, copy unchecked, without a message",
      { failedAt: "DeleteSource", error: { kind: "Conflict" }, moveRefusal: "SourceVersionChangedCopyUnverified" },
      "Copied, but the original was kept because it changed after it was copied, and the copy was not checked again — compare the two before you delete either.",
    ],
    [
      "version unknown",
      { failedAt: "DeleteSource", error: conflict, moveRefusal: "SourceVersionUnknown" },
      "Copied, but the original was kept because the move could not confirm it is the object that was copied — nothing is known to have been lost, but compare the two before you delete either: changed",
    ],
    [
      "unspecified change",
      { failedAt: "DeleteSource", error: { kind: "Conflict" } },
      "Copied, but the original was kept and may no longer be the version that was copied, so compare the two before you delete either.",
    ],
    [
      "already gone",
      { failedAt: "DeleteSource", error: gone, moveRefusal: "SourceAlreadyGone" },
      "Copied and verified, and the original was already gone — something else removed it while the move was running, so there is nothing left to do: gone",
    ],
    ["removal refused", { failedAt: "DeleteSource", error: { kind: "AccessDenied" } }, "Copied, but the original could not be removed."],
    [
      "removal refused with a message",
      { failedAt: "DeleteSource", error: { kind: "AccessDenied", message: "no" } },
      "Copied, but the original could not be removed: no",
    ],
    [
      "not verified",
      { failedAt: "Verify", error: { kind: "Internal", message: "sizes differ" } },
      "Copied, but the copy could not be checked against the original, so the original was kept: sizes differ",
    ],
    ["copy stage", { failedAt: "Copy", error: { kind: "Network", message: "down." } }, "down. Nothing was copied, and the original is untouched."],
    [
      "no stage",
      { error: null },
      "The original is still there. Quorvane could not tell whether a copy reached the destination, so check it before deleting anything.",
    ],
  ])("error text: %s", (_name, extra, text) => {
    expect(moveErrorText(move({ state: "Failed", ...extra }))).toBe(text);
  });

  test("error text only for failed or cancelled moves; the verification hint only without a source change", () => {
    expect(moveErrorText(transfer({ state: "Failed", error: { kind: "Network", message: "x" } }))).toBeNull();
    expect(moveErrorText(move({ state: "Completed" }))).toBeNull();
    const kept = { state: "Failed" as const, failedAt: "DeleteSource" as const, error: { kind: "AccessDenied" as const } };
    expect(verificationHint(move({ ...kept, verification: { method: "Checksum", algorithm: "CRC64NVME" } }))).toBe(
      "The copy was checked against the original by CRC64NVME checksum.",
    );
    expect(verificationHint(move({ ...kept, verification: { method: "SizeOnly" } }))).toBe("The copy was checked against the original by size only.");
    expect(
      verificationHint(move({ ...kept, error: conflict, moveRefusal: "SourceVersionChanged", verification: { method: "SizeOnly" } })),
    ).toBeNull();
  });
});
