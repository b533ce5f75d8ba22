import { describe, expect, test } from "vitest";
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { matchShortcut } from "../../../../ui/src/actions/keys";
import { keyConventions } from "../../../../ui/src/components/platform";
import { renderPage } from "../support/renderPage";
import { Reject, firstRunHandlers, flush } from "../support/fakeBackend";
import { account } from "../accounts/fixtures";

const key = (k: string, mods: Partial<Record<"ctrlKey" | "metaKey" | "altKey" | "shiftKey", boolean>> = {}, code = "") => ({
  key: k,
  code,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe("global shortcuts", () => {
  const linux = keyConventions("linux");
  const mac = keyConventions("mac");
  test.each([
    ["Ctrl+,", key(",", { ctrlKey: true }), linux, "settings"],
    ["Ctrl+Alt+,", key(",", { ctrlKey: true, altKey: true }), linux, null],
    ["Cmd+, on macOS", key(",", { metaKey: true }), mac, "settings"],
    ["Ctrl+, on macOS", key(",", { ctrlKey: true }), mac, null],
    ["Ctrl+J", key("J", { ctrlKey: true, shiftKey: true }), linux, "toggleTransfers"],
    ["Ctrl+u", key("u", { ctrlKey: true }), linux, "uploadFiles"],
    ["Ctrl+B", key("b", { ctrlKey: true }), linux, "toggleSidebar"],
    ["Ctrl+\\", key("\\", { ctrlKey: true }), linux, "toggleSplitView"],
    ["Ctrl+2 by physical key", key("é", { ctrlKey: true }, "Digit2"), linux, "focusPane"],
    ["F5", key("F5"), linux, "copyToOtherPane"],
    ["Shift+F5", key("F5", { shiftKey: true }), linux, null],
    ["F6", key("F6"), linux, "moveToOtherPane"],
    ["plain j", key("j"), linux, null],
  ])("%s", (_name, event, keys, expected) => {
    expect(matchShortcut(event, keys)?.name ?? null).toBe(expected);
  });
});

describe("application shell", () => {
  test("first run: no accounts, the first-run state, no connection attempted", async () => {
    const { backend } = renderPage();
    expect(await screen.findByText("No accounts yet.")).toBeTruthy();
    expect(screen.getByText(/Quorvane does not read any AWS credentials until you add an account\./)).toBeTruthy();
    expect(screen.getByText(/No accounts yet\. Add one to start browsing/)).toBeTruthy();
    await flush();
    expect(backend.calls("accounts_connect")).toHaveLength(0);
  });

  test("Ctrl+, focuses the settings button and opens settings; pressed again inside the dialog it does nothing", async () => {
    renderPage();
    fireEvent.keyDown(window, { key: ",", ctrlKey: true, altKey: true });
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.keyDown(window, { key: ",", ctrlKey: true });
    expect(await screen.findByRole("dialog", { name: "Settings" })).toBeTruthy();
    fireEvent.keyDown(document.activeElement!, { key: ",", ctrlKey: true });
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Settings" }));
  });

  test("a failed account list shows a notice with retry in the sidebar", async () => {
    const handlers = firstRunHandlers();
    let n = 0;
    handlers["accounts_list"] = () => {
      if (n++ === 0) throw new Reject({ kind: "Internal", message: "List failed." });
      return [];
    };
    renderPage(handlers);
    expect(await screen.findByText("List failed.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(await screen.findByText(/No accounts yet\. Add one to start browsing/)).toBeTruthy();
  });

  test("the sidebar button toggles the sidebar and reports its state", async () => {
    renderPage();
    const button = screen.getByRole("button", { name: "Sidebar" });
    const nav = document.getElementById("app-sidebar")!;
    expect(button.getAttribute("aria-expanded")).toBe("true");
    fireEvent.click(button);
    expect(nav.hidden).toBe(true);
    expect(button.getAttribute("aria-expanded")).toBe("false");
    fireEvent.keyDown(window, { key: "b", ctrlKey: true });
    expect(nav.hidden).toBe(false);
  });
});

describe("split view", () => {
  test("turned on with an empty right pane, the right pane opens on the one connected account", async () => {
    const width = window.innerWidth;
    Object.defineProperty(window, "innerWidth", { configurable: true, value: 1400 });
    try {
      const only = account({ accountContextId: "acc-1", displayName: "Only", status: "Connected", lastConnectedAt: 1 });
      renderPage({ ...firstRunHandlers(), accounts_list: () => [only], buckets_list: () => [{ name: "photos", region: "us-east-1" }] });
      expect(await screen.findByText("Pick an account from the sidebar.")).toBeTruthy();
      fireEvent.keyDown(window, { key: "\\", ctrlKey: true });
      const right = within(await screen.findByRole("region", { name: "Right pane" }));
      expect(await right.findByText("Select a bucket to browse it.")).toBeTruthy();
      expect(right.getByText(/^Only/)).toBeTruthy();
    } finally {
      Object.defineProperty(window, "innerWidth", { configurable: true, value: width });
    }
  });
});
