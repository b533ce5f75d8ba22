// The actions on the selected sync job, in one table: their labels, why one cannot act, and
// what the sync view is asked to do. The job's action strip is drawn from this table.

import type { SyncJob } from "../ipc/sync";
import { RUN_NOW_OFF_REASON } from "../sync/syncTexts";

export type SyncJobCommand = "runNow" | "edit" | "remove";

export interface SyncJobActionDef {
  id: SyncJobCommand;
  label: string;
  danger?: boolean;
  // Focusable but unable to act, for this reason.
  reason: (job: SyncJob) => string | null;
}

export const SYNC_JOB_ACTIONS: readonly SyncJobActionDef[] = [
  { id: "runNow", label: "Run now", reason: (job) => (job.enabled ? null : RUN_NOW_OFF_REASON) },
  { id: "edit", label: "Edit", reason: () => null },
  { id: "remove", label: "Remove", danger: true, reason: () => null },
];
