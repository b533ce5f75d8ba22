// The words of a sync log row: kind labels, which kinds are problems, the detail text and the
// row's accessible label.

import { displayText } from "../format/displayText";
import { formatBytes, formatCount, formatDateTime } from "../format/numbers";
import type { SyncLogEntry, SyncLogKind } from "../ipc/sync";

export type LogFilter = "all" | "problems";

export const LOG_FILTERS: readonly { value: LogFilter; label: string }[] = [
  { value: "all", label: "All" },
  { value: "problems", label: "Problems" },
];

export const KIND_LABELS: Record<SyncLogKind, string> = {
  CycleStarted: "Cycle started",
  CycleFinished: "Cycle finished",
  CycleFailed: "Cycle failed",
  Uploaded: "Uploaded",
  Downloaded: "Downloaded",
  Conflict: "Conflict",
  Skipped: "Skipped",
  NameCollision: "Name collision",
  Diverged: "Diverged",
  DeletedLocally: "Missing locally",
  Failed: "Failed",
  Retrying: "Retrying",
};

const PROBLEM_KINDS: ReadonlySet<SyncLogKind> = new Set<SyncLogKind>([
  "Conflict",
  "Skipped",
  "NameCollision",
  "Diverged",
  "Failed",
  "Retrying",
]);

export function isProblem(entry: Pick<SyncLogEntry, "kind">): boolean {
  return PROBLEM_KINDS.has(entry.kind);
}

export function filterEntries(entries: readonly SyncLogEntry[], filter: LogFilter): readonly SyncLogEntry[] {
  return filter === "all" ? entries : entries.filter(isProblem);
}

export function detailText(entry: SyncLogEntry, now: number): string {
  const path = entry.path === null ? "" : displayText(entry.path, 200);
  switch (entry.kind) {
    case "CycleFinished": {
      const c = entry.counts;
      if (!c) return "";
      return (
        `${formatCount(c.uploaded)} uploaded, ${formatCount(c.downloaded)} downloaded, ${formatCount(c.conflicts)} ${c.conflicts === 1 ? "conflict" : "conflicts"}, ` +
        `${formatCount(c.skipped)} skipped, ${formatCount(c.failed)} failed · ${formatBytes(c.bytes)}`
      );
    }
    case "Conflict":
      return entry.conflictPath === null
        ? path
        : `${path} — both copies kept, the second as ${displayText(entry.conflictPath, 200)}`;
    case "Retrying": {
      const parts: string[] = [];
      if (entry.attempt !== null) parts.push(`attempt ${formatCount(entry.attempt)}`);
      if (entry.nextRetryAt !== null) {
        parts.push(entry.nextRetryAt <= now ? "trying again now" : `next try ${formatDateTime(entry.nextRetryAt)}`);
      }
      return parts.length === 0 ? path : `${path} — ${parts.join(", ")}`;
    }
    case "Uploaded":
    case "Downloaded":
      return entry.bytes === null ? path : `${path} · ${formatBytes(entry.bytes)}`;
    default:
      return path;
  }
}

export function rowLabel(entry: SyncLogEntry, detail: string): string {
  const head = `${formatDateTime(entry.at)} — ${KIND_LABELS[entry.kind]}`;
  return detail === "" ? head : `${head}: ${detail}`;
}

export function emptyText(filter: LogFilter, total: number): string {
  if (filter === "problems") return "No failures, retries or conflicts in the log.";
  if (total === 0) return "Nothing in the log yet. Entries appear as cycles run.";
  return "Nothing matches this filter.";
}
