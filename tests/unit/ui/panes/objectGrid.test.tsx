import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import type { ListingRow } from "../../../../ui/src/format/keys";
import { PlatformProvider } from "../../../../ui/src/components/platform";
import { ObjectGrid, type ObjectGridProps } from "../../../../ui/src/panes/ObjectGrid";
import { EMPTY_SELECTION, INITIAL_SORT, type SelectionState } from "../../../../ui/src/panes/rows";

const renders = vi.hoisted(() => ({ indexes: [] as number[] }));
vi.mock("../../../../ui/src/panes/GridRow", async (importOriginal) => {
  const actual = await importOriginal<typeof import("../../../../ui/src/panes/GridRow")>();
  const { memo } = await import("react");
  return {
    ...actual,
    GridRow: memo((props: Parameters<typeof actual.GridRowView>[0]) => {
      renders.indexes.push(props.index);
      return actual.GridRowView(props);
    }),
  };
});

const GRID_HEIGHT = 640; // 20 rows of 32 px under the header

function objects(from: number, count: number): ListingRow[] {
  return Array.from({ length: count }, (_, i) => {
    const n = from + i;
    return { kind: "object", key: `k${n}`, name: `file${n}.txt`, size: n, lastModified: null, storageClass: null };
  });
}

type Handlers = Partial<ObjectGridProps> & { rows: readonly ListingRow[] };

function Harness(props: Handlers & { initial?: SelectionState; onSelection?: (s: SelectionState) => void }) {
  const [selection, setSelection] = useState<SelectionState>(props.initial ?? EMPTY_SELECTION);
  return (
    <PlatformProvider platform="linux">
      <ObjectGrid
        label="Objects"
        status="complete"
        error={null}
        filter=""
        onClearFilter={() => undefined}
        onUploadFiles={() => undefined}
        sort={INITIAL_SORT}
        onSort={() => undefined}
        onOpenPrefix={() => undefined}
        onGoUp={() => undefined}
        onCommand={() => undefined}
        onRetry={() => undefined}
        {...props}
        selection={selection}
        onSelectionChange={(s) => {
          setSelection(s);
          props.onSelection?.(s);
        }}
      />
    </PlatformProvider>
  );
}

beforeEach(() => {
  renders.indexes = [];
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
    return this.getAttribute("role") === "grid" ? GRID_HEIGHT + 32 : 0;
  });
});
afterEach(() => vi.restoreAllMocks());

const drawnRows = () => screen.getAllByRole("row").filter((r) => r.hasAttribute("data-index"));

