// The pane toolbar's rules that need no document: which actions show inline and which move into
// the "More" menu at a given width, and the counts and status texts. What each action is called
// and why it cannot act is in the object actions' table.

import { toolbarActions, type ToolbarAction } from "../actions/objectActions";
import { countOf, formatBytes, formatCount } from "../format/numbers";
import type { RowTotals } from "./rows";
import type { ListingStatus } from "./paneState";


export const WIDTH_STATUS = 1300;
export const WIDTH_COPY_MOVE = 1100;
export const WIDTH_REFRESH_DELETE = 820;
export const WIDTH_COUNTS = 620;

export interface ToolbarLayout {
  inline: ToolbarAction[];
  more: ToolbarAction[];
  // The show-deleted checkbox: beside the filter, in the "More" menu, or not at all.
  showDeleted: "inline" | "menu" | "none";
  // Whether that control stands disabled, saying the bucket's versioning state is not known.
  showDeletedUnknown: boolean;
  statusHidden: boolean;
  selectedHidden: boolean;
  countsHidden: boolean;
}

// What the toolbar knows of the bucket's deleted objects: they can be shown (versioned), not at
// all (unversioned, or not read yet), or not known (the versioning state could not be read).
export type DeletedControl = "available" | "none" | "unknown";

export const VERSIONING_UNKNOWN = "Versioning state not known — Refresh to try again";

// The control for a bucket's versioning state, as the page holds it (null: not read yet).
//
//   versioning state        | control
//   ------------------------+-----------
//   Enabled, Suspended      | available
//   Unversioned             | none
//   Unknown, or read failed | unknown
//   not read yet (null)     | none
export function deletedControl(versioning: string | null, readFailed: boolean): DeletedControl {
  if (versioning === "Enabled" || versioning === "Suspended") return "available";
  if (versioning === "Unknown" || (versioning === null && readFailed)) return "unknown";
  return "none";
}

// A width of 0 (not measured yet) counts as wide.
export function toolbarLayout(width: number, split: boolean, deleted: boolean | DeletedControl): ToolbarLayout {
  const control: DeletedControl = deleted === true ? "available" : deleted === false ? "none" : deleted;
  const below = (limit: number) => width > 0 && width < limit;
  const all = toolbarActions(split);
  const moved = new Set<ToolbarAction>();
  if (below(WIDTH_COPY_MOVE)) {
    moved.add("copy");
    moved.add("move");
  }
  if (below(WIDTH_REFRESH_DELETE)) {
    moved.add("refresh");
    moved.add("delete");
  }
  return {
    inline: all.filter((a) => !moved.has(a)),
    more: all.filter((a) => moved.has(a)),
    showDeleted: control === "none" ? "none" : below(WIDTH_COPY_MOVE) ? "menu" : "inline",
    showDeletedUnknown: control === "unknown",
    statusHidden: below(WIDTH_STATUS),
    selectedHidden: below(WIDTH_REFRESH_DELETE),
    countsHidden: below(WIDTH_COUNTS),
  };
}

export function countsText(totals: RowTotals, filter: string, loaded: number): string {
  let text = `${countOf(totals.folders, "folder")} · ${countOf(totals.objects, "object")} · ${formatBytes(totals.bytes)}`;
  if (totals.deleted > 0) text += ` · ${formatCount(totals.deleted)} deleted`;
  // A filter of spaces filters nothing, so it does not count as set.
  if (filter.trim() !== "") text += ` (of ${formatCount(loaded)} loaded)`;
  return text;
}

export function listingStatusText(status: ListingStatus, loaded: number): string {
  switch (status) {
    case "idle":
      return "";
    case "loading":
      return "Listing…";
    case "streaming":
      return `Loading more… ${formatCount(loaded)} so far`;
    case "complete":
      return "All loaded";
    case "cancelled":
      return "Listing stopped";
    case "error":
      return "Listing failed";
  }
}

export function deletedStatusText(showDeleted: boolean, status: ListingStatus, deletedRows: number): string {
  if (!showDeleted) return "";
  if (status === "loading" || status === "streaming") return "Looking for deleted objects…";
  if (status === "complete" && deletedRows === 0) return "No deleted objects in this folder";
  return "";
}

export const STREAMING_CAVEAT = "Sorting and filtering apply to loaded rows only.";

export const DELETED_DENIED =
  "Deleted objects are not shown: listing them needs the s3:ListBucketVersions permission on this bucket. The rest of this folder is unaffected.";
export const DELETED_FAILED = "Deleted objects are not shown. The rest of this folder is unaffected.";

export function copyKeyNote(count: number): string {
  return `Copied ${count === 1 ? "the key" : `${count} keys`}.`;
}
