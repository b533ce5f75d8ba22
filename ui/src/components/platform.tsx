// The platform the page runs on and the key conventions that follow from it.

import { createContext, useContext, useLayoutEffect, useMemo, type ReactNode } from "react";

export type Platform = "mac" | "windows" | "linux";

export function platformFromOs(os: string | null | undefined): Platform | null {
  switch (os) {
    case "macos":
      return "mac";
    case "windows":
      return "windows";
    case "linux":
      return "linux";
    default:
      return null;
  }
}

export function platformFromUserAgent(userAgent: string): Platform {
  const ua = userAgent.toLowerCase();
  if (ua.includes("mac")) return "mac";
  if (ua.includes("win")) return "windows";
  return "linux";
}

export function resolvePlatform(os: string | null | undefined, userAgent: string): Platform {
  return platformFromOs(os) ?? platformFromUserAgent(userAgent);
}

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

// The style sheet picks its font stacks by the root's data-platform.
export function applyPlatformAttribute(platform: Platform, root: HTMLElement = document.documentElement): void {
  root.setAttribute("data-platform", platform);
}

export function PlatformProvider({ platform, children }: { platform: Platform; children: ReactNode }) {
  useLayoutEffect(() => applyPlatformAttribute(platform), [platform]);
  return <PlatformContext.Provider value={platform}>{children}</PlatformContext.Provider>;
}

function userAgent(): string {
  return typeof navigator === "undefined" ? "" : navigator.userAgent;
}

// Outside the provider the user-agent rule applies.
export function usePlatform(): Platform {
  return useContext(PlatformContext) ?? platformFromUserAgent(userAgent());
}

export function useKeys(): KeyConventions {
  const platform = usePlatform();
  return useMemo(() => keyConventions(platform), [platform]);
}

export function currentUserAgent(): string {
  return userAgent();
}
