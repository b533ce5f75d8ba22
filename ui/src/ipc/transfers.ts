// The records and channel messages of the transfer queue, copy planning and deleting, with
// their decoders. Fields the backend always writes are required; optional move details that a
// message leaves out read as null.

import type { CoreError } from "./errors";
import { array, bool, literal, nullable, num, record, str, tagged, type Decoder } from "./decode";
import { coreError, type BucketVersioning } from "./types";

export const TRANSFER_STATES = [
  "Queued",
  "Running",
  "Paused",
  "NeedsDecision",
  "Retrying",
  "Completed",
  "Skipped",
  "Failed",
  "Cancelled",
] as const;
export type TransferState = (typeof TRANSFER_STATES)[number];
export type TransferDirection = "Upload" | "Download" | "Copy" | "Move";
export type CopyRoute = "ServerSide" | "ViaThisComputer";
export type MoveStage = "Copy" | "Verify" | "DeleteSource";
export type MoveRefusal =
  | "SourceVersionChanged"
  | "SourceVersionChangedCopyUnverified"
  | "SourceVersionUnknown"
  | "SourceAlreadyGone";
export type CopyVerification = { method: "Checksum"; algorithm: string } | { method: "SizeOnly" };
export type ConflictPolicy = "Ask" | "Skip" | "Rename" | "Overwrite";
export type ConflictDecision = "Skip" | "Rename" | "Overwrite";

export interface TransferDestination {
  accountContextId: string;
  bucket: string;
  key: string;
}

export interface Transfer {
  transferId: string;
  direction: TransferDirection;
  accountContextId: string;
  bucket: string;
  key: string;
  // The empty text for copies and moves.
  localPath: string | null;
  remappedLocalName: string | null;
  destination: TransferDestination | null;
  route: CopyRoute | null;
  failedAt: MoveStage | null;
  moveRefusal: MoveRefusal | null;
  verification: CopyVerification | null;
  state: TransferState;
  bytesDone: number;
  bytesTotal: number | null;
  error: CoreError | null;
  createdAt: number;
  // Requests of the transfer still sending (a pause lets them finish), and the bytes the service
  // holds in finished parts (uploads; null where the core does not tell). A backend that writes
  // neither reads as 0 and null.
  partsInFlight: number;
  bytesStored: number | null;
}

const transferState = literal(...TRANSFER_STATES);
const direction = literal("Upload", "Download", "Copy", "Move");
const route = literal("ServerSide", "ViaThisComputer");
const moveStage = literal("Copy", "Verify", "DeleteSource");
const moveRefusal = literal(
  "SourceVersionChanged",
  "SourceVersionChangedCopyUnverified",
  "SourceVersionUnknown",
  "SourceAlreadyGone",
);
const countOrZero: Decoder<number> = (v, p) => (v === null || v === undefined ? 0 : num(v, p));
const verification: Decoder<CopyVerification> = tagged<CopyVerification>("method", {
  Checksum: record({ method: literal("Checksum"), algorithm: str }),
  SizeOnly: record({ method: literal("SizeOnly") }),
});

export const transfer: Decoder<Transfer> = record<Transfer>({
  transferId: str,
  direction,
  accountContextId: str,
  bucket: str,
  key: str,
  localPath: nullable(str),
  remappedLocalName: nullable(str),
  destination: nullable(record<TransferDestination>({ accountContextId: str, bucket: str, key: str })),
  route: nullable(route),
  failedAt: nullable(moveStage),
  moveRefusal: nullable(moveRefusal),
  verification: nullable(verification),
  state: transferState,
  bytesDone: num,
  bytesTotal: nullable(num),
  error: nullable(coreError),
  createdAt: num,
  partsInFlight: countOrZero,
  bytesStored: nullable(num),
});
export const transferList: Decoder<Transfer[]> = array(transfer);

export type TransferEvent =
  | { event: "Added"; transfer: Transfer }
  | {
      event: "Progress";
      transferId: string;
      bytesDone: number;
      bytesTotal: number | null;
      bytesPerSec: number;
      etaSecs: number | null;
      partsInFlight: number;
      bytesStored: number | null;
    }
  | {
      event: "StateChanged";
      transferId: string;
      state: TransferState;
      error: CoreError | null;
      failedAt: MoveStage | null;
      moveRefusal: MoveRefusal | null;
      verification: CopyVerification | null;
      partsInFlight: number;
      bytesStored: number | null;
    }
  | { event: "ConflictDetected"; transferId: string; target: string; existingSize: number | null; existingModified: number | null }
  | { event: "KeyRemapped"; transferId: string; key: string; localName: string }
  | { event: "Removed"; transferId: string };

export const transferEvent: Decoder<TransferEvent> = tagged<TransferEvent>("event", {
  Added: record({ event: literal("Added"), transfer }),
  Progress: record({
    event: literal("Progress"),
    transferId: str,
    bytesDone: num,
    bytesTotal: nullable(num),
    bytesPerSec: (v, p) => (v === null || v === undefined ? 0 : num(v, p)),
    etaSecs: nullable(num),
    partsInFlight: countOrZero,
    bytesStored: nullable(num),
  }),
  StateChanged: record({
    event: literal("StateChanged"),
    transferId: str,
    state: transferState,
    error: nullable(coreError),
    failedAt: nullable(moveStage),
    moveRefusal: nullable(moveRefusal),
    verification: nullable(verification),
    partsInFlight: countOrZero,
    bytesStored: nullable(num),
  }),
  ConflictDetected: record({
    event: literal("ConflictDetected"),
    transferId: str,
    target: str,
    existingSize: nullable(num),
    existingModified: nullable(num),
  }),
  KeyRemapped: record({ event: literal("KeyRemapped"), transferId: str, key: str, localName: str }),
  Removed: record({ event: literal("Removed"), transferId: str }),
});

