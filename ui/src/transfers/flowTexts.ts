// The texts the shell's flows write about transfers before any of their dialogs is drawn: the
// places a waiting transfer names, a copy's location, the notes of a queued download or upload.
// They live apart from the dialogs, which come in chunks of their own.

import { displayText } from "../format/displayText";
import { countOf, formatCount } from "../format/numbers";
import type { ConflictInfo, TransferItem } from "./queueModel";

export const copyLike = (t: TransferItem) => t.direction === "Copy" || t.direction === "Move";

export function existingPlace(t: TransferItem): string | null {
  if (copyLike(t)) return t.destination ? `${t.destination.bucket}/${t.destination.key}` : null;
  if (t.direction === "Upload") return `${t.bucket}/${t.key}`;
  return t.localPath || null;
}

// The scope line of a waiting transfer, with the labels the shell knows.
export function conflictScope(t: TransferItem, accountLabel: string, destinationAccountLabel: string | null): string {
  if (!copyLike(t)) return `${displayText(t.bucket, 120)} · ${accountLabel}`;
  if (!t.destination) return "a destination this transfer does not name";
  return `${displayText(t.destination.bucket, 120)} · ${destinationAccountLabel ?? "an account that is not in your list"}`;
}

// "{bucket} (bucket root) · {account}" or "{bucket}/{prefix} · {account}".
export function locationLabel(bucket: string, prefix: string, account: string): string {
  const b = displayText(bucket, 120);
  return prefix === "" ? `${b} (bucket root) · ${account}` : `${b}/${displayText(prefix, 120)} · ${account}`;
}

// With what was queued: a download of folders that hold only folder markers (keys ending in
// "/") makes empty folders and no file, and says so.
export function downloadNote(n: number, queued: readonly { key: string }[] = []): string {
  const note = `Queued ${formatCount(n)} item${n === 1 ? "" : "s"} for download.`;
  if (queued.length === 0 || !queued.every((t) => t.key.endsWith("/"))) return note;
  const whose = n === 1 ? "its" : "their";
  const folders = queued.length === 1 ? `${whose} empty folder is` : `${whose} ${countOf(queued.length, "empty folder")} are`;
  return `${note} ${n === 1 ? "It holds" : "They hold"} no files, so only ${folders} made.`;
}
export function uploadNote(n: number): string {
  return `Queued ${countOf(n, "item")} for upload.`;
}

// What stands in the way: something stored there (the backend gives its size, and its date when
// it has one), or only another transfer of the queue that is still to write there (neither).
//
//   existing size | existing date | in the way
//   --------------+---------------+-------------------------------------------
//   known         | any           | an object or a file: "already exists"
//   none          | known         | an object or a file: "already exists"
//   none          | none          | another transfer's claim: nothing stored yet
export function claimedOnly(conflict: ConflictInfo | null): boolean {
  return conflict !== null && conflict.existingSize === null && conflict.existingModified === null;
}

// The transfers panel's line for a row that waits for a decision.
export function conflictLine(conflict: ConflictInfo): string {
  const target = displayText(conflict.target, 160);
  return claimedOnly(conflict) ? `Another transfer in the queue writes to ${target}.` : `${target} already exists.`;
}
