import { describe, expect, test } from "vitest";
import { act, renderHook, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { useConnectTracker, useSaveLocations } from "../../../../ui/src/accounts/actions";
import { CommandsProvider } from "../../../../ui/src/ipc/context";
import { createQueryClient, queryKeys, useAccounts, useBuckets, useProfiles } from "../../../../ui/src/ipc/queries";
import { Reject, fakeCommands, flush, type Handler } from "../support/fakeBackend";

const account = (id: string) => ({
  accountContextId: id,
  displayName: id,
  source: "AccessKey",
  status: "Disconnected",
  accountId: null,
  principalArn: null,
  region: "eu-west-1",
  endpoint: null,
  credentialsExpireAt: null,
  lastConnectedAt: null,
  plaintextOnDisk: false,
  sessionOnly: false,
  locations: [],
});

function setup(handlers: Record<string, Handler>) {
  const fake = fakeCommands(handlers);
  const queryClient = createQueryClient();
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={queryClient}>
      <CommandsProvider commands={fake.commands}>{children}</CommandsProvider>
    </QueryClientProvider>
  );
  return { ...fake, queryClient, wrapper };
}

describe("cached reads", () => {
  test("a failing account list is not retried and keeps its error until asked again", async () => {
    const { backend, wrapper } = setup({
      accounts_list: () => {
        throw new Reject({ kind: "Internal", message: "Could not read the account list." });
      },
    });
    const { result } = renderHook(() => useAccounts(), { wrapper });
    await waitFor(() => expect(result.current.error).toEqual({ kind: "Internal", message: "Could not read the account list." }));
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(backend.calls("accounts_list")).toHaveLength(1);
    await act(async () => {
      await result.current.refetch();
    });
    expect(backend.calls("accounts_list")).toHaveLength(2);
  });

  test("profiles are read only while shown and stay fresh for 60 s", async () => {
    const { backend, wrapper, queryClient } = setup({ accounts_list_profiles: () => [] });
    const { rerender, unmount } = renderHook(({ on }) => useProfiles(on), { wrapper, initialProps: { on: false } });
    await flush();
    expect(backend.calls("accounts_list_profiles")).toHaveLength(0);
    rerender({ on: true });
    await waitFor(() => expect(backend.calls("accounts_list_profiles")).toHaveLength(1));
    unmount();
    renderHook(() => useProfiles(true), { wrapper });
    await flush();
    expect(backend.calls("accounts_list_profiles")).toHaveLength(1);
    const query = queryClient.getQueryCache().find({ queryKey: queryKeys.profiles })!;
    expect(query.observers[0]!.options.staleTime).toBe(60_000);
  });

  test("each account's bucket list is its own entry; without an account the read is off", async () => {
    const { backend, wrapper } = setup({
      buckets_list: (req) => [{ name: `b-${(req as { accountContextId: string }).accountContextId}`, region: null }],
    });
    const { result, rerender } = renderHook(({ id }) => useBuckets(id, true), { wrapper, initialProps: { id: null as string | null } });
    await flush();
    expect(backend.calls("buckets_list")).toHaveLength(0);
    rerender({ id: "a" });
    await waitFor(() => expect(result.current.data).toEqual([{ name: "b-a", region: null }]));
    rerender({ id: "b" });
    await waitFor(() => expect(result.current.data).toEqual([{ name: "b-b", region: null }]));
    expect(backend.calls("buckets_list").map((c) => c.args["request"])).toEqual([{ accountContextId: "a" }, { accountContextId: "b" }]);
  });
});

describe("account actions", () => {
  test("overlapping connects keep the account pending until both end; a failure still refreshes the list", async () => {
    const answers: ((v: unknown) => void)[] = [];
    const { backend, wrapper } = setup({
      accounts_list: () => [account("a")],
      accounts_connect: () =>
        new Promise((resolve, reject) => {
          answers.push((v) => (v instanceof Reject ? reject(v) : resolve(v)));
        }),
    });
    const errors: unknown[] = [];
    const { result } = renderHook(() => ({ tracker: useConnectTracker(), accounts: useAccounts() }), { wrapper });
    await waitFor(() => expect(result.current.accounts.data).toHaveLength(1));
    act(() => {
      result.current.tracker.run("a");
      result.current.tracker.run("a", undefined, (e) => errors.push(e));
    });
    await waitFor(() => expect(answers).toHaveLength(2));
    expect(result.current.tracker.pending.has("a")).toBe(true);
    await act(async () => {
      answers[0]!({ ...account("a"), status: "Connected" });
      await flush();
    });
    expect(result.current.tracker.pending.has("a")).toBe(true);
    const listReads = backend.calls("accounts_list").length;
    await act(async () => {
      answers[1]!(new Reject({ kind: "Network", message: "down" }));
      await flush();
    });
    expect(result.current.tracker.pending.has("a")).toBe(false);
    expect(errors).toEqual([{ kind: "Network", message: "down" }]);
    await waitFor(() => expect(backend.calls("accounts_list").length).toBeGreaterThan(listReads));
  });

  test("saving locations puts the saved list into the cached accounts at once", async () => {
    let reads = 0;
    const { wrapper, queryClient } = setup({
      // The read that follows the save never answers, so the test sees the written list.
      accounts_list: () => (reads++ === 0 ? [account("a"), account("b")] : new Promise(() => {})),
      accounts_set_locations: () => [{ locationId: "loc-1", bucket: "photos", prefix: "", region: null }],
    });
    const { result } = renderHook(() => ({ save: useSaveLocations(), accounts: useAccounts() }), { wrapper });
    await waitFor(() => expect(result.current.accounts.data).toHaveLength(2));
    await act(async () => {
      await result.current.save.mutateAsync({
        accountContextId: "a",
        locations: [{ locationId: null, bucket: "photos", prefix: "", region: null }],
      });
    });
    const cached = queryClient.getQueryData<{ accountContextId: string; locations: unknown[] }[]>(queryKeys.accounts)!;
    expect(cached.find((a) => a.accountContextId === "a")!.locations).toEqual([
      { locationId: "loc-1", bucket: "photos", prefix: "", region: null },
    ]);
    expect(cached.find((a) => a.accountContextId === "b")!.locations).toEqual([]);
    expect(reads).toBe(2);
  });
});
