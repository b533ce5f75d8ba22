// The platform the page runs on and the key conventions that follow from it.

import { createContext, useContext, useLayoutEffect, useMemo, type ReactNode } from "react";
import { applyPlatformAttribute, currentUserAgent, platformFromUserAgent, type Platform } from "./platformName";

export type { Platform } from "./platformName";

export interface KeyConventions {
  platform: Platform;
  modifierLabel: string;
  // The primary modifier's name in aria-keyshortcuts ("Control" or "Meta").
  modifierKey: "Control" | "Meta";
  deleteLabel: string;
  deleteKeys: string;
  moveKeyLabel: string;
  moveKey: string;
  trayName: string;
  // Whether the event carries the primary modifier.
  isPrimary(event: { ctrlKey: boolean; metaKey: boolean }): boolean;
  // Whether a pointer press opens a context menu.
  isContextClick(event: { button: number; ctrlKey: boolean }): boolean;
}

export function keyConventions(platform: Platform): KeyConventions {
  const mac = platform === "mac";
  return {
    platform,
    modifierLabel: mac ? "⌘" : "Ctrl",
    modifierKey: mac ? "Meta" : "Control",
    deleteLabel: mac ? "⌘⌫" : "Del",
    deleteKeys: mac ? "Meta+Backspace" : "Delete",
    moveKeyLabel: mac ? "⌘" : "Shift",
    moveKey: mac ? "Meta" : "Shift",
    trayName: mac ? "menu bar" : "system tray",
    isPrimary: (e) => (mac ? e.metaKey : e.ctrlKey),
    isContextClick: (e) => e.button === 2 || (mac && e.button === 0 && e.ctrlKey),
  };
}

const PlatformContext = createContext<Platform | null>(null);

export function PlatformProvider({ platform, children }: { platform: Platform; children: ReactNode }) {
  useLayoutEffect(() => applyPlatformAttribute(platform), [platform]);
  return <PlatformContext.Provider value={platform}>{children}</PlatformContext.Provider>;
}

// Outside the provider the user-agent rule applies.
export function usePlatform(): Platform {
  return useContext(PlatformContext) ?? platformFromUserAgent(currentUserAgent());
}

export function useKeys(): KeyConventions {
  const platform = usePlatform();
  return useMemo(() => keyConventions(platform), [platform]);
}
