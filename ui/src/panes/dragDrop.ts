// Dragging objects from one pane to the other, done with pointer events (the objects are not
// files of this computer). One shared snapshot says what is being dragged, over which drop
// point and in which mode; it changes only when one of those changes, so pointer moves do not
// re-render the panes. Only one pointer is tracked at a time.

import { useSyncExternalStore } from "react";
import type { ListingRow } from "../format/keys";
import type { Platform } from "../components/platform";
import type { PaneTarget } from "./paneState";
import type { PaneId } from "./splitView";

export type DragMode = "Copy" | "Move";

export interface DragPayload {
  paneId: PaneId;
  accountContextId: string;
  bucket: string;
  basePrefix: string;
  keys: string[];
  prefixes: string[];
  count: number;
}

export interface DropPoint {
  paneId: PaneId;
  folder: string | null;
}

export interface DragSnapshot {
  drag: DragPayload | null;
  over: DropPoint | null;
  at: { x: number; y: number } | null;
  mode: DragMode;
}

export const IDLE_DRAG: DragSnapshot = { drag: null, over: null, at: null, mode: "Copy" };

export const DRAG_THRESHOLD_PX = 4;

export interface DropTarget {
  accepts: (payload: DragPayload) => boolean;
  onDrop: (payload: DragPayload, folder: string | null, mode: DragMode) => void;
}

// What the grid of a pane in split view uses to start drags and accept drops.
export interface CopyDrag {
  payloadFor: (rows: readonly ListingRow[]) => DragPayload | null;
  accepts: (payload: DragPayload) => boolean;
  onDrop: (payload: DragPayload, folder: string | null, mode: DragMode) => void;
}

// The payload of a drag of those rows from a pane: only rows inside the pane's prefix, never
// deleted rows; null when nothing is left.
export function payloadFor(paneId: PaneId, target: PaneTarget | null, rows: readonly ListingRow[]): DragPayload | null {
  if (target === null) return null;
  const inside = (r: ListingRow) => r.key.startsWith(target.prefix) && r.key !== target.prefix;
  const keys = rows.filter((r) => r.kind === "object" && inside(r)).map((r) => r.key);
  const prefixes = rows.filter((r) => r.kind === "prefix" && inside(r)).map((r) => r.key);
  if (keys.length === 0 && prefixes.length === 0) return null;
  return {
    paneId,
    accountContextId: target.accountContextId,
    bucket: target.bucket,
    basePrefix: target.prefix,
    keys,
    prefixes,
    count: keys.length + prefixes.length,
  };
}

export function moveKeyHeld(platform: Platform, event: { shiftKey: boolean; metaKey: boolean }): boolean {
  return platform === "mac" ? event.metaKey : event.shiftKey;
}

export function ghostText(snapshot: DragSnapshot, moveKeyLabel: string): { verb: string; rest: string } | null {
  if (snapshot.drag === null) return null;
  const n = snapshot.drag.count;
  const noun = `${n.toLocaleString()} ${n === 1 ? "item" : "items"}`;
  const hint = snapshot.mode === "Move" ? `Release ${moveKeyLabel} to copy` : `Hold ${moveKeyLabel} to move`;
  return { verb: snapshot.mode, rest: ` ${noun} · ${hint}` };
}

// ---- the shared snapshot and the drop targets ---------------------------------------------------

type Listener = () => void;

export class DragStore {
  private snapshot: DragSnapshot = IDLE_DRAG;
  private listeners = new Set<Listener>();
  private pointerListeners = new Set<(x: number, y: number) => void>();
  readonly targets = new Map<PaneId, DropTarget>();

  get = (): DragSnapshot => this.snapshot;

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  // The ghost follows every move without going through the snapshot.
  onPointer(listener: (x: number, y: number) => void): () => void {
    this.pointerListeners.add(listener);
    return () => this.pointerListeners.delete(listener);
  }
  pointerAt(x: number, y: number): void {
    for (const l of this.pointerListeners) l(x, y);
  }

  set(next: DragSnapshot): void {
    const s = this.snapshot;
    if (s.drag === next.drag && sameDrop(s.over, next.over) && s.mode === next.mode && (s.at === null) === (next.at === null)) {
      return;
    }
    this.snapshot = next;
    for (const l of this.listeners) l();
  }

  register(paneId: PaneId, target: DropTarget): () => void {
    this.targets.set(paneId, target);
    return () => {
      if (this.targets.get(paneId) === target) this.targets.delete(paneId);
    };
  }
}

function sameDrop(a: DropPoint | null, b: DropPoint | null): boolean {
  if (a === null || b === null) return a === b;
  return a.paneId === b.paneId && a.folder === b.folder;
}

export const dragStore = new DragStore();

export function useDragSnapshot(store: DragStore = dragStore): DragSnapshot {
  return useSyncExternalStore(store.subscribe, store.get, store.get);
}

