import { describe, expect, test } from "vitest";
import type { ListingRow } from "../../../../ui/src/format/keys";
import {
  EMPTY_SELECTION,
  INITIAL_SORT,
  actionTargets,
  clickSelection,
  filterAndSortRows,
  moveSelection,
  nameCollatorFor,
  nextSort,
  reconcileSelection,
  rowTotals,
  selectAllRows,
  selectedRows,
  type SelectionState,
  type SortState,
} from "../../../../ui/src/panes/rows";

function folder(name: string): ListingRow {
  return { kind: "prefix", key: `p/${name}/`, name, size: null, lastModified: null, storageClass: null };
}
function object(name: string, size: number | null, lastModified: number | null = null): ListingRow {
  return { kind: "object", key: `p/${name}`, name, size, lastModified, storageClass: "STANDARD" };
}
function deleted(name: string, at: number | null = null): ListingRow {
  return {
    kind: "deleted",
    key: `p/${name}`,
    name,
    size: null,
    lastModified: at,
    storageClass: null,
    selectable: false,
  };
}
const names = (rows: readonly ListingRow[]) => rows.map((r) => r.name);
function sel(keys: string[], anchor: number | null, active: number | null): SelectionState {
  return { keys: new Set(keys), anchor, active };
}

describe("filter and sort", () => {
  const rows: ListingRow[] = [
    object("file10", 5, 300),
    deleted("gone", 100),
    folder("zeta"),
    object("file2", 5, 200),
    object("big", 9, null),
    folder("Alpha"),
    object("a", 1, 100),
  ];

  test.each<[string, SortState, string[]]>([
    ["name asc", INITIAL_SORT, ["Alpha", "zeta", "a", "big", "file2", "file10", "gone"]],
    ["name desc", { column: "name", direction: "desc" }, ["zeta", "Alpha", "gone", "file10", "file2", "big", "a"]],
    ["size asc", { column: "size", direction: "asc" }, ["Alpha", "zeta", "a", "file2", "file10", "big", "gone"]],
    ["size desc", { column: "size", direction: "desc" }, ["zeta", "Alpha", "gone", "big", "file10", "file2", "a"]],
    [
      "lastModified asc",
      { column: "lastModified", direction: "asc" },
      ["Alpha", "zeta", "a", "gone", "file2", "file10", "big"],
    ],
  ])("%s", (_label, sort, expected) => {
    expect(names(filterAndSortRows(rows, "", sort))).toEqual(expected);
  });

  test("names equal but for case or accents fall back to the key order", () => {
    const r = [
      { ...object("Résumé", 1), key: "p/b" },
      { ...object("resume", 1), key: "p/a" },
      { ...object("RESUME", 1), key: "p/C" },
    ];
    expect(filterAndSortRows(r, "", INITIAL_SORT).map((x) => x.key)).toEqual(["p/C", "p/a", "p/b"]);
    expect(filterAndSortRows(r, "", { column: "name", direction: "desc" }).map((x) => x.key)).toEqual([
      "p/b",
      "p/a",
      "p/C",
    ]);
  });

  test.each([
    ["FILE", ["file2", "file10"]],
    ["  ", ["Alpha", "zeta", "a", "big", "file2", "file10", "gone"]],
    [" alp ", ["Alpha"]],
    ["nothing", []],
  ])("filter %j", (filter, expected) => {
    expect(names(filterAndSortRows(rows, filter, INITIAL_SORT))).toEqual(expected);
  });

  test("sorting makes a new list and keeps a prefix returned twice", () => {
    const twice = [folder("x"), object("b", 1), folder("x")];
    const before = [...twice];
    const shown = filterAndSortRows(twice, "", INITIAL_SORT);
    expect(shown).not.toBe(twice);
    expect(twice).toEqual(before);
    expect(names(shown)).toEqual(["x", "x", "b"]);
  });

  test.each<[SortState, SortState["column"], SortState]>([
    [INITIAL_SORT, "name", { column: "name", direction: "desc" }],
    [{ column: "name", direction: "desc" }, "name", { column: "name", direction: "asc" }],
    [{ column: "name", direction: "desc" }, "size", { column: "size", direction: "asc" }],
  ])("nextSort(%j, %s)", (sort, column, expected) => {
    expect(nextSort(sort, column)).toEqual(expected);
  });

  test("totals", () => {
    expect(rowTotals(rows)).toEqual({ objects: 4, folders: 2, bytes: 20, deleted: 1 });
    expect(rowTotals([object("n", null)])).toEqual({ objects: 1, folders: 0, bytes: 0, deleted: 0 });
  });
});

describe("name collation", () => {
  const names = ["beta", "Alpha", "alpha2", "alpha10", "Beta", "_under", "Zeta", "éclair", "eclair"];
  const order = (locale: string) => [...names].sort(nameCollatorFor(locale).compare);

  test("the POSIX locale of the window (LANG=C.UTF-8) orders names as a browser's en-US does", () => {
    expect(order("en-US-u-va-posix")).toEqual(order("en-US"));
    expect(order("en-US-POSIX")).toEqual(order("en-US"));
    // Case is ignored: capitals do not come first.
    expect(order("en-US-u-va-posix").indexOf("beta")).toBeLessThan(order("en-US-u-va-posix").indexOf("Zeta"));
  });

  test("a real locale stays the user's", () => {
    expect(nameCollatorFor("sv-SE").resolvedOptions().locale).toMatch(/^sv/);
    expect(nameCollatorFor("de").resolvedOptions()).toMatchObject({ locale: "de", numeric: true, sensitivity: "base" });
  });
});

