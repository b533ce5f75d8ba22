// The stored theme preference and the document attribute that applies it. Nothing here needs
// React: the boot script applies the stored choice before the page's body is drawn.

export type ThemePreference = "system" | "light" | "dark";

export const THEME_STORAGE_KEY = "quorvane.theme";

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

export function storeThemePreference(value: ThemePreference): void {
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, value);
  } catch {
    // Storage blocked or full: the choice lasts until the page reloads.
  }
}
