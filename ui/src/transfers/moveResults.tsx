// Following queued moves until each has finished, then one summary per batch: how many moved,
// how many were copied but kept their original and why, with buttons that narrow the transfers
// panel to one outcome.

import { useCallback, useEffect, useRef, useState } from "react";
import { countOf, formatCount } from "../format/numbers";
import type { Transfer } from "../ipc/transfers";
import {
  MOVE_OUTCOMES,
  moveOutcome,
  settleTrackedBatches,
  sourceChangeKind,
  type MoveOutcome,
  type TrackedBatch,
  type TransferItem,
  type TransferQueueView,
} from "./queueModel";

export type MoveCounts = Record<MoveOutcome, number>;

export interface MoveResult {
  batchId: string;
  transferIds: string[];
  counts: MoveCounts;
  sourceChangeAsserted: boolean;
  destinationLabel: string;
}

export interface MoveFocus {
  batchId: string;
  outcome: MoveOutcome;
}

export interface MoveBatch extends TrackedBatch {
  batchId: string;
  destinationLabel: string;
}

const zeroCounts = (): MoveCounts => Object.fromEntries(MOVE_OUTCOMES.map((o) => [o, 0])) as MoveCounts;

// One pass over the tracked batches against a view: returns the batches still pending and the
// results of those that finished.
export function settleBatches(batches: readonly MoveBatch[], view: TransferQueueView): { pending: MoveBatch[]; done: MoveResult[] } {
  const settled = settleTrackedBatches(batches, view);
  const done: MoveResult[] = [];
  for (const batch of settled.done) {
    const counts = zeroCounts();
    let total = 0;
    let changed = 0;
    let asserted = 0;
    for (const item of batch.finished.values()) {
      const outcome = moveOutcome(item);
      if (outcome === null) continue;
      counts[outcome] += 1;
      total += 1;
      if (outcome === "copiedSourceChanged") {
        changed += 1;
        const kind = sourceChangeKind(item);
        if (kind === "changed" || kind === "changedCopyUnchecked") asserted += 1;
      }
    }
    if (total > 0) {
      done.push({
        batchId: batch.batchId,
        transferIds: [...batch.ids],
        counts,
        sourceChangeAsserted: changed > 0 && asserted === changed,
        destinationLabel: batch.destinationLabel,
      });
    }
  }
  return { pending: settled.pending, done };
}

export function useMoveResults(view: TransferQueueView, loading: boolean) {
  const batches = useRef<MoveBatch[]>([]);
  const nextNumber = useRef(1);
  const [results, setResults] = useState<MoveResult[]>([]);
  const [tick, setTick] = useState(0);

  const track = useCallback((transfers: readonly Transfer[], destinationLabel: string) => {
    const ids = transfers.filter((t) => t.direction === "Move").map((t) => t.transferId);
    if (ids.length === 0) return;
    batches.current.push({ batchId: `move-batch-${nextNumber.current++}`, ids, destinationLabel, seen: new Set(), finished: new Map() });
    setTick((n) => n + 1);
  }, []);
  const dismiss = useCallback((batchId: string) => setResults((r) => r.filter((x) => x.batchId !== batchId)), []);

  useEffect(() => {
    if (loading || batches.current.length === 0) return;
    const { pending, done } = settleBatches(batches.current, view);
    batches.current = pending;
    if (done.length > 0) setResults((r) => [...r, ...done]);
  }, [view, loading, tick]);

  return { results, track, dismiss };
}

export function outcomeLabel(outcome: MoveOutcome, n: number): string {
  const c = formatCount(n);
  switch (outcome) {
    case "moved":
      return `${c} moved`;
    case "sourceAlreadyGone":
      return `${c} copied and verified, original already gone — nothing to do`;
    case "copiedUnverified":
      return `${c} copied but not verified, original kept`;
    case "copiedSourceChanged":
      return `${c} copied, original kept — check both before deleting`;
    case "copiedOriginalKept":
      return `${c} copied and verified, original kept`;
    case "failed":
      return `${c} failed, original kept`;
    case "skipped":
      return `${c} skipped, already at the destination`;
  }
}

export function moveResultTexts(result: MoveResult): { warning: boolean; title: string; body: string | null } {
  const c = result.counts;
  const total = MOVE_OUTCOMES.reduce((sum, o) => sum + c[o], 0);
  const gone = c.moved + c.sourceAlreadyGone;
  const warning = gone !== total;
  const title = warning
    ? `Moved ${formatCount(gone)} of ${countOf(total, "object")} to ${result.destinationLabel}`
    : `Moved ${countOf(total, "object")} to ${result.destinationLabel}`;
  if (c.moved >= total) return { warning, title, body: null };
  const sentences: string[] = [];
  if (c.copiedOriginalKept > 0) sentences.push("Where the copy was verified and only the removal failed, the original is still there and still yours to delete.");
  if (c.copiedUnverified > 0) {
    sentences.push(
      "Where the copy could not be checked against the original, nothing has shown the copy to be good, so check it before you delete the original.",
    );
  }
  if (c.copiedSourceChanged > 0) {
    sentences.push(
      result.sourceChangeAsserted
        ? "Where the original changed after it was copied, compare it against the copy before you delete either one."
        : "Where the original may no longer be the version that was copied, compare it against the copy before you delete either one.",
    );
  }
  const goneSentence =
    "Where something else had already removed the original, the copy was verified first, so nothing was lost and there is nothing left to do.";
  let body: string;
  if (sentences.length > 0) {
    body = `Some objects are now in both places. ${sentences.join(" ")}`;
    if (c.sourceAlreadyGone > 0) body += ` ${goneSentence}`;
  } else {
    body = c.sourceAlreadyGone > 0 ? goneSentence : "No original was removed unless its copy was verified first, so nothing has been lost.";
  }
  return { warning, title, body };
}

export function MoveResultNotice(props: {
  result: MoveResult;
  focused: MoveOutcome | null;
  onFocus: (outcome: MoveOutcome) => void;
  onDismiss: () => void;
}) {
  const { result } = props;
  const texts = moveResultTexts(result);
  return (
    <div className={texts.warning ? "notice notice--warning" : "notice"} role="status">
      <p className="notice__title">{texts.title}</p>
      {texts.body !== null ? <p className="notice__body">{texts.body}</p> : null}
      <p className="notice__counts">
        {MOVE_OUTCOMES.filter((o) => result.counts[o] > 0).map((o) => (
          <button key={o} type="button" className="btn btn--inline" aria-pressed={props.focused === o} onClick={() => props.onFocus(o)}>
            {outcomeLabel(o, result.counts[o])}
          </button>
        ))}
      </p>
      <div className="notice__actions">
        <button type="button" className="btn btn--small" aria-label={`Dismiss the summary of the move to ${result.destinationLabel}`} onClick={props.onDismiss}>
          Dismiss
        </button>
      </div>
    </div>
  );
}
