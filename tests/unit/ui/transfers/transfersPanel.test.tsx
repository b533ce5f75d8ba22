import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { renderWith } from "../support/renderPage";
import { Reject } from "../support/fakeBackend";
import { describe, expect, test, vi } from "vitest";
import { TransferQueueStore, useTransfersController } from "../../../../ui/src/transfers/useTransfersController";
import { rowRenderProbe, RowMotionGuard, TransfersPanel, type TransfersPanelProps } from "../../../../ui/src/transfers/TransfersPanel";
import type { Transfer, TransferEvent } from "../../../../ui/src/ipc/transfers";
import { transfer } from "./fixtures";

const accounts = [
  {
    accountContextId: "acc-1",
    displayName: "Work",
    accountId: "123456789012",
    region: "eu-west-1",
  },
] as never;

// A store fed by hand: the subscription answers with the given snapshot and messages are pushed
// through the captured channel handler.
function storeWith(snapshot: Transfer[]) {
  let push: (m: TransferEvent) => void = () => {};
  const store = new TransferQueueStore();
  store.start({
    transfersSubscribe: (onMessage) => {
      push = onMessage;
      return Promise.resolve(snapshot);
    },
  });
  return { store, push: (m: TransferEvent) => push(m) };
}

function Panel(props: Partial<TransfersPanelProps> & { store: TransferQueueStore }) {
  const s = props.store.current;
  return (
    <TransfersPanel
      view={s.view}
      error={s.error}
      loading={s.loading}
      actionError={null}
      onDismissActionError={() => {}}
      accounts={accounts}
      expanded
      onToggle={() => {}}
      onAction={() => {}}
      onResolve={() => {}}
      onClearFinished={() => {}}
      {...props}
    />
  );
}

