import type { SyncJob, SyncJobStatus, SyncLogEntry } from "../../../../ui/src/ipc/sync";

export function status(jobId: string, over: Partial<SyncJobStatus> = {}): SyncJobStatus {
  return {
    jobId,
    state: "Idle",
    waitingReason: null,
    lastRunStartedAt: null,
    lastRunFinishedAt: null,
    lastSuccessAt: null,
    nextRunAt: null,
    pending: 0,
    inFlight: 0,
    failedFiles: 0,
    conflicts: 0,
    lastError: null,
    ...over,
  };
}

export function job(n: number, over: Partial<SyncJob> = {}): SyncJob {
  const jobId = `sync-${n}`;
  return {
    jobId,
    accountContextId: "acc-1",
    bucket: `bucket-${n}`,
    prefix: "",
    folderPath: `/home/me/folder-${n}`,
    direction: "TwoWay",
    intervalSecs: 300,
    enabled: true,
    createdAt: 1_700_000_000_000 + n,
    status: status(jobId, over.enabled === false ? { state: "Disabled" } : {}),
    ...over,
  };
}

export function entry(jobId: string, seq: number, over: Partial<SyncLogEntry> = {}): SyncLogEntry {
  return {
    seq,
    at: 1_700_000_000_000 + seq * 1000,
    jobId,
    level: "Info",
    kind: "Uploaded",
    path: `file-${seq}.txt`,
    conflictPath: null,
    bytes: null,
    attempt: null,
    nextRetryAt: null,
    error: null,
    counts: null,
    ...over,
  };
}

// Entries seq from `from` down to `to`, newest first (as sync_log_get answers).
export function page(jobId: string, from: number, to: number): SyncLogEntry[] {
  const out: SyncLogEntry[] = [];
  for (let s = from; s >= to; s--) out.push(entry(jobId, s));
  return out;
}

export const accounts = [
  {
    accountContextId: "acc-1",
    displayName: "Work",
    source: "AccessKey",
    status: "Connected",
    accountId: "123456789012",
    principalArn: null,
    region: "eu-west-1",
    endpoint: null,
    credentialsExpireAt: null,
    lastConnectedAt: null,
    plaintextOnDisk: false,
    sessionOnly: false,
    locations: [],
  },
] as const;
