import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { QueryClientProvider } from "@tanstack/react-query";
import { CommandsProvider } from "../../../../ui/src/ipc/context";
import { createQueryClient } from "../../../../ui/src/ipc/queries";
import type { AccountSummary } from "../../../../ui/src/ipc/types";
import { usePaneController, type PaneControllerInputs } from "../../../../ui/src/panes/usePaneController";
import { fakeCommands, type FakeBackend } from "../support/fakeBackend";

const account: AccountSummary = {
  accountContextId: "acc",
  displayName: "Work",
  source: "AccessKey",
  status: "Connected",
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

function setup(versioning: string | ((bucket: string) => string) = "Unversioned") {
  let next = 0;
  const fake = fakeCommands({
    objects_list: () => ({ listingId: `L${++next}` }),
    objects_list_deleted: () => ({ listingId: `D${++next}` }),
    objects_list_cancel: () => null,
    buckets_get_versioning: (req) =>
      typeof versioning === "function" ? versioning((req as { bucket: string }).bucket) : versioning,
  });
  const queryClient = createQueryClient();
  const inputs: PaneControllerInputs = {
    paneId: "a",
    enabled: true,
    accounts: [account],
    accountsPending: false,
    connectFaults: new Map(),
    connectPending: new Set(),
    autoConnectTried: new Set(),
    onViewChanged: vi.fn(),
  };
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={queryClient}>
      <CommandsProvider commands={fake.commands}>{children}</CommandsProvider>
    </QueryClientProvider>
  );
  const hook = renderHook((p: PaneControllerInputs) => usePaneController(p), { wrapper, initialProps: inputs });
  return { ...fake, hook, inputs };
}

function page(backend: FakeBackend, callIndex: number, seq: number, prefixes: string[], keys: string[]) {
  const call = backend.calls("objects_list")[callIndex]!;
  backend.message(call.channel!, seq, {
    event: "Page",
    listingId: `L${callIndex + 1}`,
    accountContextId: "acc",
    seq,
    prefixes,
    objects: keys.map((key) => ({ key, size: 1, lastModified: null, etag: null, storageClass: null })),
  });
}

beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] }));
afterEach(() => vi.useRealTimers());

