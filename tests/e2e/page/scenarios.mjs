// The page's end-to-end scenarios, run against a stand-in backend (page.test.mjs) and against
// the real backend in the test host (host.test.mjs). `world.open` gives a fresh browser context
// on the page; `world.backend` is the stand-in (absent for the real backend).

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { screenshotDir, settled } from "./support.mjs";

async function cspViolations(page) {
  return page.evaluate(() => window.__qvCsp);
}

// Waits until the switch with that label shows the given state (and is not saving).
async function waitForSwitch(page, label, checked) {
  await page.waitForFunction(
    ([l, c]) => {
      for (const el of document.querySelectorAll('[role="switch"]')) {
        const name = document.getElementById(el.getAttribute("aria-labelledby") ?? "")?.textContent?.trim();
        if (name === l) return el.checked === c && !el.disabled;
      }
      return false;
    },
    [label, checked],
  );
}

const bodyBackground = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);

export function pageScenarios(name, world) {
  const openPage = (options) => world.open(options);
  describe(name, () => {
  test("first run: the first-run state, the empty accounts list, no connection, nothing blocked", async () => {
    const { context, page, backend, errors } = await openPage();
    // A backend that refuses the account commands makes the sidebar say so: that fails here.
    const sidebar = page.locator("#app-sidebar");
    await Promise.race([
      sidebar.getByText(/^No accounts yet\. Add one/).waitFor(),
      sidebar.getByText("Not available in this build").waitFor(),
    ]);
    assert.equal(await sidebar.getByText("Not available in this build").count(), 0, "the backend refused accounts_list");
    await page.getByText("No accounts yet.", { exact: true }).waitFor();
    await page.getByText("Quorvane does not read any AWS credentials until you add an account.").waitFor();
    await page.getByText(/^No accounts yet\. Add one to start browsing/).waitFor();
    assert.equal(await page.title(), "Quorvane");
    if (backend) assert.deepEqual(backend.called("accounts_connect"), []);
    assert.deepEqual(await cspViolations(page), []);
    assert.deepEqual(errors, []);
    // The boot script, the page's script and one style sheet, all from the page's own assets;
    // the shell drawn at build time is gone, replaced by the page's own render.
    const assets = await page.evaluate(() => ({
      scripts: [...document.scripts].map((s) => new URL(s.src).pathname),
      sheets: [...document.styleSheets].map((s) => new URL(s.href).pathname),
      inlineStyles: document.querySelectorAll("style, [style]").length,
      drawnShells: document.querySelectorAll(".prerendered").length,
    }));
    assert.match(assets.scripts.join(), /^\/assets\/boot-[\w-]{8}\.js,\/assets\/index-[\w-]{8}\.js$/);
    assert.match(assets.sheets.join(), /^\/assets\/index-[\w-]{8}\.css$/);
    assert.equal(assets.inlineStyles, 0);
    assert.equal(assets.drawnShells, 0);
    await context.close();
  });

  test("settings round trip: switches are saved through the backend and shown after a reload", async () => {
    const { context, page, backend } = await openPage();
    await page.keyboard.press("Control+,");
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await dialog.waitFor();
    await dialog.getByText(/^Quorvane \d+\.\d+\.\d+$/).waitFor();
    const updates = dialog.getByRole("switch", { name: "Check for updates automatically" });
    const tray = dialog.getByRole("switch", { name: "Keep running in the system tray when the window is closed" });
    const UPDATES = "Check for updates automatically";
    const TRAY = "Keep running in the system tray when the window is closed";
    await waitForSwitch(page, UPDATES, true);
    await updates.click();
    await dialog.getByText("Automatic update checks are off.").waitFor();
    assert.equal(await updates.isChecked(), false);
    assert.equal(await dialog.getByRole("button", { name: "Check now" }).isDisabled(), true);
    // The tray switch only works where the desktop has a tray.
    const trayUsable = !(await tray.isDisabled());
    if (trayUsable) {
      await tray.click();
      await waitForSwitch(page, TRAY, true);
    } else {
      await dialog.getByText("Your desktop doesn’t provide a system tray, so closing the window quits Quorvane.").waitFor();
    }
    if (backend) {
      assert.deepEqual(backend.called("settings_update").map((c) => c.request), [
        { updateCheckEnabled: false },
        { updateCheckEnabled: null, keepRunningInTray: true },
      ]);
    }
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });

    await page.reload();
    await page.getByRole("button", { name: "Settings" }).click();
    await dialog.waitFor();
    await dialog.getByText("Automatic update checks are off.").waitFor();
    assert.equal(await updates.isChecked(), false);
    assert.equal(await tray.isChecked(), trayUsable);
    // Back on, so the next scenario starts from the defaults.
    await updates.click();
    await waitForSwitch(page, UPDATES, true);
    if (trayUsable) {
      await tray.click();
      await waitForSwitch(page, TRAY, false);
    }
    await context.close();
  });

  test("theme switching: the menu and the settings field set one preference that survives a reload", async () => {
    const { context, page } = await openPage({ colorScheme: "dark" });
    // System preference dark, nothing chosen: the dark palette.
    assert.equal(await page.evaluate(() => document.documentElement.hasAttribute("data-theme")), false);
    assert.equal(await bodyBackground(page), "rgb(27, 31, 35)");
    const themeButton = page.getByRole("button", { name: "Theme" });
    await themeButton.click();
    await page.getByRole("menuitemradio", { name: "Light" }).click();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
    assert.equal(await bodyBackground(page), "rgb(247, 248, 250)");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Theme");

    await page.reload();
    await page.getByRole("heading", { name: "Quorvane", level: 1 }).waitFor();
    assert.equal(await bodyBackground(page), "rgb(247, 248, 250)");
    await page.getByRole("button", { name: "Settings" }).click();
    const select = page.getByRole("combobox", { name: "Theme" });
    assert.equal(await select.inputValue(), "light");
    await select.selectOption("dark");
    assert.equal(await bodyBackground(page), "rgb(27, 31, 35)");
    assert.equal(await themeButton.getAttribute("title"), "Theme: Dark");
    // Arrow Down on the closed theme button opens the menu with the current choice checked.
    await page.keyboard.press("Escape");
    await themeButton.focus();
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.getByRole("menuitemradio", { name: "Dark" }).getAttribute("aria-checked"), "true");
    await page.keyboard.press("Escape");
    assert.equal(await page.getByRole("menu").count(), 0);
    await context.close();
  });

  test("modal focus: starts on Close, Tab wraps both ways, Escape returns focus to the opener", async () => {
    const { context, page } = await openPage();
    const settingsButton = page.getByRole("button", { name: "Settings" });
    await settingsButton.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await dialog.waitFor();
    await dialog.getByText(/^Quorvane \d+\.\d+\.\d+$/).waitFor();
    const focusedName = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        return el ? (el.getAttribute("aria-label") ?? el.textContent?.trim() ?? el.tagName) : null;
      });
    const insideDialog = () => page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'));
    assert.equal(await focusedName(), "Close");
    await page.keyboard.press("Tab");
    assert.equal(await insideDialog(), true);
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focusedName(), "Close");
    // Close is the last focusable element: Tab goes round to the first (the theme field).
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement?.tagName), "SELECT");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focusedName(), "Close");
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press("Tab");
      assert.equal(await insideDialog(), true, `Tab ${i + 1} left the dialog`);
    }
    // Global shortcuts are ignored while the dialog is open.
    await page.keyboard.press("Control+b");
    assert.equal(await page.getByRole("button", { name: "Sidebar", exact: true }).getAttribute("aria-expanded"), "true");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await focusedName(), "Settings");
    await context.close();
  });

  test("screenshots of the shell view in light and dark theme", async () => {
    const dir = screenshotDir();
    for (const scheme of ["light", "dark"]) {
      const { context, page } = await openPage({ colorScheme: scheme });
      await page.getByTestId("browser-pane").getByRole("button").first().waitFor();
      await settled(page); // hover transitions end
      await page.screenshot({ path: path.join(dir, `${world.shotPrefix}shell-${scheme}.png`) });
      await page.getByRole("button", { name: "Settings" }).click();
      await page.getByRole("dialog", { name: "Settings" }).getByText(/^Quorvane \d+\.\d+\.\d+$/).waitFor();
      await settled(page);
      await page.screenshot({ path: path.join(dir, `${world.shotPrefix}settings-${scheme}.png`) });
      assert.deepEqual(await cspViolations(page), []);
      await context.close();
    }
  });
});
}
