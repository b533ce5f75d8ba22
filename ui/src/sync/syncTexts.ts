// The words of the sync views: states, directions, intervals, job labels and the notices of a
// waiting job. Pure functions, so the view and its tests read the same texts.

import { displayText } from "../format/displayText";
import { formatCount } from "../format/numbers";
import type { CoreError } from "../ipc/errors";
import type { SyncDirection, SyncJob, SyncJobStatus, SyncState, WaitingReason } from "../ipc/sync";

export const MAX_SYNC_JOBS = 50;

export type BadgeTone = "neutral" | "ok" | "warn" | "error";

export const STATE_TONES: Record<SyncState, BadgeTone> = {
  Disabled: "neutral",
  Idle: "neutral",
  Scanning: "ok",
  Transferring: "ok",
  Waiting: "warn",
  Error: "error",
};

export const WAITING_REASONS: Record<WaitingReason, string> = {
  AccountNotConnected: "account not connected",
  FolderUnavailable: "folder unavailable",
  Backoff: "retrying after a problem",
};

export function stateLabel(status: Pick<SyncJobStatus, "state" | "waitingReason">): string {
  if (status.state === "Waiting") {
    return status.waitingReason ? `Waiting — ${WAITING_REASONS[status.waitingReason]}` : "Waiting";
  }
  return status.state;
}

export const DIRECTION_LABELS: Record<SyncDirection, string> = {
  Upload: "Upload",
  Download: "Download",
  TwoWay: "Two-way",
};

export const DIRECTION_ARROWS: Record<SyncDirection, string> = {
  Upload: "→",
  Download: "←",
  TwoWay: "↔",
};

export function intervalMinutes(intervalSecs: number): number {
  return Math.max(1, Math.round(intervalSecs / 60));
}

const plural = (n: number, noun: string) => `${n} ${noun}${n === 1 ? "" : "s"}`;

export function intervalText(intervalSecs: number): string {
  const m = intervalMinutes(intervalSecs);
  if (m < 60) return `Every ${plural(m, "minute")}`;
  const h = Math.floor(m / 60);
  const r = m % 60;
  return `Every ${plural(h, "hour")}${r > 0 ? ` ${plural(r, "minute")}` : ""}`;
}

export const ACCOUNT_GONE = "Account no longer configured";

export function folderEnd(job: Pick<SyncJob, "folderPath">): string {
  return displayText(job.folderPath, 200);
}

export function bucketEnd(job: Pick<SyncJob, "bucket" | "prefix">): string {
  if (job.prefix === "") return displayText(job.bucket, 80);
  return `${displayText(job.bucket, 80)}/${displayText(job.prefix, 160)}`;
}

// "{folder end} {arrow} {bucket end}": the log's job label.
export function shortJobLabel(job: SyncJob): string {
  return `${folderEnd(job)} ${DIRECTION_ARROWS[job.direction]} ${bucketEnd(job)}`;
}

// The label for assistive technology and the remove confirmation.
export function fullJobLabel(job: SyncJob, account: string | null): string {
  return (
    `${account ?? ACCOUNT_GONE} · ${shortJobLabel(job)} — ${DIRECTION_LABELS[job.direction]}, ` +
    `${intervalText(job.intervalSecs).toLowerCase()}, ${stateLabel(job.status)}`
  );
}

export function metaLine(job: SyncJob, account: string | null): string {
  const line = `${account ?? ACCOUNT_GONE} · ${DIRECTION_LABELS[job.direction]} · ${intervalText(job.intervalSecs)}`;
  return job.enabled ? line : `${line} · off`;
}

export function countsTexts(status: SyncJobStatus): string[] {
  return [
    `Pending ${formatCount(status.pending)}`,
    `Failed ${formatCount(status.failedFiles)}`,
    `Conflicts ${formatCount(status.conflicts)}`,
  ];
}

export function trayNote(keepRunningInTray: boolean, trayAvailable: boolean, macOs: boolean): string {
  if (keepRunningInTray && trayAvailable) {
    const place = macOs ? "menu bar" : "system tray";
    return `Sync keeps running in the ${place} when you close the window. Quit Quorvane from its icon there to stop it.`;
  }
  return "Sync runs while Quorvane is open. Closing the app stops it until you open it again.";
}

export const LIMIT_REASON =
  "This install already has 50 sync jobs, which is the most it can hold. Remove one to add another.";
export const RUN_NOW_OFF_REASON = "Turn the job on to run it now.";

export interface WaitingNotice {
  text: string;
  action: "connect" | "editFolder" | null;
  actionLabel: string | null;
}

export const WAITING_NOTICES: Record<WaitingReason, WaitingNotice> = {
  AccountNotConnected: {
    text: "Quorvane holds no usable credentials for this job's account, so the cycle did not run. Connect the account and the next cycle picks up where it left off.",
    action: "connect",
    actionLabel: "Connect account",
  },
  FolderUnavailable: {
    text: "The job's folder is not there — an external drive that is unplugged, a network share that is not mounted, or a folder that has been moved or renamed. Nothing was deleted in the bucket. Plug it back in, or edit the job and pick the folder again.",
    action: "editFolder",
    actionLabel: "Edit folder",
  },
  Backoff: {
    text: "Something went wrong last cycle — the network, the service, or a rate limit — and Quorvane is waiting before it tries again. It keeps trying on its own; nothing is lost in the meantime.",
    action: null,
    actionLabel: null,
  },
};

// The core's own sentence for a refusal of the job's folder or of its settings (a PathRejected
// error states what was found and how to go on), or null for any other error.
export function folderRefusalText(error: CoreError | null | undefined): string | null {
  if (!error || error.kind !== "PathRejected") return null;
  const message = typeof error.message === "string" ? error.message.trim() : "";
  return message === "" ? null : message;
}

// The waiting notice's text: a folder refused in the core's words, the reason's own otherwise.
export function waitingText(status: Pick<SyncJobStatus, "waitingReason" | "lastError">): string | null {
  if (!status.waitingReason) return null;
  const own = status.waitingReason === "FolderUnavailable" ? folderRefusalText(status.lastError) : null;
  return own ?? WAITING_NOTICES[status.waitingReason].text;
}

// A cycle that synced the folder but held part of it back (a drive inside it that is away, or
// another drive in its place) ends with the core's sentence for it on a status that is neither
// failing nor waiting; null when nothing is held back.
export function heldBackText(status: Pick<SyncJobStatus, "state" | "waitingReason" | "lastError">): string | null {
  if (status.state === "Error" || status.waitingReason) return null;
  return folderRefusalText(status.lastError);
}

// The tray's status line from the same statuses the view shows: jobs in Error need attention,
// Scanning or Transferring ones are syncing, Waiting ones wait; otherwise Idle while any job is
// on. Kept word for word with the tray, so the window and the tray never disagree.
export function syncSummary(jobs: readonly Pick<SyncJob, "enabled" | "status">[]): string {
  let enabled = 0;
  let active = 0;
  let waiting = 0;
  let failing = 0;
  for (const job of jobs) {
    if (job.enabled) enabled += 1;
    switch (job.status.state) {
      case "Scanning":
      case "Transferring":
        active += 1;
        break;
      case "Waiting":
        waiting += 1;
        break;
      case "Error":
        failing += 1;
        break;
      default:
        break;
    }
  }
  if (failing > 0) return `${failing} ${failing === 1 ? "needs" : "need"} attention`;
  if (active > 0) return `Syncing ${active}`;
  if (waiting > 0) return `${waiting} waiting`;
  if (enabled > 0) return "Idle";
  return "No sync jobs";
}
