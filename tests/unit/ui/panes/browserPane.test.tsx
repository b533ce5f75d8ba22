import { beforeEach, describe, expect, test, vi } from "vitest";
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { Reject } from "../support/fakeBackend";
import { gridHeight, openBucket } from "../support/paneHandlers";

beforeEach(gridHeight);

describe("browser pane", () => {
  test("the buckets list opens a bucket; the keyboard walks into a folder and back up", async () => {
    const { grid, backend } = await openBucket();
    expect(screen.getByText("eu-west-1")).toBeTruthy();
    expect(backend.calls("objects_list")[0]!.args["request"]).toEqual({
      accountContextId: "acc",
      bucket: "photos",
      prefix: "",
      delimiter: "/",
      pageSize: 1000,
    });
    await screen.findByText("All loaded");
    expect(screen.getByText("1 folder · 1 object · 1.5 kB")).toBeTruthy();
    grid.focus();
    fireEvent.keyDown(grid, { key: "ArrowDown" });
    await waitFor(() => expect(within(grid).getByText("a").closest("[role=row]")!.getAttribute("aria-selected")).toBe("true"));
    fireEvent.keyDown(grid, { key: "Enter" });
    // The grid gives way to placeholders while the folder loads and takes the focus back.
    await screen.findByText("one.png");
    const inner = screen.getByRole("grid", { name: "Objects" });
    expect(document.activeElement).toBe(inner);
    const crumbs = screen.getByRole("navigation", { name: "Prefix" });
    expect(within(crumbs).getByRole("button", { name: "a" }).getAttribute("aria-current")).toBe("page");
    fireEvent.keyDown(inner, { key: "Backspace" });
    await screen.findByText("top.txt");
    // At the bucket root the bucket crumb closes the bucket.
    fireEvent.click(within(screen.getByRole("navigation", { name: "Prefix" })).getByRole("button", { name: "photos" }));
    await screen.findByText("Pick a bucket from the sidebar.");
  });

  test("copying to the other pane without split view is unavailable and says why", async () => {
    const { grid } = await openBucket({ transfers_plan_copy: () => { throw new Reject({ kind: "NotImplemented", message: "no", command: "transfers_plan_copy" }); } });
    fireEvent.contextMenu(within(grid).getByText("top.txt"));
    const menu = await screen.findByRole("menu", { name: "Object actions" });
    const copy = within(menu).getByRole("menuitem", { name: /Copy to other pane/ }) as HTMLButtonElement;
    expect(copy.disabled).toBe(true);
    expect(copy.title).toMatch(/^Copying between folders needs split view\. Turn it on with the Split view button \(Ctrl\+\\\)/);
  });

  test("a refused delete plan is shown in the pane that asked", async () => {
    const { grid, backend } = await openBucket({
      objects_delete_plan: () => {
        throw new Reject({ kind: "NotImplemented", message: "not yet", command: "objects_delete_plan" });
      },
    });
    fireEvent.mouseDown(within(grid).getByText("top.txt"), { button: 0 });
    fireEvent.click(screen.getByRole("button", { name: "Delete…" }));
    await screen.findByText("Not available in this build");
    expect(backend.calls("objects_delete_plan")[0]!.args["request"]).toEqual({
      accountContextId: "acc",
      bucket: "photos",
      selection: { mode: "Current", keys: ["top.txt"], prefixes: [] },
    });
  });

  test("details with versions, and a shareable link that follows the chosen expiry", async () => {
    const { grid, backend } = await openBucket({
      objects_head: () => ({
        bucket: "photos",
        key: "top.txt",
        size: 1500,
        lastModified: 0,
        etag: '"abc"',
        versionId: "v2",
        contentType: "text/plain",
        storageClass: null,
        checksum: null,
        serverSideEncryption: null,
      }),
      objects_list_versions: () => ({
        versions: [
          { key: "top.txt", versionId: "v2", isLatest: true, isDeleteMarker: false, size: 1500, lastModified: 0, etag: null, storageClass: null },
          { key: "top.txt", versionId: "v1", isLatest: false, isDeleteMarker: false, size: 10, lastModified: 0, etag: null, storageClass: null },
        ],
        truncated: false,
      }),
      objects_presign_get: (req: unknown) => ({
        url: `http://example.test/top.txt?X-Amz-Expires=${(req as { expiresInSecs: number }).expiresInSecs}`,
        expiresAt: 0,
      }),
    });
    fireEvent.doubleClick(within(grid).getByText("top.txt"));
    const details = await screen.findByRole("complementary", { name: "Object details" });
    await within(details).findByText("text/plain");
    expect(within(details).getByText("STANDARD")).toBeTruthy();
    const versions = await within(details).findByRole("region", { name: "Versions" });
    await within(versions).findAllByRole("checkbox");
    fireEvent.click(within(versions).getAllByRole("checkbox")[0]!);
    expect(within(versions).getByText(/The latest version is selected/)).toBeTruthy();

    fireEvent.click(within(details).getByRole("button", { name: "Create shareable link…" }));
    const dialog = await screen.findByRole("dialog", { name: "Create a shareable link" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Create link" }));
    const field = (await within(dialog).findByLabelText("Link")) as HTMLInputElement;
    expect(field.type).toBe("password");
    expect(field.value).toMatch(/X-Amz-Expires=900$/);
    fireEvent.click(within(dialog).getByRole("button", { name: "Show link" }));
    expect(field.type).toBe("text");
    fireEvent.change(within(dialog).getByLabelText("Link expires in"), { target: { value: "604800" } });
    expect(within(dialog).queryByLabelText("Link")).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "Create link" }));
    await waitFor(() => expect((within(dialog).getByLabelText("Link") as HTMLInputElement).value).toMatch(/=604800$/));
    expect(backend.calls("objects_presign_get").map((c) => (c.args["request"] as { expiresInSecs: number }).expiresInSecs)).toEqual([900, 604800]);
    fireEvent.click(within(dialog).getByRole("button", { name: "Done" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });
});
