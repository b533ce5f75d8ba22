import { useCallback, useRef, useState } from "react";

export const SIDEBAR_OPEN_MIN_WIDTH = 1000;

export interface SidebarState {
  open: boolean;
  toggle: () => void;
  show: () => void;
}

// Open at start when the window is at least 1000 CSS pixels wide.
export function useSidebarState(onToggle?: (open: boolean) => void): SidebarState {
  const [open, setOpen] = useState(() => typeof window === "undefined" || window.innerWidth >= SIDEBAR_OPEN_MIN_WIDTH);
  const current = useRef(open);
  current.current = open;
  const listener = useRef(onToggle);
  listener.current = onToggle;
  const toggle = useCallback(() => {
    const next = !current.current;
    current.current = next;
    setOpen(next);
    listener.current?.(next);
  }, []);
  const show = useCallback(() => {
    current.current = true;
    setOpen(true);
  }, []);
  return { open, toggle, show };
}
