// The window-level keyboard shortcuts. They look at the key alone, not at the focused element,
// and are ignored while a modal is open.

import { useEffect, useRef } from "react";
import type { KeyConventions } from "../components/platform";

export interface ShortcutHandlers {
  settings?: () => void;
  toggleTransfers?: () => void;
  uploadFiles?: () => void;
  copyToOtherPane?: () => void;
  moveToOtherPane?: () => void;
  toggleSidebar?: () => void;
  toggleSplitView?: () => void;
  focusPane?: (pane: "a" | "b") => void;
}

type KeyLike = Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">;

export type ShortcutName = keyof ShortcutHandlers;

// Which shortcut a key press means, if any (pure, for tests).
export function matchShortcut(
  event: KeyLike,
  keys: Pick<KeyConventions, "isPrimary">,
): { name: ShortcutName; pane?: "a" | "b" } | null {
  const primary = keys.isPrimary(event);
  const key = event.key;
  if (primary && !event.altKey) {
    if (key === ",") return { name: "settings" };
    if (key === "j" || key === "J") return { name: "toggleTransfers" };
    if (key === "u" || key === "U") return { name: "uploadFiles" };
    if (key === "b" || key === "B") return { name: "toggleSidebar" };
    if (key === "\\") return { name: "toggleSplitView" };
    if (!event.shiftKey && (key === "1" || event.code === "Digit1")) return { name: "focusPane", pane: "a" };
    if (!event.shiftKey && (key === "2" || event.code === "Digit2")) return { name: "focusPane", pane: "b" };
  }
  if (primary && event.altKey && (key === "ArrowLeft" || key === "ArrowRight")) {
    return { name: "focusPane", pane: key === "ArrowLeft" ? "a" : "b" };
  }
  const bare = !event.ctrlKey && !event.metaKey && !event.altKey && !event.shiftKey;
  if (bare && key === "F5") return { name: "copyToOtherPane" };
  if (bare && key === "F6") return { name: "moveToOtherPane" };
  return null;
}

export function useGlobalShortcuts(handlers: ShortcutHandlers, modalOpen: boolean, keys: KeyConventions): void {
  const current = useRef({ handlers, modalOpen, keys });
  current.current = { handlers, modalOpen, keys };
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const { handlers: h, modalOpen: modal, keys: k } = current.current;
      if (modal) return;
      const match = matchShortcut(event, k);
      if (!match) return;
      const handler = h[match.name];
      if (!handler) return;
      event.preventDefault();
      if (match.name === "focusPane") h.focusPane?.(match.pane!);
      else (handler as () => void)();
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);
}
