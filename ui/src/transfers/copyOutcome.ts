// What a copy or a move did, for the note of the pane it was started from: the note says
// "Copying…" while its transfers run and, once every one of them has ended, what became of them,
// in the tone of that outcome (a failure is never shown as a success).
//
// A failed copy wrote nothing unless the core refused what it had written (its verification
// found the destination not to be the copy): that failure is a Conflict naming the destination
// object, and the note then asks to check the destination instead of saying nothing was written.
// A cancelled copy is only counted: a copy inside S3 may still land after it was cancelled.

import { useCallback, useEffect, useRef, useState } from "react";
import { countOf, formatCount } from "../format/numbers";
import type { Transfer } from "../ipc/transfers";
import {
  moveOutcome,
  settleTrackedBatches,
  type TrackedBatch,
  type TransferItem,
  type TransferQueueView,
} from "./queueModel";

export type NoteTone = "done" | "info" | "warning" | "failed";

export interface ToneNote {
  text: string;
  tone: NoteTone;
}

export interface CopyBatch<T> extends TrackedBatch {
  // What the batch was started with (the shell's ask).
  tag: T;
}

// The batches still running, and those done with the items they saw end.
export function settleCopyBatches<T>(
  batches: readonly CopyBatch<T>[],
  view: TransferQueueView,
): { pending: CopyBatch<T>[]; done: { batch: CopyBatch<T>; items: TransferItem[] }[] } {
  const { pending, done } = settleTrackedBatches(batches, view);
  return { pending, done: done.map((batch) => ({ batch, items: [...batch.finished.values()] })) };
}

// Whether a failed copy may have left something at its destination.
function mayHaveWritten(t: TransferItem): boolean {
  const e = t.error;
  if (!e || e.kind !== "Conflict" || !t.destination) return false;
  return e["target"] === `${t.destination.bucket}/${t.destination.key}`;
}

const sentence = (parts: string[]) => parts.join(" ");

function copyNote(items: readonly TransferItem[], destination: string): ToneNote {
  const n = items.length;
  const copied = items.filter((i) => i.state === "Completed").length;
  const skipped = items.filter((i) => i.state === "Skipped").length;
  const cancelled = items.filter((i) => i.state === "Cancelled").length;
  const failed = items.filter((i) => i.state === "Failed");
  const parts: string[] = [];
  if (failed.length > 0) {
    const what = failed.some(mayHaveWritten)
      ? failed.length === 1
        ? "check what is at the destination before using it"
        : "check what is at their destinations before using it"
      : "nothing was written";
    parts.push(`${formatCount(failed.length)} ${failed.length === 1 ? "copy" : "copies"} failed — ${what}.`);
  }
  if (copied > 0) {
    const count = copied === n ? countOf(n, "object") : `${formatCount(copied)} of ${countOf(n, "object")}`;
    parts.push(`Copied ${count} to ${destination}.`);
  }
  if (skipped > 0) parts.push(`${formatCount(skipped)} skipped, already at the destination.`);
  if (cancelled > 0) parts.push(`${formatCount(cancelled)} cancelled.`);
  let tone: NoteTone;
  if (copied === n) tone = "done";
  else if (failed.length === 0 && cancelled === 0) tone = "info";
  else tone = copied === 0 && failed.length > 0 ? "failed" : "warning";
  return { text: sentence(parts), tone };
}

function moveNote(items: readonly TransferItem[], destination: string): ToneNote {
  const n = items.length;
  let moved = 0;
  let failed = 0;
  let kept = 0;
  let skipped = 0;
  for (const item of items) {
    switch (moveOutcome(item)) {
      case "moved":
      case "sourceAlreadyGone":
        moved += 1;
        break;
      case "failed":
        failed += 1;
        break;
      case "skipped":
        skipped += 1;
        break;
      case null:
        break;
      default:
        kept += 1;
    }
  }
  const parts: string[] = [];
  if (failed > 0) {
    parts.push(`${formatCount(failed)} ${failed === 1 ? "move failed — the original was kept" : "moves failed — the originals were kept"}.`);
  }
  if (kept > 0) {
    parts.push(
      `${formatCount(kept)} ${kept === 1 ? "object was copied but its original kept" : "objects were copied but their originals kept"} — the transfers panel says why.`,
    );
  }
  if (moved > 0) {
    const count = moved === n ? countOf(n, "object") : `${formatCount(moved)} of ${countOf(n, "object")}`;
    parts.push(`Moved ${count} to ${destination}.`);
  }
  if (skipped > 0) parts.push(`${formatCount(skipped)} skipped, already at the destination.`);
  let tone: NoteTone;
  if (moved === n) tone = "done";
  else if (failed === 0 && kept === 0) tone = "info";
  else tone = moved === 0 && kept === 0 ? "failed" : "warning";
  return { text: sentence(parts), tone };
}

// The note once a batch has ended; null when none of its items was seen ending.
export function copyOutcomeNote(operation: "Copy" | "Move", items: readonly TransferItem[], destination: string): ToneNote | null {
  if (items.length === 0) return null;
  return operation === "Move" ? moveNote(items, destination) : copyNote(items, destination);
}

// The shell's tracking: `track` a queued batch with what it was started with; `onDone` gets the
// batch's note once all of it has ended.
export function useCopyOutcomes<T extends { operation: "Copy" | "Move"; destinationLabel: string }>(
  view: TransferQueueView,
  loading: boolean,
  onDone: (tag: T, note: ToneNote) => void,
) {
  const batches = useRef<CopyBatch<T>[]>([]);
  const latest = useRef(onDone);
  latest.current = onDone;
  const settle = useCallback((v: TransferQueueView) => {
    if (batches.current.length === 0) return;
    const { pending, done } = settleCopyBatches(batches.current, v);
    batches.current = pending;
    for (const { batch, items } of done) {
      const note = copyOutcomeNote(batch.tag.operation, items, batch.tag.destinationLabel);
      if (note) latest.current(batch.tag, note);
    }
  }, []);
  // A batch whose transfers all ended before its answer came is settled on the next pass.
  const [tick, setTick] = useState(0);
  const track = useCallback((transfers: readonly Transfer[], tag: T) => {
    const ids = transfers.map((t) => t.transferId);
    if (ids.length === 0) return;
    batches.current.push({ ids, seen: new Set(), finished: new Map(), tag });
    setTick((n) => n + 1);
  }, []);
  useEffect(() => {
    if (!loading) settle(view);
  }, [view, loading, settle, tick]);
  return { track };
}
