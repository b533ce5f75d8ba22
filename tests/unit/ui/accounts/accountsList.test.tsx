import { describe, expect, test, vi } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import { AccountsList, type AccountsListProps } from "../../../../ui/src/accounts/AccountsList";
import { sourceLine } from "../../../../ui/src/accounts/accountTexts";
import { account } from "./fixtures";

const NOW = 1_800_000_000_000;

function renderList(props: Partial<AccountsListProps>) {
  const handlers = {
    onSelect: vi.fn(),
    onAdd: vi.fn(),
    onReconnect: vi.fn(),
    onRemove: vi.fn(),
    onManageLocations: vi.fn(),
  };
  render(<AccountsList accounts={[]} selectedId={null} now={NOW} {...handlers} {...props} />);
  return handlers;
}

describe("account source line", () => {
  test.each([
    ["no expiry", account({ source: "Profile" }), "Shared profile"],
    ["59 min 30 s left", account({ source: "Profile", credentialsExpireAt: NOW + 59 * 60_000 + 30_000 }), "Shared profile · expires in 59 min"],
    ["expired, whatever the status", account({ source: "Sso", status: "Connected", credentialsExpireAt: NOW - 1 }), "IAM Identity Center · credentials expired"],
    ["expiring exactly now", account({ source: "AssumeRole", credentialsExpireAt: NOW }), "Assumed role · credentials expired"],
    ["environment", account({ source: "Environment" }), "Environment"],
  ])("%s", (_name, a, expected) => {
    expect(sourceLine(a, NOW)).toBe(expected);
  });
});

describe("accounts list", () => {
  test("no accounts: the hint, and Add account calls onAdd", () => {
    const h = renderList({});
    expect(screen.getByText(/^No accounts yet\. Add one to start browsing — Quorvane never reads/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Add account" }));
    expect(h.onAdd).toHaveBeenCalledOnce();
  });

  test("each account shows its lines and badges; only the selected one has actions", () => {
    const h = renderList({
      accounts: [
        account({ accountContextId: "a", displayName: "x".repeat(200), accountId: null, region: null, plaintextOnDisk: true }),
        account({ accountContextId: "b", displayName: "Second", accountId: "123456789012", status: "Connected", sessionOnly: true }),
      ],
      selectedId: "b",
    });
    const items = screen.getAllByRole("listitem");
    const first = within(items[0]!);
    expect(first.getByText("account ID not yet confirmed · no default region")).toBeTruthy();
    const name = items[0]!.querySelector(".account__name")!.textContent!;
    expect(name).toHaveLength(80);
    expect(name).toContain("…");
    expect(first.getByText("Not connected").className).toBe("badge badge--neutral");
    expect(first.getByText("Keys stored in plain text on disk").className).toBe("visually-hidden");
    expect(first.getByText("Keys in plain text").getAttribute("aria-hidden")).toBe("true");
    expect(first.queryByRole("button", { name: "Remove" })).toBeNull();

    const second = within(items[1]!);
    expect(items[1]!.className).toContain("accounts__item--actioned");
    expect(second.getByRole("button", { name: /^Second/ }).getAttribute("aria-current")).toBe("true");
    expect(second.getByText("Connected").className).toBe("badge badge--ok");
    expect(second.getByText("Not saved — this session only")).toBeTruthy();
    expect(second.getByText(/disappears when Quorvane closes\.$/)).toBeTruthy();
    fireEvent.click(second.getByRole("button", { name: "Reconnect" }));
    expect(h.onReconnect).toHaveBeenCalledWith("b");
    fireEvent.click(second.getByRole("button", { name: "Manage locations…" }));
    expect(h.onManageLocations).toHaveBeenCalledWith(expect.objectContaining({ accountContextId: "b" }));
    fireEvent.click(second.getByRole("button", { name: "Remove" }));
    expect(h.onRemove).toHaveBeenCalledWith(expect.objectContaining({ accountContextId: "b" }));
    fireEvent.click(first.getByRole("button", { name: /^x/ }));
    expect(h.onSelect).toHaveBeenCalledWith("a");
  });

  test.each([
    ["Disconnected", "Connect", "badge--neutral"],
    ["NeedsInteraction", "Re-authenticate", "badge--warn"],
    ["Expired", "Re-authenticate", "badge--warn"],
    ["Error", "Re-authenticate", "badge--error"],
  ] as const)("status %s: connect button %s", (status, label, tone) => {
    renderList({ accounts: [account({ status })], selectedId: "acc-1" });
    expect(screen.getByRole("button", { name: label })).toBeTruthy();
    expect(document.querySelector(".account .badge")!.className).toContain(tone);
  });

  test("connecting: the button reads Connecting… and is disabled", () => {
    renderList({ accounts: [account()], selectedId: "acc-1", connectingIds: new Set(["acc-1"]) });
    expect((screen.getByRole("button", { name: "Connecting…" }) as HTMLButtonElement).disabled).toBe(true);
  });

  test("the mismatched account offers no connect, but still Manage locations and Remove", () => {
    renderList({ accounts: [account({ status: "Error" })], selectedId: "acc-1", mismatchedId: "acc-1" });
    expect(screen.getByText(/^These credentials point at a different AWS account/)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Re-authenticate" })).toBeNull();
    expect(screen.getByRole("button", { name: "Manage locations…" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Remove" })).toBeTruthy();
  });

  test("a connect fault of the selected account is shown with its recovery", () => {
    const onRecover = vi.fn();
    renderList({
      accounts: [account()],
      selectedId: "acc-1",
      connectFaults: new Map([["acc-1", { kind: "MfaRequired", accountContextId: "acc-1", mfaSerial: "arn:mfa", message: "Code needed." }]]),
      onRecover,
    });
    expect(screen.getByText("Multi-factor code required")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Enter MFA code" }));
    expect(onRecover).toHaveBeenCalledWith({ kind: "submitMfa", accountContextId: "acc-1", mfaSerial: "arn:mfa" });
  });
});
