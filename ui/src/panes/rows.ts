// Pure rules by which a pane turns its merged listing rows into the rows it shows, counts them
// and keeps a selection over them. Every operation returns its input state unchanged when
// nothing changes, so that nothing downstream re-runs.
//
// A service may return one prefix on two pages; both rows are kept, so rows are addressed by
// their position in the shown list (the selection holds keys, which then covers both).

import type { ListingRow } from "../format/keys";

export type SortColumn = "name" | "size" | "lastModified";
export type SortDirection = "asc" | "desc";

export interface SortState {
  readonly column: SortColumn;
  readonly direction: SortDirection;
}

export const INITIAL_SORT: SortState = { column: "name", direction: "asc" };

export interface SelectionState {
  readonly keys: ReadonlySet<string>;
  readonly anchor: number | null;
  readonly active: number | null;
}

export const EMPTY_SELECTION: SelectionState = { keys: new Set<string>(), anchor: null, active: null };

export interface RowTotals {
  objects: number;
  folders: number;
  bytes: number;
  deleted: number;
}

export interface SelectionModifiers {
  toggle?: boolean;
  extend?: boolean;
}

export function isSelectable(row: ListingRow): boolean {
  return row.selectable !== false;
}

// The collation of names: the default locale with digit runs compared as numbers, ignoring case
// and accents. Under the C locale (LANG=C.UTF-8) WebKit's default locale is the POSIX variant
// ("en-US-u-va-posix"), whose collation orders by code point (capitals first), while Chromium
// under the same setting reports plain "en-US"; the POSIX variant is replaced by its language
// and region, so the window and a browser give one order.
export function nameCollatorFor(defaultLocale: string): Intl.Collator {
  let locale = defaultLocale;
  if (/posix/i.test(defaultLocale)) {
    try {
      const parsed = new Intl.Locale(defaultLocale);
      locale = parsed.region ? `${parsed.language}-${parsed.region}` : parsed.language;
    } catch {
      locale = "en";
    }
  }
  return new Intl.Collator(locale, { numeric: true, sensitivity: "base" });
}

let collator: Intl.Collator | null = null;
function nameCollator(): Intl.Collator {
  collator ??= nameCollatorFor(new Intl.Collator().resolvedOptions().locale);
  return collator;
}

function compareNumbers(a: number | null, b: number | null): number {
  if (a === null && b === null) return 0;
  if (a === null) return 1;
  if (b === null) return -1;
  return a < b ? -1 : a > b ? 1 : 0;
}

