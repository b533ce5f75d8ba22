// Wires the window keys (the table in actions/keys.ts) to the shell's handlers. Keys are ignored
// while a modal is open.

import { useEffect, useRef } from "react";
import { matchShortcut, type ShortcutName } from "../actions/keys";
import type { KeyConventions } from "../components/platform";
import type { PaneAreaActions } from "../panes/PaneArea";
import type { PaneId } from "../panes/splitView";

export type ShortcutHandlers = Partial<Record<Exclude<ShortcutName, "focusPane">, () => void>> & {
  focusPane?: (pane: PaneId) => void;
};

export function useGlobalShortcuts(handlers: ShortcutHandlers, modalOpen: boolean, keys: KeyConventions): void {
  const current = useRef({ handlers, modalOpen, keys });
  current.current = { handlers, modalOpen, keys };
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const { handlers: h, modalOpen: modal, keys: k } = current.current;
      if (modal) return;
      const match = matchShortcut(event, k);
      if (!match) return;
      if (match.name === "focusPane") {
        if (!h.focusPane) return;
        event.preventDefault();
        h.focusPane(match.pane!);
        return;
      }
      const handler = h[match.name];
      if (!handler) return;
      event.preventDefault();
      handler();
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);
}

export interface ShellKeyTargets {
  openSettings: () => void;
  settingsButton: { readonly current: HTMLElement | null };
  toggleTransfers: () => void;
  // The window-key actions on the active pane.
  paneActions: { readonly current: PaneAreaActions | null };
  toggleSidebar: () => void;
  toggleSplitView: () => void;
  splitOn: boolean;
  activatePane: (pane: PaneId) => void;
  focusPane: (pane: PaneId) => void;
  // Focuses the one pane while split view is off.
  focusSinglePane: () => void;
}

// The shell's window keys: settings, the transfers panel, the sidebar, split view and its panes
// (with split view off, the first pane's key focuses the one pane), and the pane actions of the
// active pane.
export function useShellShortcuts(t: ShellKeyTargets, modalOpen: boolean, keys: KeyConventions): void {
  useGlobalShortcuts(
    {
      settings: () => {
        t.settingsButton.current?.focus();
        t.openSettings();
      },
      toggleTransfers: t.toggleTransfers,
      uploadFiles: () => t.paneActions.current?.uploadFiles(),
      copyToOtherPane: () => t.paneActions.current?.copyToOtherPane(),
      moveToOtherPane: () => t.paneActions.current?.moveToOtherPane(),
      toggleSidebar: t.toggleSidebar,
      toggleSplitView: t.toggleSplitView,
      focusPane: (pane) => {
        if (!t.splitOn) {
          if (pane === "a") t.focusSinglePane();
          return;
        }
        t.activatePane(pane);
        t.focusPane(pane);
      },
    },
    modalOpen,
    keys,
  );
}