describe("object grid", () => {
  test("with 100,000 rows only the visible rows and the overscan are drawn", () => {
    render(<Harness rows={objects(0, 100_000)} />);
    const grid = screen.getByRole("grid", { name: "Objects" });
    expect(grid.getAttribute("aria-rowcount")).toBe("100001");
    const drawn = drawnRows();
    expect(drawn.length).toBeGreaterThan(10);
    expect(drawn.length).toBeLessThanOrEqual(21 + 2 * 8 + 1);
    expect(drawn[0]!.getAttribute("aria-rowindex")).toBe("2");
    expect(drawn[1]!.style.transform).toBe("translateY(32px)");
  });

  test("appending a page of 1,000 rows renders none of the rows already shown", () => {
    const first = objects(0, 1000);
    const view = render(<Harness rows={first} />);
    const before = drawnRows();
    renders.indexes = [];
    view.rerender(<Harness rows={first.concat(objects(1000, 1000))} />);
    expect(renders.indexes).toEqual([]);
    expect(drawnRows()).toEqual(before);
    expect(screen.getByRole("grid").getAttribute("aria-rowcount")).toBe("2001");
  });

  test("a prefix listed twice is drawn twice", () => {
    const dir: ListingRow = { kind: "prefix", key: "a/", name: "a", size: null, lastModified: null, storageClass: null };
    render(<Harness rows={[dir, ...objects(0, 1), dir]} />);
    expect(drawnRows().map((r) => r.getAttribute("data-index"))).toEqual(["0", "1", "2"]);
    expect(screen.getAllByRole("button", { name: "a" })).toHaveLength(2);
  });

  test("keyboard: arrows, Space, Escape, Enter and Backspace", () => {
    const onCommand = vi.fn();
    const onGoUp = vi.fn();
    let last: SelectionState = EMPTY_SELECTION;
    render(<Harness rows={objects(0, 50)} onCommand={onCommand} onGoUp={onGoUp} onSelection={(s) => (last = s)} />);
    const grid = screen.getByRole("grid");
    fireEvent.keyDown(grid, { key: "ArrowDown" });
    expect([...last.keys]).toEqual(["k0"]);
    fireEvent.keyDown(grid, { key: "ArrowDown", shiftKey: true });
    expect([...last.keys]).toEqual(["k0", "k1"]);
    expect(drawnRows()[1]!.getAttribute("aria-selected")).toBe("true");
    expect(drawnRows()[1]!.classList.contains("row--active")).toBe(true);
    expect(grid.getAttribute("aria-activedescendant")).toBe(drawnRows()[1]!.id);
    fireEvent.keyDown(grid, { key: " " });
    expect([...last.keys]).toEqual(["k0"]);
    fireEvent.keyDown(grid, { key: "Escape" });
    expect(last).toMatchObject({ active: 1 });
    expect(last.keys.size).toBe(0);
    fireEvent.keyDown(grid, { key: "Enter" });
    expect(onCommand).toHaveBeenCalledWith("details", [expect.objectContaining({ key: "k1" })]);
    fireEvent.keyDown(grid, { key: "Backspace" });
    expect(onGoUp).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(grid, { key: "End" });
    expect(last.active).toBe(49);
    // The active row was scrolled into view below the header.
    expect(grid.scrollTop).toBe(32 + 50 * 32 - (GRID_HEIGHT + 32));
  });

  test("clicks select, Ctrl toggles, Shift extends, a double click on a folder opens it", () => {
    const onOpenPrefix = vi.fn();
    const dir: ListingRow = { kind: "prefix", key: "d/", name: "d", size: null, lastModified: null, storageClass: null };
    let last: SelectionState = EMPTY_SELECTION;
    render(<Harness rows={[dir, ...objects(0, 5)]} onOpenPrefix={onOpenPrefix} onSelection={(s) => (last = s)} />);
    const rows = drawnRows();
    fireEvent.mouseDown(rows[1]!.querySelector("[role=gridcell]")!, { button: 0 });
    expect([...last.keys]).toEqual(["k0"]);
    fireEvent.mouseDown(rows[3]!, { button: 0, ctrlKey: true });
    expect([...last.keys]).toEqual(["k0", "k2"]);
    fireEvent.mouseDown(rows[4]!, { button: 0, shiftKey: true });
    expect([...last.keys]).toEqual(["k2", "k3"]);
    fireEvent.doubleClick(rows[0]!);
    expect(onOpenPrefix).toHaveBeenCalledWith("d/");
  });

  test("right-clicking an unselected row acts on it alone; a selected one on all", () => {
    const onCommand = vi.fn();
    render(
      <Harness
        rows={objects(0, 5)}
        onCommand={onCommand}
        initial={{ keys: new Set(["k0", "k1"]), anchor: 0, active: 1 }}
      />,
    );
    fireEvent.contextMenu(drawnRows()[1]!, { clientX: 10, clientY: 20 });
    let menu = screen.getByRole("menu", { name: "Object actions" });
    fireEvent.click(within(menu).getByRole("menuitem", { name: "Delete 2 items…" }));
    expect(onCommand).toHaveBeenLastCalledWith("delete", [
      expect.objectContaining({ key: "k0" }),
      expect.objectContaining({ key: "k1" }),
    ]);
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.contextMenu(drawnRows()[3]!, { clientX: 10, clientY: 20 });
    menu = screen.getByRole("menu", { name: "Object actions" });
    fireEvent.click(within(menu).getByRole("menuitem", { name: "Copy key" }));
    expect(onCommand).toHaveBeenLastCalledWith("copyKey", [expect.objectContaining({ key: "k3" })]);
    expect(drawnRows()[3]!.getAttribute("aria-selected")).toBe("true");
    expect(drawnRows()[0]!.getAttribute("aria-selected")).toBe("false");
  });

  test.each([
    ["", "complete", "This folder is empty.", "Upload files…"],
    ["", "streaming", "No objects yet.", null],
    [" zz ", "complete", "No loaded names match “zz”.", "Clear filter"],
  ] as const)("empty state for filter %j while %s", (filter, status, title, button) => {
    render(<Harness rows={[]} filter={filter} status={status} />);
    expect(screen.getByText(title)).toBeTruthy();
    if (button) expect(screen.getByRole("button", { name: button })).toBeTruthy();
    else expect(screen.queryByRole("button", { name: /Upload|Clear/ })).toBeNull();
  });

  test("loading and error replace the table; headers sort", () => {
    const view = render(<Harness rows={objects(0, 3)} status="loading" />);
    expect(screen.getByRole("status").textContent).toBe("Loading objects");
    expect(screen.queryByRole("grid")).toBeNull();
    view.rerender(<Harness rows={objects(0, 3)} status="error" error={{ kind: "AccessDenied", message: "no" }} />);
    expect(screen.queryByRole("grid")).toBeNull();
    const onSort = vi.fn();
    view.rerender(<Harness rows={objects(0, 3)} onSort={onSort} sort={{ column: "size", direction: "desc" }} />);
    const size = screen.getByRole("columnheader", { name: /Size/ });
    expect(size.getAttribute("aria-sort")).toBe("descending");
    expect(screen.getByRole("columnheader", { name: /Name/ }).getAttribute("aria-sort")).toBe("none");
    act(() => within(size).getByRole("button").click());
    expect(onSort).toHaveBeenCalledTimes(1);
    expect(onSort).toHaveBeenCalledWith("size");
    // The whole header cell sorts, not only its label; the storage class does not sort.
    act(() => screen.getByRole("columnheader", { name: /Last modified/ }).click());
    expect(onSort).toHaveBeenLastCalledWith("lastModified");
    act(() => screen.getByRole("columnheader", { name: /Storage class/ }).click());
    expect(onSort).toHaveBeenCalledTimes(2);
  });
});