// The drop point under (x, y): the pane named by the nearest data-drop-pane ancestor of the
// topmost element there, when it has a target that accepts the payload; the folder from the
// nearest data-drop-prefix inside that pane.
export function hitTest(store: DragStore, payload: DragPayload, x: number, y: number): DropPoint | null {
  const el = typeof document.elementFromPoint === "function" ? document.elementFromPoint(x, y) : null;
  if (!el) return null;
  const paneEl = el.closest<HTMLElement>("[data-drop-pane]");
  if (!paneEl) return null;
  const paneId = paneEl.getAttribute("data-drop-pane") as PaneId;
  const target = store.targets.get(paneId);
  if (!target || !target.accepts(payload)) return null;
  const folderEl = el.closest<HTMLElement>("[data-drop-prefix]");
  const folder = folderEl && paneEl.contains(folderEl) ? folderEl.getAttribute("data-drop-prefix") : null;
  return { paneId, folder };
}

// ---- tracking one pointer ---------------------------------------------------------------------

interface Tracking {
  pointerId: number;
  x: number;
  y: number;
  capture: HTMLElement;
  payload: DragPayload;
  started: boolean;
  platform: Platform;
  mode: DragMode;
  over: DropPoint | null;
  end: () => void;
}

let tracking: Tracking | null = null;

export function endTracking(): void {
  tracking?.end();
}

export function isTracking(): boolean {
  return tracking !== null;
}

export function startTracking(
  event: { pointerId: number; clientX: number; clientY: number; shiftKey: boolean; metaKey: boolean },
  capture: HTMLElement,
  payload: DragPayload,
  platform: Platform,
  store: DragStore = dragStore,
): void {
  endTracking();
  const t: Tracking = {
    pointerId: event.pointerId,
    x: event.clientX,
    y: event.clientY,
    capture,
    payload,
    started: false,
    platform,
    mode: moveKeyHeld(platform, event) ? "Move" : "Copy",
    over: null,
    end: () => {},
  };
  const publish = (x: number, y: number) => store.set({ drag: t.payload, over: t.over, at: { x, y }, mode: t.mode });
  const onMove = (e: PointerEvent) => {
    if (e.pointerId !== t.pointerId) return;
    if (!t.started) {
      if (Math.hypot(e.clientX - t.x, e.clientY - t.y) < DRAG_THRESHOLD_PX) return;
      t.started = true;
      try {
        t.capture.setPointerCapture(t.pointerId);
      } catch {
        // A refused capture still lets the drag run on window events.
      }
      document.body.classList.add("dragging-objects");
      window.getSelection()?.removeAllRanges();
    }
    store.pointerAt(e.clientX, e.clientY);
    t.mode = moveKeyHeld(t.platform, e) ? "Move" : "Copy";
    t.over = hitTest(store, t.payload, e.clientX, e.clientY);
    publish(e.clientX, e.clientY);
  };
  const onUp = (e: PointerEvent) => {
    if (e.pointerId !== t.pointerId) return;
    if (!t.started) {
      t.end();
      return;
    }
    const mode: DragMode = moveKeyHeld(t.platform, e) ? "Move" : "Copy";
    const over = hitTest(store, t.payload, e.clientX, e.clientY);
    const payload = t.payload;
    t.end();
    if (over === null) return;
    const target = store.targets.get(over.paneId);
    if (target && target.accepts(payload)) target.onDrop(payload, over.folder, mode);
  };
  const onCancel = (e: PointerEvent) => {
    if (e.pointerId === t.pointerId) t.end();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      if (t.started) {
        e.preventDefault();
        e.stopPropagation();
      }
      t.end();
      return;
    }
    const moveKey = t.platform === "mac" ? "Meta" : "Shift";
    const held = e.type === "keyup" && e.key === moveKey ? false : moveKeyHeld(t.platform, e);
    const mode: DragMode = held ? "Move" : "Copy";
    if (mode === t.mode) return;
    t.mode = mode;
    if (t.started) {
      const at = store.get().at;
      publish(at?.x ?? t.x, at?.y ?? t.y);
    }
  };
  const onBlur = () => t.end();
  t.end = () => {
    window.removeEventListener("pointermove", onMove, true);
    window.removeEventListener("pointerup", onUp, true);
    window.removeEventListener("pointercancel", onCancel, true);
    window.removeEventListener("keydown", onKey, true);
    window.removeEventListener("keyup", onKey, true);
    window.removeEventListener("blur", onBlur);
    if (t.started) {
      document.body.classList.remove("dragging-objects");
      try {
        t.capture.releasePointerCapture(t.pointerId);
      } catch {
        // Nothing to release.
      }
    }
    if (tracking === t) tracking = null;
    store.set(IDLE_DRAG);
  };
  window.addEventListener("pointermove", onMove, true);
  window.addEventListener("pointerup", onUp, true);
  window.addEventListener("pointercancel", onCancel, true);
  window.addEventListener("keydown", onKey, true);
  window.addEventListener("keyup", onKey, true);
  window.addEventListener("blur", onBlur);
  tracking = t;
}
