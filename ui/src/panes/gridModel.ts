// The object grid's rules that need no document: row icons, the empty states, the keyboard map
// over the selection rules.

import type { IconName } from "../components/Icon";
import type { KeyConventions } from "../components/platform";
import type { ListingRow } from "../format/keys";
import type { ListingStatus } from "./paneState";
import {
  clickSelection,
  moveSelection,
  selectAllRows,
  selectedRows,
  type SelectionState,
} from "./rows";

export const ROW_HEIGHT = 32;
export const OVERSCAN = 8;
export const PAGE_STEP_FALLBACK = 20;
export const LOADING_ROWS = 12;

export const HIDDEN_NAME_TITLE = "This name contains hidden or direction-changing characters, shown escaped.";
export const HIDDEN_NAME_TEXT = "name contains hidden characters, shown escaped";

const EXTENSION_ICONS: ReadonlyMap<string, IconName> = new Map<string, IconName>([
  ...["avif", "bmp", "gif", "heic", "heif", "ico", "jpeg", "jpg", "png", "svg", "tif", "tiff", "webp"].map(
    (e) => [e, "file-image"] as [string, IconName],
  ),
  ...["7z", "bz2", "gz", "rar", "tar", "tgz", "txz", "xz", "zip", "zst"].map(
    (e) => [e, "file-archive"] as [string, IconName],
  ),
  ...[
    "cfg", "csv", "html", "ini", "json", "jsonl", "log", "md", "ndjson", "sql", "toml", "tsv", "txt", "xml", "yaml", "yml",
  ].map((e) => [e, "file-text"] as [string, IconName]),
]);

const MAX_EXTENSION_LENGTH = 12;

export function fileIcon(row: ListingRow): IconName {
  if (row.kind === "prefix") return "folder";
  if (row.kind === "deleted") return "file";
  const dot = row.name.lastIndexOf(".");
  if (dot <= 0 || dot === row.name.length - 1) return "file";
  const extension = row.name.slice(dot + 1);
  if (extension.length > MAX_EXTENSION_LENGTH) return "file";
  return EXTENSION_ICONS.get(extension.toLowerCase()) ?? "file";
}

export interface GridEmptyState {
  icon: IconName;
  title: string;
  hint: string | null;
  action: "upload" | "clearFilter" | null;
}

export function gridEmptyState(filter: string, status: ListingStatus): GridEmptyState {
  const trimmed = filter.trim();
  if (trimmed !== "") {
    return { icon: "search", title: `No loaded names match “${trimmed}”.`, hint: null, action: "clearFilter" };
  }
  if (status === "complete") {
    return {
      icon: "folder-open",
      title: "This folder is empty.",
      hint: "You can also drag files from your computer and drop them here.",
      action: "upload",
    };
  }
  return { icon: "folder-open", title: "No objects yet.", hint: null, action: null };
}

export function pageStep(visibleHeight: number): number {
  if (visibleHeight <= ROW_HEIGHT) return PAGE_STEP_FALLBACK;
  return Math.max(1, Math.floor(visibleHeight / ROW_HEIGHT) - 1);
}

export interface GridKey {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

// What a key on the focused grid does: a new selection, an action, or nothing (null, and the
// key keeps its default).
export type GridKeyResult =
  | { type: "select"; selection: SelectionState; scrollTo: number | null }
  | { type: "open"; row: ListingRow }
  | { type: "delete"; rows: ListingRow[] }
  | { type: "goUp" }
  | { type: "menu"; position: number };

export function gridKeyAction(
  event: GridKey,
  selection: SelectionState,
  rows: readonly ListingRow[],
  keys: Pick<KeyConventions, "platform" | "isPrimary">,
  visibleHeight: number,
): GridKeyResult | null {
  if (rows.length === 0) return null;
  const primary = keys.isPrimary(event);
  const mac = keys.platform === "mac";
  const mods = { toggle: primary, extend: event.shiftKey };
  const active = selection.active;
  const move = (to: number): GridKeyResult => {
    const next = moveSelection(selection, rows, to, mods);
    return { type: "select", selection: next, scrollTo: next.active };
  };
  const step = pageStep(visibleHeight);
  const deleteSelection = (): GridKeyResult => ({ type: "delete", rows: selectedRows(selection, rows) });
  switch (event.key) {
    case "ArrowDown":
      return move(active === null ? 0 : active + 1);
    case "ArrowUp":
      return move(active === null ? rows.length - 1 : active - 1);
    case "Home":
      return move(0);
    case "End":
      return move(rows.length - 1);
    case "PageDown":
      return move((active ?? 0) + step);
    case "PageUp":
      return move((active ?? 0) - step);
    case "a":
    case "A":
      return primary ? { type: "select", selection: selectAllRows(rows), scrollTo: null } : null;
    case " ":
      if (active === null) return null;
      return { type: "select", selection: clickSelection(selection, rows, active, { toggle: true }), scrollTo: null };
    case "Enter": {
      const row = active === null ? undefined : rows[active];
      return row === undefined ? null : { type: "open", row };
    }
    case "Backspace":
      return mac && event.metaKey ? deleteSelection() : { type: "goUp" };
    case "Delete":
      return mac ? null : deleteSelection();
    case "Escape":
      if (selection.keys.size === 0) return null;
      return { type: "select", selection: { ...selection, keys: new Set<string>() }, scrollTo: null };
    case "F10":
      if (!event.shiftKey || active === null) return null;
      return { type: "menu", position: active };
    case "ContextMenu":
      return active === null ? null : { type: "menu", position: active };
    default:
      return null;
  }
}
