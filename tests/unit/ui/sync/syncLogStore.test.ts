import { describe, expect, test, vi } from "vitest";
import type { GetSyncLogRequest, SyncLogEntry } from "../../../../ui/src/ipc/sync";
import type { LogListener } from "../../../../ui/src/sync/syncJobsStore";
import { SyncLogStore } from "../../../../ui/src/sync/syncLogStore";
import { entry, page } from "./fixtures";

// A log backend answered by hand: every request waits until the test settles it.
function harness() {
  const requests: { request: GetSyncLogRequest; resolve: (p: SyncLogEntry[]) => void; reject: (e: unknown) => void }[] = [];
  const listeners = new Map<string, Set<LogListener>>();
  const store = new SyncLogStore(
    {
      syncLogGet: (request) =>
        new Promise<SyncLogEntry[]>((resolve, reject) => requests.push({ request, resolve, reject })),
    },
    (jobId, listener) => {
      const set = listeners.get(jobId) ?? new Set();
      set.add(listener);
      listeners.set(jobId, set);
      return () => set.delete(listener);
    },
  );
  const live = (e: SyncLogEntry) => listeners.get(e.jobId)?.forEach((l) => l(e));
  const settle = async (i: number, p: SyncLogEntry[]) => {
    requests[i]!.resolve(p);
    await Promise.resolve();
    await Promise.resolve();
  };
  return { store, requests, live, settle, listeners };
}

const seqs = (store: SyncLogStore) => store.getSnapshot().entries.map((e) => e.seq);

describe("sync log model", () => {
  test("pages of 100 are asked for before the oldest entry held, until one comes back short", async () => {
    const h = harness();
    h.store.show("sync-1");
    expect(h.store.getSnapshot().loading).toBe(true);
    expect(h.requests[0]!.request).toEqual({ jobId: "sync-1", beforeSeq: null, limit: 100 });
    await h.settle(0, page("sync-1", 250, 151));
    expect(h.store.getSnapshot()).toMatchObject({ loading: false, exhausted: false });

    h.store.loadOlder();
    h.store.loadOlder(); // one fetch at a time
    expect(h.requests).toHaveLength(2);
    expect(h.requests[1]!.request.beforeSeq).toBe(151);
    expect(h.store.getSnapshot().loadingOlder).toBe(true);
    // Exactly 100 more: still not exhausted.
    await h.settle(1, page("sync-1", 150, 51));
    expect(h.store.getSnapshot()).toMatchObject({ exhausted: false, loadingOlder: false });

    h.store.loadOlder();
    expect(h.requests[2]!.request.beforeSeq).toBe(51);
    await h.settle(2, []);
    expect(h.store.getSnapshot().exhausted).toBe(true);
    expect(seqs(h.store)).toHaveLength(200);
    expect(seqs(h.store)[0]).toBe(250);
    expect(seqs(h.store).at(-1)).toBe(51);

    h.store.loadOlder();
    expect(h.requests).toHaveLength(3);
  });

  test("an entry that arrives live and again in a page is held once, and the list stays sorted", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const h = harness();
    h.store.show("sync-1");
    h.live(entry("sync-1", 11));
    h.live(entry("sync-1", 12));
    h.live(entry("sync-1", 12));
    h.live(entry("sync-2", 13)); // another job's
    await h.settle(0, page("sync-1", 12, 3));
    expect(seqs(h.store)).toEqual([12, 11, 10, 9, 8, 7, 6, 5, 4, 3]);
    expect(h.store.getSnapshot().exhausted).toBe(true);

    h.live(entry("sync-1", 13));
    h.live(entry("sync-1", 12));
    await vi.advanceTimersByTimeAsync(100);
    expect(seqs(h.store).slice(0, 3)).toEqual([13, 12, 11]);
  });

  test("live entries are folded into at most one rebuild per 100 ms", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const h = harness();
    h.store.show("sync-1");
    await h.settle(0, []);
    let rebuilds = 0;
    h.store.subscribe(() => (rebuilds += 1));
    for (let s = 1; s <= 20; s++) {
      h.live(entry("sync-1", s));
      await vi.advanceTimersByTimeAsync(10);
    }
    await vi.advanceTimersByTimeAsync(100);
    expect(rebuilds).toBeLessThanOrEqual(3);
    expect(seqs(h.store)[0]).toBe(20);
    expect(seqs(h.store)).toHaveLength(20);
  });

  test("a change of job drops the answer meant for the earlier one", async () => {
    const h = harness();
    h.store.show("sync-1");
    h.store.show("sync-2");
    expect(h.store.getSnapshot()).toMatchObject({ loading: true, entries: [] });
    await h.settle(1, page("sync-2", 5, 1));
    await h.settle(0, page("sync-1", 99, 90));
    expect(h.store.getSnapshot().entries.every((e) => e.jobId === "sync-2")).toBe(true);
    expect(seqs(h.store)).toEqual([5, 4, 3, 2, 1]);
    // The earlier job's live entries no longer reach this log.
    h.live(entry("sync-1", 100));
    expect(h.listeners.get("sync-1")?.size ?? 0).toBe(0);
  });

  test("a failed older page keeps what is held; reload starts again from the newest page", async () => {
    const h = harness();
    h.store.show("sync-1");
    await h.settle(0, page("sync-1", 200, 101));
    h.store.loadOlder();
    h.requests[1]!.reject({ kind: "Internal", message: "Could not save the sync jobs." });
    await Promise.resolve();
    await Promise.resolve();
    expect(h.store.getSnapshot()).toMatchObject({ loadingOlder: false, error: { kind: "Internal" } });
    expect(seqs(h.store)).toHaveLength(100);
    h.store.reload();
    expect(h.store.getSnapshot()).toMatchObject({ loading: true, entries: [], error: null });
    expect(h.requests[2]!.request.beforeSeq).toBeNull();
  });

  test("no job: nothing is loaded and nothing is asked", () => {
    const h = harness();
    h.store.show(null);
    h.store.loadOlder();
    expect(h.requests).toHaveLength(0);
    expect(h.store.getSnapshot()).toMatchObject({ loading: false, entries: [] });
  });
});
