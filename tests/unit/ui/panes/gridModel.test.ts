import { describe, expect, test } from "vitest";
import type { ListingRow } from "../../../../ui/src/format/keys";
import { keyConventions } from "../../../../ui/src/components/platform";
import { DELETED_REASON, objectMenuItems } from "../../../../ui/src/actions/objectActions";
import {
  fileIcon,
  gridEmptyState,
  gridKeyAction,
  pageStep,
  type GridKey,
} from "../../../../ui/src/panes/gridModel";
import { EMPTY_SELECTION, type SelectionState } from "../../../../ui/src/panes/rows";

function obj(name: string): ListingRow {
  return { kind: "object", key: `p/${name}`, name, size: 1, lastModified: null, storageClass: null };
}
const gone: ListingRow = { ...obj("gone"), kind: "deleted", size: null, selectable: false };
const dir: ListingRow = { kind: "prefix", key: "p/d/", name: "d", size: null, lastModified: null, storageClass: null };

test.each<[ListingRow, string]>([
  [obj("photo.JPG"), "file-image"],
  [obj("a.tar.gz"), "file-archive"],
  [obj("notes.md"), "file-text"],
  [obj(".bashrc"), "file"],
  [obj("archive."), "file"],
  [obj("x.abcdefghijklm"), "file"],
  [obj("noext"), "file"],
  [dir, "folder"],
  [{ ...gone, name: "gone.png" }, "file"],
])("fileIcon(%j) is %s", (row, icon) => {
  expect(fileIcon(row)).toBe(icon);
});

test.each([
  ["", "complete", "This folder is empty.", "upload"],
  ["", "streaming", "No objects yet.", null],
  ["", "cancelled", "No objects yet.", null],
  ["  Foo ", "complete", "No loaded names match “Foo”.", "clearFilter"],
] as const)("empty state for filter %j and status %s", (filter, status, title, action) => {
  expect(gridEmptyState(filter, status)).toMatchObject({ title, action });
});

test.each([
  [0, 20],
  [32, 20],
  [33, 1],
  [640, 19],
])("pageStep(%i) is %i", (height, step) => {
  expect(pageStep(height)).toBe(step);
});

describe("grid keys", () => {
  const rows = [dir, obj("a"), gone, obj("b")];
  const linux = keyConventions("linux");
  const mac = keyConventions("mac");
  const key = (k: string, mods: Partial<GridKey> = {}): GridKey => ({
    key: k,
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    ...mods,
  });
  const at = (keys: string[], anchor: number | null, active: number | null): SelectionState => ({
    keys: new Set(keys),
    anchor,
    active,
  });

  test.each<[string, GridKey, SelectionState, SelectionState]>([
    ["ArrowDown with no active row", key("ArrowDown"), EMPTY_SELECTION, at(["p/d/"], 0, 0)],
    ["ArrowUp with no active row", key("ArrowUp"), EMPTY_SELECTION, at(["p/b"], 3, 3)],
    ["Ctrl+ArrowDown moves only the cursor", key("ArrowDown", { ctrlKey: true }), at(["p/d/"], 0, 0), at(["p/d/"], 0, 1)],
    ["Shift+ArrowDown extends from the anchor", key("ArrowDown", { shiftKey: true }), at(["p/a"], 1, 2), at(["p/a", "p/b"], 1, 3)],
    ["End", key("End"), at(["p/d/"], 0, 0), at(["p/b"], 3, 3)],
    ["PageDown clamps", key("PageDown"), at(["p/d/"], 0, 0), at(["p/b"], 3, 3)],
    ["Ctrl+A", key("a", { ctrlKey: true }), EMPTY_SELECTION, at(["p/d/", "p/a", "p/b"], 0, 3)],
    ["Space toggles the active row", key(" "), at(["p/d/", "p/a"], 0, 1), at(["p/d/"], 1, 1)],
    ["Escape keeps the cursor", key("Escape"), at(["p/a"], 1, 1), at([], 1, 1)],
  ])("%s", (_label, event, selection, expected) => {
    const result = gridKeyAction(event, selection, rows, linux, 640);
    expect(result).toMatchObject({ type: "select" });
    expect(result?.type === "select" && result.selection).toEqual(expected);
  });

  test("Cmd+A on macOS, plain A does nothing", () => {
    expect(gridKeyAction(key("A", { metaKey: true }), EMPTY_SELECTION, rows, mac, 640)).toMatchObject({ type: "select" });
    expect(gridKeyAction(key("a"), EMPTY_SELECTION, rows, linux, 640)).toBeNull();
  });

  test.each<[string, GridKey, "linux" | "mac", unknown]>([
    ["Enter on a folder opens it", key("Enter"), "linux", { type: "open", row: dir }],
    ["Backspace goes up", key("Backspace"), "linux", { type: "goUp" }],
    ["Backspace goes up on macOS too", key("Backspace"), "mac", { type: "goUp" }],
    ["Cmd+Backspace deletes on macOS", key("Backspace", { metaKey: true }), "mac", { type: "delete", rows: [dir, rows[1]] }],
    ["Delete deletes", key("Delete"), "linux", { type: "delete", rows: [dir, rows[1]] }],
    ["Delete on macOS does nothing", key("Delete"), "mac", null],
    ["Shift+F10 opens the menu", key("F10", { shiftKey: true }), "linux", { type: "menu", position: 0 }],
    ["ContextMenu key opens the menu", key("ContextMenu"), "linux", { type: "menu", position: 0 }],
    ["F10 alone does nothing", key("F10"), "linux", null],
  ])("%s", (_label, event, platform, expected) => {
    const conventions = platform === "mac" ? mac : linux;
    expect(gridKeyAction(event, at(["p/d/", "p/a"], 0, 0), rows, conventions, 640)).toEqual(expected);
  });

  test("keys on an empty grid are ignored; Delete with nothing selected deletes nothing", () => {
    expect(gridKeyAction(key("Backspace"), EMPTY_SELECTION, [], linux, 640)).toBeNull();
    expect(gridKeyAction(key("Delete"), EMPTY_SELECTION, rows, linux, 640)).toEqual({ type: "delete", rows: [] });
    expect(gridKeyAction(key("Enter"), EMPTY_SELECTION, rows, linux, 640)).toBeNull();
  });
});

