import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { QueryClientProvider } from "@tanstack/react-query";
import { connectionStamps, justConnected } from "../../../../ui/src/accounts/connections";
import { CommandsProvider } from "../../../../ui/src/ipc/context";
import { createQueryClient, useBuckets, useBucketVersioning } from "../../../../ui/src/ipc/queries";
import type { AccountStatus, AccountSummary } from "../../../../ui/src/ipc/types";
import { useAccountsController } from "../../../../ui/src/shell/useAccountsController";
import { Reject, fakeCommands } from "../support/fakeBackend";

type Seen = { status: AccountStatus; lastConnectedAt: number | null } | null;

// [name, before (null: the first list; undefined: not in it), now, just connected]
const rows: [string, Seen | undefined, { status: AccountStatus; lastConnectedAt: number | null }, boolean][] = [
  ["the first list, connected", null, { status: "Connected", lastConnectedAt: 5 }, false],
  ["added later, connected", undefined, { status: "Connected", lastConnectedAt: 5 }, true],
  ["added later, not connected", undefined, { status: "Disconnected", lastConnectedAt: null }, false],
  ["a failed connect, then connected", { status: "Error", lastConnectedAt: 5 }, { status: "Connected", lastConnectedAt: 9 }, true],
  ["disconnected, then connected at the same time stamp", { status: "Disconnected", lastConnectedAt: 5 }, { status: "Connected", lastConnectedAt: 5 }, true],
  ["expired, then connected", { status: "Expired", lastConnectedAt: 5 }, { status: "Connected", lastConnectedAt: 6 }, true],
  ["connected again", { status: "Connected", lastConnectedAt: 5 }, { status: "Connected", lastConnectedAt: 6 }, true],
  ["connected, unchanged", { status: "Connected", lastConnectedAt: 5 }, { status: "Connected", lastConnectedAt: 5 }, false],
  ["connected, then failed", { status: "Connected", lastConnectedAt: 5 }, { status: "Error", lastConnectedAt: 5 }, false],
  ["needs a code, still", { status: "NeedsInteraction", lastConnectedAt: 5 }, { status: "NeedsInteraction", lastConnectedAt: 5 }, false],
];

describe("just connected", () => {
  test.each(rows)("%s", (_name, before, now, expected) => {
    const other = { accountContextId: "other", status: "Connected" as const, lastConnectedAt: 1 };
    const beforeStamps =
      before === null ? null : connectionStamps(before === undefined ? [other] : [other, { accountContextId: "a", ...before }]);
    const nowStamps = connectionStamps([other, { accountContextId: "a", ...now }]);
    expect(justConnected(beforeStamps, nowStamps)).toEqual(expected ? ["a"] : []);
  });
});

const account: AccountSummary = {
  accountContextId: "acc",
  displayName: "Work",
  source: "AccessKey",
  status: "Error",
  accountId: null,
  principalArn: null,
  region: null,
  endpoint: null,
  credentialsExpireAt: null,
  lastConnectedAt: 1,
  plaintextOnDisk: false,
  sessionOnly: false,
  locations: [],
};

beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] }));
afterEach(() => vi.useRealTimers());

describe("an account that connects", () => {
  test("has its failed reads read again, and only its own", async () => {
    let summary: AccountSummary = account;
    const other: AccountSummary = { ...account, accountContextId: "other", status: "Connected" };
    let connected = false;
    const notConnected = { kind: "ExpiredToken", message: "This account is not connected. Connect it and try again." };
    const fake = fakeCommands({
      accounts_list: () => [summary, other],
      accounts_connect: () => {
        connected = true;
        summary = { ...account, status: "Connected", lastConnectedAt: 2 };
        return summary;
      },
      buckets_list: (req) => {
        if ((req as { accountContextId: string }).accountContextId === "other") throw new Reject({ kind: "Network", message: "down" });
        if (!connected) throw new Reject(notConnected);
        return [{ name: "photos", region: null }];
      },
      buckets_get_versioning: () => (connected ? "Enabled" : "Unknown"),
    });
    const queryClient = createQueryClient();
    const wrapper = ({ children }: { children: ReactNode }) => (
      <QueryClientProvider client={queryClient}>
        <CommandsProvider commands={fake.commands}>{children}</CommandsProvider>
      </QueryClientProvider>
    );
    const hook = renderHook(
      () => {
        const buckets = useBuckets("acc", true);
        const versioning = useBucketVersioning("acc", "photos", true);
        useBuckets("other", true);
        return {
          accounts: useAccountsController(),
          buckets: { data: buckets.data, error: buckets.error },
          versioning: { data: versioning.data },
        };
      },
      { wrapper },
    );
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(hook.result.current.buckets.error).toMatchObject(notConnected);
    expect(hook.result.current.versioning.data).toBe("Unknown");
    expect(fake.backend.calls("buckets_list")).toHaveLength(2);

    await act(async () => {
      hook.result.current.accounts.connect("acc");
      await vi.advanceTimersByTimeAsync(0);
    });
    for (let i = 0; i < 10; i++) await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(hook.result.current.accounts.byId("acc")?.status).toBe("Connected");
    expect(hook.result.current.buckets.error).toBeNull();
    expect(hook.result.current.buckets.data?.map((b) => b.name)).toEqual(["photos"]);
    expect(hook.result.current.versioning.data).toBe("Enabled");
    // The other account's failure is its own: nothing connected there.
    const calls = fake.backend.calls("buckets_list").map((c) => (c.args["request"] as { accountContextId: string }).accountContextId);
    expect(calls.filter((id) => id === "other")).toHaveLength(1);
    expect(calls.filter((id) => id === "acc")).toHaveLength(2);
  });
});
