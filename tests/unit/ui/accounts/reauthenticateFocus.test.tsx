import { describe, expect, test, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { AccountsList } from "../../../../ui/src/accounts/AccountsList";
import { account } from "./fixtures";

describe("focus after Re-authenticate", () => {
  test("the account's button has the focus again once its connection has ended", () => {
    const expired = account({ accountContextId: "a", displayName: "Work", status: "Expired" });
    const props = { accounts: [expired], selectedId: "a", now: 0, onSelect: vi.fn(), onAdd: vi.fn(), onRemove: vi.fn() };
    const onReconnect = vi.fn();
    const { rerender } = render(<AccountsList {...props} onReconnect={onReconnect} />);
    const button = screen.getByRole("button", { name: "Re-authenticate" });
    button.focus();
    fireEvent.click(button);
    expect(onReconnect).toHaveBeenCalledWith("a");
    rerender(<AccountsList {...props} onReconnect={onReconnect} connectingIds={new Set(["a"])} />);
    expect(screen.getByRole("button", { name: "Connecting…" })).toHaveProperty("disabled", true);
    // The browser takes the focus off a button that becomes disabled; jsdom does not, so the
    // focus is lost here by hand (on an element that then leaves the page).
    const elsewhere = document.body.appendChild(document.createElement("input"));
    elsewhere.focus();
    elsewhere.remove();
    expect(document.activeElement).toBe(document.body);

    rerender(<AccountsList {...props} accounts={[{ ...expired, status: "Connected" }]} onReconnect={onReconnect} />);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Reconnect" }));
  });

  test("focus the user moved elsewhere meanwhile stays there", () => {
    const expired = account({ accountContextId: "a", displayName: "Work", status: "Expired" });
    const props = { accounts: [expired], selectedId: "a", now: 0, onSelect: vi.fn(), onAdd: vi.fn(), onRemove: vi.fn(), onReconnect: vi.fn() };
    const { rerender } = render(<AccountsList {...props} />);
    fireEvent.click(screen.getByRole("button", { name: "Re-authenticate" }));
    rerender(<AccountsList {...props} connectingIds={new Set(["a"])} />);
    const add = screen.getByRole("button", { name: "Add account" });
    add.focus();
    rerender(<AccountsList {...props} />);
    expect(document.activeElement).toBe(add);
  });
});
