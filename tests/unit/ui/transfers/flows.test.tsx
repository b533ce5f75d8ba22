import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import type { CopyPlan, ResolveConflictRequest } from "../../../../ui/src/ipc/transfers";
import { CopyMoveMachine, type CopyAsk } from "../../../../ui/src/transfers/copyMoveFlow";
import { CopyPlanDialog } from "../../../../ui/src/transfers/CopyPlanDialog";
import { ConflictDialog } from "../../../../ui/src/transfers/ConflictDialog";
import { conflictLine } from "../../../../ui/src/transfers/flowTexts";
import { moveResultTexts, settleBatches, type MoveBatch } from "../../../../ui/src/transfers/moveResults";
import { DownloadConfirm, UploadConfirm } from "../../../../ui/src/transfers/QueueConfirmations";
import { applySnapshot, deriveView, freshItem, type QueueModel } from "../../../../ui/src/transfers/queueModel";
import { refuseResolve } from "../../../../ui/src/transfers/useTransfersController";
import { fakeCommands, flush, Reject } from "../support/fakeBackend";
import { move, transfer } from "./fixtures";

function ask(operation: "Copy" | "Move" = "Copy"): CopyAsk {
  return {
    operation,
    sourcePaneId: "a",
    destinationPaneId: "b",
    sourceScope: "acc-1/photos/",
    sourceLabel: "photos (bucket root) · Work",
    destinationLabel: "archive/2024/ · Work",
    pickedCount: 2,
    sourceVersioning: null,
    destinationVersioning: null,
    request: {
      operation,
      source: { accountContextId: "acc-1", bucket: "photos", basePrefix: "", keys: ["a"], prefixes: ["f/"] },
      destination: { accountContextId: "acc-1", bucket: "archive", keyPrefix: "2024/" },
    },
  };
}

function plan(extra: Partial<CopyPlan> = {}): CopyPlan {
  return {
    copyPlanId: "cpl-1",
    operation: "Copy",
    source: { accountContextId: "acc-1", bucket: "photos", basePrefix: "" },
    destination: { accountContextId: "acc-1", bucket: "archive", keyPrefix: "2024/" },
    route: "ServerSide",
    objectCount: 8,
    totalBytes: 8000,
    existingAtDestination: 0,
    unavailableCount: 0,
    sampleKeys: ["a", "f/1", "f/2", "f/3", "f/4", "f/5", "f/6", "f/7"],
    prefixes: ["f/"],
    needsConfirmation: false,
    expiresAt: 9e12,
    ...extra,
  };
}

function machine(p: CopyPlan, enqueue: () => unknown = () => [move()]) {
  const fake = fakeCommands({ transfers_plan_copy: () => p, transfers_enqueue_copy: enqueue });
  const reports = { onError: vi.fn(), onNote: vi.fn(), onEnqueued: vi.fn() };
  return { ...fake, m: new CopyMoveMachine(fake.commands, reports), reports };
}

