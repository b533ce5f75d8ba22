// The theme preference: stored in local storage, applied as data-theme on the document element.

import { useCallback, useEffect, useState } from "react";
import type { IconName } from "../components/Icon";
import { applyThemePreference, readThemePreference, storeThemePreference, type ThemePreference } from "./themeStore";

export type { ThemePreference } from "./themeStore";

export const THEME_CHOICES: readonly { value: ThemePreference; label: string; icon: IconName }[] = [
  { value: "system", label: "System", icon: "theme-system" },
  { value: "light", label: "Light", icon: "theme-light" },
  { value: "dark", label: "Dark", icon: "theme-dark" },
];

export function themeLabel(value: ThemePreference): string {
  return THEME_CHOICES.find((c) => c.value === value)!.label;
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