// Requests of the queue.
export interface EnqueueUploadRequest {
  accountContextId: string;
  bucket: string;
  keyPrefix: string;
  sources: string[];
  onConflict: ConflictPolicy;
  overwriteConfirmed: boolean;
}
export interface EnqueueDownloadRequest {
  accountContextId: string;
  bucket: string;
  keys: string[];
  prefixes: string[];
  destination: string;
  onConflict: ConflictPolicy;
  overwriteConfirmed: boolean;
}
export interface EnqueueCopyRequest {
  copyPlanId: string;
  onConflict: ConflictPolicy;
  overwriteConfirmed: boolean;
  moveConfirmed: boolean;
}
export interface ResolveConflictRequest {
  transferId: string;
  decision: ConflictDecision;
  applyToAll: boolean;
  transferIds?: string[];
  overwriteConfirmed: boolean;
}

// Copy planning.
export type CopyOperation = "Copy" | "Move";
export interface CopyPlanRequest {
  operation: CopyOperation;
  source: { accountContextId: string; bucket: string; basePrefix: string; keys: string[]; prefixes: string[] };
  destination: { accountContextId: string; bucket: string; keyPrefix: string };
}
export interface CopyPlan {
  copyPlanId: string;
  operation: CopyOperation;
  source: { accountContextId: string; bucket: string; basePrefix: string };
  destination: { accountContextId: string; bucket: string; keyPrefix: string };
  route: CopyRoute;
  objectCount: number;
  totalBytes: number;
  existingAtDestination: number;
  unavailableCount: number;
  sampleKeys: string[];
  prefixes: string[];
  needsConfirmation: boolean;
  expiresAt: number;
}
const zeroIfMissing: Decoder<number> = (v, p) => (v === null || v === undefined ? 0 : num(v, p));
export const copyPlan: Decoder<CopyPlan> = record<CopyPlan>({
  copyPlanId: str,
  operation: literal("Copy", "Move"),
  source: record({ accountContextId: str, bucket: str, basePrefix: str }),
  destination: record({ accountContextId: str, bucket: str, keyPrefix: str }),
  route,
  objectCount: num,
  totalBytes: num,
  existingAtDestination: zeroIfMissing,
  unavailableCount: zeroIfMissing,
  sampleKeys: array(str),
  prefixes: (v, p) => (v === null || v === undefined ? [] : array(str)(v, p)),
  needsConfirmation: bool,
  expiresAt: num,
});

// Deleting.
export type DeleteSelection =
  | { mode: "Current"; keys: string[]; prefixes: string[] }
  | { mode: "Versions"; versions: { key: string; versionId: string }[] };
export interface DeletePlanRequest {
  accountContextId: string;
  bucket: string;
  selection: DeleteSelection;
}
export interface DeletePlan {
  deletePlanId: string;
  accountContextId: string;
  bucket: string;
  mode: "Current" | "Versions";
  versioning: BucketVersioning | string;
  recoverable: boolean;
  objectCount: number;
  totalBytes: number;
  sampleKeys: string[];
  prefixes: string[];
  confirmationPhrase: string | null;
  expiresAt: number;
}
export const deletePlan: Decoder<DeletePlan> = record<DeletePlan>({
  deletePlanId: str,
  accountContextId: str,
  bucket: str,
  mode: literal("Current", "Versions"),
  versioning: str,
  recoverable: bool,
  objectCount: num,
  totalBytes: num,
  sampleKeys: array(str),
  prefixes: (v, p) => (v === null || v === undefined ? [] : array(str)(v, p)),
  confirmationPhrase: nullable(str),
  expiresAt: num,
});
export interface DeleteExecuteRequest {
  deletePlanId: string;
  confirmation: string | null;
}
export interface DeleteFailure {
  key: string;
  versionId: string | null;
  reason: string;
  message: string;
}
const deleteFailure: Decoder<DeleteFailure> = record<DeleteFailure>({
  key: str,
  versionId: nullable(str),
  reason: str,
  message: (v, p) => (v === null || v === undefined ? "" : str(v, p)),
});
export type DeleteEvent =
  | { event: "Progress"; deleteId: string; accountContextId: string; bucket: string; deleted: number; failed: number; total: number }
  | { event: "Done"; deleteId: string; accountContextId: string; bucket: string; deleted: number; failures: DeleteFailure[] }
  | {
      event: "Failed";
      deleteId: string;
      accountContextId: string;
      bucket: string;
      deleted: number;
      failures: DeleteFailure[];
      error: CoreError;
    };
export const deleteEvent: Decoder<DeleteEvent> = tagged<DeleteEvent>("event", {
  Progress: record({
    event: literal("Progress"),
    deleteId: str,
    accountContextId: str,
    bucket: str,
    deleted: num,
    failed: num,
    total: num,
  }),
  Done: record({
    event: literal("Done"),
    deleteId: str,
    accountContextId: str,
    bucket: str,
    deleted: num,
    failures: array(deleteFailure),
  }),
  Failed: record({
    event: literal("Failed"),
    deleteId: str,
    accountContextId: str,
    bucket: str,
    deleted: num,
    failures: array(deleteFailure),
    error: coreError,
  }),
});