describe("object menu", () => {
  const linux = keyConventions("linux");
  const byId = (items: ReturnType<typeof objectMenuItems>) => Object.fromEntries(items.map((i) => [i.id, i]));

  test("one object", () => {
    const items = byId(objectMenuItems([obj("a")], {}, linux));
    expect(Object.values(items).every((i) => i.enabled)).toBe(true);
    expect(items["delete"]).toMatchObject({ label: "Delete…", danger: true, shortcut: "Del", keyshortcuts: "Delete" });
    expect(items["copyToOtherPane"]).toMatchObject({ label: "Copy to other pane…", shortcut: "F5" });
  });

  test("a deleted target disables everything but copying the key and details", () => {
    const items = byId(objectMenuItems([gone], { copyReason: "busy" }, linux));
    for (const id of ["download", "copyToOtherPane", "moveToOtherPane", "presign", "delete"]) {
      expect(items[id]).toMatchObject({ enabled: false, hint: DELETED_REASON });
    }
    expect(items["copyKey"]!.enabled).toBe(true);
    expect(items["details"]!.enabled).toBe(true);
  });

  test("many targets are counted in plain digits; reasons disable their items", () => {
    const many = Array.from({ length: 1000 }, (_, i) => obj(`f${i}`));
    const items = byId(
      objectMenuItems(many, { copyReason: "No other pane.", deleteBusyReason: "A delete is running." }, keyConventions("mac")),
    );
    expect(items["delete"]).toMatchObject({ label: "Delete 1000 items…", enabled: false, hint: "A delete is running.", shortcut: "⌘⌫" });
    expect(items["copyToOtherPane"]).toMatchObject({ enabled: false, hint: "No other pane." });
    expect(items["moveToOtherPane"]).toMatchObject({ label: "Move 1000 items to other pane…", enabled: true });
    expect(items["copyKey"]!.label).toBe("Copy 1000 keys");
    expect(items["presign"]!.enabled).toBe(false);
    expect(items["details"]!.enabled).toBe(false);
  });

  test("a folder cannot get a link", () => {
    expect(byId(objectMenuItems([dir], {}, linux))["presign"]!.enabled).toBe(false);
  });
});