describe("transfers panel", () => {
  test("the view is rebuilt at most every 100 ms however fast messages come", async () => {
    vi.useFakeTimers();
    const t = transfer({ state: "Running" });
    const { store, push } = storeWith([t]);
    await vi.advanceTimersByTimeAsync(0);
    const views: unknown[] = [];
    store.subscribe(() => views.push(store.current.view));
    await vi.advanceTimersByTimeAsync(100);
    for (let i = 1; i <= 10; i++) {
      push({ event: "Progress", transferId: t.transferId, bytesDone: i, bytesTotal: 100, bytesPerSec: 1, etaSecs: 1 });
      await vi.advanceTimersByTimeAsync(20);
    }
    // 200 ms of messages: one rebuild at once, then at most one per 100 ms.
    expect(views.length).toBeLessThanOrEqual(3);
    await vi.advanceTimersByTimeAsync(100);
    expect(store.current.view.active[0]!.bytesDone).toBe(10);
  });

  test("Pausing… turns into Paused after 1.2 s without a message", async () => {
    vi.useFakeTimers();
    const t = transfer({ state: "Running" });
    const { store, push } = storeWith([t]);
    await vi.advanceTimersByTimeAsync(200);
    push({ event: "StateChanged", transferId: t.transferId, state: "Paused", error: null, failedAt: null, moveRefusal: null, verification: null });
    await vi.advanceTimersByTimeAsync(100);
    expect(store.current.view.active[0]!.pausing).toBe(true);
    await vi.advanceTimersByTimeAsync(1200);
    expect(store.current.view.active[0]!.pausing).toBe(false);
  });

  test("a pause with parts in flight says how many are finishing until the core says none is, and shows what is stored", async () => {
    vi.useFakeTimers();
    const MB = 1_000_000;
    const t = transfer({ state: "Running", key: "big.bin", bytesTotal: 64 * MB, bytesDone: 40 * MB, bytesStored: 16 * MB, partsInFlight: 3 });
    const { store, push } = storeWith([t]);
    await vi.advanceTimersByTimeAsync(0);
    const view = render(<Panel store={store} />);
    store.subscribe(() => view.rerender(<Panel store={store} />));
    const row = () => document.querySelector(`[data-transfer-id="${t.transferId}"]`) as HTMLElement;
    const progress = () => row().querySelector(".transfers__progress")!.textContent;
    expect(progress()).toMatch(/^40(\.0)? MB of 64(\.0)? MB sent · 16(\.0)? MB stored · /);
    await act(async () => {
      push({
        event: "StateChanged",
        transferId: t.transferId,
        state: "Paused",
        error: null,
        failedAt: null,
        moveRefusal: null,
        verification: null,
        partsInFlight: 3,
        bytesStored: 16 * MB,
      });
      await vi.advanceTimersByTimeAsync(100);
    });
    expect(within(row()).getByText("Pausing — finishing 3 parts")).toBeTruthy();
    // Long after the pause, parts still in flight keep it pausing: it is not a stop yet.
    await act(async () => {
      push({ event: "Progress", transferId: t.transferId, bytesDone: 56 * MB, bytesTotal: 64 * MB, bytesPerSec: 0, etaSecs: null, partsInFlight: 1, bytesStored: 48 * MB });
      await vi.advanceTimersByTimeAsync(5000);
    });
    expect(within(row()).getByText("Pausing — finishing 1 part")).toBeTruthy();
    expect(progress()).toMatch(/^56(\.0)? MB of 64(\.0)? MB sent · 48(\.0)? MB stored$/);
    await act(async () => {
      push({ event: "Progress", transferId: t.transferId, bytesDone: 56 * MB, bytesTotal: 64 * MB, bytesPerSec: 0, etaSecs: null, partsInFlight: 0, bytesStored: 56 * MB });
      await vi.advanceTimersByTimeAsync(2000);
    });
    expect(within(row()).getByText("Paused")).toBeTruthy();
    expect(row().querySelector(".transfers__state--paused")).not.toBeNull();
    expect(progress()).toMatch(/^56(\.0)? MB of 64(\.0)? MB sent · 56(\.0)? MB stored$/);
  });

  test("folder markers made into folders are folders made, not objects saved under other names", async () => {
    vi.useFakeTimers();
    const made = ["blank/a/", "blank/b/c/"].map((key) =>
      transfer({ direction: "Download", key, localPath: `/dl/${key.slice(0, -1)}`, state: "Completed", bytesTotal: 0 }),
    );
    const waiting = transfer({ direction: "Download", key: "blank/d/", localPath: "/dl/blank/d", state: "Queued", bytesTotal: 0 });
    const renamed = transfer({ direction: "Download", key: "q:1.txt", localPath: "/dl/q%3A1.txt", remappedLocalName: "q%3A1.txt", state: "Completed" });
    const { store } = storeWith([...made, waiting]);
    await vi.advanceTimersByTimeAsync(0);
    const view = render(<Panel store={store} />);
    expect(store.current.view.remapped).toEqual([]);
    expect(screen.queryByText(/saved under (a )?different names?/)).toBeNull();
    expect(screen.queryByText(/^Saved locally as/)).toBeNull();
    expect(screen.getAllByText("Folder made.")).toHaveLength(2);
    expect(screen.getByText("Will be made as a folder.")).toBeTruthy();
    view.unmount();
    // A key that really was renamed still says so.
    const other = storeWith([renamed]);
    await vi.advanceTimersByTimeAsync(0);
    render(<Panel store={other.store} />);
    expect(screen.getByText("One object was saved under a different name")).toBeTruthy();
    expect(screen.getByText("Saved locally as q%3A1.txt")).toBeTruthy();
    expect(screen.queryByText("Folder made.")).toBeNull();
  });

  test("a row never says the service holds more than was sent", async () => {
    vi.useFakeTimers();
    const t = transfer({ state: "Running", bytesTotal: 100, bytesDone: 10, bytesStored: 30 });
    const { store } = storeWith([t]);
    await vi.advanceTimersByTimeAsync(0);
    render(<Panel store={store} />);
    expect(document.querySelector(".transfers__progress")!.textContent).toMatch(/^10 B of 100 B sent · 10 B stored/);
  });

  test("progress of 8 running transfers does not re-render finished rows; sections show 200 rows", async () => {
    vi.useFakeTimers();
    const running = Array.from({ length: 8 }, () => transfer({ state: "Running" }));
    const finished = Array.from({ length: 250 }, () => transfer({ state: "Completed", bytesDone: 100 }));
    const { store, push } = storeWith([...finished, ...running]);
    await vi.advanceTimersByTimeAsync(0);
    const renders = new Map<string, number>();
    rowRenderProbe.onRender = (id) => renders.set(id, (renders.get(id) ?? 0) + 1);
    try {
      const view = render(<Panel store={store} />);
      const rerender = () => view.rerender(<Panel store={store} />);
      store.subscribe(rerender);
      const finishedRenders = () => finished.reduce((n, t) => n + (renders.get(t.transferId) ?? 0), 0);
      const initial = finishedRenders();
      expect(initial).toBe(200);
      for (let tick = 1; tick <= 10; tick++) {
        act(() => {
          for (const t of running) {
            push({ event: "Progress", transferId: t.transferId, bytesDone: tick * 5, bytesTotal: 100, bytesPerSec: 25, etaSecs: 4 });
          }
        });
        await act(() => vi.advanceTimersByTimeAsync(200));
      }
      expect(finishedRenders()).toBe(initial);
      expect(renders.get(running[0]!.transferId)!).toBeGreaterThan(5);
      const section = screen.getByRole("region", { name: "Finished (250)" });
      expect(within(section).getAllByRole("listitem")).toHaveLength(200);
      expect(section.textContent).toContain("Showing the first 200 of 250; 50 more not listed.");
    } finally {
      rowRenderProbe.onRender = null;
    }
  });

  test("rows: texts, unknown overall progress, actions and an account that is gone", async () => {
    const onAction = vi.fn();
    const paused = transfer({ state: "Paused", bytesDone: 100, bytesTotal: 100, key: "done.bin" });
    const unknown = transfer({ state: "Queued", bytesTotal: null });
    const orphan = transfer({ state: "Failed", accountContextId: "gone", error: { kind: "Network", message: "The connection dropped." } });
    const { store } = storeWith([paused, unknown, orphan]);
    await act(async () => {});
    render(<Panel store={store} onAction={onAction} />);
    const bar = screen.getByRole("progressbar", { name: "Overall transfer progress" });
    expect(bar.getAttribute("aria-valuetext")).toBe("Progress unknown: not every transfer has a known size.");
    expect(bar.hasAttribute("aria-valuenow")).toBe(false);
    expect(screen.getByText("All the bytes are across — resume to finish it.")).toBeTruthy();
    const failedRow = screen.getByRole("region", { name: "Needs attention (1)" });
    expect(failedRow.textContent).toContain("Account no longer configured · photos");
    expect(failedRow.textContent).toContain("The connection dropped.");
    // Keyboard activation (detail 0) is never held back.
    fireEvent.click(screen.getByRole("button", { name: "Resume upload of done.bin" }), { detail: 0 });
    expect(onAction).toHaveBeenCalledWith("resume", paused.transferId);
    expect(screen.getByRole("button", { name: "Clear finished" })).toBeTruthy();
  });

  test("a pointer click on a row that just moved is swallowed with the hint", async () => {
    const onAction = vi.fn();
    const t = transfer({ state: "Running", key: "a.bin" });
    const { store } = storeWith([t]);
    await act(async () => {});
    let now = 1000;
    const guard = new RowMotionGuard(() => now);
    const el = document.createElement("div");
    document.body.append(el);
    let top = 0;
    el.getBoundingClientRect = () => ({ top }) as DOMRect;
    guard.register("x", el);
    guard.measure(true);
    expect(guard.movedRecently("x")).toBe(false);
    top = 40;
    guard.measure(true);
    expect(guard.movedRecently("x")).toBe(true);
    now += 300;
    expect(guard.movedRecently("x")).toBe(false);
    top = 80;
    guard.measure(false);
    expect(guard.movedRecently("x")).toBe(false);
    el.remove();

    // In the panel: the row shifts down between two renders, so a pointer click is swallowed
    // with the hint, while the keyboard still acts.
    let rowTop = 0;
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      return { top: this.classList.contains("transfers__row") ? rowTop : 0 } as DOMRect;
    });
    const view = render(<Panel store={store} onAction={onAction} />);
    rowTop = 48;
    view.rerender(<Panel store={store} onAction={onAction} />);
    const button = screen.getByRole("button", { name: "Pause upload of a.bin" });
    fireEvent.click(button, { detail: 1 });
    expect(onAction).not.toHaveBeenCalled();
    expect(screen.getByText("The list moved as you clicked, so nothing was sent. Check the row and try again.")).toBeTruthy();
    fireEvent.click(button, { detail: 0 });
    expect(onAction).toHaveBeenCalledWith("pause", t.transferId);
  });
});