function compareCodeUnits(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

export function compareRows(a: ListingRow, b: ListingRow, sort: SortState): number {
  const aFolder = a.kind === "prefix";
  const bFolder = b.kind === "prefix";
  if (aFolder !== bFolder) return aFolder ? -1 : 1;
  let order = 0;
  if (sort.column === "size") order = compareNumbers(a.size, b.size);
  else if (sort.column === "lastModified") order = compareNumbers(a.lastModified, b.lastModified);
  if (order === 0) order = nameCollator().compare(a.name, b.name);
  if (order === 0) order = compareCodeUnits(a.key, b.key);
  return sort.direction === "desc" ? -order : order;
}

export function filterAndSortRows(
  rows: readonly ListingRow[],
  filter: string,
  sort: SortState,
): ListingRow[] {
  const needle = filter.trim().toLowerCase();
  const kept = needle === "" ? [...rows] : rows.filter((r) => r.name.toLowerCase().includes(needle));
  // Array.prototype.sort is stable, so rows that compare equal (one prefix twice) keep their
  // arrival order.
  return kept.sort((a, b) => compareRows(a, b, sort));
}

export function nextSort(sort: SortState, column: SortColumn): SortState {
  if (sort.column === column) return { column, direction: sort.direction === "asc" ? "desc" : "asc" };
  return { column, direction: "asc" };
}

export function rowTotals(rows: readonly ListingRow[]): RowTotals {
  const totals: RowTotals = { objects: 0, folders: 0, bytes: 0, deleted: 0 };
  for (const r of rows) {
    if (r.kind === "object") {
      totals.objects++;
      totals.bytes += r.size ?? 0;
    } else if (r.kind === "prefix") totals.folders++;
    else totals.deleted++;
  }
  return totals;
}

function rangeKeys(rows: readonly ListingRow[], from: number, to: number): Set<string> {
  const low = Math.min(from, to);
  const high = Math.max(from, to);
  const keys = new Set<string>();
  for (let i = low; i <= high; i++) {
    const r = rows[i];
    if (r !== undefined && isSelectable(r)) keys.add(r.key);
  }
  return keys;
}

function sameKeys(a: ReadonlySet<string>, b: ReadonlySet<string>): boolean {
  if (a.size !== b.size) return false;
  for (const k of a) if (!b.has(k)) return false;
  return true;
}

// Returns `state` itself when the new values equal it.
function settle(
  state: SelectionState,
  keys: ReadonlySet<string>,
  anchor: number | null,
  active: number | null,
): SelectionState {
  if (state.anchor === anchor && state.active === active && sameKeys(state.keys, keys)) return state;
  return { keys: sameKeys(state.keys, keys) ? state.keys : keys, anchor, active };
}

export function clickSelection(
  state: SelectionState,
  rows: readonly ListingRow[],
  position: number,
  modifiers: SelectionModifiers = {},
): SelectionState {
  const row = rows[position];
  if (row === undefined) return state;
  if (modifiers.extend && state.anchor !== null) {
    return settle(state, rangeKeys(rows, state.anchor, position), state.anchor, position);
  }
  if (!isSelectable(row)) {
    return settle(state, modifiers.toggle ? state.keys : new Set<string>(), position, position);
  }
  if (modifiers.toggle) {
    const keys = new Set(state.keys);
    if (keys.has(row.key)) keys.delete(row.key);
    else keys.add(row.key);
    return settle(state, keys, position, position);
  }
  return settle(state, new Set([row.key]), position, position);
}

export function moveSelection(
  state: SelectionState,
  rows: readonly ListingRow[],
  position: number,
  modifiers: SelectionModifiers = {},
): SelectionState {
  if (rows.length === 0) return settle(state, new Set<string>(), null, null);
  const i = Math.max(0, Math.min(rows.length - 1, Math.trunc(position)));
  if (modifiers.extend) {
    const anchor = state.anchor ?? state.active ?? i;
    return settle(state, rangeKeys(rows, anchor, i), anchor, i);
  }
  if (modifiers.toggle) return settle(state, state.keys, state.anchor, i);
  const row = rows[i]!;
  return settle(state, isSelectable(row) ? new Set([row.key]) : new Set<string>(), i, i);
}

export function selectAllRows(rows: readonly ListingRow[]): SelectionState {
  if (rows.length === 0) return EMPTY_SELECTION;
  return { keys: rangeKeys(rows, 0, rows.length - 1), anchor: 0, active: rows.length - 1 };
}

function clampPosition(position: number | null, length: number): number | null {
  if (position === null) return null;
  if (length === 0) return null;
  return Math.min(position, length - 1);
}

export function reconcileSelection(state: SelectionState, rows: readonly ListingRow[]): SelectionState {
  if (state.keys.size === 0 && state.active === null) return state;
  const present = new Set<string>();
  for (const r of rows) if (state.keys.has(r.key)) present.add(r.key);
  return settle(
    state,
    present,
    clampPosition(state.anchor, rows.length),
    clampPosition(state.active, rows.length),
  );
}

export function selectedRows(state: SelectionState, rows: readonly ListingRow[]): ListingRow[] {
  if (state.keys.size === 0) return [];
  return rows.filter((r) => isSelectable(r) && state.keys.has(r.key));
}

export function actionTargets(
  state: SelectionState,
  rows: readonly ListingRow[],
  row: ListingRow,
): ListingRow[] {
  return state.keys.has(row.key) ? selectedRows(state, rows) : [row];
}
