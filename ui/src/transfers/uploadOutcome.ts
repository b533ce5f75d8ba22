// What an upload did, for the note of the pane it was started from: the note says what was
// queued while its transfers run and, once every one of them has ended, what became of them, in
// the tone of that outcome, as a copy's note does (a failure is never left standing as "Queued").

import { useCallback, useEffect, useRef, useState } from "react";
import { countOf, formatCount } from "../format/numbers";
import type { Transfer } from "../ipc/transfers";
import { settleCopyBatches, type CopyBatch, type NoteTone, type ToneNote } from "./copyOutcome";
import type { TransferItem, TransferQueueView } from "./queueModel";

// The note once a batch of uploads has ended; null when none of its items was seen ending.
export function uploadOutcomeNote(items: readonly TransferItem[]): ToneNote | null {
  const n = items.length;
  if (n === 0) return null;
  const uploaded = items.filter((i) => i.state === "Completed").length;
  const skipped = items.filter((i) => i.state === "Skipped").length;
  const cancelled = items.filter((i) => i.state === "Cancelled").length;
  const failed = items.filter((i) => i.state === "Failed").length;
  const parts: string[] = [];
  if (failed > 0) parts.push(`${formatCount(failed)} ${failed === 1 ? "upload" : "uploads"} failed — the transfers panel says why.`);
  if (uploaded > 0) parts.push(`Uploaded ${uploaded === n ? countOf(n, "file") : `${formatCount(uploaded)} of ${countOf(n, "file")}`}.`);
  if (skipped > 0) parts.push(`${formatCount(skipped)} skipped, already in the bucket.`);
  if (cancelled > 0) parts.push(`${formatCount(cancelled)} cancelled.`);
  let tone: NoteTone;
  if (uploaded === n) tone = "done";
  else if (failed === 0 && cancelled === 0) tone = "info";
  else tone = uploaded === 0 && failed > 0 ? "failed" : "warning";
  return { text: parts.join(" "), tone };
}

// The shell's tracking: `track` a queued batch with what it was started with; `onDone` gets the
// batch's note once all of it has ended.
export function useUploadOutcomes<T>(view: TransferQueueView, loading: boolean, onDone: (tag: T, note: ToneNote) => void) {
  const batches = useRef<CopyBatch<T>[]>([]);
  const latest = useRef(onDone);
  latest.current = onDone;
  const settle = useCallback((v: TransferQueueView) => {
    if (batches.current.length === 0) return;
    const { pending, done } = settleCopyBatches(batches.current, v);
    batches.current = pending;
    for (const { batch, items } of done) {
      const note = uploadOutcomeNote(items);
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
