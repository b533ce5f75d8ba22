// The built page in headless chromium under the release content-security policy, talking to a
// stand-in backend through the program's message-handler bridge.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { firstRunBackend, launchBrowser, screenshotDir, servePage } from "./support.mjs";

let server;
let chrome;

before(async () => {
  server = await servePage();
  chrome = await launchBrowser();
});

after(async () => {
  await chrome?.close();
  await server?.close();
});

async function openPage({ backend = firstRunBackend(), colorScheme = "light", width = 1200, height = 800 } = {}) {
  const context = await chrome.browser.newContext({ viewport: { width, height }, colorScheme });
  await backend.attach(context);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    // The browser's own favicon request is not the page's.
    if (m.type() === "error" && !m.location().url.endsWith("/favicon.ico")) errors.push(m.text());
  });
  await page.goto(server.url);
  await page.getByRole("heading", { name: "Quorvane", level: 1 }).waitFor();
  return { context, page, backend, errors };
}

async function cspViolations(page) {
  return page.evaluate(() => window.__qvCsp);
}

const bodyBackground = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);

describe("the page", () => {
  test("first run: the first-run state, the empty accounts list, no connection, nothing blocked", async () => {
    const { context, page, backend, errors } = await openPage();
    await page.getByText("No accounts yet.", { exact: true }).waitFor();
    await page.getByText("Quorvane does not read any AWS credentials until you add an account.").waitFor();
    await page.getByText(/^No accounts yet\. Add one to start browsing/).waitFor();
    assert.equal(await page.title(), "Quorvane");
    assert.deepEqual(backend.called("accounts_connect"), []);
    assert.deepEqual(await cspViolations(page), []);
    assert.deepEqual(errors, []);
    // One script and one style sheet, both from the page's own assets.
    const assets = await page.evaluate(() => ({
      scripts: [...document.scripts].map((s) => new URL(s.src).pathname),
      sheets: [...document.styleSheets].map((s) => new URL(s.href).pathname),
      inlineStyles: document.querySelectorAll("style, [style]").length,
    }));
    assert.match(assets.scripts.join(), /^\/assets\/index-[\w-]{8}\.js$/);
    assert.match(assets.sheets.join(), /^\/assets\/index-[\w-]{8}\.css$/);
    assert.equal(assets.inlineStyles, 0);
    await context.close();
  });

  test("settings round trip: a switch is saved through the backend and shown after a reload", async () => {
    const { context, page, backend } = await openPage();
    await page.keyboard.press("Control+,");
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await dialog.waitFor();
    await dialog.getByText("Quorvane 0.4.1", { exact: true }).waitFor();
    const tray = dialog.getByRole("switch", { name: "Keep running in the system tray when the window is closed" });
    assert.equal(await tray.isChecked(), false);
    await tray.click();
    await page.waitForFunction(() => document.querySelector('[role="switch"]')?.matches(":checked"));
    assert.deepEqual(backend.called("settings_update").map((c) => c.request), [
      { updateCheckEnabled: null, keepRunningInTray: true },
    ]);
    const updates = dialog.getByRole("switch", { name: "Check for updates automatically" });
    await updates.click();
    await dialog.getByText("Automatic update checks are off.").waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Check now" }).isDisabled(), true);
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });

    await page.reload();
    await page.getByRole("button", { name: "Settings" }).click();
    await dialog.waitFor();
    await page.waitForFunction(() => document.querySelectorAll('[role="switch"]:checked').length === 1);
    assert.equal(await tray.isChecked(), true);
    assert.equal(await updates.isChecked(), false);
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
    await dialog.getByText("Quorvane 0.4.1", { exact: true }).waitFor();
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
    assert.equal(await page.getByRole("button", { name: "Sidebar" }).getAttribute("aria-expanded"), "true");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await focusedName(), "Settings");
    await context.close();
  });

  test("screenshots of the shell view in light and dark theme", async () => {
    const dir = screenshotDir();
    for (const scheme of ["light", "dark"]) {
      const { context, page } = await openPage({ colorScheme: scheme });
      await page.getByText("No accounts yet.", { exact: true }).waitFor();
      await page.waitForTimeout(300); // let hover transitions settle
      await page.screenshot({ path: path.join(dir, `shell-${scheme}.png`) });
      await page.getByRole("button", { name: "Settings" }).click();
      await page.getByRole("dialog", { name: "Settings" }).getByText("Quorvane 0.4.1", { exact: true }).waitFor();
      await page.waitForTimeout(300);
      await page.screenshot({ path: path.join(dir, `settings-${scheme}.png`) });
      assert.deepEqual(await cspViolations(page), []);
      await context.close();
    }
  });
});
