import { describe, expect, test } from "vitest";
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import type { AccountSummary } from "../../../../ui/src/ipc/types";
import { Reject, firstRunHandlers, type Handler } from "../support/fakeBackend";
import { renderPage } from "../support/renderPage";
import { account } from "./fixtures";

// A backend holding a list of accounts that accounts_add and accounts_set_locations change.
function withAccounts(initial: AccountSummary[], extra: Record<string, Handler> = {}) {
  let list = [...initial];
  const handlers: Record<string, Handler> = {
    ...firstRunHandlers(),
    accounts_list: () => list,
    accounts_add: (req) => {
      const added = account({ accountContextId: `acc-${list.length + 1}`, displayName: String((req as { displayName: string }).displayName) });
      list = [...list, added];
      return added;
    },
    accounts_set_locations: (req) => {
      const r = req as { accountContextId: string; locations: { locationId: string | null; bucket: string; prefix: string; region: string | null }[] };
      const saved = r.locations.map((l, i) => ({ ...l, locationId: l.locationId ?? `loc-${i}` }));
      list = list.map((a) => (a.accountContextId === r.accountContextId ? { ...a, locations: saved } : a));
      return saved;
    },
    ...extra,
  };
  return handlers;
}

const sidebar = () => within(document.getElementById("app-sidebar")!);

