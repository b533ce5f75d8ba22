import { beforeEach, describe, expect, test } from "vitest";
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { flush, type FakeBackend, type SentCall } from "../support/fakeBackend";
import { gridHeight, openBucket } from "../support/paneHandlers";
import { transfer } from "../transfers/fixtures";

beforeEach(gridHeight);

const deletePlan = {
  deletePlanId: "dpl-1",
  accountContextId: "acc",
  bucket: "photos",
  mode: "Current",
  versioning: "Enabled",
  recoverable: false,
  objectCount: 2,
  totalBytes: 3000,
  sampleKeys: ["a/one.png", "a/two.csv"],
  prefixes: ["a/"],
  confirmationPhrase: "photos/a/",
  expiresAt: 9e12,
};

describe("the flows from the page", () => {
  test("delete a folder: plan, typed phrase, progress, then the note and a reload", async () => {
    let execute: SentCall | null = null;
    let fake: FakeBackend | null = null;
    const { grid, backend } = await openBucket({
      objects_delete_plan: () => deletePlan,
      objects_delete_execute: (_req, call, b) => {
        execute = call;
        fake = b;
        return { deleteId: "del-1-0" };
      },
    });
    fireEvent.mouseDown(within(grid).getByText("a"), { button: 0 });
    fireEvent.click(screen.getByRole("button", { name: "Delete…" }));
    const dialog = await screen.findByRole("dialog", { name: "Delete 2 objects?" });
    expect(within(dialog).getByText("Includes everything inside a/.")).toBeTruthy();
    const confirm = within(dialog).getByRole("button", { name: "Delete" }) as HTMLButtonElement;
    expect(confirm.disabled).toBe(true);
    fireEvent.change(within(dialog).getByLabelText("Type photos/a/ to confirm"), { target: { value: "photos/a/" } });
    expect(confirm.disabled).toBe(false);
    fireEvent.click(confirm);
    const banner = await screen.findByTestId("delete-banner");
    expect(within(banner).getByText("Deleting 2 objects")).toBeTruthy();
    expect(backend.calls("objects_delete_execute")[0]!.args["request"]).toEqual({ deletePlanId: "dpl-1", confirmation: "photos/a/" });
    const listings = backend.calls("objects_list").length;
    act(() => {
      fake!.message(execute!.channel!, 0, { event: "Done", deleteId: "del-1-0", accountContextId: "acc", bucket: "photos", deleted: 2, failures: [] });
    });
    await screen.findByText("Deleted 2 objects.");
    expect(screen.queryByTestId("delete-banner")).toBeNull();
    await waitFor(() => expect(backend.calls("objects_list").length).toBeGreaterThan(listings));
  });

  test("download: the folder picker, the confirmation, then the queue with the policy Ask", async () => {
    const { grid, backend } = await openBucket({
      fs_pick_download_dir: () => ({ grantId: "g-dl", path: "/home/u/Downloads", isDir: true, size: null, access: "Write" }),
      transfers_enqueue_download: () => [],
    });
    fireEvent.mouseDown(within(grid).getByText("top.txt"), { button: 0 });
    fireEvent.click(screen.getByRole("button", { name: /^Download/ }));
    const dialog = await screen.findByRole("dialog", { name: "Download to this folder?" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Download" }));
    await screen.findByText("Queued 1 item for download.");
    expect(backend.calls("transfers_enqueue_download")[0]!.args["request"]).toEqual({
      accountContextId: "acc",
      bucket: "photos",
      keys: ["top.txt"],
      prefixes: [],
      destination: "g-dl",
      onConflict: "Ask",
      overwriteConfirmed: false,
    });
  });

  test("files dragged over the window outline it; a drop asks before uploading and expands the panel", async () => {
    const grant = { grantId: "g-1", path: "/home/u/pic.png", isDir: false, size: 5, access: "Read" };
    const queued = transfer({ accountContextId: "acc", key: "pic.png", localPath: "/home/u/pic.png", bytesTotal: 5 });
    const { backend } = await openBucket({
      fs_subscribe_drops: () => null,
      transfers_subscribe: () => [],
      transfers_enqueue_upload: () => [queued],
    });
    await flush();
    const drops = backend.calls("fs_subscribe_drops")[0]!;
    const queue = backend.calls("transfers_subscribe")[0]!;
    act(() => backend.message(drops.channel!, 0, { event: "Hover" }));
    expect(screen.getByTestId("drop-outline")).toBeTruthy();
    act(() => backend.message(drops.channel!, 1, { event: "Cancelled" }));
    expect(screen.queryByTestId("drop-outline")).toBeNull();
    act(() => backend.message(drops.channel!, 2, { event: "Dropped", grants: [grant], rejected: 0 }));
    const dialog = await screen.findByRole("dialog", { name: "Upload this to the bucket?" });
    expect(within(dialog).getByText("/home/u/pic.png")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Upload" }));
    await screen.findByText("Queued 1 item for upload.");
    act(() => backend.message(queue.channel!, 0, { event: "Added", transfer: queued }));
    const panel = await screen.findByRole("region", { name: "Transfers" });
    await within(panel).findByText("pic.png");
    expect(within(panel).getByRole("button", { name: "Transfers" }).getAttribute("aria-expanded")).toBe("true");
    // The upload landing in the folder the pane shows reloads the pane.
    const listings = backend.calls("objects_list").length;
    act(() =>
      backend.message(queue.channel!, 1, {
        event: "StateChanged",
        transferId: queued.transferId,
        state: "Completed",
        error: null,
        failedAt: null,
        moveRefusal: null,
        verification: null,
      }),
    );
    await waitFor(() => expect(backend.calls("objects_list").length).toBeGreaterThan(listings));
    await within(panel).findByText("Completed");
  });

  test("the upload note follows its transfers: queued at first, then what became of them once all have ended", async () => {
    const grant = { grantId: "g-2", path: "/home/u/album", isDir: true, size: null, access: "Read" };
    const one = transfer({ accountContextId: "acc", key: "album/one.png", localPath: "/home/u/album/one.png", bytesTotal: 5 });
    const two = transfer({ accountContextId: "acc", key: "album/two.png", localPath: "/home/u/album/two.png", bytesTotal: 5 });
    const { backend } = await openBucket({
      fs_subscribe_drops: () => null,
      transfers_subscribe: () => [],
      transfers_enqueue_upload: () => [one, two],
    });
    await flush();
    const drops = backend.calls("fs_subscribe_drops")[0]!;
    const queue = backend.calls("transfers_subscribe")[0]!;
    act(() => backend.message(drops.channel!, 0, { event: "Dropped", grants: [grant], rejected: 0 }));
    const dialog = await screen.findByRole("dialog", { name: "Upload this to the bucket?" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Upload" }));
    await screen.findByText("Queued 1 item for upload.");
    const ended = (seq: number, id: string, state: "Completed" | "Failed") =>
      act(() =>
        backend.message(queue.channel!, seq, {
          event: "StateChanged",
          transferId: id,
          state,
          error: state === "Failed" ? { kind: "Network", message: "The network failed." } : null,
          failedAt: null,
          moveRefusal: null,
          verification: null,
        }),
      );
    act(() => backend.message(queue.channel!, 0, { event: "Added", transfer: one }));
    act(() => backend.message(queue.channel!, 1, { event: "Added", transfer: two }));
    ended(2, one.transferId, "Completed");
    // One of two has ended: the note still says what was queued.
    await flush();
    expect(screen.getByText("Queued 1 item for upload.")).toBeTruthy();
    ended(3, two.transferId, "Failed");
    const note = await screen.findByText("1 upload failed — the transfers panel says why. Uploaded 1 of 2 files.");
    expect(note.closest("[data-tone]")?.getAttribute("data-tone")).toBe("warning");
    expect(screen.queryByText("Queued 1 item for upload.")).toBeNull();
  });

  test("moving the pane to another bucket closes its open confirmation and its delete plan without queuing", async () => {
    const { grid, backend } = await openBucket({
      fs_pick_download_dir: () => ({ grantId: "g-dl", path: "/dl", isDir: true, size: null, access: "Write" }),
      objects_delete_plan: () => ({ ...deletePlan, confirmationPhrase: null }),
    });
    fireEvent.mouseDown(within(grid).getByText("top.txt"), { button: 0 });
    fireEvent.click(screen.getByRole("button", { name: /^Download/ }));
    await screen.findByRole("dialog", { name: "Download to this folder?" });
    fireEvent.click(screen.getByRole("button", { name: /^logs/ }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(backend.calls("transfers_enqueue_download")).toHaveLength(0);

    fireEvent.click(screen.getByRole("button", { name: /^photos/ }));
    const again = await screen.findByRole("grid", { name: "Objects" });
    fireEvent.mouseDown(await within(again).findByText("top.txt"), { button: 0 });
    fireEvent.click(screen.getByRole("button", { name: "Delete…" }));
    await screen.findByRole("dialog", { name: "Delete 2 objects?" });
    fireEvent.click(screen.getByRole("button", { name: /^logs/ }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(backend.calls("objects_delete_execute")).toHaveLength(0);
  });
});
