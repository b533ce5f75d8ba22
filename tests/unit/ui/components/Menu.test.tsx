import { describe, expect, test, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { Menu, MenuButton, type MenuItem } from "../../../../ui/src/components/Menu";
import { ErrorNotice } from "../../../../ui/src/components/ErrorNotice";
import { Icon } from "../../../../ui/src/components/Icon";
import { ReasonButton } from "../../../../ui/src/components/placeholders";
import { keyConventions } from "../../../../ui/src/components/platform";
import { resolvePlatform } from "../../../../ui/src/components/platformName";

const items: MenuItem[] = [
  { id: "a", label: "Alpha", enabled: true },
  { id: "b", label: "Beta", enabled: false, hint: "Not now" },
  { id: "c", label: "Gamma", enabled: true, danger: true, shortcut: "Del", keyshortcuts: "Delete" },
];

describe("Menu", () => {
  test("focus starts on the first enabled item; arrows wrap over enabled items only", () => {
    render(<Menu label="Actions" items={items} onSelect={() => {}} onClose={() => {}} />);
    const menu = screen.getByRole("menu", { name: "Actions" });
    const alpha = screen.getByRole("menuitem", { name: "Alpha" });
    const gamma = screen.getByRole("menuitem", { name: /Gamma/ });
    expect(document.activeElement).toBe(alpha);
    fireEvent.keyDown(menu, { key: "ArrowDown" });
    expect(document.activeElement).toBe(gamma);
    fireEvent.keyDown(menu, { key: "ArrowDown" });
    expect(document.activeElement).toBe(alpha);
    fireEvent.keyDown(menu, { key: "ArrowUp" });
    expect(document.activeElement).toBe(gamma);
    fireEvent.keyDown(menu, { key: "Home" });
    expect(document.activeElement).toBe(alpha);
    fireEvent.keyDown(menu, { key: "End" });
    expect(document.activeElement).toBe(gamma);
    expect(gamma.getAttribute("aria-keyshortcuts")).toBe("Delete");
    expect(screen.getByRole("menuitem", { name: "Beta" }).getAttribute("title")).toBe("Not now");
  });

  test("a menu button's tooltip is gone while its menu is open, so it covers no item, and is back once it closes", () => {
    render(<MenuButton label="Upload…" menuLabel="Upload" tooltip="Upload into this folder" items={items} onSelect={() => {}} />);
    const button = screen.getByRole("button", { name: /Upload/ });
    expect(button.getAttribute("title")).toBe("Upload into this folder");
    fireEvent.click(button);
    screen.getByRole("menu", { name: "Upload" });
    expect(button.getAttribute("title")).toBeNull();
    fireEvent.keyDown(screen.getByRole("menu"), { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(button.getAttribute("title")).toBe("Upload into this folder");
  });

  test("a menu with every item disabled focuses itself and ignores arrows", () => {
    render(<Menu label="None" items={items.map((i) => ({ ...i, enabled: false }))} onSelect={() => {}} onClose={() => {}} />);
    const menu = screen.getByRole("menu");
    expect(document.activeElement).toBe(menu);
    fireEvent.keyDown(menu, { key: "ArrowDown" });
    expect(document.activeElement).toBe(menu);
  });

  test("closes on Escape, on an outside press and on resize, not on a press of its anchor", () => {
    const onClose = vi.fn();
    const { container } = render(
      <div>
        <button id="anchor">Anchor</button>
        <button>Elsewhere</button>
      </div>,
    );
    const anchor = { current: container.querySelector<HTMLElement>("#anchor") };
    render(<Menu label="M" items={items} anchor={anchor} onSelect={() => {}} onClose={onClose} />);
    fireEvent.pointerDown(anchor.current!);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.pointerDown(screen.getByText("Elsewhere"));
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent(window, new Event("resize"));
    expect(onClose).toHaveBeenCalledTimes(2);
    fireEvent.keyDown(screen.getByRole("menu"), { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(3);
  });

  test("MenuButton: ArrowDown opens, choosing closes, refocuses the button, then reports", () => {
    const onSelect = vi.fn(() => expect(document.activeElement).toBe(button()));
    const onOpenChange = vi.fn();
    const button = () => screen.getByRole("button", { name: /Theme/ });
    render(
      <MenuButton
        label="Theme"
        menuLabel="Theme"
        items={[{ id: "dark", label: "Dark", enabled: true, checked: true }]}
        checkableRole="menuitemradio"
        onSelect={onSelect}
        onOpenChange={onOpenChange}
      />,
    );
    fireEvent.keyDown(button(), { key: "ArrowDown" });
    expect(button().getAttribute("aria-expanded")).toBe("true");
    const radio = screen.getByRole("menuitemradio", { name: "Dark" });
    expect(radio.getAttribute("aria-checked")).toBe("true");
    fireEvent.click(radio);
    expect(onSelect).toHaveBeenCalledWith("dark");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(onOpenChange.mock.calls).toEqual([[true], [false]]);
  });
});

describe("ErrorNotice", () => {
  test("the recovery button calls the matching handler", () => {
    const onRecover = vi.fn();
    render(<ErrorNotice error={{ kind: "MfaRequired", accountContextId: "a1", mfaSerial: "s1", message: "Enter the code." }} onRecover={onRecover} />);
    expect(screen.getByRole("alert").className).toBe("notice notice--warning");
    fireEvent.click(screen.getByRole("button", { name: "Enter MFA code" }));
    expect(onRecover).toHaveBeenCalledWith({ kind: "submitMfa", accountContextId: "a1", mfaSerial: "s1" });
    expect(screen.getByText("Enter the code.").className).toBe("notice__message");
  });

  test("with onDismiss only the dismiss button is shown", () => {
    const onDismiss = vi.fn();
    render(<ErrorNotice error={{ kind: "MfaRequired", accountContextId: "a", mfaSerial: "s" }} onRecover={() => {}} onDismiss={onDismiss} />);
    expect(screen.queryByRole("button", { name: "Enter MFA code" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss the error message" }));
    expect(onDismiss).toHaveBeenCalled();
  });

  test("no handler means no button; an empty message means no message line", () => {
    const { container } = render(<ErrorNotice error={{ kind: "Network", message: "" }} />);
    expect(screen.queryByRole("button")).toBeNull();
    expect(container.querySelector(".notice__message")).toBeNull();
  });

  test("refreshAccounts prefers its own handler, else onRecover", () => {
    const onRecover = vi.fn();
    const onRefresh = vi.fn();
    const { unmount } = render(<ErrorNotice error={{ kind: "NoSuchBucket", bucket: "b" }} onRecover={onRecover} onRefreshAccounts={onRefresh} />);
    fireEvent.click(screen.getByRole("button", { name: "Refresh accounts" }));
    expect(onRefresh).toHaveBeenCalled();
    unmount();
    render(<ErrorNotice error={{ kind: "NoSuchBucket", bucket: "b" }} onRecover={onRecover} />);
    fireEvent.click(screen.getByRole("button", { name: "Refresh accounts" }));
    expect(onRecover).toHaveBeenCalledWith({ kind: "refreshAccounts" });
  });
});

describe("small pieces", () => {
  test("an icon adds nothing to its button's name and has its size class", () => {
    render(
      <button>
        <Icon name="add" size="sm" />
        Add account
      </button>,
    );
    const svg = screen.getByRole("button", { name: "Add account" }).querySelector("svg")!;
    expect(svg.getAttribute("class")).toBe("icon icon--sm");
    expect(svg.getAttribute("aria-hidden")).toBe("true");
    expect(svg.getAttribute("data-icon")).toBe("add");
  });

  test("a reason button stays focusable, says why and does nothing", () => {
    const onClick = vi.fn();
    render(<ReasonButton label="Copy" reason="Open a second pane first." onClick={onClick} />);
    const b = screen.getByRole("button", { name: "Copy" });
    expect(b.hasAttribute("disabled")).toBe(false);
    expect(b.getAttribute("aria-disabled")).toBe("true");
    expect(document.getElementById(b.getAttribute("aria-describedby")!)!.textContent).toBe("Open a second pane first.");
    fireEvent.click(b);
    expect(onClick).not.toHaveBeenCalled();
  });

  test.each([
    ["macos", "", "mac"],
    ["windows", "", "windows"],
    ["linux", "Macintosh", "linux"],
    [null, "Mozilla/5.0 (Macintosh; Intel Mac OS X)", "mac"],
    ["beos", "Mozilla/5.0 (Windows NT 10.0)", "windows"],
    [undefined, "Mozilla/5.0 (X11; Linux x86_64)", "linux"],
  ])("platform from os %s and agent %s", (os, ua, expected) => {
    expect(resolvePlatform(os, ua)).toBe(expected);
  });

  test("key conventions", () => {
    const mac = keyConventions("mac");
    const win = keyConventions("windows");
    expect([mac.modifierLabel, mac.deleteLabel, mac.deleteKeys, mac.trayName]).toEqual(["⌘", "⌘⌫", "Meta+Backspace", "menu bar"]);
    expect([win.modifierLabel, win.deleteLabel, win.deleteKeys, win.trayName]).toEqual(["Ctrl", "Del", "Delete", "system tray"]);
    expect(mac.isContextClick({ button: 0, ctrlKey: true })).toBe(true);
    expect(win.isContextClick({ button: 0, ctrlKey: true })).toBe(false);
    expect(win.isContextClick({ button: 2, ctrlKey: false })).toBe(true);
  });
});
