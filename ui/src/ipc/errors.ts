// The page error record: the one shape every failure has when it reaches a view.

export const ERROR_KINDS = [
  "AccessDenied",
  "ExpiredToken",
  "InvalidToken",
  "SignatureDoesNotMatch",
  "MfaRequired",
  "AccountMismatch",
  "CredentialStoreUnavailable",
  "UnknownAccountContext",
  "NoSuchBucket",
  "NoSuchKey",
  "RegionRedirect",
  "Throttled",
  "Network",
  "PathRejected",
  "Conflict",
  "Cancelled",
  "InvalidInput",
  "NotImplemented",
  "UpdateVerificationFailed",
  "UpdateUnavailable",
  "BrowserUnavailable",
  "Internal",
] as const;

export type ErrorKind = (typeof ERROR_KINDS)[number];

const KIND_SET: ReadonlySet<string> = new Set(ERROR_KINDS);

// A backend CoreError as received: "kind", "message" and the kind's own fields, untouched.
export interface CoreError {
  readonly kind: ErrorKind;
  readonly message?: string;
  readonly [field: string]: unknown;
}

export function isCoreError(value: unknown): value is CoreError {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return false;
  const kind = (value as { kind?: unknown }).kind;
  return typeof kind === "string" && KIND_SET.has(kind);
}

export const UNEXPECTED_IPC_FAILURE = "Unexpected IPC failure.";

export function internalError(message: string): CoreError {
  return { kind: "Internal", message };
}

// A record that passes the check is returned as is; a plain text (the framework's own form of
// failure) becomes Internal with that text; anything else becomes Internal with a fixed text.
export function normaliseError(value: unknown): CoreError {
  if (isCoreError(value)) return value;
  if (typeof value === "string") return internalError(value);
  return internalError(UNEXPECTED_IPC_FAILURE);
}

// Reads a text field of an error record, or null when it is missing or not text.
export function errorField(error: CoreError, field: string): string | null {
  const value = error[field];
  return typeof value === "string" ? value : null;
}

// A build without an update key: it never asks for an update, since it could verify none.
export function isWithoutUpdateKey(error: CoreError | null | undefined): boolean {
  return !!error && error.kind === "UpdateUnavailable" && error["reason"] === "NoUpdateKey";
}

export function isPackageManaged(error: CoreError | null | undefined): boolean {
  return !!error && error.kind === "UpdateUnavailable" && error["reason"] === "PackageManaged";
}