describe("copy and move flow", () => {
  test("a copy inside one account with nothing at the destination is queued without a decision", async () => {
    const { m, backend, reports } = machine(plan(), () => [transfer({ direction: "Copy" })]);
    m.begin(ask());
    expect(m.state.kind).toBe("planning");
    await flush();
    await flush();
    expect(backend.calls("transfers_enqueue_copy")[0]!.args["request"]).toEqual({
      copyPlanId: "cpl-1",
      onConflict: "Ask",
      overwriteConfirmed: false,
      moveConfirmed: false,
    });
    expect(m.state.kind).toBe("idle");
    expect(reports.onNote).toHaveBeenCalledWith("Copying 8 objects to archive/2024/ · Work.", expect.anything(), "info");
    expect(reports.onEnqueued).toHaveBeenCalledTimes(1);
  });

  test.each<[string, Partial<CopyPlan>]>([
    ["a move", { operation: "Move" }],
    ["a plan marked as needing confirmation", { needsConfirmation: true, existingAtDestination: 2 }],
    ["a copy through this computer", { route: "ViaThisComputer" }],
  ])("%s waits in the dialog", async (_n, extra) => {
    const { m, backend } = machine(plan(extra));
    m.begin(ask(extra.operation ?? "Copy"));
    await flush();
    expect(m.state).toMatchObject({ kind: "confirming", policy: "Ask", submitting: false });
    expect(backend.calls("transfers_enqueue_copy")).toHaveLength(0);
  });

  test("a move is sent with its confirmation; Replace needs the overwrite confirmation", async () => {
    const { m, backend, reports } = machine(plan({ operation: "Move", existingAtDestination: 1, needsConfirmation: true }));
    m.begin(ask("Move"));
    await flush();
    m.setPolicy("Overwrite");
    m.confirm();
    expect(reports.onError).toHaveBeenCalledWith(expect.objectContaining({ field: "overwriteConfirmed" }), expect.anything());
    expect(m.state).toMatchObject({ kind: "confirming", submitting: false });
    m.confirm(true);
    expect(m.state).toMatchObject({ submitting: true });
    // Closing is refused while the enqueue is out.
    m.close();
    expect(m.state.kind).toBe("confirming");
    expect(backend.calls("transfers_enqueue_copy")[0]!.args["request"]).toEqual({
      copyPlanId: "cpl-1",
      onConflict: "Overwrite",
      overwriteConfirmed: true,
      moveConfirmed: true,
    });
  });

  test("a second start only leaves a note; a dropped plan's answer is ignored; failures are reported", async () => {
    const { m, backend, reports } = machine(plan({ operation: "Move" }));
    m.begin(ask("Move"));
    m.begin(ask("Copy"));
    expect(reports.onNote).toHaveBeenCalledWith("Finish the move you have already started — it is waiting for you to confirm it.", expect.anything(), "info");
    m.dropPending();
    await flush();
    expect(m.state.kind).toBe("idle");
    expect(backend.calls("transfers_plan_copy")).toHaveLength(1);

    const refusal = { kind: "InvalidInput", message: "This copy plan is no longer valid. Review the selection and try again." };
    const failing = machine(plan({ route: "ViaThisComputer" }), () => {
      throw new Reject(refusal);
    });
    failing.m.begin(ask());
    await flush();
    failing.m.confirm();
    await flush();
    await flush();
    expect(failing.m.state.kind).toBe("idle");
    expect(failing.reports.onError).toHaveBeenCalledWith(refusal, expect.anything());
  });

  test("the plan dialog: texts, six sample keys, the policy group and the replace confirmation", () => {
    const onConfirm = vi.fn();
    const onPolicy = vi.fn();
    const state = { kind: "confirming" as const, ask: ask("Move"), plan: plan({ operation: "Move", existingAtDestination: 3, unavailableCount: 1 }), policy: "Ask" as const, submitting: false };
    const view = render(<CopyPlanDialog state={state} onPolicy={onPolicy} onConfirm={onConfirm} onClose={() => {}} />);
    expect(screen.getByRole("heading", { name: "Move 8 objects to the other pane?" })).toBeTruthy();
    expect(screen.getByText("Move out of")).toBeTruthy();
    expect(screen.getByText("and 2 more")).toBeTruthy();
    expect(screen.getByText(/^At least 1 object cannot be moved .* It is still queued, and will fail individually with the reason\. Its original will be left where it is\.$/)).toBeTruthy();
    expect(screen.getByText("3 objects are already at the destination. What should Quorvane do?")).toBeTruthy();
    fireEvent.click(screen.getByLabelText(/Replace them/));
    expect(onPolicy).toHaveBeenCalledWith("Overwrite");
    view.rerender(<CopyPlanDialog state={{ ...state, policy: "Overwrite" }} onPolicy={onPolicy} onConfirm={onConfirm} onClose={() => {}} />);
    fireEvent.click(screen.getByRole("button", { name: "Continue…" }));
    expect(onConfirm).not.toHaveBeenCalled();
    expect(screen.getByRole("heading", { name: "Replace 3 objects at the destination?" })).toBeTruthy();
    expect(screen.getByText("Moving from photos (bucket root) · Work")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Replace 3" }));
    expect(onConfirm).toHaveBeenCalledWith(true);
  });

  test("the replace confirmation names the sample by its destination keys and speaks of versioning as far as it is known", () => {
    const cases: [string | null, RegExp][] = [
      [null, /The previous contents are gone unless that bucket has versioning switched on\.$/],
      ["Unversioned", /with the copies\. The previous contents are gone\.$/],
      ["Enabled", /That bucket keeps versions, so the previous contents stay as an older version\.$/],
    ];
    for (const [versioning, sentence] of cases) {
      const a = { ...ask(), destinationVersioning: versioning };
      // Eight objects copied out of f/ into 2024/, three of them already there; seven keys sampled.
      const p = plan({
        existingAtDestination: 3,
        source: { accountContextId: "acc-1", bucket: "photos", basePrefix: "f/" },
        sampleKeys: ["f/1", "f/2", "f/3", "f/4", "f/5", "f/6", "f/7"],
      });
      const view = render(
        <CopyPlanDialog state={{ kind: "confirming", ask: a, plan: p, policy: "Overwrite", submitting: false }} onPolicy={() => {}} onConfirm={() => {}} onClose={() => {}} />,
      );
      fireEvent.click(screen.getByRole("button", { name: "Continue…" }));
      expect(screen.getByText(sentence)).toBeTruthy();
      const items = [...document.querySelectorAll(".details__key")].map((e) => e.textContent);
      expect(items).toEqual(["Copying from photos (bucket root) · Work", "2024/1", "2024/2", "2024/3", "2024/4", "2024/5", "2024/6", "and 2 more"]);
      expect(screen.getByText("3 of these 8 objects are already there; only those are replaced.")).toBeTruthy();
      view.unmount();
    }
  });

  test("while planning only the planning form shows, and Cancel starts focused", () => {
    render(<CopyPlanDialog state={{ kind: "planning", ask: ask() }} onPolicy={() => {}} onConfirm={() => {}} onClose={() => {}} />);
    expect(screen.getByRole("heading", { name: "Copy 2 items to the other pane?" })).toBeTruthy();
    expect(screen.getByText("Working out what will be copied…")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Copy" }) as HTMLButtonElement).disabled).toBe(true);
    expect(document.activeElement?.textContent).toBe("Cancel");
  });
});

describe("conflict dialog", () => {
  const waiting = (extra: Parameters<typeof transfer>[0] = {}) =>
    freshItem(transfer({ state: "NeedsDecision", key: "a.txt", ...extra }));

  test("a single waiting transfer: no apply-to-all, Replace resolves alone after the confirmation", () => {
    const onResolve = vi.fn();
    render(<ConflictDialog item={waiting({ bytesTotal: 4096 })} accountLabel="Work" applyToAllIds={["x"]} onResolve={onResolve} onClose={() => {}} />);
    expect(screen.queryByRole("checkbox")).toBeNull();
    // The incoming file's size stands beside what is there, and the scope is not a danger box.
    expect(screen.getAllByText("Its size")).toHaveLength(2);
    expect(screen.getByText("4.1 kB")).toBeTruthy();
    expect(screen.getByText("Work", { exact: false }).className).toBe("dialog__scope");
    expect(document.activeElement).toBe(screen.getByLabelText(/^Skip/));
    expect(screen.getAllByText("—")).toHaveLength(2);
    fireEvent.click(screen.getByLabelText(/^Replace/));
    fireEvent.click(screen.getByRole("button", { name: "Continue…" }));
    expect(screen.getByRole("heading", { name: "Replace this file?" })).toBeTruthy();
    expect(screen.getByText("This replaces 1 object in S3 with the local file. The previous contents are gone unless the bucket has versioning switched on.")).toBeTruthy();
    // Cancelling returns to the choice with Replace still chosen.
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect((screen.getByLabelText(/^Replace/) as HTMLInputElement).checked).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Continue…" }));
    fireEvent.click(screen.getByRole("button", { name: "Replace" }));
    expect(onResolve).toHaveBeenCalledWith({ decision: "Overwrite", applyToAll: false, overwriteConfirmed: true });
  });

  test.each<[string, { existingSize: number | null; existingModified: number | null }, string, string]>([
    ["a stored object", { existingSize: 4, existingModified: 1_700_000_000_000 }, "That object already exists", "dst/a.txt already exists."],
    ["a stored object without a date", { existingSize: 0, existingModified: null }, "That object already exists", "dst/a.txt already exists."],
    ["only another queued transfer's name", { existingSize: null, existingModified: null }, "Another transfer writes there", "Another transfer in the queue writes to dst/a.txt."],
  ])("what is in a copy's way, %s, is named as it is", (_name, found, title, line) => {
    const item = { ...freshItem(move({ state: "NeedsDecision", bytesTotal: null })), conflict: { target: "dst/a.txt", ...found } };
    render(<ConflictDialog item={item} accountLabel="Work" applyToAllIds={[item.transferId]} onResolve={() => {}} onClose={() => {}} />);
    expect(screen.getByRole("heading", { name: title })).toBeTruthy();
    expect(conflictLine(item.conflict)).toBe(line);
    if (found.existingSize !== null) {
      expect(screen.getAllByText("Its size")).toHaveLength(1);
      expect(screen.queryByText("Nothing yet")).toBeNull();
    } else {
      expect(screen.queryByText("Its size")).toBeNull();
      expect(screen.getByText("Nothing yet")).toBeTruthy();
      expect(screen.getByText("Another transfer still in the queue writes to this key. Nothing is stored there yet.")).toBeTruthy();
    }
  });

  test("five uploads to two buckets: the set is sent with applyToAll", () => {
    const onResolve = vi.fn();
    const ids = ["t1", "t2", "t3", "t4", "t5"];
    render(
      <ConflictDialog
        item={waiting()}
        accountLabel="Work"
        applyToAllIds={ids}
        applyToAllScopes={["photos · Work", "music · Work"]}
        onResolve={onResolve}
        onClose={() => {}}
      />,
    );
    fireEvent.click(screen.getByRole("checkbox", { name: "Apply to all 5 waiting uploads for this account" }));
    fireEvent.click(screen.getByLabelText(/^Replace/));
    fireEvent.click(screen.getByRole("button", { name: "Continue…" }));
    expect(screen.getByRole("heading", { name: "Replace 5 files?" })).toBeTruthy();
    expect(screen.getByText("5 files in 2 different locations")).toBeTruthy();
    expect(screen.getByText("and 4 more waiting for a decision")).toBeTruthy();
    expect(screen.getByText("music · Work")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Replace 5" }));
    expect(onResolve).toHaveBeenCalledWith({ decision: "Overwrite", applyToAll: true, transferIds: ids, overwriteConfirmed: true });
  });

  test("replacing waiting uploads names what each replaces, ten at most, and drops the versioning clause for a bucket known to keep none", () => {
    const cases: [number, string | null][] = [
      [3, null],
      [12, "and 2 more waiting for a decision"],
    ];
    for (const [count, more] of cases) {
      const ids = Array.from({ length: count }, (_, i) => `t${i + 1}`);
      const places = ids.map((id) => `photos/${id}.txt`);
      const item = waiting({ transferId: "t2", bucket: "photos", key: "t2.txt" });
      const view = render(
        <ConflictDialog
          item={item}
          accountLabel="Work"
          applyToAllIds={ids}
          applyToAllPlaces={places}
          versioning="Enabled"
          applyToAllVersioning="Unversioned"
          onResolve={() => {}}
          onClose={() => {}}
        />,
      );
      fireEvent.click(screen.getByRole("checkbox"));
      fireEvent.click(screen.getByLabelText(/^Replace/));
      fireEvent.click(screen.getByRole("button", { name: "Continue…" }));
      expect(screen.getByText(`This replaces ${count} objects in S3 with the local files. The previous contents are gone.`)).toBeTruthy();
      const items = [...document.querySelectorAll(".details__key")].map((e) => e.textContent);
      // This transfer's own first, then the others in order.
      const named = ["photos/t2.txt", ...places.filter((p) => p !== "photos/t2.txt")].slice(0, 10);
      expect(items).toEqual(more ? [...named, more] : named);
      // Without the set, the transfer's own bucket speaks.
      fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
      fireEvent.click(screen.getByRole("checkbox"));
      fireEvent.click(screen.getByRole("button", { name: "Continue…" }));
      expect(screen.getByText(/The bucket keeps versions, so the previous contents stay as an older version\.$/)).toBeTruthy();
      view.unmount();
    }
  });

  test("a download's conflict shows the incoming object's size and time beside the existing file's", () => {
    render(
      <ConflictDialog
        item={{ ...waiting({ direction: "Download", localPath: "/home/u/a.txt", bytesTotal: 2048 }), conflict: { target: "/home/u/a.txt", existingSize: 10, existingModified: Date.UTC(2026, 0, 2, 3, 4) } }}
        accountLabel="Work"
        applyToAllIds={["x"]}
        incomingModified={Date.UTC(2026, 5, 7, 8, 9)}
        onResolve={() => {}}
        onClose={() => {}}
      />,
    );
    const facts = [...document.querySelectorAll(".kv dt")].map((dt) => `${dt.textContent}: ${dt.nextElementSibling?.textContent}`);
    expect(facts[0]).toBe("Existing: /home/u/a.txt");
    expect(facts[1]).toBe("Its size: 10 B");
    expect(facts[2]).toMatch(/^Last modified: .*2026/);
    expect(facts[3]).toBe("Incoming: a.txt");
    expect(facts[4]).toBe("Its size: 2.0 kB");
    expect(facts[5]).toMatch(/^Last modified: .*2026/);
    expect(facts[5]).not.toBe(facts[2]);
  });

  test("a copy that names no destination offers only Skip and Keep both", () => {
    const onResolve = vi.fn();
    render(<ConflictDialog item={waiting({ direction: "Copy", localPath: "" })} accountLabel="Work" applyToAllIds={["x"]} onResolve={onResolve} onClose={() => {}} />);
    expect(screen.getByText("a destination this transfer does not name")).toBeTruthy();
    expect(screen.queryByLabelText(/^Replace/)).toBeNull();
    expect(screen.getByText(/so Replace is not offered/)).toBeTruthy();
    fireEvent.click(screen.getByLabelText(/^Keep both/));
    fireEvent.click(screen.getByRole("button", { name: "Apply" }));
    expect(onResolve).toHaveBeenCalledWith({ decision: "Rename", applyToAll: false, overwriteConfirmed: false });
  });

  test.each<[string, ResolveConflictRequest, string | null]>([
    ["skip", { transferId: "t", decision: "Skip", applyToAll: false, overwriteConfirmed: false }, null],
    ["overwrite unconfirmed", { transferId: "t", decision: "Overwrite", applyToAll: false, overwriteConfirmed: false }, "overwriteConfirmed"],
    ["overwrite for all without a set", { transferId: "t", decision: "Overwrite", applyToAll: true, transferIds: [], overwriteConfirmed: true }, "transferIds"],
    ["overwrite for all with a set", { transferId: "t", decision: "Overwrite", applyToAll: true, transferIds: ["t"], overwriteConfirmed: true }, null],
  ])("resolveConflict refuses before sending: %s", (_n, request, field) => {
    expect(refuseResolve(request)?.["field"] ?? null).toBe(field);
  });
});

describe("move results", () => {
  test("three moves (moved, source already gone, copy failed) give 2 of 3 and the one sentence", () => {
    const m: QueueModel = new Map();
    const a = move({ state: "Completed" });
    const b = move({ state: "Failed", failedAt: "DeleteSource", error: { kind: "NoSuchKey" }, moveRefusal: "SourceAlreadyGone" });
    const c = move({ state: "Failed", failedAt: "Copy" });
    const batch: MoveBatch = { batchId: "move-batch-1", ids: [a.transferId, b.transferId, c.transferId], destinationLabel: "archive (bucket root) · Work", seen: new Set(), finished: new Map() };
    applySnapshot(m, [a, { ...b, state: "Running", failedAt: null, error: null, moveRefusal: null }]);
    let r = settleBatches([batch], deriveView(m, 0));
    expect(r.pending).toHaveLength(1);
    applySnapshot(m, [b, c]);
    r = settleBatches(r.pending, deriveView(m, 0));
    expect(r.pending).toHaveLength(0);
    const result = r.done[0]!;
    expect(result.counts).toMatchObject({ moved: 1, sourceAlreadyGone: 1, failed: 1 });
    const texts = moveResultTexts(result);
    expect(texts.title).toBe("Moved 2 of 3 objects to archive (bucket root) · Work");
    expect(texts.warning).toBe(true);
    expect(texts.body).toBe(
      "Where something else had already removed the original, the copy was verified first, so nothing was lost and there is nothing left to do.",
    );
  });

  test("a batch cleared from the panel before it was seen finishing gives no result", () => {
    const m: QueueModel = new Map();
    const a = move({ state: "Running" });
    applySnapshot(m, [a]);
    const batch: MoveBatch = { batchId: "b", ids: [a.transferId], destinationLabel: "x", seen: new Set(), finished: new Map() };
    let r = settleBatches([batch], deriveView(m, 0));
    m.clear();
    r = settleBatches(r.pending, deriveView(m, 0));
    expect(r).toEqual({ pending: [], done: [] });
  });
});

describe("queue confirmations", () => {
  test("twelve selected rows list ten keys and a last line for the 2 more", () => {
    const keys = Array.from({ length: 12 }, (_, i) => `k${i}`);
    render(<DownloadConfirm keys={keys} destinationPath="/home/u/Downloads" bucket="photos" paneLabel="Work" onConfirm={() => {}} onClose={() => {}} />);
    expect(screen.getAllByRole("listitem").map((li) => li.textContent)).toEqual([...keys.slice(0, 10), "and 2 more"]);
    expect(screen.getByText("Existing files with the same name will be reported back to you before anything is replaced. Saving to /home/u/Downloads.")).toBeTruthy();
    expect(document.activeElement?.textContent).toBe("Cancel");
  });

  test("upload texts for one source and for several", () => {
    const grant = (path: string, isDir = false) => ({ grantId: `g-${path}`, path, isDir, size: null, access: "Read" as const });
    const view = render(<UploadConfirm sources={[grant("/a")]} bucket="photos" prefix="" paneLabel="Work" onConfirm={() => {}} onClose={() => {}} />);
    expect(screen.getByRole("heading", { name: "Upload this to the bucket?" })).toBeTruthy();
    expect(screen.getByText(/Uploading into the bucket root\.$/)).toBeTruthy();
    view.rerender(<UploadConfirm sources={[grant("/a"), grant("/d", true)]} bucket="photos" prefix="2024/" paneLabel="Work" onConfirm={() => {}} onClose={() => {}} />);
    expect(screen.getByRole("heading", { name: "Upload 2 items to the bucket?" })).toBeTruthy();
    expect(screen.getByText("/d (folder)")).toBeTruthy();
    expect(screen.getByText(/Uploading into 2024\/\.$/)).toBeTruthy();
  });
});
