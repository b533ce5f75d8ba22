// Whether split view is on, which pane is active and how the width is shared. The choice and
// the share are saved in the settings; only the answer to the latest change is adopted.

import { useCallback, useEffect, useRef, useState } from "react";
import type { Settings, SplitViewSetting } from "../ipc/types";

export type PaneId = "a" | "b";

export const SPLIT_MIN_WINDOW_WIDTH = 1100;
export const SPLIT_MIN_RATIO = 0.2;
export const SPLIT_MAX_RATIO = 0.8;
export const SPLIT_DEFAULT_RATIO = 0.5;
export const SPLIT_KEY_STEP = 0.02;
export const SPLIT_SAVE_DELAY_MS = 400;
export const TOO_NARROW_TEXT = "The window is too narrow for two panes. Make it wider to use split view.";

export function clampRatio(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return SPLIT_DEFAULT_RATIO;
  return Math.min(SPLIT_MAX_RATIO, Math.max(SPLIT_MIN_RATIO, value));
}

function windowFits(): boolean {
  return typeof window === "undefined" || window.innerWidth >= SPLIT_MIN_WINDOW_WIDTH;
}

export interface SplitViewState {
  on: boolean;
  wanted: boolean;
  fits: boolean;
  activeId: PaneId;
  ratio: number;
  toggle: () => void;
  activate: (pane: PaneId) => void;
  setRatio: (ratio: number) => void;
}

export interface SplitViewInputs {
  saved: SplitViewSetting | undefined;
  save: (value: SplitViewSetting) => Promise<Settings>;
  // Told after a toggle that changed the choice.
  onToggled?: (on: boolean) => void;
}

export function useSplitView({ saved, save, onToggled }: SplitViewInputs): SplitViewState {
  const [wanted, setWanted] = useState(false);
  const [ratio, setRatioState] = useState(SPLIT_DEFAULT_RATIO);
  const [fits, setFits] = useState(windowFits);
  const [activeChoice, setActive] = useState<PaneId>("a");
  const touched = useRef(false);
  const restored = useRef(false);
  const changes = useRef(0);
  const latest = useRef({ wanted, ratio });
  latest.current = { wanted, ratio };
  const delayed = useRef<ReturnType<typeof setTimeout> | null>(null);
  const toggledListener = useRef(onToggled);
  toggledListener.current = onToggled;

  useEffect(() => {
    if (restored.current || !saved || touched.current) return;
    restored.current = true;
    setWanted(saved.on === true);
    setRatioState(clampRatio(saved.ratio));
  }, [saved]);

  useEffect(() => {
    const onResize = () => setFits(windowFits());
    window.addEventListener("resize", onResize);
    return () => {
      window.removeEventListener("resize", onResize);
      if (delayed.current !== null) clearTimeout(delayed.current);
    };
  }, []);

  const send = useCallback(
    (value: SplitViewSetting) => {
      const seq = ++changes.current;
      save(value).then(
        (settings) => {
          if (seq !== changes.current) return;
          setWanted(settings.splitView.on === true);
          setRatioState(clampRatio(settings.splitView.ratio));
        },
        () => {
          // A failed save keeps the user's choice on screen; the next change saves again.
        },
      );
    },
    [save],
  );

  const toggle = useCallback(() => {
    if (!windowFits()) return;
    touched.current = true;
    const next = !latest.current.wanted;
    setWanted(next);
    if (!next) setActive("a");
    if (delayed.current !== null) clearTimeout(delayed.current);
    delayed.current = null;
    send({ on: next, ratio: latest.current.ratio });
    toggledListener.current?.(next);
  }, [send]);

  const setRatio = useCallback(
    (value: number) => {
      touched.current = true;
      const r = clampRatio(value);
      setRatioState(r);
      changes.current += 1;
      if (delayed.current !== null) clearTimeout(delayed.current);
      delayed.current = setTimeout(() => {
        delayed.current = null;
        send({ on: latest.current.wanted, ratio: r });
      }, SPLIT_SAVE_DELAY_MS);
    },
    [send],
  );

  const on = wanted && fits;
  const activate = useCallback((pane: PaneId) => setActive(pane), []);
  return { on, wanted, fits, activeId: on ? activeChoice : "a", ratio, toggle, activate, setRatio };
}
