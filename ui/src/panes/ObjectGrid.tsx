// The table of one pane: folders and objects of the open prefix, drawn through a list
// virtualiser so that only the visible rows and an overscan of 8 are in the document. Rows are
// keyed by their position: a service may list one prefix on two pages and both rows stay.

import {
  useCallback,
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent,
  type MouseEvent,
  type PointerEvent,
} from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ErrorNotice } from "../components/ErrorNotice";
import type { ErrorAction } from "../components/describeError";
import { Icon } from "../components/Icon";
import { Menu } from "../components/Menu";
import { EmptyState, SkeletonRows } from "../components/placeholders";
import { useKeys } from "../components/platform";
import type { CoreError } from "../ipc/errors";
import type { AccountSource, AccountStatus } from "../ipc/types";
import type { ListingRow } from "../format/keys";
import { objectMenuItems, type ObjectCommand } from "../actions/objectActions";
import { startTracking, useDragSnapshot, type CopyDrag } from "./dragDrop";
import { GridRow, rowElementId } from "./GridRow";
import {
  LOADING_ROWS,
  OVERSCAN,
  ROW_HEIGHT,
  gridEmptyState,
  gridKeyAction,
} from "./gridModel";
import type { ListingStatus } from "./paneState";
import {
  actionTargets,
  clickSelection,
  type SelectionState,
  type SortColumn,
  type SortState,
} from "./rows";

// A listing that has not answered for this long says so beside its placeholder rows.
const SLOW_LISTING_MS = 8000;
export const SLOW_LISTING =
  "The server has not answered yet. Quorvane keeps waiting and tries again when a try times out; you can open another folder or bucket meanwhile.";

export interface ObjectGridProps {
  rows: readonly ListingRow[];
  label: string;
  status: ListingStatus;
  error: CoreError | null;
  filter: string;
  onClearFilter: () => void;
  onUploadFiles: () => void;
  sort: SortState;
  onSort: (column: SortColumn) => void;
  selection: SelectionState;
  onSelectionChange: (selection: SelectionState) => void;
  onOpenPrefix: (prefix: string) => void;
  onGoUp: () => void;
  onCommand: (command: ObjectCommand, targets: ListingRow[]) => void;
  onRetry: () => void;
  onRecover?: (action: ErrorAction) => void;
  accountLabel?: string | null;
  accountStatus?: AccountStatus | null;
  accountLastConnectedAt?: number | null;
  accountSource?: AccountSource | null;
  deleteBusyReason?: string | null;
  copyReason?: string | null;
  moveReason?: string | null;
  // Present in split view only: starts drags of rows and takes drops from the other pane.
  copyDrag?: CopyDrag;
  // The pane the grid belongs to, named on the element for drops.
  paneId?: string;
}

interface MenuState {
  x: number;
  y: number;
  targets: ListingRow[];
}

const COLUMNS: readonly { id: SortColumn | null; header: string }[] = [
  { id: "name", header: "Name" },
  { id: "size", header: "Size" },
  { id: "lastModified", header: "Last modified" },
  { id: null, header: "Storage class" },
];

// A callback whose identity never changes and that always calls the latest function.
function useStableCallback<A extends unknown[], R>(fn: (...args: A) => R): (...args: A) => R {
  const latest = useRef(fn);
  useLayoutEffect(() => {
    latest.current = fn;
  });
  return useCallback((...args: A) => latest.current(...args), []);
}

function indexOfEvent(event: MouseEvent): number | null {
  const el = (event.target as Element | null)?.closest?.("[data-index]");
  if (!el) return null;
  const index = Number(el.getAttribute("data-index"));
  return Number.isInteger(index) ? index : null;
}

function GridHeader({ sort, onSort }: { sort: SortState; onSort: (column: SortColumn) => void }) {
  return (
    <div role="row" aria-rowindex={1} className="grid__header">
      {COLUMNS.map((c) => {
        const sorted = c.id !== null && sort.column === c.id;
        const ariaSort = c.id === null ? undefined : sorted ? (sort.direction === "asc" ? "ascending" : "descending") : "none";
        return (
          // A click anywhere in a sortable header cell sorts, not only on its label.
          <div
            key={c.header}
            role="columnheader"
            aria-sort={ariaSort}
            className={c.id === null ? "grid__heading" : "grid__heading grid__heading--sortable"}
            onClick={c.id === null ? undefined : () => onSort(c.id!)}
          >
            {c.id === null ? (
              c.header
            ) : (
              <button type="button" className="grid__sort" tabIndex={-1}>
                {c.header}
                {sorted ? <Icon name={sort.direction === "asc" ? "sort-ascending" : "sort-descending"} size="sm" /> : null}
              </button>
            )}
          </div>
        );
      })}
    </div>
  );
}

