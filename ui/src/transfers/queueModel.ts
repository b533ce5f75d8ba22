// The page's model of the transfer queue: a map of items kept in queue order, changed in place
// by the snapshot and by every channel message, and the view the panel renders, derived from it
// as a whole in one pass. Also what a finished move's outcome is, which actions a row offers and
// what a move row says went wrong.

import { countOf, formatCount } from "../format/numbers";
import { displayText } from "../format/displayText";
import type { Transfer, TransferEvent, TransferState } from "../ipc/transfers";

export const PAUSING_MS = 1200;

const ACTIVE: ReadonlySet<TransferState> = new Set(["Queued", "Running", "Paused", "NeedsDecision", "Retrying"]);
const TERMINAL: ReadonlySet<TransferState> = new Set(["Completed", "Skipped", "Failed", "Cancelled"]);
const ATTENTION: ReadonlySet<TransferState> = new Set(["NeedsDecision", "Failed"]);

export const isActive = (s: TransferState) => ACTIVE.has(s);
export const isTerminal = (s: TransferState) => TERMINAL.has(s);
export const needsAttention = (s: TransferState) => ATTENTION.has(s);

export interface ConflictInfo {
  target: string;
  existingSize: number | null;
  existingModified: number | null;
}

export interface TransferItem extends Transfer {
  bytesPerSec: number;
  etaSecs: number | null;
  conflict: ConflictInfo | null;
  pausedProgressAt: number | null;
  pausing: boolean;
}

export type QueueModel = Map<string, TransferItem>;

export function freshItem(t: Transfer): TransferItem {
  return {
    ...t,
    failedAt: t.failedAt ?? null,
    verification: t.verification ?? null,
    moveRefusal: t.moveRefusal ?? null,
    partsInFlight: t.partsInFlight ?? 0,
    bytesStored: t.bytesStored ?? null,
    bytesPerSec: 0,
    etaSecs: null,
    conflict: null,
    pausedProgressAt: null,
    pausing: false,
  };
}

// Applies one channel message in place. A message for an id the model does not hold is ignored,
// except Added. Returns whether anything changed.
export function applyEvent(model: QueueModel, message: TransferEvent, now: number): boolean {
  if (message.event === "Added") {
    model.set(message.transfer.transferId, freshItem(message.transfer));
    return true;
  }
  const item = model.get(message.transferId);
  if (!item) return false;
  // Items are replaced, never changed in place: a view keeps the copy it was derived from, and
  // rows that did not change keep their identity.
  let next: TransferItem;
  switch (message.event) {
    case "Progress": {
      next = { ...item };
      if (item.state === "Paused" && message.bytesDone > item.bytesDone) next.pausedProgressAt = now;
      next.bytesDone = message.bytesDone;
      next.bytesTotal = message.bytesTotal;
      next.partsInFlight = message.partsInFlight ?? 0;
      next.bytesStored = message.bytesStored ?? null;
      if (item.state === "Running") {
        next.bytesPerSec = message.bytesPerSec;
        next.etaSecs = message.etaSecs;
      } else {
        next.bytesPerSec = 0;
        next.etaSecs = null;
      }
      break;
    }
    case "StateChanged": {
      const wasRunning = item.state === "Running";
      next = {
        ...item,
        state: message.state,
        error: message.error ?? null,
        failedAt: message.failedAt ?? null,
        verification: message.verification ?? null,
        moveRefusal: message.moveRefusal ?? null,
        partsInFlight: message.partsInFlight ?? 0,
        bytesStored: message.bytesStored ?? null,
        pausedProgressAt: message.state === "Paused" && wasRunning ? now : null,
      };
      if (message.state !== "Running") {
        next.bytesPerSec = 0;
        next.etaSecs = null;
      }
      if (message.state !== "NeedsDecision") next.conflict = null;
      break;
    }
    case "ConflictDetected":
      next = {
        ...item,
        conflict: { target: message.target, existingSize: message.existingSize, existingModified: message.existingModified },
      };
      break;
    case "KeyRemapped":
      // A download keeps its key and saves under a new local name; an upload writes under a
      // new key; a copy or move under a new destination key.
      if (item.direction === "Download") next = { ...item, remappedLocalName: message.localName };
      else if (item.direction === "Upload") next = { ...item, key: message.key };
      else next = { ...item, destination: item.destination ? { ...item.destination, key: message.key } : null };
      break;
    case "Removed":
      model.delete(message.transferId);
      return true;
  }
  model.set(message.transferId, next);
  return true;
}

