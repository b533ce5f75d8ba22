// The action bar of an open bucket: the filter and the show-deleted switch, the counts and the
// listing status, and the object actions. Actions that do not fit the toolbar's width move into
// a "More" menu; while any toolbar menu is open the width is held, so its button stays put.

import { useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { MenuButton, type MenuItem } from "../components/Menu";
import { actionView, toolbarKeyshortcuts, type ActionInputs, type ToolbarAction } from "../actions/objectActions";
import { STREAMING_CAVEAT, VERSIONING_UNKNOWN, countsText, deletedStatusText, listingStatusText, toolbarLayout } from "./toolbarModel";
import type { ListingStatus } from "./paneState";
import type { RowTotals } from "./rows";
import { formatCount } from "../format/numbers";

export interface PaneToolbarProps extends ActionInputs {
  split: boolean;
  deleteKeys: string;
  filter: string;
  onFilter: (text: string) => void;
  canShowDeleted: boolean;
  // The bucket's versioning state could not be read: the control says so instead of hiding.
  versioningUnknown?: boolean;
  showDeleted: boolean;
  onShowDeleted: (on: boolean) => void;
  totals: RowTotals;
  loaded: number;
  status: ListingStatus;
  deletedStatus: ListingStatus;
  deletedRows: number;
  onAction: (action: ToolbarAction) => void;
  onUploadFiles: () => void;
  onUploadFolder: () => void;
}

const SHOW_DELETED_ITEM = "showDeleted";

function useMeasuredWidth(frozen: boolean) {
  const element = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  const held = useRef(frozen);
  held.current = frozen;
  useLayoutEffect(() => {
    const el = element.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver((entries) => {
      if (held.current) return;
      const w = entries[0]?.contentRect.width ?? el.getBoundingClientRect().width;
      setWidth(Math.round(w));
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  // Take the current width when a menu closes again.
  useEffect(() => {
    if (!frozen && element.current) setWidth(Math.round(element.current.getBoundingClientRect().width));
  }, [frozen]);
  return { element, width };
}

function Hidden({ hidden, children }: { hidden: boolean; children: ReactNode }) {
  return <span className={hidden ? "visually-hidden" : "toolbar__text"}>{children}</span>;
}

export function PaneToolbar(props: PaneToolbarProps) {
  const [menusOpen, setMenusOpen] = useState(0);
  const { element, width } = useMeasuredWidth(menusOpen > 0);
  const layout = toolbarLayout(width, props.split, props.versioningUnknown ? "unknown" : props.canShowDeleted);
  const filterId = useId();
  const reasonBase = useId();
  const onMenuOpen = (open: boolean) => setMenusOpen((n) => Math.max(0, n + (open ? 1 : -1)));

  const counts = countsText(props.totals, props.filter, props.loaded);
  const statusText = listingStatusText(props.status, props.loaded);
  const deletedText = deletedStatusText(props.showDeleted, props.deletedStatus, props.deletedRows);
  const caveat = props.status === "streaming" && props.totals.folders + props.totals.objects > 0;

  const moreItems: MenuItem[] = layout.more.map((a) => {
    const v = actionView(a, props);
    const item: MenuItem = { id: a, label: v.label, enabled: !v.disabled && v.reason === null };
    if (v.danger) item.danger = true;
    if (v.shortcut) item.shortcut = v.shortcut;
    const keyshortcuts = toolbarKeyshortcuts(a, props.deleteKeys);
    if (keyshortcuts) item.keyshortcuts = keyshortcuts;
    const hint = v.reason ?? (a === "delete" ? (props.deleteBusyReason ?? null) : null);
    if (hint) item.hint = hint;
    return item;
  });
  if (layout.showDeleted === "menu") {
    moreItems.push(
      layout.showDeletedUnknown
        ? { id: SHOW_DELETED_ITEM, label: VERSIONING_UNKNOWN, enabled: false }
        : { id: SHOW_DELETED_ITEM, label: "Show deleted objects", enabled: true, checked: props.showDeleted },
    );
  }

  const actionButton = (a: ToolbarAction) => {
    if (a === "upload") {
      return (
        <MenuButton
          key="upload"
          label="Upload…"
          menuLabel="Upload"
          className="btn btn--primary"
          // The first button of the bar: its menu opens toward the pane, never past its start edge.
          menuClassName="menu--anchored menu--anchored-start"
          tooltip={actionView("upload", props).tooltip}
          items={[
            { id: "files", label: "Upload files…", enabled: true, shortcut: props.uploadShortcut },
            { id: "folder", label: "Upload folder…", enabled: true },
          ]}
          onOpenChange={onMenuOpen}
          onSelect={(id) => (id === "files" ? props.onUploadFiles() : props.onUploadFolder())}
        />
      );
    }
    const v = actionView(a, props);
    const classes = v.danger ? "btn btn--danger" : "btn";
    const reasonId = `${reasonBase}-${a}`;
    return (
      <span key={a} className="toolbar__action">
        <button
          type="button"
          className={classes}
          disabled={v.disabled}
          aria-disabled={v.reason !== null ? "true" : undefined}
          aria-describedby={v.reason !== null ? reasonId : undefined}
          aria-keyshortcuts={toolbarKeyshortcuts(a, props.deleteKeys)}
          title={v.reason ?? v.tooltip}
          data-action={a}
          onClick={() => {
            if (v.reason === null) props.onAction(a);
          }}
        >
          {v.label}
        </button>
        {v.reason !== null ? (
          <span id={reasonId} className="visually-hidden">
            {v.reason}
          </span>
        ) : null}
      </span>
    );
  };

  return (
    <div ref={element} className="toolbar" role="toolbar" aria-label="Object actions">
      <div className="toolbar__group toolbar__group--view">
        <label htmlFor={filterId} className="visually-hidden">
          Filter loaded objects by name
        </label>
        <input
          id={filterId}
          type="search"
          className="toolbar__filter"
          placeholder="Filter loaded names…"
          value={props.filter}
          onChange={(e) => props.onFilter(e.target.value)}
        />
        {layout.showDeleted === "inline" && layout.showDeletedUnknown ? (
          <label className="toolbar__check" title={VERSIONING_UNKNOWN}>
            <input type="checkbox" checked={false} disabled aria-describedby={`${reasonBase}-versioning`} onChange={() => {}} />
            Show deleted objects
            <span id={`${reasonBase}-versioning`} className="toolbar__text">
              {`(${VERSIONING_UNKNOWN.charAt(0).toLowerCase()}${VERSIONING_UNKNOWN.slice(1)})`}
            </span>
          </label>
        ) : layout.showDeleted === "inline" ? (
          <label className="toolbar__check">
            <input type="checkbox" checked={props.showDeleted} onChange={(e) => props.onShowDeleted(e.target.checked)} />
            Show deleted objects
          </label>
        ) : null}
      </div>
      <div className="toolbar__group toolbar__group--status">
        <span className={layout.countsHidden ? "visually-hidden" : "toolbar__text toolbar__counts"} title={counts}>
          {counts}
        </span>
        {props.selected > 0 ? <Hidden hidden={layout.selectedHidden}>{`${formatCount(props.selected)} selected`}</Hidden> : null}
        {deletedText !== "" ? <span className="toolbar__text">{deletedText}</span> : null}
        <span role="status" className={layout.statusHidden ? "visually-hidden" : "toolbar__text toolbar__status"}>
          {statusText}
        </span>
        {caveat ? <Hidden hidden={layout.statusHidden}>{STREAMING_CAVEAT}</Hidden> : null}
      </div>
      <div className="toolbar__group toolbar__group--actions">
        {layout.inline.map(actionButton)}
        {moreItems.length > 0 ? (
          <MenuButton
            label="More"
            menuLabel="More object actions"
            className="btn"
            items={moreItems}
            checkableRole="menuitemcheckbox"
            onOpenChange={onMenuOpen}
            onSelect={(id) => {
              if (id === SHOW_DELETED_ITEM) {
                if (!layout.showDeletedUnknown) props.onShowDeleted(!props.showDeleted);
              } else props.onAction(id as ToolbarAction);
            }}
          />
        ) : null}
      </div>
    </div>
  );
}
