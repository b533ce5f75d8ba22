// Checks of a saved location as the user types it (bucket, prefix, region), with the same rules
// the backend applies, plus the reading of pasted addresses (s3:// URLs and S3 ARNs) and the
// labels of a location.

import type { CoreError } from "../ipc/errors";
import type { AccountLocation, AccountSummary } from "../ipc/types";
import { displayText } from "../format/displayText";

export const MAX_BUCKET_LENGTH = 255;
export const MIN_S3_BUCKET_LENGTH = 3;
export const MAX_S3_BUCKET_LENGTH = 63;
export const MAX_PREFIX_BYTES = 1024;
export const MAX_REGION_LENGTH = 32;
export const BUCKET_LABEL_LENGTH = 120;
export const DEFAULT_PREFIX_WIDTH = 48;
export const TITLE_LENGTH = 300;

export const PASTED_PATH_WITH_PREFIX =
  "That path already names a prefix. Clear the prefix field, or paste the bucket name on its own.";
export const DUPLICATE_LOCATION = "That bucket and prefix are already in this account's locations.";

export interface LocationInput {
  bucket: string;
  prefix: string;
  region: string;
}

export interface LocationFieldErrors {
  bucket?: string;
  prefix?: string;
  region?: string;
}

export type LocationField = keyof LocationFieldErrors;

const SCHEME = "s3://";
const ARN_MARKER = ":s3:::";

export function normalisePrefix(text: string): string {
  let start = 0;
  while (start < text.length && text[start] === "/") start++;
  const rest = text.slice(start);
  if (rest === "") return "";
  return rest.endsWith("/") ? rest : rest + "/";
}

export function s3ArnPath(text: string): string | null {
  if (!text.toLowerCase().startsWith("arn:")) return null;
  const at = text.indexOf(ARN_MARKER);
  return at < 0 ? null : text.slice(at + ARN_MARKER.length);
}

export function isLocationAddress(text: string): boolean {
  const trimmed = text.trim();
  return trimmed.toLowerCase().startsWith(SCHEME) || s3ArnPath(trimmed) !== null;
}

export function locationPath(text: string): string | null {
  if (text.toLowerCase().startsWith(SCHEME)) return text.slice(SCHEME.length);
  const arn = s3ArnPath(text);
  if (arn !== null) return arn;
  return text.includes("/") ? text : null;
}

export function parseLocationText(text: string): { bucket: string; prefix: string } | null {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  const path = locationPath(trimmed);
  if (path === null) return null;
  const slash = path.indexOf("/");
  if (slash < 0) return { bucket: path, prefix: "" };
  return { bucket: path.slice(0, slash), prefix: normalisePrefix(path.slice(slash + 1)) };
}

export function optionalText(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === "" ? null : trimmed;
}

export function hasControlCharacters(text: string): boolean {
  for (const ch of text) {
    const code = ch.codePointAt(0) ?? 0;
    if (code <= 31 || (code >= 127 && code <= 159)) return true;
  }
  return false;
}

export function isValidRegion(text: string): boolean {
  if (text.length === 0 || text.length > MAX_REGION_LENGTH) return false;
  if (!/^[a-z0-9-]+$/.test(text)) return false;
  return !text.startsWith("-") && !text.endsWith("-");
}

function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

function looksLikeIpAddress(name: string): boolean {
  const parts = name.split(".");
  if (parts.length !== 4) return false;
  return parts.every((p) => /^[0-9]{1,3}$/.test(p) && Number(p) <= 255);
}

