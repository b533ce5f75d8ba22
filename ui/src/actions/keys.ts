// The window keys: one table of bindings, the window's own actions and the pane actions that
// have a key (taken from the object actions' table). They look at the key alone, not at the
// focused element.

import type { KeyConventions } from "../components/platform";
import type { PaneId } from "../panes/splitView";
import { OBJECT_ACTIONS, type ObjectActionId } from "./objectActions";

export interface KeyBinding {
  // KeyboardEvent.key; letters match in either case.
  key: string;
  // A physical key (KeyboardEvent.code) that matches as well, for layouts whose digits need Shift.
  code?: string;
  // Needs the primary modifier (Ctrl, on macOS Cmd); Alt then is refused unless `alt` is set.
  primary?: boolean;
  alt?: boolean;
  // Refuses Shift.
  noShift?: boolean;
  // Needs no modifier at all.
  bare?: boolean;
}

type KeyLike = Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">;

export function bindingMatches(binding: KeyBinding, event: KeyLike, primary: boolean): boolean {
  const keyMatches =
    event.key === binding.key ||
    (binding.key.length === 1 && event.key.toLowerCase() === binding.key.toLowerCase()) ||
    (binding.code !== undefined && event.code === binding.code);
  if (!keyMatches) return false;
  if (binding.bare) return !event.ctrlKey && !event.metaKey && !event.altKey && !event.shiftKey;
  if (binding.primary && !primary) return false;
  if ((binding.alt ?? false) !== event.altKey) return false;
  if (binding.noShift && event.shiftKey) return false;
  return true;
}

// The pane actions that a window key runs on the active pane, by their shortcut name.
const PANE_SHORTCUTS = {
  upload: "uploadFiles",
  copyToOtherPane: "copyToOtherPane",
  moveToOtherPane: "moveToOtherPane",
} as const satisfies Partial<Record<ObjectActionId, string>>;

type PaneShortcut = (typeof PANE_SHORTCUTS)[keyof typeof PANE_SHORTCUTS];

export type ShortcutName =
  | "settings"
  | "toggleTransfers"
  | "toggleSidebar"
  | "toggleSplitView"
  | "focusPane"
  | PaneShortcut;

export interface ShortcutMatch {
  name: ShortcutName;
  pane?: PaneId;
}

interface Shortcut extends ShortcutMatch {
  binding: KeyBinding;
}

const WINDOW_SHORTCUTS: readonly Shortcut[] = [
  { name: "settings", binding: { key: ",", primary: true } },
  { name: "toggleTransfers", binding: { key: "j", primary: true } },
  { name: "toggleSidebar", binding: { key: "b", primary: true } },
  { name: "toggleSplitView", binding: { key: "\\", primary: true } },
  { name: "focusPane", pane: "a", binding: { key: "1", code: "Digit1", primary: true, noShift: true } },
  { name: "focusPane", pane: "b", binding: { key: "2", code: "Digit2", primary: true, noShift: true } },
  { name: "focusPane", pane: "a", binding: { key: "ArrowLeft", primary: true, alt: true } },
  { name: "focusPane", pane: "b", binding: { key: "ArrowRight", primary: true, alt: true } },
];

export const SHORTCUTS: readonly Shortcut[] = [
  ...WINDOW_SHORTCUTS,
  ...OBJECT_ACTIONS.flatMap((a): Shortcut[] => {
    const name = (PANE_SHORTCUTS as Partial<Record<ObjectActionId, PaneShortcut>>)[a.id];
    return a.windowKey && name ? [{ name, binding: a.windowKey }] : [];
  }),
];

// Which shortcut a key press means, if any.
export function matchShortcut(event: KeyLike, keys: Pick<KeyConventions, "isPrimary">): ShortcutMatch | null {
  const primary = keys.isPrimary(event);
  const hit = SHORTCUTS.find((s) => bindingMatches(s.binding, event, primary));
  if (!hit) return null;
  return hit.pane === undefined ? { name: hit.name } : { name: hit.name, pane: hit.pane };
}