export function ObjectGrid(props: ObjectGridProps) {
  const { rows, selection, status, error } = props;
  const keys = useKeys();
  const idBase = useId();
  const scrollElement = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const menuBox = useRef<HTMLDivElement>(null);
  const [menu, setMenu] = useState<MenuState | null>(null);

  const onOpenPrefix = useStableCallback(props.onOpenPrefix);
  const drag = useDragSnapshot();
  const dropHere = props.copyDrag !== undefined && drag.over !== null && drag.over.paneId === props.paneId;
  const dropFolder = dropHere ? drag.over!.folder : null;

  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollElement.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: OVERSCAN,
    // The sticky header sits above the first row.
    scrollMargin: ROW_HEIGHT,
  });
  const totalSize = virtualizer.getTotalSize();

  useLayoutEffect(() => {
    const s = body.current?.style;
    if (!s) return;
    s.position = "relative";
    s.height = `${totalSize}px`;
  }, [totalSize]);

  // The grid must scroll itself (not grow to its rows' height) for the virtualiser to draw
  // only what is visible; the header stays at its top. Set through the style object, like the
  // rows' placement, so that no layout depends on the style sheet's grid classes.
  useLayoutEffect(() => {
    const el = scrollElement.current;
    if (!el) return;
    el.style.overflow = "auto";
    el.style.minHeight = "0";
    el.style.flex = "1 1 auto";
    const header = el.querySelector<HTMLElement>(".grid__header");
    if (header) {
      header.style.position = "sticky";
      header.style.top = "0";
      header.style.zIndex = "1";
    }
  });

  useLayoutEffect(() => {
    const s = menuBox.current?.style;
    if (!s || menu === null) return;
    s.position = "fixed";
    s.left = `${menu.x}px`;
    s.top = `${menu.y}px`;
  }, [menu]);

  // Brings a row into view only when it is not fully visible below the sticky header.
  const ensureVisible = useCallback((index: number) => {
    const el = scrollElement.current;
    if (!el) return;
    const top = ROW_HEIGHT + index * ROW_HEIGHT;
    const bottom = top + ROW_HEIGHT;
    if (top < el.scrollTop + ROW_HEIGHT) el.scrollTop = top - ROW_HEIGHT;
    else if (bottom > el.scrollTop + el.clientHeight) el.scrollTop = bottom - el.clientHeight;
  }, []);

  const active = selection.active;
  useEffect(() => {
    if (active !== null && active < rows.length) ensureVisible(active);
  }, [active, rows.length, ensureVisible]);

  const focusGrid = () => scrollElement.current?.focus({ preventScroll: true });

  // Opening a folder or going up from the keyboard replaces the grid by placeholders while the
  // new place loads; the new grid takes the focus back.
  // Holds the grid element that had the focus, until a new grid element takes it over.
  const refocus = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    const old = refocus.current;
    if (old === null) return;
    const active = document.activeElement;
    if (active !== null && active !== document.body && active !== old) {
      // The user moved on meanwhile.
      refocus.current = null;
      return;
    }
    const now = scrollElement.current;
    if (now !== null && now !== old) {
      refocus.current = null;
      now.focus({ preventScroll: true });
    }
  });

  const openRow = (row: ListingRow) => {
    if (row.kind === "prefix") props.onOpenPrefix(row.key);
    else props.onCommand("details", [row]);
  };

  const openMenu = (index: number, x: number, y: number) => {
    const row = rows[index];
    if (row === undefined) return;
    let current = selection;
    if (!selection.keys.has(row.key)) {
      current = clickSelection(selection, rows, index);
      if (current !== selection) props.onSelectionChange(current);
    }
    setMenu({ x, y, targets: actionTargets(current, rows, row) });
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.target !== event.currentTarget) return;
    const el = scrollElement.current;
    const result = gridKeyAction(event, selection, rows, keys, el ? el.clientHeight : 0);
    if (result === null) return;
    event.preventDefault();
    switch (result.type) {
      case "select":
        if (result.selection !== selection) props.onSelectionChange(result.selection);
        return;
      case "open":
        if (result.row.kind === "prefix") refocus.current = scrollElement.current;
        openRow(result.row);
        return;
      case "delete":
        if (result.rows.length > 0) props.onCommand("delete", result.rows);
        return;
      case "goUp":
        refocus.current = scrollElement.current;
        props.onGoUp();
        return;
      case "menu": {
        const rowEl = document.getElementById(rowElementId(idBase, result.position));
        const rect = rowEl?.getBoundingClientRect();
        openMenu(result.position, rect ? rect.left : 0, rect ? rect.bottom : 0);
        return;
      }
    }
  };

  const onMouseDown = (event: MouseEvent<HTMLDivElement>) => {
    const index = indexOfEvent(event);
    if (index === null) return;
    if (keys.isContextClick(event)) return;
    if (event.button !== 0) return;
    if (props.copyDrag) {
      // Dragging must not select text; the grid still takes focus.
      event.preventDefault();
      scrollElement.current?.focus({ preventScroll: true });
    }
    const next = clickSelection(selection, rows, index, {
      toggle: keys.isPrimary(event),
      extend: event.shiftKey,
    });
    if (next !== selection) props.onSelectionChange(next);
  };

  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    const copyDrag = props.copyDrag;
    if (!copyDrag || event.button !== 0 || !event.isPrimary || keys.isContextClick(event)) return;
    const index = indexOfEvent(event);
    const row = index === null ? undefined : rows[index];
    if (row === undefined || row.selectable === false || !scrollElement.current) return;
    const payload = copyDrag.payloadFor(actionTargets(selection, rows, row));
    if (payload === null) return;
    startTracking(event, scrollElement.current, payload, keys.platform);
  };

  const onDoubleClick = (event: MouseEvent<HTMLDivElement>) => {
    const index = indexOfEvent(event);
    const row = index === null ? undefined : rows[index];
    if (row !== undefined) openRow(row);
  };

  const onContextMenu = (event: MouseEvent<HTMLDivElement>) => {
    const index = indexOfEvent(event);
    if (index === null) return;
    event.preventDefault();
    openMenu(index, event.clientX, event.clientY);
  };

  if (status === "loading") {
    return <SkeletonRows count={LOADING_ROWS} label="Loading objects" slowAfterMs={SLOW_LISTING_MS} slowText={SLOW_LISTING} />;
  }
  if (status === "error" && error !== null) {
    return (
      <ErrorNotice
        error={error}
        accountLabel={props.accountLabel}
        accountStatus={props.accountStatus}
        accountLastConnectedAt={props.accountLastConnectedAt}
        accountSource={props.accountSource}
        onRetry={props.onRetry}
        onRecover={props.onRecover}
      />
    );
  }

  const items = virtualizer.getVirtualItems();
  const activeDrawn = active !== null && items.some((i) => i.index === active);
  const empty = rows.length === 0 ? gridEmptyState(props.filter, status) : null;

  return (
    <>
      <div
        ref={scrollElement}
        className={dropHere ? "grid objects--drop-target" : "grid"}
        data-drop-pane={props.copyDrag ? props.paneId : undefined}
        role="grid"
        aria-label={props.label}
        aria-multiselectable="true"
        aria-colcount={4}
        aria-rowcount={rows.length + 1}
        aria-activedescendant={activeDrawn ? rowElementId(idBase, active) : undefined}
        tabIndex={0}
        onKeyDown={onKeyDown}
      >
        <GridHeader sort={props.sort} onSort={props.onSort} />
        {empty !== null ? (
          <div role="row" className="grid__state">
            <div role="gridcell" aria-colspan={4}>
              <EmptyState
                icon={empty.icon}
                title={empty.title}
                hint={empty.hint ?? undefined}
                actions={
                  empty.action === "upload" ? (
                    <button type="button" className="btn btn--primary" onClick={props.onUploadFiles}>
                      Upload files…
                    </button>
                  ) : empty.action === "clearFilter" ? (
                    <button type="button" className="btn" onClick={props.onClearFilter}>
                      Clear filter
                    </button>
                  ) : undefined
                }
              />
            </div>
          </div>
        ) : (
          <div
            ref={body}
            role="rowgroup"
            className="grid__body"
            onMouseDown={onMouseDown}
            onPointerDown={onPointerDown}
            onDoubleClick={onDoubleClick}
            onContextMenu={onContextMenu}
          >
            {items.map((item) => {
              const row = rows[item.index]!;
              return (
                <GridRow
                  key={item.index}
                  row={row}
                  index={item.index}
                  start={item.start - ROW_HEIGHT}
                  selected={row.selectable !== false && selection.keys.has(row.key)}
                  active={item.index === active}
                  dropTarget={dropFolder !== null && row.kind === "prefix" && row.key === dropFolder}
                  idBase={idBase}
                  onOpenPrefix={onOpenPrefix}
                />
              );
            })}
          </div>
        )}
      </div>
      {menu !== null ? (
        <div ref={menuBox} className="grid__menu">
          <Menu
            label="Object actions"
            items={objectMenuItems(menu.targets, props, keys)}
            onSelect={(id) => {
              const targets = menu.targets;
              setMenu(null);
              focusGrid();
              props.onCommand(id as ObjectCommand, targets);
            }}
            onClose={() => {
              setMenu(null);
              focusGrid();
            }}
          />
        </div>
      ) : null}
    </>
  );
}
