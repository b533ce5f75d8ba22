// The browser part of the window: one pane, or two side by side with the divider between them,
// and what the shell does for each pane's commands: the clipboard, the shareable-link dialog,
// and the commands of uploads, downloads, copies, moves and deletes, whose failures are shown
// in the pane that asked.

import type { VersionFacts } from "../delete/deleteFlow";
import { useEffect, useLayoutEffect, useMemo, useRef, type MutableRefObject } from "react";
import type { ErrorAction } from "../components/describeError";
import { useKeys } from "../components/platform";
import type { CoreError } from "../ipc/errors";
import type { PaneFlows } from "../shell/useShellFlows";
import type { ListingRow } from "../format/keys";
import { BrowserPane } from "./BrowserPane";
import type { VersionIntent } from "./detailsModel";
import { dragStore, payloadFor, type CopyDrag, type DragMode, type DragPayload } from "./dragDrop";
import { DragGhost } from "./DragGhost";
import { DROP_NEEDS_BUCKET, dropWaitingNote, useDroppedFiles } from "./droppedFiles";
import type { ObjectCommand } from "../actions/objectActions";
import { PaneDivider } from "./PaneDivider";
import type { SplitViewState, PaneId } from "./splitView";
import { copyKeyNote } from "./toolbarModel";
import { busyNote } from "../transfers/copyMoveFlow";
import type { Panes } from "./usePanes";
import type { PaneController } from "./usePaneController";

export const PANE_NAMES: Record<PaneId, string> = { a: "Left pane", b: "Right pane" };

export const CLIPBOARD_REFUSED: CoreError = {
  kind: "Internal",
  message: "Could not write to the clipboard. Your system may not allow it.",
};

export interface PaneAreaProps {
  panes: Panes;
  split: SplitViewState;
  // A shell dialog is open: window keys are ignored.
  modalOpen: boolean;
  sidebarOpen: boolean;
  onShowSidebar: () => void;
  onFocusSidebar: () => void;
  firstRun: boolean;
  hasAccounts: boolean;
  onAddAccount: () => void;
  onRecover?: (action: ErrorAction) => void;
  onRefreshAccounts: () => void;
  onWindowFailure: (error: CoreError | null) => void;
  writeClipboard?: (text: string) => Promise<void>;
  // The shell's upload note (files dropped on the window waiting, or with nowhere to go).
  onUploadNote?: (note: string) => void;
  // Filled with the window-key actions on the active pane.
  actionsRef?: MutableRefObject<PaneAreaActions | null>;
  // The shell's uploads, downloads, copies, moves and deletes.
  flows: PaneFlows;
}

export interface PaneAreaActions {
  copyToOtherPane: () => void;
  moveToOtherPane: () => void;
  uploadFiles: () => void;
}

function defaultClipboard(text: string): Promise<void> {
  if (!navigator.clipboard) return Promise.reject(new Error("no clipboard"));
  return navigator.clipboard.writeText(text);
}

function other(id: PaneId): PaneId {
  return id === "a" ? "b" : "a";
}

// The picked rows that a copy, move or delete may take: folders and objects inside the pane's
// prefix (never deleted rows).
function pickedInside(pane: PaneController, rows: readonly ListingRow[]) {
  const prefix = pane.nav.prefix;
  const inside = (r: ListingRow) => r.key.startsWith(prefix) && r.key !== prefix;
  return {
    keys: rows.filter((r) => r.kind === "object" && inside(r)).map((r) => r.key),
    prefixes: rows.filter((r) => r.kind === "prefix" && inside(r)).map((r) => r.key),
  };
}

