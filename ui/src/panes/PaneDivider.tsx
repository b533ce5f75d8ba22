// The separator between the two panes: dragging it or its keys change the left pane's share.

import { useRef, type KeyboardEvent, type PointerEvent, type RefObject } from "react";
import { SPLIT_DEFAULT_RATIO, SPLIT_KEY_STEP, SPLIT_MAX_RATIO, SPLIT_MIN_RATIO } from "./splitView";

export interface PaneDividerProps {
  ratio: number;
  setRatio: (ratio: number) => void;
  // The panes' grid, whose width the pointer position is measured against.
  grid: RefObject<HTMLElement | null>;
}

// The ratio a key gives, or null for keys the divider leaves alone.
export function dividerKeyRatio(key: string, ratio: number): number | null {
  switch (key) {
    case "ArrowLeft":
      return ratio - SPLIT_KEY_STEP;
    case "ArrowRight":
      return ratio + SPLIT_KEY_STEP;
    case "Home":
      return 0;
    case "End":
      return 1;
    case "Enter":
      return SPLIT_DEFAULT_RATIO;
    default:
      return null;
  }
}

export function PaneDivider({ ratio, setRatio, grid }: PaneDividerProps) {
  const dragging = useRef(false);
  const value = Math.round(ratio * 100);

  const fromPointer = (event: PointerEvent<HTMLDivElement>) => {
    const rect = grid.current?.getBoundingClientRect();
    if (!rect || rect.width <= 0) return;
    setRatio((event.clientX - rect.left) / rect.width);
  };

  const end = (event: PointerEvent<HTMLDivElement>) => {
    if (!dragging.current) return;
    dragging.current = false;
    try {
      event.currentTarget.releasePointerCapture(event.pointerId);
    } catch {
      // Already released.
    }
  };

  return (
    <div
      className="divider"
      role="separator"
      aria-orientation="vertical"
      aria-label="Resize the panes"
      aria-valuemin={SPLIT_MIN_RATIO * 100}
      aria-valuemax={SPLIT_MAX_RATIO * 100}
      aria-valuenow={value}
      aria-valuetext={`${value}% to the left pane`}
      tabIndex={0}
      onPointerDown={(event) => {
        if (event.button !== 0) return;
        event.preventDefault();
        dragging.current = true;
        try {
          event.currentTarget.setPointerCapture(event.pointerId);
        } catch {
          // The drag still follows the pointer while it stays over the divider.
        }
      }}
      onPointerMove={(event) => {
        if (dragging.current) fromPointer(event);
      }}
      onPointerUp={end}
      onPointerCancel={end}
      onKeyDown={(event: KeyboardEvent<HTMLDivElement>) => {
        const next = dividerKeyRatio(event.key, ratio);
        if (next === null) return;
        event.preventDefault();
        setRatio(next);
      }}
    />
  );
}