export function applySnapshot(model: QueueModel, transfers: readonly Transfer[]): void {
  for (const t of transfers) model.set(t.transferId, freshItem(t));
}

export interface TransferAggregate {
  activeCount: number;
  attentionCount: number;
  finishedCount: number;
  runningCount: number;
  failedCount: number;
  totalCount: number;
  clearableCount: number;
  bytesDone: number;
  bytesTotal: number | null;
  bytesPerSec: number;
  etaSecs: number | null;
  fraction: number | null;
}

export interface TransferQueueView {
  attention: TransferItem[];
  active: TransferItem[];
  finished: TransferItem[];
  aggregate: TransferAggregate;
  remapped: TransferItem[];
  nextRefreshAt: number | null;
}

export const EMPTY_VIEW: TransferQueueView = {
  attention: [],
  active: [],
  finished: [],
  aggregate: {
    activeCount: 0,
    attentionCount: 0,
    finishedCount: 0,
    runningCount: 0,
    failedCount: 0,
    totalCount: 0,
    clearableCount: 0,
    bytesDone: 0,
    bytesTotal: 0,
    bytesPerSec: 0,
    etaSecs: null,
    fraction: null,
  },
  remapped: [],
  nextRefreshAt: null,
};

// Items that show "Pausing…" get a copy with the flag; every other item is passed on as it is
// in the model, so an unchanged row keeps its identity from one view to the next. A paused
// transfer whose parts are still in flight is pausing until the core says they have ended (its
// Progress messages tell); otherwise it is pausing for a moment after its bytes last moved.
export function deriveView(model: QueueModel, now: number): TransferQueueView {
  const attention: TransferItem[] = [];
  const active: TransferItem[] = [];
  const finished: TransferItem[] = [];
  const remapped: TransferItem[] = [];
  const seenRemaps = new Set<string>();
  let nextRefreshAt: number | null = null;
  let runningCount = 0;
  let failedCount = 0;
  let clearableCount = 0;
  let activeStateCount = 0;
  let bytesDone = 0;
  let bytesTotal: number | null = 0;
  let bytesPerSec = 0;
  for (let item of model.values()) {
    if (item.state === "Paused" && item.partsInFlight > 0) {
      if (!item.pausing) item = { ...item, pausing: true };
    } else if (item.state === "Paused" && item.pausedProgressAt !== null && item.pausedProgressAt + PAUSING_MS > now) {
      const ends = item.pausedProgressAt + PAUSING_MS;
      item = { ...item, pausing: true };
      if (nextRefreshAt === null || ends < nextRefreshAt) nextRefreshAt = ends;
    } else if (item.pausing) {
      item = { ...item, pausing: false };
    }
    if (item.remappedLocalName !== null) {
      const id = [item.accountContextId, item.bucket, item.key, item.localPath ?? ""].join("\u0000");
      if (!seenRemaps.has(id)) {
        seenRemaps.add(id);
        remapped.push(item);
      }
    }
    if (item.state === "Running") runningCount += 1;
    if (item.state === "Failed") failedCount += 1;
    if (isTerminal(item.state)) clearableCount += 1;
    if (isActive(item.state)) {
      activeStateCount += 1;
      bytesDone += item.bytesDone;
      bytesTotal = bytesTotal === null || item.bytesTotal === null ? null : bytesTotal + item.bytesTotal;
      bytesPerSec += item.bytesPerSec;
    }
    if (needsAttention(item.state)) attention.push(item);
    else if (isActive(item.state)) active.push(item);
    else finished.push(item);
  }
  finished.reverse();
  const etaSecs = bytesTotal !== null && bytesPerSec > 0 ? Math.max(0, bytesTotal - bytesDone) / bytesPerSec : null;
  const fraction = bytesTotal !== null && bytesTotal !== 0 ? Math.min(1, bytesDone / bytesTotal) : null;
  return {
    attention,
    active,
    finished,
    remapped,
    nextRefreshAt,
    aggregate: {
      activeCount: activeStateCount,
      attentionCount: attention.length,
      finishedCount: finished.length,
      runningCount,
      failedCount,
      totalCount: model.size,
      clearableCount,
      bytesDone,
      bytesTotal,
      bytesPerSec,
      etaSecs,
      fraction,
    },
  };
}

