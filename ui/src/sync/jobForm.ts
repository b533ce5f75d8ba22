// The sync job form's checks and requests, apart from its view: the interval text, the
// normalised prefix, the local refusals, the create request and the update diff, and how a
// backend refusal is put beside its field.

import type { CoreError } from "../ipc/errors";
import type { CreateSyncJobRequest, SyncDirection, SyncJob, UpdateSyncJobRequest } from "../ipc/sync";
import { intervalMinutes } from "./syncTexts";

export const MAX_INTERVAL_MINUTES = 1440;
export const INTERVAL_ERROR = `Enter a whole number of minutes between 1 and ${MAX_INTERVAL_MINUTES} (24 hours).`;
export const BUCKET_REQUIRED = "A bucket name is required.";
export const FOLDER_REQUIRED = "Choose the folder on this computer to keep in step.";
export const NO_ACCOUNT = "Add an account before making a sync job.";

export type FormField = "bucket" | "prefix" | "folder" | "intervalSecs";
export type FieldErrors = Partial<Record<FormField, string>>;
const FORM_FIELDS: readonly string[] = ["bucket", "prefix", "folder", "intervalSecs"];

export interface PickedFolder {
  grantId: string;
  path: string;
}

export interface FormValues {
  bucket: string;
  prefix: string;
  folder: PickedFolder | null;
  direction: SyncDirection;
  interval: string;
  enabled: boolean;
}

export function initialValues(job: SyncJob | null): FormValues {
  return {
    bucket: job?.bucket ?? "",
    prefix: job?.prefix ?? "",
    folder: null,
    direction: job?.direction ?? "Upload",
    interval: job ? String(intervalMinutes(job.intervalSecs)) : "5",
    enabled: job?.enabled ?? true,
  };
}

// Minutes, or null when the text is not a whole number from 1 to 1440.
export function parseInterval(text: string): number | null {
  const t = text.trim();
  if (!/^[0-9]+$/.test(t)) return null;
  const n = Number(t);
  if (!Number.isSafeInteger(n) || n < 1 || n > MAX_INTERVAL_MINUTES) return null;
  return n;
}

// Leading "/" removed; empty stays empty; otherwise a trailing "/" is added when missing.
export function normalisePrefix(text: string): string {
  const p = text.replace(/^\/+/, "");
  if (p === "") return "";
  return p.endsWith("/") ? p : `${p}/`;
}

export function localErrors(values: FormValues, job: SyncJob | null, accountId: string | null): FieldErrors {
  const errors: FieldErrors = {};
  if (values.bucket.trim() === "") errors.bucket = BUCKET_REQUIRED;
  if (parseInterval(values.interval) === null) errors.intervalSecs = INTERVAL_ERROR;
  if (!job && !values.folder) errors.folder = FOLDER_REQUIRED;
  if (!job && accountId === null) errors.bucket = NO_ACCOUNT;
  return errors;
}

// Call only after localErrors found nothing.
export function createRequest(values: FormValues, accountId: string): CreateSyncJobRequest {
  return {
    accountContextId: accountId,
    bucket: values.bucket.trim(),
    prefix: normalisePrefix(values.prefix),
    folder: values.folder?.grantId ?? "",
    direction: values.direction,
    intervalSecs: (parseInterval(values.interval) ?? 0) * 60,
    enabled: values.enabled,
  };
}

// The job id and only what differs from the job.
export function updateRequest(values: FormValues, job: SyncJob): UpdateSyncJobRequest {
  const request: UpdateSyncJobRequest = { jobId: job.jobId };
  if (values.folder) request.folder = values.folder.grantId;
  const bucket = values.bucket.trim();
  if (bucket !== job.bucket) request.bucket = bucket;
  const prefix = normalisePrefix(values.prefix);
  if (prefix !== job.prefix) request.prefix = prefix;
  if (values.direction !== job.direction) request.direction = values.direction;
  const seconds = (parseInterval(values.interval) ?? 0) * 60;
  if (seconds !== job.intervalSecs) request.intervalSecs = seconds;
  if (values.enabled !== job.enabled) request.enabled = values.enabled;
  return request;
}

// Pointing an existing job somewhere else (a new folder, bucket or prefix).
export function repoints(values: FormValues, job: SyncJob | null): boolean {
  if (!job) return false;
  return values.folder !== null || values.bucket.trim() !== job.bucket || normalisePrefix(values.prefix) !== job.prefix;
}

// A refusal of one of the form's fields goes beside it; anything else is the general error.
// The backend refuses a folder (a drive root, the app's own data, another job's folder, a name
// that is not valid text) as PathRejected keyed by the folder: that is the folder field's too.
export function sortRefusal(error: CoreError): { field: FormField; message: string } | null {
  if (error.kind === "PathRejected") {
    return { field: "folder", message: typeof error.message === "string" ? error.message : "" };
  }
  if (error.kind !== "InvalidInput") return null;
  const field = error["field"];
  if (typeof field !== "string" || !FORM_FIELDS.includes(field)) return null;
  return { field: field as FormField, message: typeof error.message === "string" ? error.message : "" };
}
