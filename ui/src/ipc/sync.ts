// Records of the sync commands and of the sync channel, with their decoders.

import type { CoreError } from "./errors";
import { array, bool, literal, nullable, num, record, str, tagged, type Decoder } from "./decode";
import { coreError } from "./types";

export type SyncDirection = "Upload" | "Download" | "TwoWay";
export type SyncState = "Disabled" | "Idle" | "Scanning" | "Transferring" | "Waiting" | "Error";
export type WaitingReason = "AccountNotConnected" | "FolderUnavailable" | "Backoff";

export interface SyncJobStatus {
  jobId: string;
  state: SyncState;
  waitingReason: WaitingReason | null;
  lastRunStartedAt: number | null;
  lastRunFinishedAt: number | null;
  lastSuccessAt: number | null;
  nextRunAt: number | null;
  pending: number;
  inFlight: number;
  failedFiles: number;
  conflicts: number;
  lastError: CoreError | null;
}

export const syncDirection: Decoder<SyncDirection> = literal("Upload", "Download", "TwoWay");

export const syncJobStatus: Decoder<SyncJobStatus> = record<SyncJobStatus>({
  jobId: str,
  state: literal("Disabled", "Idle", "Scanning", "Transferring", "Waiting", "Error"),
  waitingReason: nullable(literal("AccountNotConnected", "FolderUnavailable", "Backoff")),
  lastRunStartedAt: nullable(num),
  lastRunFinishedAt: nullable(num),
  lastSuccessAt: nullable(num),
  nextRunAt: nullable(num),
  pending: num,
  inFlight: num,
  failedFiles: num,
  conflicts: num,
  lastError: nullable(coreError),
});

export interface SyncJob {
  jobId: string;
  accountContextId: string;
  bucket: string;
  prefix: string;
  folderPath: string;
  direction: SyncDirection;
  intervalSecs: number;
  enabled: boolean;
  createdAt: number;
  status: SyncJobStatus;
}

export const syncJob: Decoder<SyncJob> = record<SyncJob>({
  jobId: str,
  accountContextId: str,
  bucket: str,
  prefix: str,
  folderPath: str,
  direction: syncDirection,
  intervalSecs: num,
  enabled: bool,
  createdAt: num,
  status: syncJobStatus,
});

export const syncJobList: Decoder<SyncJob[]> = array(syncJob);
export const syncStatusList: Decoder<SyncJobStatus[]> = array(syncJobStatus);

export type SyncLogLevel = "Info" | "Warn" | "Error";
export type SyncLogKind =
  | "CycleStarted"
  | "CycleFinished"
  | "CycleFailed"
  | "Uploaded"
  | "Downloaded"
  | "Conflict"
  | "Skipped"
  | "NameCollision"
  | "Diverged"
  | "DeletedLocally"
  | "Failed"
  | "Retrying";

export interface SyncCycleCounts {
  uploaded: number;
  downloaded: number;
  conflicts: number;
  skipped: number;
  failed: number;
  bytes: number;
}

export interface SyncLogEntry {
  seq: number;
  at: number;
  jobId: string;
  level: SyncLogLevel;
  kind: SyncLogKind;
  path: string | null;
  conflictPath: string | null;
  bytes: number | null;
  attempt: number | null;
  nextRetryAt: number | null;
  error: CoreError | null;
  counts: SyncCycleCounts | null;
}

export const syncLogEntry: Decoder<SyncLogEntry> = record<SyncLogEntry>({
  seq: num,
  at: num,
  jobId: str,
  level: literal("Info", "Warn", "Error"),
  kind: literal(
    "CycleStarted",
    "CycleFinished",
    "CycleFailed",
    "Uploaded",
    "Downloaded",
    "Conflict",
    "Skipped",
    "NameCollision",
    "Diverged",
    "DeletedLocally",
    "Failed",
    "Retrying",
  ),
  path: nullable(str),
  conflictPath: nullable(str),
  bytes: nullable(num),
  attempt: nullable(num),
  nextRetryAt: nullable(num),
  error: nullable(coreError),
  counts: nullable(
    record<SyncCycleCounts>({ uploaded: num, downloaded: num, conflicts: num, skipped: num, failed: num, bytes: num }),
  ),
});

export const syncLogPage: Decoder<SyncLogEntry[]> = array(syncLogEntry);

export type SyncEvent =
  | { event: "StatusChanged"; jobId: string; status: SyncJobStatus }
  | { event: "LogAppended"; jobId: string; entry: SyncLogEntry };

export const syncEvent: Decoder<SyncEvent> = tagged<SyncEvent>("event", {
  StatusChanged: (v, p) => ({ event: "StatusChanged", ...record({ jobId: str, status: syncJobStatus })(v, p) }),
  LogAppended: (v, p) => ({ event: "LogAppended", ...record({ jobId: str, entry: syncLogEntry })(v, p) }),
});

export interface CreateSyncJobRequest {
  accountContextId: string;
  bucket: string;
  prefix: string;
  folder: string;
  direction: SyncDirection;
  intervalSecs: number;
  enabled: boolean;
}

// Only the fields present change.
export interface UpdateSyncJobRequest {
  jobId: string;
  bucket?: string;
  prefix?: string;
  folder?: string;
  direction?: SyncDirection;
  intervalSecs?: number;
  enabled?: boolean;
}

export interface GetSyncLogRequest {
  jobId: string;
  beforeSeq: number | null;
  limit: number;
}
