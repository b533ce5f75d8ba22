import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import { DeleteFlowMachine, type DeleteIntent, type DeleteScope } from "../../../../ui/src/delete/deleteFlow";
import { deleteNote, DeleteDialog, DeleteProgressBanner, DeleteResultDialog, dialogDescription } from "../../../../ui/src/delete/DeleteViews";
import type { DeletePlan } from "../../../../ui/src/ipc/transfers";
import { fakeCommands, flush, Reject } from "../support/fakeBackend";

const scope: DeleteScope = { accountContextId: "acc-1", bucket: "photos", prefix: "" };

function plan(extra: Partial<DeletePlan> = {}): DeletePlan {
  return {
    deletePlanId: "dpl-1",
    accountContextId: "acc-1",
    bucket: "photos",
    mode: "Current",
    versioning: "Unversioned",
    recoverable: false,
    objectCount: 3,
    totalBytes: 3000,
    sampleKeys: ["a", "b", "c"],
    prefixes: [],
    confirmationPhrase: null,
    expiresAt: 9e12,
    ...extra,
  };
}

// A machine on the fake bridge; execute waits for the test to answer it by hand.
function setup(p: DeletePlan) {
  const fake = fakeCommands({ objects_delete_plan: () => p, objects_delete_cancel: () => null });
  const reports = { onError: vi.fn(), onNote: vi.fn(), onFinished: vi.fn() };
  const m = new DeleteFlowMachine(fake.commands, reports, deleteNote);
  const originalSend = fake.backend.send.bind(fake.backend);
  // Execute calls are left for the test to answer.
  fake.backend.send = (frame: string) => {
    const cmd = (JSON.parse(frame) as { cmd: string }).cmd;
    fake.backend.autoAnswer = cmd !== "objects_delete_execute";
    originalSend(frame);
    fake.backend.autoAnswer = true;
  };
  return { ...fake, m, reports };
}

const progress = (deleted: number, extra = {}) => ({
  event: "Progress",
  deleteId: "del-1-0",
  accountContextId: "acc-1",
  bucket: "photos",
  deleted,
  failed: 0,
  total: 3,
  ...extra,
});
const done = (deleted: number, failures: unknown[] = [], extra = {}) => ({
  event: "Done",
  deleteId: "del-1-0",
  accountContextId: "acc-1",
  bucket: "photos",
  deleted,
  failures,
  ...extra,
});