// The first failing rule wins; the rules from the length range on hold only under AWS naming
// (an account with a custom endpoint accepts what its service accepts).
export function checkBucketName(name: string, awsNaming: boolean): string | null {
  if (name === "") return "Enter the name of a bucket.";
  if (name.length > MAX_BUCKET_LENGTH) return `A bucket name must be at most ${MAX_BUCKET_LENGTH} characters.`;
  if (!/^[A-Za-z0-9._-]+$/.test(name)) return "A bucket name may only contain letters, digits, '.', '-' and '_'.";
  if (name.includes("..") || /^\.+$/.test(name)) return "That is not a valid bucket name.";
  if (!awsNaming) return null;
  if (name.length < MIN_S3_BUCKET_LENGTH || name.length > MAX_S3_BUCKET_LENGTH)
    return `An S3 bucket name is ${MIN_S3_BUCKET_LENGTH} to ${MAX_S3_BUCKET_LENGTH} characters long.`;
  if (!/^[a-z0-9.-]+$/.test(name)) return "An S3 bucket name may only contain lowercase letters, digits, '.' and '-'.";
  if (!/^[a-z0-9]/.test(name) || !/[a-z0-9]$/.test(name))
    return "An S3 bucket name must start and end with a letter or a digit.";
  if (name.includes(".-") || name.includes("-.")) return "An S3 bucket name must not contain '..', '.-' or '-.'.";
  if (looksLikeIpAddress(name)) return "An S3 bucket name must not look like an IP address.";
  return null;
}

export function checkLocationInput(input: LocationInput, awsNaming: boolean = true): LocationFieldErrors {
  const errors: LocationFieldErrors = {};
  const bucket = checkBucketName(input.bucket.trim(), awsNaming);
  if (bucket !== null) errors.bucket = bucket;
  const prefix = normalisePrefix(input.prefix);
  if (hasControlCharacters(prefix)) errors.prefix = "A prefix must not contain control characters.";
  else if (utf8Length(prefix) > MAX_PREFIX_BYTES)
    errors.prefix = `A prefix must be at most ${MAX_PREFIX_BYTES} bytes when UTF-8 encoded.`;
  const region = input.region.trim();
  if (region !== "" && !isValidRegion(region)) errors.region = "That is not a valid AWS region name.";
  return errors;
}

export function isDuplicateLocation(
  saved: readonly AccountLocation[],
  input: Pick<LocationInput, "bucket" | "prefix">,
  editingId: string | null,
): boolean {
  const bucket = input.bucket.trim();
  const prefix = normalisePrefix(input.prefix);
  return saved.some((l) => l.locationId !== editingId && l.bucket === bucket && l.prefix === prefix);
}

const LOCATION_FIELD = /^locations\[(\d+)\]\.(bucket|prefix|region)$/;

// Maps a per-row rejection of accounts_set_locations back to the editor's row and field.
export function locationFieldOfError(error: CoreError): { index: number; field: LocationField } | null {
  if (error.kind !== "InvalidInput") return null;
  const field = error["field"];
  if (typeof field !== "string") return null;
  const m = LOCATION_FIELD.exec(field);
  if (m === null) return null;
  return { index: Number(m[1]), field: m[2] as LocationField };
}

function label(location: Pick<AccountLocation, "bucket" | "prefix">, bucketWidth: number, prefixWidth: number): string {
  const bucket = displayText(location.bucket, bucketWidth);
  if (location.prefix === "") return bucket;
  const prefix = location.prefix.endsWith("/") ? location.prefix.slice(0, -1) : location.prefix;
  return bucket + "/" + displayText(prefix, prefixWidth);
}

export function locationLabel(
  location: Pick<AccountLocation, "bucket" | "prefix">,
  prefixWidth: number = DEFAULT_PREFIX_WIDTH,
): string {
  return label(location, BUCKET_LABEL_LENGTH, prefixWidth);
}

export function locationTitle(location: Pick<AccountLocation, "bucket" | "prefix">): string {
  return label(location, TITLE_LENGTH, TITLE_LENGTH);
}

export function wholeBucketLocations(saved: readonly AccountLocation[]): ReadonlySet<string> {
  return new Set(saved.filter((l) => l.prefix === "").map((l) => l.bucket));
}

export function accountLocations(account: AccountSummary | null | undefined): readonly AccountLocation[] {
  return account?.locations ?? [];
}

export function locationRequest(location: AccountLocation): {
  locationId: string;
  bucket: string;
  prefix: string;
  region: string | null;
} {
  return {
    locationId: location.locationId,
    bucket: location.bucket,
    prefix: location.prefix,
    region: location.region,
  };
}
