// Keeps keyboard focus in the window when the element that had it leaves the page: a row that
// a decision, a move or a delete took away, a button that a finished flow no longer shows, the
// opener of a dialog that is gone by the time the dialog closes. Focus then goes to the active
// pane's grid (its active row), or to the pane while the grid is still loading, and moves on to
// the grid once it is there. Open modal dialogs keep their own focus.

import { useEffect, useRef } from "react";

export interface FocusHome {
  // The grid of the active pane, when one is shown.
  grid: () => HTMLElement | null;
  // What stands for the pane while it has no grid.
  pane: () => HTMLElement | null;
}

const DIALOG_SELECTOR = '[role="dialog"][aria-modal="true"]';

function focusLost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || !active.isConnected;
}

export function useFocusKeeper(home: FocusHome): void {
  const current = useRef(home);
  current.current = home;

  useEffect(() => {
    // The element that had focus last, and the stand-in given focus while the grid was missing.
    let last: Element | null = null;
    let standIn: HTMLElement | null = null;

    const onFocusIn = (event: FocusEvent) => {
      if (event.target instanceof Element) last = event.target;
      if (event.target !== standIn) standIn = null;
    };

    const check = () => {
      if (document.querySelector(DIALOG_SELECTOR)) return;
      if (standIn !== null) {
        if (document.activeElement !== standIn) {
          standIn = null;
        } else {
          const grid = current.current.grid();
          if (grid !== null) {
            standIn = null;
            grid.focus({ preventScroll: true });
          }
          return;
        }
      }
      if (!focusLost() || last === null || last.isConnected) return;
      last = null;
      const grid = current.current.grid();
      if (grid !== null) {
        grid.focus({ preventScroll: true });
        return;
      }
      const pane = current.current.pane();
      if (pane !== null) {
        pane.focus({ preventScroll: true });
        if (document.activeElement === pane) standIn = pane;
      }
    };

    const observer = new MutationObserver(check);
    observer.observe(document.body, { childList: true, subtree: true });
    document.addEventListener("focusin", onFocusIn);
    return () => {
      observer.disconnect();
      document.removeEventListener("focusin", onFocusIn);
    };
  }, []);
}