describe("transfers controller", () => {
  test("actions send the transfer id alone; a refusal becomes the action error until the next success", async () => {
    let controller: ReturnType<typeof useTransfersController> | null = null;
    function Probe() {
      controller = useTransfersController();
      return null;
    }
    let refuse = true;
    const { backend } = renderWith(() => <Probe />, {
      transfers_subscribe: () => [],
      transfers_pause: () => {
        if (refuse) throw new Reject({ kind: "InvalidInput", field: "transferId", message: "There is no transfer trf-9 in the queue." });
        return null;
      },
    });
    await waitFor(() => expect(controller!.loading).toBe(false));
    act(() => controller!.act("pause", "trf-9"));
    await waitFor(() => expect(controller!.actionError?.message).toBe("There is no transfer trf-9 in the queue."));
    expect(backend.calls("transfers_pause")[0]!.args["request"]).toEqual({ transferId: "trf-9" });
    refuse = false;
    act(() => controller!.act("pause", "trf-9"));
    await waitFor(() => expect(controller!.actionError).toBeNull());
    act(() => controller!.resolveConflict({ transferId: "t", decision: "Overwrite", applyToAll: false, overwriteConfirmed: false }));
    expect(controller!.actionError?.message).toBe("Overwriting needs an explicit confirmation first.");
    expect(backend.calls("transfers_resolve_conflict")).toHaveLength(0);
  });

  test("a running upload with every byte across says it is finishing, and so does the bar's line", async () => {
    const t = transfer({ state: "Running", bytesDone: 0, bytesTotal: 1000 });
    const { store, push } = storeWith([t]);
    const view = render(<Panel store={store} />);
    await act(async () => {});
    push({ event: "Progress", transferId: t.transferId, bytesDone: 1000, bytesTotal: 1000, bytesPerSec: 500, etaSecs: 1 });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 150));
    });
    view.rerender(<Panel store={store} />);
    const row = document.querySelector(".transfers__row")!;
    expect(row.querySelector(".transfers__progress")!.textContent).toBe("1.0 kB of 1.0 kB sent · Finishing…");
    expect(document.querySelector(".transfers__rate")!.textContent).toBe("Finishing…");
  });

  test("an upload's count says it is of what was sent until the upload has finished; a download's and a finished upload's do not", async () => {
    const rows = [
      transfer({ state: "Paused", bytesDone: 500, bytesTotal: 1000 }),
      transfer({ state: "Completed", bytesDone: 1000, bytesTotal: 1000 }),
      transfer({ direction: "Download", state: "Paused", bytesDone: 500, bytesTotal: 1000 }),
    ];
    const { store } = storeWith(rows);
    const view = render(<Panel store={store} />);
    await act(async () => {});
    view.rerender(<Panel store={store} />);
    const text = (id: string) => document.querySelector(`[data-transfer-id="${id}"] .transfers__progress`)!.textContent;
    expect(rows.map((r) => text(r.transferId))).toEqual(["500 B of 1.0 kB sent", "1.0 kB of 1.0 kB", "500 B of 1.0 kB"]);
  });

  test("with nothing running the overall bar is drawn idle", async () => {
    const { store } = storeWith([transfer({ state: "Paused", bytesDone: 10, bytesTotal: 100 })]);
    const view = render(<Panel store={store} />);
    await act(async () => {});
    view.rerender(<Panel store={store} />);
    const bar = screen.getByRole("progressbar", { name: "Overall transfer progress" });
    expect(bar.classList.contains("transfers__aggregate--idle")).toBe(true);
    expect(document.querySelector(".transfers__rate")).toBeNull();
  });
});
