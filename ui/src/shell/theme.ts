// The theme preference: stored in local storage, applied as data-theme on the document element.

import { useCallback, useEffect, useState } from "react";
import type { IconName } from "../components/Icon";

export type ThemePreference = "system" | "light" | "dark";

export const THEME_STORAGE_KEY = "quorvane.theme";

export const THEME_CHOICES: readonly { value: ThemePreference; label: string; icon: IconName }[] = [
  { value: "system", label: "System", icon: "theme-system" },
  { value: "light", label: "Light", icon: "theme-light" },
  { value: "dark", label: "Dark", icon: "theme-dark" },
];

export function themeLabel(value: ThemePreference): string {
  return THEME_CHOICES.find((c) => c.value === value)!.label;
}

export function parseThemePreference(stored: unknown): ThemePreference {
  return stored === "light" || stored === "dark" || stored === "system" ? stored : "system";
}

export function readThemePreference(storage: () => Storage = () => window.localStorage): ThemePreference {
  try {
    return parseThemePreference(storage().getItem(THEME_STORAGE_KEY));
  } catch {
    return "system";
  }
}

export function applyThemePreference(value: ThemePreference, root: HTMLElement = document.documentElement): void {
  if (value === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", value);
}

function storeThemePreference(value: ThemePreference): void {
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, value);
  } catch {
    // Storage blocked or full: the choice lasts until the page reloads.
  }
}

export interface ThemeState {
  theme: ThemePreference;
  setTheme: (value: ThemePreference) => void;
}

// Read once when the page starts; the setter changes the page at once, then stores.
export function useThemePreference(): ThemeState {
  const [theme, setThemeState] = useState<ThemePreference>(() => readThemePreference());
  useEffect(() => {
    applyThemePreference(theme);
  }, [theme]);
  const setTheme = useCallback((value: ThemePreference) => {
    applyThemePreference(value);
    setThemeState(value);
    storeThemePreference(value);
  }, []);
  return { theme, setTheme };
}
