// The locations editor's form rules: splitting pasted addresses into bucket and prefix, the
// checks before a save, and the whole list that a save sends.

import type { AccountLocation, SetLocationsRequest } from "../ipc/types";
import {
  DUPLICATE_LOCATION,
  PASTED_PATH_WITH_PREFIX,
  checkLocationInput,
  isDuplicateLocation,
  isLocationAddress,
  locationRequest,
  normalisePrefix,
  optionalText,
  parseLocationText,
  type LocationFieldErrors,
} from "../panes/checks";

export const MAX_LOCATIONS = 100;
export const LOCATION_LIMIT_MESSAGE = "An account can hold at most 100 locations.";

export type LocationInputRow = SetLocationsRequest["locations"][number];

export interface LocationFormTexts {
  bucket: string;
  prefix: string;
  region: string;
}

export interface SplitResult {
  texts: LocationFormTexts;
  // Set: the errors to show now (possibly none); unset: leave the errors as they are.
  errors?: LocationFieldErrors;
}

// Typing in the bucket field: a pasted s3:// address or ARN is split at once.
export function onBucketTyped(texts: LocationFormTexts, typed: string): SplitResult {
  const next = { ...texts, bucket: typed };
  if (!isLocationAddress(typed)) return { texts: next };
  const parsed = parseLocationText(typed);
  if (parsed === null) return { texts: next };
  if (parsed.prefix !== "" && texts.prefix.trim() !== "") {
    return { texts: next, errors: { bucket: PASTED_PATH_WITH_PREFIX } };
  }
  return {
    texts: { ...texts, bucket: parsed.bucket, prefix: parsed.prefix !== "" ? parsed.prefix : texts.prefix },
    errors: {},
  };
}

// Leaving the bucket field also splits the plain form "bucket/folder/…".
export function onBucketLeft(texts: LocationFormTexts): SplitResult {
  const parsed = parseLocationText(texts.bucket);
  if (parsed === null || parsed.prefix === "") return { texts };
  if (texts.prefix.trim() !== "") return { texts, errors: { bucket: PASTED_PATH_WITH_PREFIX } };
  return { texts: { ...texts, bucket: parsed.bucket, prefix: parsed.prefix }, errors: {} };
}

export type SubmitPlan =
  | { kind: "fieldErrors"; errors: LocationFieldErrors }
  | { kind: "limit" }
  | { kind: "save"; list: LocationInputRow[]; rowIndex: number; doneText: string };

// What submitting the form does: stop with field errors or the limit, or save a whole list.
// `editingId` is the location being edited, or null when adding.
export function planSubmit(
  texts: LocationFormTexts,
  locations: readonly AccountLocation[],
  editingId: string | null,
  awsNaming: boolean,
): SubmitPlan {
  const parsed = parseLocationText(texts.bucket);
  const namesPrefix = parsed !== null && parsed.prefix !== "";
  if (namesPrefix && texts.prefix.trim() !== "") return { kind: "fieldErrors", errors: { bucket: PASTED_PATH_WITH_PREFIX } };
  const bucket = (parsed?.bucket ?? texts.bucket).trim();
  const prefix = normalisePrefix(namesPrefix ? parsed.prefix : texts.prefix);
  const region = texts.region;
  const errors = checkLocationInput({ bucket, prefix, region }, awsNaming);
  if (Object.keys(errors).length === 0 && isDuplicateLocation(locations, { bucket, prefix }, editingId)) {
    errors.bucket = DUPLICATE_LOCATION;
  }
  if (editingId === null && locations.length >= MAX_LOCATIONS) return { kind: "limit" };
  if (Object.keys(errors).length > 0) return { kind: "fieldErrors", errors };
  const entry = { bucket, prefix, region: optionalText(region) };
  if (editingId === null) {
    return {
      kind: "save",
      list: [...locations.map(locationRequest), { locationId: null, ...entry }],
      rowIndex: locations.length,
      doneText: "Location added.",
    };
  }
  const rowIndex = locations.findIndex((l) => l.locationId === editingId);
  return {
    kind: "save",
    list: locations.map((l) => (l.locationId === editingId ? { locationId: l.locationId, ...entry } : locationRequest(l))),
    rowIndex,
    doneText: "Location saved.",
  };
}

export function removalList(locations: readonly AccountLocation[], locationId: string): LocationInputRow[] {
  return locations.filter((l) => l.locationId !== locationId).map(locationRequest);
}
