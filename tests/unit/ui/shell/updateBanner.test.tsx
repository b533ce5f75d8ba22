import { describe, expect, test } from "vitest";
import { fireEvent, screen, within } from "@testing-library/react";
import { renderPage } from "../support/renderPage";
import { Reject, firstRunHandlers, type Handler } from "../support/fakeBackend";

function offering(update: object, install: Handler = () => null): Record<string, Handler> {
  return {
    ...firstRunHandlers(),
    updates_check: () => ({
      state: "Available",
      currentVersion: "0.4.1",
      update: { version: "0.5.0", notes: "Faster listings.\r\nFewer prompts.", publishedAt: null, requiresKeychainReauth: false, ...update },
    }),
    updates_install: install,
    updates_relaunch: () => null,
  };
}

describe("update banner", () => {
  test("an offered update: notes, install, then Restart now relaunches at once", async () => {
    const { backend } = renderPage(offering({}));
    const region = await screen.findByRole("region", { name: "Update" });
    const banner = within(region);
    expect(banner.getByText("Update available")).toBeTruthy();
    expect(banner.getByText("Quorvane 0.5.0. You have 0.4.1.")).toBeTruthy();
    expect(region.querySelector(".banner__notes")!.textContent).toBe("Faster listings.\nFewer prompts.");
    fireEvent.click(banner.getByRole("button", { name: "Install and restart" }));
    expect(await banner.findByText("Update ready")).toBeTruthy();
    expect(backend.calls("updates_install")[0]!.args["request"]).toEqual({ version: "0.5.0" });
    fireEvent.click(banner.getByRole("button", { name: "Restart now" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(backend.calls("updates_relaunch")).toHaveLength(1);
  });

  test("a keychain prompt after the update asks first; Cancel is focused and relaunches nothing", async () => {
    const { backend } = renderPage(offering({ requiresKeychainReauth: true }));
    const banner = within(await screen.findByRole("region", { name: "Update" }));
    fireEvent.click(banner.getByRole("button", { name: "Install and restart" }));
    fireEvent.click(await banner.findByRole("button", { name: "Restart now" }));
    const dialog = within(screen.getByRole("dialog", { name: "Restart to finish updating?" }));
    expect(dialog.getByText(/Choose Always Allow\./)).toBeTruthy();
    expect(document.activeElement).toBe(dialog.getByRole("button", { name: "Cancel" }));
    fireEvent.click(dialog.getByRole("button", { name: "Cancel" }));
    expect(backend.calls("updates_relaunch")).toHaveLength(0);
    fireEvent.click(banner.getByRole("button", { name: "Restart now" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Restart now" }));
    expect(backend.calls("updates_relaunch")).toHaveLength(1);
  });

  test("a refused install can only be dismissed; Later hides the banner", async () => {
    const { backend } = renderPage(
      offering({}, () => {
        throw new Reject({ kind: "UpdateVerificationFailed", message: "The signature does not match." });
      }),
    );
    const region = await screen.findByRole("region", { name: "Update" });
    fireEvent.click(within(region).getByRole("button", { name: "Install and restart" }));
    expect(await within(region).findByText("Update not installed")).toBeTruthy();
    expect(region.className).toContain("banner--error");
    expect(within(region).queryByRole("button", { name: "Try again" })).toBeNull();
    expect(within(region).getByText("The signature does not match.")).toBeTruthy();
    fireEvent.click(within(region).getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("region", { name: "Update" })).toBeNull();
    expect(backend.calls("updates_install")).toHaveLength(1);
  });
});
