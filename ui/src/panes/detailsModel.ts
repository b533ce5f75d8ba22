// The rules of the details and versions panels that need no document: when the versions panel
// is worth showing, the delete-marker context
// for a failed head, and the texts of the version picks.

import { formatBytes, formatCount, formatDateTime } from "../format/numbers";
import { displayText, escapeHidden } from "../format/displayText";
import type { ObjectHead, ObjectVersion, VersionListing } from "../ipc/objects";

// Whether the versions panel is shown: before the listing arrives, when the head names a
// version; afterwards, when there is more than the one plain unversioned entry.
export function showVersions(head: ObjectHead | null, listing: VersionListing | null): boolean {
  if (listing === null) return head !== null && head.versionId !== null;
  if (listing.versions.length === 0) return false;
  if (listing.truncated || listing.versions.length > 1) return true;
  const only = listing.versions[0]!;
  return only.isDeleteMarker || only.versionId !== "null";
}

// When the newest entry is a delete marker: whether an older version can be restored.
export function deleteMarkerContext(listing: VersionListing | null): { restorable: boolean } | null {
  if (listing === null) return null;
  const latest = listing.versions.find((v) => v.isLatest);
  if (latest === undefined || !latest.isDeleteMarker) return null;
  return { restorable: listing.truncated || listing.versions.some((v) => !v.isDeleteMarker) };
}

export interface VersionIntent {
  kind: "versions";
  versions: number;
  markers: number;
}

export function versionIntent(picked: readonly ObjectVersion[]): VersionIntent {
  const markers = picked.filter((v) => v.isDeleteMarker).length;
  return { kind: "versions", versions: picked.length - markers, markers };
}

export const VERSION_ID_SHORT = 16;

export function shortVersionId(versionId: string): string {
  return displayText(versionId, VERSION_ID_SHORT);
}

export function versionDescription(v: ObjectVersion): string {
  const parts = [`${v.isDeleteMarker ? "Delete marker" : "Version"} ${escapeHidden(v.versionId)}`];
  if (v.isLatest) parts.push("latest");
  if (!v.isDeleteMarker) parts.push(formatBytes(v.size));
  parts.push(formatDateTime(v.lastModified));
  return parts.join(", ");
}

export const NOTHING_PICKED = "Select versions to delete them permanently.";
export const LATEST_PICKED = "The latest version is selected. Deleting it makes the version under it the current one.";
export const VERSIONS_TRUNCATED =
  "This object has more versions than Quorvane can list. Only the first 1,000 are shown, so a version you are looking for may not be here.";

export function pickedSummary(picked: readonly ObjectVersion[]): string {
  if (picked.length === 0) return NOTHING_PICKED;
  const intent = versionIntent(picked);
  const noun = intent.versions === 0 && intent.markers > 0 ? "delete marker" : "version";
  return `${formatCount(picked.length)} ${noun}${picked.length === 1 ? "" : "s"} selected`;
}

export function latestPicked(picked: readonly ObjectVersion[]): boolean {
  return picked.some((v) => v.isLatest && !v.isDeleteMarker);
}

export function deleteVersionsLabel(picked: readonly ObjectVersion[]): string {
  const intent = versionIntent(picked);
  if (intent.versions === 0 && intent.markers === 1) return "Restore (remove delete marker)";
  if (intent.versions === 0 && intent.markers > 1) return "Restore (remove delete markers)";
  return "Permanently delete versions…";
}