describe("delete flow", () => {
  test("early channel messages are buffered until the delete id is known", async () => {
    const { m, backend, reports } = setup(plan());
    m.begin(scope, { mode: "Current", keys: ["a", "b", "c"], prefixes: [] });
    expect(m.state.kind).toBe("planning");
    await flush();
    expect(m.state.kind).toBe("confirming");
    m.confirm();
    expect(m.busy).toBe(true);
    const call = backend.calls("objects_delete_execute")[0]!;
    expect(call.args["request"]).toEqual({ deletePlanId: "dpl-1", confirmation: null });
    backend.message(call.channel!, 0, progress(1));
    // Another bucket's message and a second progress: the last matching one wins.
    backend.message(call.channel!, 1, progress(3, { bucket: "other" }));
    backend.message(call.channel!, 2, progress(2));
    expect(m.state.kind).toBe("confirming");
    backend.answer(call.id, { deleteId: "del-1-0" });
    await flush();
    expect(m.state).toMatchObject({ kind: "running", deleted: 2, total: 3, cancelling: false });
    // A message of another run is ignored.
    backend.message(call.channel!, 3, progress(3, { deleteId: "del-9-9" }));
    expect(m.state).toMatchObject({ deleted: 2 });
    m.cancel();
    expect(m.state).toMatchObject({ cancelling: true });
    expect(backend.calls("objects_delete_cancel")[0]!.args["request"]).toEqual({ deleteId: "del-1-0" });
    backend.message(call.channel!, 4, {
      event: "Failed",
      deleteId: "del-1-0",
      accountContextId: "acc-1",
      bucket: "photos",
      deleted: 2,
      failures: [],
      error: { kind: "Cancelled", message: "The transfer was cancelled." },
    });
    expect(m.state.kind).toBe("idle");
    expect(reports.onError).not.toHaveBeenCalled();
    expect(reports.onNote).toHaveBeenCalledWith("Delete cancelled — 2 objects deleted.", scope);
    expect(reports.onFinished).toHaveBeenCalledWith(scope);
  });

  test("a Done before the execute answer finishes without the banner ever showing", async () => {
    const { m, backend, reports } = setup(plan());
    m.begin(scope, { mode: "Current", keys: ["a"], prefixes: [] });
    await flush();
    const seen: string[] = [];
    m.subscribe(() => seen.push(m.state.kind));
    m.confirm();
    const call = backend.calls("objects_delete_execute")[0]!;
    backend.message(call.channel!, 0, done(3));
    backend.answer(call.id, { deleteId: "del-1-0" });
    await flush();
    expect(seen).not.toContain("running");
    expect(m.state.kind).toBe("idle");
    expect(reports.onNote).toHaveBeenCalledWith("Deleted 3 objects.", scope);
  });

  test("a wrong typed phrase keeps the plan; confirming again sends the same plan id", async () => {
    const { m, backend } = setup(plan({ confirmationPhrase: "photos/2024/" }));
    m.begin(scope, { mode: "Current", keys: [], prefixes: ["2024/"] });
    await flush();
    m.setTyped("photos/2024");
    m.confirm();
    const first = backend.calls("objects_delete_execute")[0]!;
    expect(first.args["request"]).toEqual({ deletePlanId: "dpl-1", confirmation: "photos/2024" });
    backend.reject(first.id, { kind: "InvalidInput", field: "confirmation", message: 'Type "photos/2024/" to confirm this delete.' });
    await flush();
    expect(m.state).toMatchObject({ kind: "confirming", submitting: false, rejected: 'Type "photos/2024/" to confirm this delete.' });
    m.setTyped("photos/2024/");
    expect(m.state).toMatchObject({ rejected: null });
    m.confirm();
    expect(backend.calls("objects_delete_execute")[1]!.args["request"]).toEqual({ deletePlanId: "dpl-1", confirmation: "photos/2024/" });
  });

  test("failures: plan refusals and other execute failures end the flow; answers after a close are ignored", async () => {
    const refusal = { kind: "InvalidInput", field: "selection", message: "Nothing was selected to delete." };
    const fake = fakeCommands({
      objects_delete_plan: () => {
        throw new Reject(refusal);
      },
    });
    const reports = { onError: vi.fn(), onNote: vi.fn(), onFinished: vi.fn() };
    const m = new DeleteFlowMachine(fake.commands, reports, deleteNote);
    m.begin(scope, { mode: "Current", keys: [], prefixes: [] });
    await flush();
    expect(m.state.kind).toBe("idle");
    expect(reports.onError).toHaveBeenCalledWith(refusal, scope);

    const s = setup(plan());
    s.m.begin(scope, { mode: "Current", keys: ["a"], prefixes: [] });
    s.m.close();
    await flush();
    expect(s.m.state.kind).toBe("idle");
    s.m.begin(scope, { mode: "Current", keys: ["a"], prefixes: [] });
    await flush();
    s.m.confirm();
    const call = s.backend.calls("objects_delete_execute")[0]!;
    s.backend.reject(call.id, { kind: "InvalidInput", field: "deletePlanId", message: "This delete plan is no longer valid. Review the selection and try again." });
    await flush();
    expect(s.m.state.kind).toBe("idle");
    expect(s.reports.onError).toHaveBeenCalledTimes(1);
  });

  test("a run with refused keys shows the result; a failed run also reports its error", async () => {
    const { m, backend, reports } = setup(plan());
    m.begin(scope, { mode: "Current", keys: ["a"], prefixes: [] });
    await flush();
    m.confirm();
    const call = backend.calls("objects_delete_execute")[0]!;
    backend.answer(call.id, { deleteId: "del-1-0" });
    await flush();
    const failures = Array.from({ length: 60 }, (_, i) => ({ key: `k${i}`, versionId: i === 0 ? "v1" : null, reason: i === 0 ? "ObjectLocked" : "Weird", message: "" }));
    backend.message(call.channel!, 0, {
      ...done(1, failures),
      event: "Failed",
      error: { kind: "Network", message: "The connection dropped." },
    });
    expect(m.state).toMatchObject({ kind: "finished", outcome: "failed", deleted: 1 });
    expect(reports.onError).toHaveBeenCalledWith({ kind: "Network", message: "The connection dropped." }, scope);
    expect(reports.onNote).not.toHaveBeenCalled();
    const state = m.state;
    if (state.kind !== "finished") throw new Error("not finished");
    const onClose = vi.fn();
    render(<DeleteResultDialog state={state} accountLabel="Work" onClose={onClose} />);
    expect(screen.getByRole("heading", { name: "Delete stopped early" })).toBeTruthy();
    expect(screen.getByText("1 object deleted before the delete stopped, and 60 objects could not be deleted. Nothing after that point was touched.")).toBeTruthy();
    expect(screen.getAllByRole("listitem")).toHaveLength(50);
    expect(screen.getByText("and 10 more that could not be deleted.")).toBeTruthy();
    expect(screen.getByText("k0 @ v1")).toBeTruthy();
    expect(screen.getByText("Protected by Object Lock or a legal hold, so S3 refused to delete it.")).toBeTruthy();
    expect(screen.getAllByText("S3 refused this one (Weird).")).toHaveLength(49);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Close" }));
  });
});