// A running transfer whose bytes are all across: what is left is completing it and reading it
// back, which takes no measurable time per byte.
export function allBytesAcross(item: TransferItem): boolean {
  return item.bytesTotal !== null && item.bytesTotal > 0 && item.bytesDone >= item.bytesTotal;
}

export function summaryText(view: TransferQueueView): string {
  if (view.aggregate.totalCount === 0) return "No transfers";
  const parts: string[] = [];
  const waiting = view.attention.filter((i) => i.state === "NeedsDecision").length;
  if (waiting > 0) parts.push(`${countOf(waiting, "item")} waiting for you`);
  if (view.attention.length > 0 && view.aggregate.failedCount > 0) parts.push(`${formatCount(view.aggregate.failedCount)} failed`);
  // A paused transfer is not in progress: it is counted on its own.
  const paused = view.active.filter((i) => i.state === "Paused").length;
  const moving = view.active.length - paused;
  if (moving > 0) parts.push(`${countOf(moving, "item")} in progress`);
  if (paused > 0) parts.push(`${formatCount(paused)} paused`);
  if (view.aggregate.finishedCount > 0) parts.push(`${formatCount(view.aggregate.finishedCount)} finished`);
  return parts.join(" · ");
}

// Finished moves.

export const MOVE_OUTCOMES = [
  "moved",
  "sourceAlreadyGone",
  "copiedUnverified",
  "copiedSourceChanged",
  "copiedOriginalKept",
  "failed",
  "skipped",
] as const;
export type MoveOutcome = (typeof MOVE_OUTCOMES)[number];
export type SourceChangeKind = "changed" | "changedCopyUnchecked" | "versionUnknown" | "unspecified";

type MoveFields = Pick<TransferItem, "direction" | "state" | "failedAt" | "moveRefusal" | "error">;

export function sourceChangeKind(t: MoveFields): SourceChangeKind | null {
  if (t.failedAt !== "DeleteSource" || t.error?.kind !== "Conflict") return null;
  switch (t.moveRefusal) {
    case "SourceVersionChanged":
      return "changed";
    case "SourceVersionChangedCopyUnverified":
      return "changedCopyUnchecked";
    case "SourceVersionUnknown":
      return "versionUnknown";
    default:
      return "unspecified";
  }
}

export function sourceAlreadyGone(t: MoveFields): boolean {
  return t.failedAt === "DeleteSource" && t.error?.kind === "NoSuchKey" && t.moveRefusal === "SourceAlreadyGone";
}

export function moveOutcome(t: MoveFields): MoveOutcome | null {
  if (t.direction !== "Move" || !isTerminal(t.state)) return null;
  if (t.state === "Completed") return "moved";
  if (t.state === "Skipped") return "skipped";
  switch (t.failedAt) {
    case "Verify":
      return "copiedUnverified";
    case "DeleteSource":
      if (sourceChangeKind(t) !== null) return "copiedSourceChanged";
      return sourceAlreadyGone(t) ? "sourceAlreadyGone" : "copiedOriginalKept";
    default:
      return "failed";
  }
}

export type TransferAction = "pause" | "resume" | "cancel" | "retry";
export const ACTION_LABELS: Record<TransferAction, string> = {
  pause: "Pause",
  resume: "Resume",
  cancel: "Cancel",
  retry: "Retry",
};

function retryable(t: MoveFields): boolean {
  return sourceChangeKind(t) !== "changedCopyUnchecked" && !sourceAlreadyGone(t);
}

export function actionsFor(t: MoveFields): TransferAction[] {
  switch (t.state) {
    case "Queued":
    case "Running":
    case "Retrying":
      return ["pause", "cancel"];
    case "Paused":
      return ["resume", "cancel"];
    case "NeedsDecision":
      return ["cancel"];
    case "Failed":
      return retryable(t) ? ["retry"] : [];
    case "Cancelled": {
      const outcome = moveOutcome(t);
      const copyExists = outcome === "copiedUnverified" || outcome === "copiedOriginalKept" || outcome === "copiedSourceChanged";
      return copyExists && retryable(t) ? ["retry"] : [];
    }
    default:
      return [];
  }
}

