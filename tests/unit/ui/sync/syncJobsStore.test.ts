import { describe, expect, test, vi } from "vitest";
import type { SyncEvent, SyncJob } from "../../../../ui/src/ipc/sync";
import { SyncJobsStore, type SyncCommands } from "../../../../ui/src/sync/syncJobsStore";
import { job, status } from "./fixtures";

function storeWith(jobs: SyncJob[]) {
  let push: (m: SyncEvent) => void = () => {};
  let answerList: (jobs: SyncJob[]) => void = () => {};
  const commands = {
    syncSubscribe: (onMessage: (m: SyncEvent) => void) => {
      push = onMessage;
      return Promise.resolve(jobs.map((j) => j.status));
    },
    syncJobsList: () => new Promise<SyncJob[]>((resolve) => (answerList = resolve)),
  } as unknown as SyncCommands;
  const store = new SyncJobsStore(commands);
  store.start();
  return { store, push: (m: SyncEvent) => push(m), answerList: (j: SyncJob[]) => answerList(j) };
}

const running = (n: number, pending: number): SyncEvent => ({
  event: "StatusChanged",
  jobId: `sync-${n}`,
  status: status(`sync-${n}`, { state: "Transferring", pending }),
});

describe("sync jobs model", () => {
  test("status messages are folded into at most one rebuild per 100 ms", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const h = storeWith([job(1)]);
    h.answerList([job(1)]);
    await vi.advanceTimersByTimeAsync(150);
    let rebuilds = 0;
    h.store.subscribe(() => (rebuilds += 1));
    for (let i = 1; i <= 20; i++) {
      h.push(running(1, i));
      await vi.advanceTimersByTimeAsync(10);
    }
    await vi.advanceTimersByTimeAsync(100);
    // 200 ms of messages: one rebuild at once, then one per 100 ms.
    expect(rebuilds).toBeLessThanOrEqual(3);
    expect(h.store.getSnapshot().jobs[0]!.status.pending).toBe(20);
  });

  test("nothing is applied after stop, and the pending rebuild is dropped", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const h = storeWith([job(1)]);
    h.answerList([job(1)]);
    await vi.advanceTimersByTimeAsync(0);
    h.push(running(1, 5));
    h.push(running(1, 6));
    const before = h.store.getSnapshot();
    h.store.stop();
    h.push(running(1, 7));
    await vi.advanceTimersByTimeAsync(500);
    expect(h.store.getSnapshot()).toBe(before);
  });

  test("a status message before the list answer is kept and wins over the listed status", async () => {
    const h = storeWith([]);
    h.push({ event: "StatusChanged", jobId: "sync-1", status: status("sync-1", { state: "Scanning" }) });
    h.answerList([job(1)]);
    await Promise.resolve();
    await Promise.resolve();
    expect(h.store.getSnapshot()).toMatchObject({ loading: false });
    expect(h.store.getSnapshot().jobs[0]!.status.state).toBe("Scanning");
  });
});
