import { describe, expect, test, vi } from "vitest";
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { parseThemePreference, readThemePreference, THEME_STORAGE_KEY } from "../../../../ui/src/shell/themeStore";
import { renderPage } from "../support/renderPage";

describe("theme preference", () => {
  test.each([
    ["system", "system"],
    ["light", "light"],
    ["dark", "dark"],
    ["Dark", "system"],
    ["LIGHT", "system"],
    ["", "system"],
    [null, "system"],
    ["blue", "system"],
  ])("stored %j reads as %s", (stored, expected) => {
    expect(parseThemePreference(stored)).toBe(expected);
  });

  test("unreadable storage gives system", () => {
    expect(
      readThemePreference(() => {
        throw new Error("blocked");
      }),
    ).toBe("system");
  });

  test("the theme menu and the settings field show one value and both change it", async () => {
    window.localStorage.setItem(THEME_STORAGE_KEY, "dark");
    renderPage();
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    const themeButton = screen.getByRole("button", { name: "Theme" });
    expect(themeButton.getAttribute("title")).toBe("Theme: Dark");

    fireEvent.click(themeButton);
    fireEvent.click(within(screen.getByRole("menu", { name: "Theme" })).getByRole("menuitemradio", { name: "Light" }));
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(window.localStorage.getItem(THEME_STORAGE_KEY)).toBe("light");
    expect(document.activeElement).toBe(themeButton);

    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    const select = (await screen.findByRole("combobox", { name: "Theme" })) as HTMLSelectElement;
    expect(select.value).toBe("light");
    fireEvent.change(select, { target: { value: "system" } });
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
    expect(window.localStorage.getItem(THEME_STORAGE_KEY)).toBe("system");
    await waitFor(() => expect(themeButton.getAttribute("title")).toBe("Theme: System"));
  });

  test("a failing store keeps the choice for the page", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("full");
    });
    renderPage();
    fireEvent.click(screen.getByRole("button", { name: "Theme" }));
    fireEvent.click(screen.getByRole("menuitemradio", { name: "Dark" }));
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
  });
});
