import { describe, expect, test } from "vitest";
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { renderPage } from "../support/renderPage";
import { Reject, defaultAppInfo, defaultSettings, firstRunHandlers, flush, type Handler } from "../support/fakeBackend";

async function openSettings() {
  const button = screen.getByRole("button", { name: "Settings" });
  button.focus();
  fireEvent.click(button);
  return within(await screen.findByRole("dialog", { name: "Settings" }));
}

describe("settings dialog", () => {
  test("opens with Close focused and re-reads app_info each time", async () => {
    const { backend } = renderPage();
    await waitFor(() => expect(backend.calls("app_info")).toHaveLength(1));
    await flush();
    const dialog = await openSettings();
    expect(document.activeElement).toBe(dialog.getByRole("button", { name: "Close" }));
    await waitFor(() => expect(backend.calls("app_info")).toHaveLength(2));
    expect(await dialog.findByText("Quorvane 0.4.1")).toBeTruthy();
    fireEvent.click(dialog.getByRole("button", { name: "Close" }));
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Settings" }));
  });

  test("the update switch writes only updateCheckEnabled; success enables Check now without reading app_info", async () => {
    const handlers = firstRunHandlers();
    let saved = { ...defaultSettings, updateCheckEnabled: false };
    handlers["settings_get"] = () => saved;
    handlers["settings_update"] = (req) => {
      saved = { ...saved, updateCheckEnabled: (req as { updateCheckEnabled: boolean }).updateCheckEnabled };
      return saved;
    };
    const { backend } = renderPage(handlers);
    await waitFor(() => expect(backend.calls("app_info").length).toBe(1));
    await flush();
    const dialog = await openSettings();
    await waitFor(() => expect(backend.calls("app_info").length).toBe(2));
    const check = dialog.getByRole("button", { name: "Check now" });
    await waitFor(() => expect(dialog.getByText("Automatic update checks are off.")).toBeTruthy());
    expect((check as HTMLButtonElement).disabled).toBe(true);
    expect(document.getElementById(check.getAttribute("aria-describedby")!)!.textContent).toContain(
      "Turn on automatic update checks to check now.",
    );
    fireEvent.click(dialog.getByRole("switch", { name: "Check for updates automatically" }));
    await waitFor(() => expect((check as HTMLButtonElement).disabled).toBe(false));
    expect(backend.calls("settings_update").map((c) => c.args["request"])).toEqual([{ updateCheckEnabled: true }]);
    await flush();
    expect(backend.calls("app_info")).toHaveLength(2);
  });

  test("turning the tray option on reads app_info again; a failed write keeps the switch and shows why", async () => {
    const handlers = firstRunHandlers();
    let fail = false;
    handlers["settings_update"] = (req) => {
      if (fail) throw new Reject({ kind: "Internal", message: "Could not save settings." });
      return { ...defaultSettings, keepRunningInTray: (req as { keepRunningInTray: boolean }).keepRunningInTray };
    };
    const { backend } = renderPage(handlers);
    const dialog = await openSettings();
    const tray = dialog.getByRole("switch", { name: "Keep running in the system tray when the window is closed" }) as HTMLInputElement;
    await waitFor(() => expect(tray.disabled).toBe(false));
    const before = backend.calls("app_info").length;
    fireEvent.click(tray);
    await waitFor(() => expect(tray.checked).toBe(true));
    expect(backend.calls("settings_update")[0]!.args["request"]).toEqual({ updateCheckEnabled: null, keepRunningInTray: true });
    await waitFor(() => expect(backend.calls("app_info").length).toBe(before + 1));
    fail = true;
    fireEvent.click(tray);
    expect(await dialog.findByText("Could not save settings.")).toBeTruthy();
    expect(tray.checked).toBe(true);
  });

  test("before app_info answers the tray switch is disabled with the available-tray hint", async () => {
    const handlers = firstRunHandlers();
    handlers["app_info"] = () => new Promise(() => {});
    renderPage(handlers);
    const dialog = await openSettings();
    const tray = dialog.getByRole("switch", { name: /Keep running/ }) as HTMLInputElement;
    expect(tray.disabled).toBe(true);
    expect(dialog.getByText(/Enabled sync jobs keep running while the window is closed/)).toBeTruthy();
    expect(dialog.getByText("Version unavailable.")).toBeTruthy();
  });

  test("without a tray the switch is disabled and says closing quits", async () => {
    const handlers = firstRunHandlers();
    handlers["app_info"] = () => ({ ...defaultAppInfo, trayAvailable: false });
    renderPage(handlers);
    const dialog = await openSettings();
    expect(await dialog.findByText("Your desktop doesn’t provide a system tray, so closing the window quits Quorvane.")).toBeTruthy();
  });

  test("settings that cannot be read: no Window section, the failure with retry under Updates", async () => {
    const handlers = firstRunHandlers();
    let attempts = 0;
    handlers["settings_get"] = () => {
      attempts += 1;
      throw new Reject({ kind: "Internal", message: "Settings broke." });
    };
    renderPage(handlers);
    const dialog = await openSettings();
    expect(await dialog.findByText("Settings broke.")).toBeTruthy();
    expect(dialog.queryByText("Window")).toBeNull();
    expect(attempts).toBe(1);
    fireEvent.click(dialog.getByRole("button", { name: "Try again" }));
    await waitFor(() => expect(attempts).toBe(2));
  });

  test("a package-managed install disables Check now and explains both ways", async () => {
    const handlers = firstRunHandlers();
    handlers["updates_check"] = () => {
      throw new Reject({ kind: "UpdateUnavailable", reason: "PackageManaged", message: "pm" });
    };
    const view = renderPage(handlers);
    const dialog = await openSettings();
    // The start-up check runs after its delay; a loaded machine may take longer to get there.
    await waitFor(() => expect(view.backend.calls("updates_check")).toHaveLength(1));
    expect(await dialog.findByText(/Updates are managed by your package manager/)).toBeTruthy();
    expect((dialog.getByRole("button", { name: "Check now" }) as HTMLButtonElement).disabled).toBe(true);
    expect(dialog.getByText("This setting has no effect on a system-package install.")).toBeTruthy();
    expect(dialog.getByText(/cannot install updates into a system-package install/)).toBeTruthy();
  });
});

describe("legal links", () => {
  test("two quick clicks send one request; a failure shows the address and stays after the other page opens", async () => {
    const handlers: Record<string, Handler> = {
      ...firstRunHandlers(),
      app_open_licence_terms: () => {
        throw new Reject({ kind: "BrowserUnavailable", message: "Quorvane could not open a web browser on this computer." });
      },
      app_open_privacy_notice: () => null,
    };
    const { backend } = renderPage(handlers);
    const dialog = await openSettings();
    const licence = dialog.getByRole("button", { name: "Licence terms" });
    fireEvent.click(licence);
    fireEvent.click(licence);
    expect(await dialog.findByText("https://quorvane.app/eula")).toBeTruthy();
    expect(backend.calls("app_open_licence_terms")).toHaveLength(1);
    fireEvent.click(dialog.getByRole("button", { name: "Privacy notice" }));
    expect(await dialog.findAllByText("Asked this computer to open the privacy notice in your web browser.")).toHaveLength(2);
    expect(dialog.getByText("https://quorvane.app/eula")).toBeTruthy();
  });
});