describe("delete views", () => {
  const confirming = (p: DeletePlan, intent: DeleteIntent = { kind: "objects" }, extra = {}) => ({
    kind: "confirming" as const,
    scope,
    intent,
    plan: p,
    typed: "",
    rejected: null,
    submitting: false,
    foldersPicked: p.prefixes.length > 0,
    facts: [],
    ...extra,
  });

  test("the phrase field takes the focus when the plan arrives in an open dialog", () => {
    const planning = { kind: "planning" as const, scope, intent: { kind: "objects" as const }, foldersPicked: true, facts: [] };
    const view = render(<DeleteDialog state={planning} accountLabel="Work" onTyped={() => {}} onConfirm={() => {}} onClose={() => {}} />);
    expect(document.activeElement?.textContent).toBe("Cancel");
    const p = plan({ prefixes: ["docs/"], confirmationPhrase: "docs/", objectCount: 2, sampleKeys: ["docs/a"] });
    view.rerender(<DeleteDialog state={confirming(p)} accountLabel="Work" onTyped={() => {}} onConfirm={() => {}} onClose={() => {}} />);
    expect(document.activeElement).toBe(screen.getByRole("textbox"));
  });

  test("a phrase the page shows escaped gets the hint; confirm waits for the exact phrase", () => {
    const onTyped = vi.fn();
    const onConfirm = vi.fn();
    const p = plan({ prefixes: ["odd\u200bname/"], confirmationPhrase: "odd\u200bname/", objectCount: 25, sampleKeys: ["odd\u200bname/a"] });
    const view = render(<DeleteDialog state={confirming(p)} accountLabel="Work" onTyped={onTyped} onConfirm={onConfirm} onClose={() => {}} />);
    // The typed phrase is where focus starts; Enter does nothing until it matches.
    expect(document.activeElement).toBe(screen.getByRole("textbox"));
    fireEvent.keyDown(screen.getByRole("textbox"), { key: "Enter" });
    expect(onConfirm).not.toHaveBeenCalled();
    expect(screen.getByText(/cannot be shown as they are/)).toBeTruthy();
    expect(screen.getByLabelText("Type odd\\u200Bname/ to confirm")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Delete" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("and 24 more")).toBeTruthy();
    expect(screen.getByText("Includes everything inside odd\\u200Bname/.")).toBeTruthy();
    expect(screen.getByText("25 objects · 3.0 kB")).toBeTruthy();
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "x" } });
    expect(onTyped).toHaveBeenCalledWith("x");
    view.rerender(
      <DeleteDialog state={confirming(p, { kind: "objects" }, { typed: "odd\u200bname/" })} accountLabel="Work" onTyped={onTyped} onConfirm={onConfirm} onClose={() => {}} />,
    );
    expect((screen.getByRole("button", { name: "Delete" }) as HTMLButtonElement).disabled).toBe(false);
    fireEvent.keyDown(screen.getByRole("textbox"), { key: "Enter" });
    expect(onConfirm).toHaveBeenCalledTimes(1);
  });

  test("while submitting the dialog cannot be closed, not even with Escape", () => {
    const onClose = vi.fn();
    render(
      <DeleteDialog state={confirming(plan(), { kind: "objects" }, { submitting: true })} accountLabel="Work" onTyped={() => {}} onConfirm={() => {}} onClose={onClose} />,
    );
    const cancel = screen.getByRole("button", { name: "Cancel" }) as HTMLButtonElement;
    expect(cancel.disabled).toBe(true);
    expect(cancel.title).toBe("The delete has been requested. Use Cancel delete on the progress bar once it starts.");
    expect(screen.getByRole("button", { name: "Starting the delete…" })).toBeTruthy();
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(onClose).not.toHaveBeenCalled();
  });

  test.each<[string, DeletePlan, DeleteIntent, string]>([
    ["recoverable", plan({ recoverable: true, versioning: "Enabled" }), { kind: "objects" }, "Delete markers will be added. Previous versions are kept and can be restored."],
    ["suspended", plan({ versioning: "Suspended" }), { kind: "objects" }, "Versioning is suspended on this bucket, so this may permanently delete objects — anything with no stored version is gone for good. This can't be undone."],
    ["odd versioning", plan({ versioning: "Weird" }), { kind: "objects" }, "This may permanently delete objects (Weird). This can't be undone."],
    ["versions with markers", plan({ mode: "Versions" }), { kind: "versions", versions: 2, markers: 1 }, "This permanently deletes 2 versions. It also removes 1 delete marker, which brings back whatever that was hiding. This can't be undone."],
    ["one marker", plan({ mode: "Versions", objectCount: 1 }), { kind: "versions", versions: 0, markers: 1 }, "Removing the delete marker brings the object back: the version under it becomes the current one again. The marker itself is deleted for good, and this can't be undone."],
  ])("description: %s", (_n, p, intent, text) => {
    expect(dialogDescription(intent, p)).toBe(text);
  });

  test("a versions plan whose size differs from what was picked is worded as plain versions", () => {
    render(
      <DeleteDialog
        state={confirming(plan({ mode: "Versions", objectCount: 4, totalBytes: 0, sampleKeys: ["a", "a", "b", "c"] }), { kind: "versions", versions: 1, markers: 2 })}
        accountLabel="Work"
        onTyped={() => {}}
        onConfirm={() => {}}
        onClose={() => {}}
      />,
    );
    expect(screen.getByRole("heading", { name: "Permanently delete 4 versions?" })).toBeTruthy();
    expect(screen.getByText("This permanently deletes the selected versions. This can't be undone.")).toBeTruthy();
    expect(screen.getByText("4 versions")).toBeTruthy();
  });

  test("a version delete names each picked version by its id, time and size", () => {
    const facts = [
      { key: "a", versionId: "v-older", lastModified: Date.UTC(2026, 0, 2, 3, 4), size: 2048 },
      { key: "a", versionId: "v-marker", lastModified: null, size: null },
    ];
    render(
      <DeleteDialog
        state={confirming(plan({ mode: "Versions", objectCount: 2, totalBytes: 2048, sampleKeys: ["a", "a"] }), { kind: "versions", versions: 1, markers: 1 }, { facts })}
        accountLabel="Work"
        onTyped={() => {}}
        onConfirm={() => {}}
        onClose={() => {}}
      />,
    );
    expect(screen.getByText(/^version v-older · .*2026.* · 2\.0 kB$/)).toBeTruthy();
    expect(screen.getByText("version v-marker · — · delete marker")).toBeTruthy();
  });

  test("an empty plan says there is nothing to delete and offers only Close", () => {
    render(
      <DeleteDialog state={confirming(plan({ objectCount: 0, prefixes: ["old/"] }))} accountLabel="Work" onTyped={() => {}} onConfirm={() => {}} onClose={() => {}} />,
    );
    expect(screen.getByRole("heading", { name: "Nothing to delete" })).toBeTruthy();
    expect(screen.getByText("There is nothing under what you selected — the folder is already empty. Nothing was deleted.")).toBeTruthy();
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Close"]);
  });

  test("the banner while running and while stopping", () => {
    const running = { kind: "running" as const, scope, intent: { kind: "objects" as const }, plan: plan(), deleteId: "d", deleted: 1500, failed: 2, total: 4000, cancelling: false };
    const view = render(<DeleteProgressBanner state={running} accountLabel="Work" onCancel={() => {}} />);
    expect(screen.getByText("Deleting 4,000 objects")).toBeTruthy();
    const bar = screen.getByRole("progressbar", { name: "Delete progress" });
    expect(bar.getAttribute("aria-valuetext")).toBe("Deleting, 1,502 of 4,000 objects");
    expect(screen.getByText("1,502 of 4,000 objects · 2 objects refused")).toBeTruthy();
    view.rerender(<DeleteProgressBanner state={{ ...running, cancelling: true }} accountLabel="Work" onCancel={() => {}} />);
    expect(screen.getByText("Stopping the delete…")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Stopping…" }) as HTMLButtonElement).disabled).toBe(true);
  });

  test.each<[Parameters<typeof deleteNote>, string | null]>([
    [["done", { kind: "versions", versions: 0, markers: 1 }, 1], "Removed 1 delete marker. The object is back in the listing."],
    [["done", { kind: "versions", versions: 0, markers: 3 }, 3], "Removed 3 delete markers. Those objects are back in the listing."],
    [["done", { kind: "versions", versions: 2, markers: 0 }, 2], "Permanently deleted 2 versions."],
    [["cancelled", { kind: "versions", versions: 0, markers: 3 }, 1], "Restore cancelled — 1 delete marker removed."],
    [["failed", { kind: "objects" }, 1], null],
  ])("note %j", (args, text) => {
    expect(deleteNote(...args)).toBe(text);
  });
});