// What a failed or cancelled move row says; null for every other row.
export function moveErrorText(t: MoveFields): string | null {
  if (t.direction !== "Move" || (t.state !== "Failed" && t.state !== "Cancelled")) return null;
  const m = t.error?.message ? t.error.message : null;
  const tail = (sentence: string) => (m === null ? `${sentence}.` : `${sentence}: ${m}`);
  switch (t.failedAt) {
    case "DeleteSource": {
      const kind = sourceChangeKind(t);
      if (kind === "changed") {
        return tail(
          "Copied, but the original was kept because it changed after it was copied, so the copy is of the earlier version — compare the two before you delete either",
        );
      }
      if (kind === "changedCopyUnchecked") {
        return m === null
          ? "Copied, but the original was kept because it changed after it was copied, and the copy was not checked again — compare the two before you delete either."
          : `Copied, but the original was kept because it changed after it was copied, and the copy was not checked again: ${m}`;
      }
      if (kind === "versionUnknown") {
        return tail(
          "Copied, but the original was kept because the move could not confirm it is the object that was copied — nothing is known to have been lost, but compare the two before you delete either",
        );
      }
      if (kind === "unspecified") {
        return tail(
          "Copied, but the original was kept and may no longer be the version that was copied, so compare the two before you delete either",
        );
      }
      if (sourceAlreadyGone(t)) {
        return tail(
          "Copied and verified, and the original was already gone — something else removed it while the move was running, so there is nothing left to do",
        );
      }
      return tail("Copied, but the original could not be removed");
    }
    case "Verify":
      return tail("Copied, but the copy could not be checked against the original, so the original was kept");
    case "Copy": {
      const s = "Nothing was copied, and the original is untouched.";
      return m === null ? s : `${m} ${s}`;
    }
    default: {
      const s =
        "The original is still there. Quorvane could not tell whether a copy reached the destination, so check it before deleting anything.";
      return m === null ? s : `${m} ${s}`;
    }
  }
}

export function verificationHint(t: Pick<TransferItem, "direction" | "state" | "failedAt" | "moveRefusal" | "error" | "verification">): string | null {
  if (t.direction !== "Move" || !isTerminal(t.state) || t.failedAt !== "DeleteSource") return null;
  if (sourceChangeKind(t) !== null || t.verification === null) return null;
  const how = t.verification.method === "Checksum" ? `by ${displayText(t.verification.algorithm, 20)} checksum` : "by size only";
  return `The copy was checked against the original ${how}.`;
}

export const STATE_LABELS: Record<TransferState, string> = {
  Queued: "Queued",
  Running: "Running",
  Paused: "Paused",
  NeedsDecision: "Waiting for you",
  Retrying: "Retrying",
  Completed: "Completed",
  Skipped: "Skipped",
  Failed: "Failed",
  Cancelled: "Cancelled",
};

// A pause lets the parts in flight finish: until they have, the row says how many are left.
export function stateLabel(item: Pick<TransferItem, "state" | "pausing" | "partsInFlight">): string {
  if (!item.pausing) return STATE_LABELS[item.state];
  return item.partsInFlight > 0 ? `Pausing — finishing ${countOf(item.partsInFlight, "part")}` : "Pausing…";
}

// A batch of queued transfers followed until each has ended (a copy's or a move's note).
export interface TrackedBatch {
  ids: string[];
  seen: Set<string>;
  finished: Map<string, TransferItem>;
}

// One pass over tracked batches against a view. An id not yet seen keeps its batch waiting; an id
// seen and gone since (cleared from the panel) is left out; an item running again (retried) is
// no longer finished. A batch whose every id has ended or gone is done.
export function settleTrackedBatches<B extends TrackedBatch>(
  batches: readonly B[],
  view: TransferQueueView,
): { pending: B[]; done: B[] } {
  const byId = new Map<string, TransferItem>();
  for (const list of [view.attention, view.active, view.finished]) for (const i of list) byId.set(i.transferId, i);
  const pending: B[] = [];
  const done: B[] = [];
  for (const batch of batches) {
    let waiting = false;
    for (const id of batch.ids) {
      const item = byId.get(id);
      if (!item) {
        if (!batch.seen.has(id)) waiting = true;
        continue;
      }
      batch.seen.add(id);
      if (isTerminal(item.state)) batch.finished.set(id, item);
      else {
        batch.finished.delete(id);
        waiting = true;
      }
    }
    (waiting ? pending : done).push(batch);
  }
  return { pending, done };
}