describe("pane controller", () => {
  test("lists the open prefix, shows its rows and starts over on navigation", async () => {
    const { backend, hook, inputs } = setup();
    act(() => hook.result.current.selectAccount("acc"));
    act(() => hook.result.current.selectBucket("b"));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    const call = backend.calls("objects_list")[0]!;
    expect(call.args["request"]).toEqual({ accountContextId: "acc", bucket: "b", prefix: "", delimiter: "/", pageSize: 1000 });
    expect(hook.result.current.shownListingStatus).toBe("loading");
    await act(async () => {
      page(backend, 0, 0, ["a/"], ["z.txt", "m.txt"]);
      await vi.advanceTimersByTimeAsync(80);
    });
    expect(hook.result.current.rows.map((r) => r.name)).toEqual(["a", "m.txt", "z.txt"]);
    expect(hook.result.current.totals).toEqual({ objects: 2, folders: 1, bytes: 2, deleted: 0 });
    act(() => hook.result.current.setFilter("Z"));
    expect(hook.result.current.rows.map((r) => r.name)).toEqual(["z.txt"]);
    act(() => hook.result.current.openPrefix("a/"));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(hook.result.current.filter).toBe("");
    expect(hook.result.current.rows).toEqual([]);
    expect(inputs.onViewChanged).toHaveBeenCalledWith("a");
    expect(backend.calls("objects_list")).toHaveLength(2);
    expect(backend.calls("objects_list_cancel").map((c) => c.args["request"])).toEqual([{ listingId: "L1" }]);
  });

  test("going up makes the folder just left the active row once the parent lists it", async () => {
    const { backend, hook } = setup();
    act(() => hook.result.current.selectAccount("acc"));
    act(() => hook.result.current.selectBucket("b"));
    act(() => hook.result.current.openPrefix("docs/2024/"));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    // The folder's own listing has ended before the user goes up.
    await act(async () => {
      const call = backend.calls("objects_list").at(-1)!;
      const n = backend.calls("objects_list").length;
      backend.message(call.channel!, 0, { event: "Done", listingId: `L${n}`, accountContextId: "acc", totalObjects: 0, totalPrefixes: 0 });
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(hook.result.current.listing.status).toBe("complete");
    act(() => hook.result.current.goUp());
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(hook.result.current.nav.prefix).toBe("docs/");
    const last = backend.calls("objects_list").length - 1;
    await act(async () => {
      page(backend, last, 0, ["docs/2023/", "docs/2024/", "docs/2025/"], ["docs/readme.md"]);
      await vi.advanceTimersByTimeAsync(80);
    });
    const { rows, selection } = hook.result.current;
    expect(selection.active).not.toBeNull();
    expect(rows[selection.active!]!.key).toBe("docs/2024/");
    expect([...selection.keys]).toEqual(["docs/2024/"]);
  });

  test("a reopened folder that is now empty steps up with a note", async () => {
    const { backend, hook } = setup();
    act(() => hook.result.current.selectAccount("acc"));
    act(() => hook.result.current.selectBucket("b"));
    act(() => hook.result.current.openPrefix("a/b/"));
    act(() => hook.result.current.selectAccount(null));
    act(() => hook.result.current.selectAccount("acc"));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(hook.result.current.nav.prefix).toBe("a/b/");
    const calls = backend.calls("objects_list");
    const last = calls.length - 1;
    await act(async () => {
      backend.message(calls[last]!.channel!, 0, {
        event: "Done",
        listingId: `L${last + 1}`,
        accountContextId: "acc",
        totalObjects: 0,
        totalPrefixes: 0,
      });
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(hook.result.current.nav.prefix).toBe("a/");
    expect(hook.result.current.browsing.fallback).toEqual({ kind: "folderGone", from: "a/b/", to: "a/" });
  });

  test("a disconnected account waits for its connect and lists nothing meanwhile", async () => {
    const { backend, hook, inputs } = setup();
    hook.rerender({ ...inputs, accounts: [{ ...account, status: "Disconnected" }] });
    act(() => hook.result.current.selectAccount("acc"));
    act(() => hook.result.current.selectBucket("b"));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(hook.result.current.autoConnectTarget).toBe("acc");
    expect(hook.result.current.connecting).toBe(true);
    expect(hook.result.current.shownListingStatus).toBe("loading");
    expect(backend.calls("objects_list")).toHaveLength(0);
  });

  test("deleted objects can be shown in a versioned bucket and turn off with the bucket", async () => {
    const { backend, hook } = setup("Enabled");
    act(() => hook.result.current.selectAccount("acc"));
    act(() => hook.result.current.selectBucket("b"));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(hook.result.current.canShowDeleted).toBe(true);
    act(() => hook.result.current.setShowDeleted(true));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(backend.calls("objects_list_deleted")).toHaveLength(1);
    act(() => hook.result.current.selectBucket("c"));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(hook.result.current.showDeleted).toBe(false);
    expect(backend.calls("objects_list_deleted")).toHaveLength(1);
  });

  test("a versioning state that could not be read says so, and Refresh and the next visit read it again", async () => {
    const answers = ["Unknown", "Unknown", "Enabled"];
    const { backend, hook } = setup((bucket) => (bucket === "b" ? (answers.shift() ?? "Enabled") : "Unversioned"));
    act(() => hook.result.current.selectAccount("acc"));
    act(() => hook.result.current.selectBucket("b"));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(backend.calls("buckets_get_versioning")).toHaveLength(1);
    expect(hook.result.current.versioning).toBe("Unknown");
    expect(hook.result.current.canShowDeleted).toBe(false);
    expect(hook.result.current.versioningUnknown).toBe(true);

    // Another bucket and back: the unknown state is no answer to keep.
    act(() => hook.result.current.selectBucket("c"));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    act(() => hook.result.current.selectBucket("b"));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    const reads = () => backend.calls("buckets_get_versioning").filter((c) => (c.args["request"] as { bucket: string }).bucket === "b");
    expect(reads()).toHaveLength(2);
    expect(hook.result.current.versioningUnknown).toBe(true);

    // Refresh reads it again, and the controls come back with the answer.
    act(() => hook.result.current.reload());
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(reads()).toHaveLength(3);
    expect(hook.result.current.versioning).toBe("Enabled");
    expect(hook.result.current.canShowDeleted).toBe(true);
    expect(hook.result.current.versioningUnknown).toBe(false);

    // A known state is kept: neither Refresh nor a visit reads it again.
    act(() => hook.result.current.reload());
    act(() => hook.result.current.selectBucket("c"));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    act(() => hook.result.current.selectBucket("b"));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(reads()).toHaveLength(3);
  });

  test("a listing that failed is listed again when its account connects, not before", async () => {
    const { backend, hook, inputs } = setup();
    const failing = { ...account, status: "Error" as const, lastConnectedAt: 1 };
    hook.rerender({ ...inputs, accounts: [failing] });
    act(() => hook.result.current.selectAccount("acc"));
    act(() => hook.result.current.selectBucket("b"));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    await act(async () => {
      backend.message(backend.calls("objects_list")[0]!.channel!, 0, {
        event: "Failed",
        listingId: "L1",
        accountContextId: "acc",
        error: { kind: "ExpiredToken", message: "This account is not connected. Connect it and try again." },
      });
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(hook.result.current.listing.status).toBe("error");
    // The list read again with nothing changed for the account: no new listing.
    hook.rerender({ ...inputs, accounts: [{ ...failing }] });
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(backend.calls("objects_list")).toHaveLength(1);
    // Connected: the folder is listed again.
    hook.rerender({ ...inputs, accounts: [{ ...failing, status: "Connected", lastConnectedAt: 2 }] });
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(backend.calls("objects_list")).toHaveLength(2);
    expect(hook.result.current.listing.status).toBe("loading");
  });

  test("an account the backend no longer knows is dropped once, with its memory", async () => {
    const { backend, hook, inputs } = setup();
    const onRefetchAccounts = vi.fn();
    hook.rerender({ ...inputs, onRefetchAccounts });
    act(() => hook.result.current.selectAccount("acc"));
    act(() => hook.result.current.selectBucket("b"));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    const error = { kind: "UnknownAccountContext", message: "gone" };
    await act(async () => {
      backend.message(backend.calls("objects_list")[0]!.channel!, 0, {
        event: "Failed",
        listingId: "L1",
        accountContextId: "acc",
        error,
      });
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(hook.result.current.staleContext).toEqual(error);
    expect(hook.result.current.nav.accountContextId).toBeNull();
    expect(hook.result.current.browsing.memory.has("acc")).toBe(false);
    expect(onRefetchAccounts).toHaveBeenCalledTimes(1);
    act(() => hook.result.current.selectAccount("acc"));
    expect(hook.result.current.staleContext).toBeNull();
  });

  test("an account mismatch is reported", async () => {
    const { hook, inputs } = setup();
    const onAccountMismatch = vi.fn();
    act(() => hook.result.current.selectAccount("acc"));
    hook.rerender({ ...inputs, onAccountMismatch, bucketsError: { kind: "AccountMismatch" } });
    expect(onAccountMismatch).toHaveBeenCalledWith("acc");
    hook.rerender({ ...inputs, onAccountMismatch, bucketsError: { kind: "AccountMismatch" } });
    expect(onAccountMismatch).toHaveBeenCalledTimes(2);
  });

  test("a view failure shows only while its scope is shown", () => {
    const { hook } = setup();
    act(() => hook.result.current.selectAccount("acc"));
    act(() => hook.result.current.selectBucket("b"));
    act(() => hook.result.current.fail({ kind: "Network" }));
    expect(hook.result.current.viewFailure?.error).toEqual({ kind: "Network" });
    act(() => hook.result.current.openPrefix("x/"));
    expect(hook.result.current.viewFailure).toBeNull();
  });
});