describe("selection", () => {
  // positions: 0 a, 1 b, 2 gone (deleted), 3 c, 4 d
  const rows = [object("a", 1), object("b", 1), deleted("gone"), object("c", 1), object("d", 1)];
  const k = (n: string) => `p/${n}`;

  test.each<[string, SelectionState, number, { toggle?: boolean; extend?: boolean }, SelectionState]>([
    ["plain click", sel([k("a")], 0, 0), 3, {}, sel([k("c")], 3, 3)],
    ["shift without anchor selects the row", EMPTY_SELECTION, 3, { extend: true }, sel([k("c")], 3, 3)],
    ["shift range skips deleted rows", sel([k("a")], 0, 0), 4, { extend: true }, sel([k("a"), k("b"), k("c"), k("d")], 0, 4)],
    ["shift range backwards", sel([k("d")], 4, 4), 1, { extend: true }, sel([k("b"), k("c"), k("d")], 4, 1)],
    ["toggle adds", sel([k("a")], 0, 0), 3, { toggle: true }, sel([k("a"), k("c")], 3, 3)],
    ["toggle removes", sel([k("a"), k("c")], 3, 3), 0, { toggle: true }, sel([k("c")], 0, 0)],
    ["click on deleted clears but moves the anchor", sel([k("a")], 0, 0), 2, {}, sel([], 2, 2)],
    ["toggle on deleted keeps keys", sel([k("a")], 0, 0), 2, { toggle: true }, sel([k("a")], 2, 2)],
  ])("clickSelection: %s", (_label, state, position, mods, expected) => {
    expect(clickSelection(state, rows, position, mods)).toEqual(expected);
  });

  test("a click outside the rows or one that changes nothing returns the same state", () => {
    const state = sel([k("a")], 0, 0);
    expect(clickSelection(state, rows, 9)).toBe(state);
    expect(clickSelection(state, rows, 0)).toBe(state);
  });

  test.each<[string, SelectionState, number, { toggle?: boolean; extend?: boolean }, SelectionState]>([
    ["arrow down", sel([k("a")], 0, 0), 1, {}, sel([k("b")], 1, 1)],
    ["clamped past the end", sel([k("a")], 0, 0), 99, {}, sel([k("d")], 4, 4)],
    ["clamped before the start", sel([k("b")], 1, 1), -3, {}, sel([k("a")], 0, 0)],
    ["onto a deleted row clears keys", sel([k("b")], 1, 1), 2, {}, sel([], 2, 2)],
    ["extend from the anchor", sel([k("b")], 1, 1), 3, { extend: true }, sel([k("b"), k("c")], 1, 3)],
    ["extend from active without anchor", sel([], null, 3), 4, { extend: true }, sel([k("c"), k("d")], 3, 4)],
    ["extend with neither", EMPTY_SELECTION, 0, { extend: true }, sel([k("a")], 0, 0)],
    ["toggle moves only the cursor", sel([k("a")], 0, 0), 3, { toggle: true }, sel([k("a")], 0, 3)],
  ])("moveSelection: %s", (_label, state, position, mods, expected) => {
    expect(moveSelection(state, rows, position, mods)).toEqual(expected);
  });

  test("moving in no rows empties the selection", () => {
    expect(moveSelection(sel([k("a")], 0, 0), [], 0)).toEqual(sel([], null, null));
    expect(moveSelection(EMPTY_SELECTION, [], 0)).toBe(EMPTY_SELECTION);
  });

  test("select all", () => {
    expect(selectAllRows(rows)).toEqual(sel([k("a"), k("b"), k("c"), k("d")], 0, 4));
    expect(selectAllRows([])).toEqual(sel([], null, null));
  });

  test.each<[string, SelectionState, ListingRow[], SelectionState]>([
    ["vanished keys dropped and active clamped", sel([k("a"), k("d")], 1, 4), rows.slice(0, 2), sel([k("a")], 1, 1)],
    ["no rows", sel([k("a")], 0, 0), [], sel([], null, null)],
  ])("reconcileSelection: %s", (_label, state, newRows, expected) => {
    expect(reconcileSelection(state, newRows)).toEqual(expected);
  });

  test("reconcile keeps the same state when nothing moved", () => {
    const state = sel([k("a")], 0, 0);
    expect(reconcileSelection(state, rows)).toBe(state);
    expect(reconcileSelection(EMPTY_SELECTION, [])).toBe(EMPTY_SELECTION);
  });

  test("selected rows and action targets in shown order", () => {
    const state = sel([k("d"), k("a")], 0, 4);
    expect(names(selectedRows(state, rows))).toEqual(["a", "d"]);
    expect(names(actionTargets(state, rows, rows[4]!))).toEqual(["a", "d"]);
    expect(names(actionTargets(state, rows, rows[1]!))).toEqual(["b"]);
    expect(selectedRows(EMPTY_SELECTION, rows)).toEqual([]);
  });

  test("a prefix listed twice is selected as one key over both rows", () => {
    const twice = [folder("x"), object("b", 1), folder("x")];
    const state = clickSelection(EMPTY_SELECTION, twice, 2);
    expect(state).toEqual(sel(["p/x/"], 2, 2));
    expect(selectedRows(state, twice)).toHaveLength(2);
  });
});