describe("sidebar in the shell", () => {
  test("a window narrower than 1000 px starts with the sidebar closed; Ctrl+B is ignored while a dialog is open", async () => {
    const width = window.innerWidth;
    Object.defineProperty(window, "innerWidth", { configurable: true, value: 900 });
    try {
      renderPage();
      const nav = document.getElementById("app-sidebar")!;
      expect(nav.hidden).toBe(true);
      fireEvent.keyDown(window, { key: "B", ctrlKey: true });
      expect(nav.hidden).toBe(false);
      fireEvent.click(await sidebar().findByRole("button", { name: "Add account" }));
      await screen.findByRole("dialog", { name: "Add account" });
      fireEvent.keyDown(document.activeElement!, { key: "b", ctrlKey: true });
      expect(nav.hidden).toBe(false);
    } finally {
      Object.defineProperty(window, "innerWidth", { configurable: true, value: width });
    }
  });

  test("an added account becomes the active pane's account; focus returns to the opener", async () => {
    renderPage(withAccounts([]));
    const add = await sidebar().findByRole("button", { name: "Add account" });
    add.focus();
    fireEvent.click(add);
    const dialog = await screen.findByRole("dialog", { name: "Add account" });
    fireEvent.click(within(dialog).getByRole("tab", { name: "Environment" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "Add account" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    const item = await sidebar().findByRole("button", { name: /^Environment/ });
    await waitFor(() => expect(item.getAttribute("aria-current")).toBe("true"));
    expect(document.activeElement).toBe(add);
  });

  test("a connect that needs a code opens the MFA dialog for the shown account; the code connects it", async () => {
    const role = account({ accountContextId: "acc-1", displayName: "Role", source: "AssumeRole" });
    renderPage(
      withAccounts([role], {
        accounts_connect: () => {
          throw new Reject({ kind: "MfaRequired", accountContextId: "acc-1", mfaSerial: "arn:aws:iam::1:mfa/me", message: "Code needed." });
        },
        accounts_submit_mfa: () => ({ ...role, status: "Connected" }),
      }),
    );
    fireEvent.click(await sidebar().findByRole("button", { name: /^Role/ }));
    fireEvent.click(await sidebar().findByRole("button", { name: "Connect" }));
    const dialog = await screen.findByRole("dialog", { name: "Enter your MFA code" });
    expect(within(dialog).getByText("Device: arn:aws:iam::1:mfa/me")).toBeTruthy();
    fireEvent.change(within(dialog).getByLabelText("Code from your MFA device"), { target: { value: "123456" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Connect" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });

  test("a rejected secret shows the rejected signature in the buckets section, not an expired session", async () => {
    let status: AccountSummary["status"] = "Disconnected";
    const keys = account({ accountContextId: "acc-1", displayName: "Keys", source: "AccessKey" });
    renderPage(
      withAccounts([keys], {
        accounts_list: () => [{ ...keys, status }],
        accounts_connect: () => {
          status = "Error";
          throw new Reject({ kind: "SignatureDoesNotMatch", message: "The request signature we calculated does not match." });
        },
        buckets_list: () => {
          throw new Reject({ kind: "ExpiredToken", message: "This account is not connected. Connect it and try again." });
        },
      }),
    );
    fireEvent.click(await sidebar().findByRole("button", { name: /^Keys/ }));
    const section = within(screen.getByRole("region", { name: "Buckets" }));
    expect(await section.findByRole("heading", { name: "Signature does not match" })).toBeTruthy();
    expect(section.queryByRole("heading", { name: "Session expired" })).toBeNull();
  });

  test("after a failed connect, Try again in the buckets section connects and the buckets are listed", async () => {
    let status: AccountSummary["status"] = "Disconnected";
    let lastConnectedAt: number | null = null;
    let down = true;
    const keys = account({ accountContextId: "acc-1", displayName: "Keys", source: "AccessKey" });
    const { backend } = renderPage(
      withAccounts([keys], {
        accounts_list: () => [{ ...keys, status, lastConnectedAt }],
        accounts_connect: () => {
          if (down) {
            status = "Error";
            throw new Reject({ kind: "Network", message: "The request timed out." });
          }
          status = "Connected";
          lastConnectedAt = 5;
          return { ...keys, status, lastConnectedAt };
        },
        buckets_list: () => {
          if (status !== "Connected") throw new Reject({ kind: "ExpiredToken", message: "This account is not connected. Connect it and try again." });
          return [{ name: "photos", region: "us-east-1" }];
        },
      }),
    );
    fireEvent.click(await sidebar().findByRole("button", { name: /^Keys/ }));
    const section = within(screen.getByRole("region", { name: "Buckets" }));
    expect(await section.findByRole("heading", { name: "Cannot reach AWS" })).toBeTruthy();
    down = false;
    fireEvent.click(section.getByRole("button", { name: "Try again" }));
    expect(await section.findByRole("button", { name: /^photos/ })).toBeTruthy();
    expect(backend.calls("accounts_connect")).toHaveLength(2);
    expect(screen.queryByText(/temporary credentials/)).toBeNull();
    expect(screen.queryByRole("heading", { name: "Session expired" })).toBeNull();
  });

  test("Manage locations saves through the backend and the sidebar lists the new location", async () => {
    const { backend } = renderPage(withAccounts([account({ displayName: "Store", endpoint: { url: "http://127.0.0.1:5000", forcePathStyle: true } })]));
    fireEvent.click(await sidebar().findByRole("button", { name: /^Store/ }));
    expect(sidebar().queryByRole("heading", { name: /Locations/ })).toBeNull();
    fireEvent.click(await sidebar().findByRole("button", { name: "Manage locations…" }));
    await screen.findByRole("dialog", { name: "Manage locations" });
    fireEvent.click(screen.getByRole("button", { name: "Add location" }));
    // A custom endpoint takes bucket names AWS would refuse.
    fireEvent.change(screen.getByLabelText("Bucket"), { target: { value: "s3://My_Bucket/in" } });
    fireEvent.click(screen.getByRole("button", { name: "Add location" }));
    await screen.findByRole("dialog", { name: "Manage locations" });
    expect(backend.calls("accounts_set_locations").map((c) => c.args["request"])).toEqual([
      { accountContextId: "acc-1", locations: [{ locationId: null, bucket: "My_Bucket", prefix: "in/", region: null }] },
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(await sidebar().findByRole("button", { name: "My_Bucket/in" })).toBeTruthy();
  });
});
