// One drawn row of the object grid. Its props are plain values and stable callbacks, so a row
// whose row, position and state are unchanged is not rendered again when pages are appended.
// Placement goes through the element's style object (allowed under the page's policy, unlike
// style attributes in markup).

import { memo, useLayoutEffect, useRef } from "react";
import { Icon } from "../components/Icon";
import { displayText, hasHiddenCharacters } from "../format/displayText";
import { formatBytes, formatDateTime } from "../format/numbers";
import type { ListingRow } from "../format/keys";
import { HIDDEN_NAME_TEXT, HIDDEN_NAME_TITLE, ROW_HEIGHT, fileIcon } from "./gridModel";

export interface GridRowProps {
  row: ListingRow;
  index: number;
  // Offset from the top of the body, in pixels.
  start: number;
  selected: boolean;
  active: boolean;
  dropTarget: boolean;
  idBase: string;
  onOpenPrefix: (prefix: string) => void;
}

export function rowElementId(idBase: string, index: number): string {
  return `${idBase}-row-${index}`;
}

export function GridRowView({ row, index, start, selected, active, dropTarget, idBase, onOpenPrefix }: GridRowProps) {
  const element = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const s = element.current?.style;
    if (!s) return;
    s.position = "absolute";
    s.top = "0";
    s.left = "0";
    s.width = "100%";
    s.height = `${ROW_HEIGHT}px`;
  }, []);
  useLayoutEffect(() => {
    if (element.current) element.current.style.transform = `translateY(${start}px)`;
  }, [start]);

  const folder = row.kind === "prefix";
  const name = displayText(row.name);
  const classes = ["grid__row"];
  if (active) classes.push("row--active");
  if (dropTarget) classes.push("row--drop-target");
  if (row.kind === "deleted") classes.push("grid__row--deleted");
  return (
    <div
      ref={element}
      id={rowElementId(idBase, index)}
      role="row"
      aria-rowindex={index + 2}
      aria-selected={row.selectable === false ? undefined : selected}
      className={classes.join(" ")}
      data-index={index}
      data-drop-prefix={folder ? row.key : undefined}
    >
      <div role="gridcell" className="grid__cell grid__cell--name">
        <Icon name={fileIcon(row)} size="sm" />
        <span className="visually-hidden">{folder ? "Folder" : "File"}</span>{" "}
        {folder ? (
          <button type="button" className="grid__folder" tabIndex={-1} onClick={() => onOpenPrefix(row.key)}>
            {name}
          </button>
        ) : (
          <span className="grid__name">{name}</span>
        )}
        {row.kind === "deleted" ? <span className="badge badge--neutral">Deleted</span> : null}
        {hasHiddenCharacters(row.name) ? (
          <span className="grid__hidden-mark" title={HIDDEN_NAME_TITLE}>
            <Icon name="hidden-characters" size="sm" />
            <span className="visually-hidden">{HIDDEN_NAME_TEXT}</span>
          </span>
        ) : null}
      </div>
      <div role="gridcell" className="grid__cell grid__cell--size">
        {formatBytes(row.size)}
      </div>
      <div role="gridcell" className="grid__cell grid__cell--date">
        {formatDateTime(row.lastModified)}
      </div>
      <div role="gridcell" className="grid__cell grid__cell--class">
        {row.storageClass ?? "—"}
      </div>
    </div>
  );
}

export const GridRow = memo(GridRowView);