export function PaneArea(props: PaneAreaProps) {
  const { panes, split } = props;
  const flows = props.flows;
  const keys = useKeys();
  const writeClipboard = props.writeClipboard ?? defaultClipboard;
  const grid = useRef<HTMLDivElement>(null);
  const onWindowFailure = props.onWindowFailure;

  const splitText = (op: "copy" | "move") =>
    `${op === "move" ? "Moving" : "Copying"} between folders needs split view. Turn it on with the Split view button (${keys.modifierLabel}+\\), then open a bucket in the second pane.`;
  const reasons = (id: PaneId) => {
    const there = panes[other(id)];
    const word = (op: "copy" | "move") =>
      !split.on
        ? splitText(op)
        : there.target === null
          ? `Open a bucket in the other pane first — a ${op} needs somewhere to go.`
          : null;
    return { copyReason: word("copy"), moveReason: word("move") };
  };

  const startCopy = (
    fromId: PaneId,
    toId: PaneId,
    picked: { keys: string[]; prefixes: string[] },
    mode: DragMode,
    destinationPrefix: string,
  ) => {
    const from = panes[fromId];
    const to = panes[toId];
    const op = mode === "Move" ? "move" : "copy";
    if (from.target === null) {
      from.setActionNote(`Open a bucket in this pane first, then pick what to ${op}.`, "info");
      return;
    }
    if (to.target === null) {
      from.setActionNote(`Open a bucket in the other pane first — a ${op} needs somewhere to go.`, "info");
      return;
    }
    if (flows.copyBusy !== null) {
      from.setActionNote(busyNote(flows.copyBusy), "info");
      return;
    }
    if (picked.keys.length === 0 && picked.prefixes.length === 0) {
      from.setActionNote(`Select an object or a folder to ${op} first.`, "info");
      return;
    }
    flows.copyMove(fromId, toId, picked, mode, destinationPrefix);
  };

  const runCommand = (id: PaneId, command: ObjectCommand, targets: ListingRow[]) => {
    const pane = panes[id];
    const target = pane.target;
    if (target === null || targets.length === 0) return;
    switch (command) {
      case "delete":
        flows.deleteRows(id, pickedInside(pane, targets));
        return;
      case "download":
        flows.download(id, pickedInside(pane, targets), targets.map((t) => t.key));
        return;
      case "copyToOtherPane":
      case "moveToOtherPane":
        if (!split.on) {
          pane.setActionNote(splitText(command === "moveToOtherPane" ? "move" : "copy"), "info");
          return;
        }
        startCopy(id, other(id), pickedInside(pane, targets), command === "moveToOtherPane" ? "Move" : "Copy", panes[other(id)].nav.prefix);
        return;
      case "copyKey":
        writeClipboard(targets.map((t) => t.key).join("\n")).then(
          () => pane.setActionNote(copyKeyNote(targets.length)),
          () => onWindowFailure(CLIPBOARD_REFUSED),
        );
        return;
      case "presign": {
        const first = targets[0]!;
        if (first.kind !== "object") return;
        flows.presign(id, target.bucket, first.key);
        return;
      }
      case "details": {
        const first = targets[0]!;
        if (first.kind !== "prefix") pane.setDetailsKey(first.key);
        return;
      }
    }
  };

  const upload = (id: PaneId, folder: boolean) => flows.upload(id, folder);

  // Dropped files wait while a dialog is open, then go to the active pane.
  const drops = useDroppedFiles();
  const onUploadNote = props.onUploadNote;
  const pendingDrop = drops.pending;
  const dialogOpen = props.modalOpen;
  useEffect(() => {
    if (pendingDrop === null) return;
    if (dialogOpen) {
      onUploadNote?.(dropWaitingNote(pendingDrop));
      return;
    }
    drops.take();
    const pane = panes[split.activeId];
    if (pane.target === null) {
      onUploadNote?.(DROP_NEEDS_BUCKET);
      return;
    }
    onUploadNote?.("");
    flows.confirmUpload(split.activeId, pendingDrop.grants);
    // Runs when a drop arrives and when the dialogs change.
  }, [pendingDrop, dialogOpen]);

  const deleteVersions = (id: PaneId, versions: VersionFacts[], intent: VersionIntent) => {
    if (panes[id].target === null || versions.length === 0) return;
    flows.deleteVersions(id, versions, intent);
  };

  const copyVersionId = (id: PaneId, versionId: string) => {
    writeClipboard(versionId).then(
      () => panes[id].setActionNote("Copied the version ID."),
      () => onWindowFailure(CLIPBOARD_REFUSED),
    );
  };

  // Drags between panes exist only in split view.
  const latest = useRef({ panes, startCopy });
  latest.current = { panes, startCopy };
  const copyDrags = useMemo(() => {
    const make = (id: PaneId): CopyDrag => ({
      payloadFor: (rows) => payloadFor(id, latest.current.panes[id].target, rows),
      accepts: (payload: DragPayload) => payload.paneId !== id && latest.current.panes[id].target !== null,
      onDrop: (payload, folder, mode) => {
        const { panes: now, startCopy: begin } = latest.current;
        if (payload.paneId === id) return;
        const t = now[payload.paneId].target;
        if (t === null || t.accountContextId !== payload.accountContextId || t.bucket !== payload.bucket || t.prefix !== payload.basePrefix) {
          return;
        }
        begin(payload.paneId, id, { keys: payload.keys, prefixes: payload.prefixes }, mode, folder ?? now[id].nav.prefix);
      },
    });
    return { a: make("a"), b: make("b") };
  }, []);
  const splitOn = split.on;
  useEffect(() => {
    if (!splitOn) return;
    const offA = dragStore.register("a", copyDrags.a);
    const offB = dragStore.register("b", copyDrags.b);
    return () => {
      offA();
      offB();
    };
  }, [splitOn, copyDrags]);

  // Window keys that act on the active pane (routed by the shell's shortcuts): F5 and F6 copy
  // and move, the primary key with U uploads files.
  const activeId = split.activeId;
  const actionsRef = props.actionsRef;
  useEffect(() => {
    if (!actionsRef) return;
    actionsRef.current = {
      copyToOtherPane: () => runCommand(activeId, "copyToOtherPane", panes[activeId].selectedTargets),
      moveToOtherPane: () => runCommand(activeId, "moveToOtherPane", panes[activeId].selectedTargets),
      uploadFiles: () => upload(activeId, false),
    };
  });

  // Three columns: pane a with its share, the divider, pane b with the rest.
  const ratio = split.ratio;
  useLayoutEffect(() => {
    const s = grid.current?.style;
    if (!s) return;
    s.gridTemplateColumns = `minmax(var(--pane-min-width), ${ratio}fr) var(--divider-width) minmax(var(--pane-min-width), ${1 - ratio}fr)`;
  }, [ratio, splitOn]);

  const paneView = (id: PaneId) => {
    const r = reasons(id);
    return (
      <BrowserPane
        controller={panes[id]}
        split={split.on}
        paneName={PANE_NAMES[id].toLowerCase()}
        onRecover={props.onRecover}
        onRefreshAccounts={props.onRefreshAccounts}
        onCommand={(command, targets) => runCommand(id, command, targets)}
        onUploadFiles={() => upload(id, false)}
        onUploadFolder={() => upload(id, true)}
        onDeleteVersions={(versions, intent) => deleteVersions(id, versions, intent)}
        onCopyVersionId={(versionId) => copyVersionId(id, versionId)}
        copyReason={r.copyReason}
        moveReason={r.moveReason}
        copyDrag={split.on ? copyDrags[id] : undefined}
        uploadShortcut={`${keys.modifierLabel}+U`}
        deleteShortcut={keys.deleteLabel}
        deleteBusyReason={flows.deleteBusyReason}
        deleteKeyshortcuts={keys.deleteKeys}
        onShowSidebar={props.sidebarOpen ? undefined : props.onShowSidebar}
        onFocusSidebar={props.sidebarOpen ? props.onFocusSidebar : undefined}
        firstRun={props.firstRun}
        hasAccounts={props.hasAccounts}
        onAddAccount={props.onAddAccount}
      />
    );
  };

  return (
    <>
      {split.on ? (
        <div ref={grid} className="split">
          {(["a", "b"] as const).map((id, i) => {
            const active = split.activeId === id;
            const classes = ["pane"];
            if (active) classes.push("pane--active");
            return [
              i === 1 ? <PaneDivider key="divider" ratio={split.ratio} setRatio={split.setRatio} grid={grid} /> : null,
              <section
                key={id}
                data-pane={id}
                className={classes.join(" ")}
                aria-label={PANE_NAMES[id]}
                aria-current={active ? "true" : undefined}
                aria-keyshortcuts={`${keys.modifierKey}+${id === "a" ? 1 : 2}`}
                tabIndex={-1}
                onPointerDown={() => split.activate(id)}
                onFocus={() => split.activate(id)}
              >
                {paneView(id)}
              </section>,
            ];
          })}
        </div>
      ) : (
        paneView("a")
      )}
      <p className="visually-hidden" role="status" aria-label="Active pane">
        {split.on ? `${PANE_NAMES[split.activeId]} is active.` : ""}
      </p>
      <DragGhost />
      {drops.hovering ? <div className="drop-outline" aria-hidden="true" data-testid="drop-outline" /> : null}
    </>
  );
}
