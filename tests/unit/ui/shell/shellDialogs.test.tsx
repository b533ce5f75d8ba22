// The removal of an account and a pane's shareable link as dialogs of the shell: the first
// composed from the confirmation dialog, the second one of the shell's dialog states.
import { beforeEach, describe, expect, test } from "vitest";
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { gridHeight, handlers, openBucket } from "../support/paneHandlers";
import { renderPage } from "../support/renderPage";

beforeEach(gridHeight);

describe("the shell's dialogs", () => {
  test("removing an account asks through the confirmation dialog, focus on Cancel", async () => {
    const { backend } = renderPage(handlers({ accounts_remove: () => ({ cleanupWarning: null }) }));
    fireEvent.click(await screen.findByRole("button", { name: /Work/ }));
    fireEvent.click(await screen.findByRole("button", { name: "Remove" }));
    const dialog = await screen.findByRole("dialog", { name: "Remove this account?" });
    expect(within(dialog).getByText(/^Quorvane forgets the account and deletes its stored credentials/)).toBeTruthy();
    // The scope line of a destroying confirmation, in its danger block.
    const scope = dialog.querySelector(".dialog__danger");
    expect(scope?.textContent).toMatch(/^Work/);
    const buttons = within(dialog).getAllByRole("button");
    expect(buttons.map((b) => b.textContent)).toEqual(["Cancel", "Remove account"]);
    await waitFor(() => expect(document.activeElement).toBe(buttons[0]));
    expect(buttons[1]!.className).toBe("btn btn--danger");

    fireEvent.click(buttons[1]!);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await waitFor(() => expect(backend.calls("accounts_remove")).toHaveLength(1));
    expect(backend.calls("accounts_remove")[0]!.args["request"]).toEqual({ accountContextId: "acc" });
  });

  test("the shareable link is a shell dialog: window keys wait while it is open", async () => {
    await openBucket({
      objects_head: () => ({
        bucket: "photos",
        key: "top.txt",
        size: 1500,
        lastModified: 0,
        etag: null,
        versionId: null,
        contentType: "text/plain",
        storageClass: null,
        checksum: null,
        serverSideEncryption: null,
      }),
      objects_list_versions: () => ({ versions: [], truncated: false }),
    });
    fireEvent.doubleClick(within(screen.getByRole("grid", { name: "Objects" })).getByText("top.txt"));
    const details = await screen.findByRole("complementary", { name: "Object details" });
    fireEvent.click(await within(details).findByRole("button", { name: "Create shareable link…" }));
    const dialog = await screen.findByRole("dialog", { name: "Create a shareable link" });
    // Ctrl+, opens no second dialog over it.
    fireEvent.keyDown(window, { key: ",", ctrlKey: true });
    expect(screen.getAllByRole("dialog")).toEqual([dialog]);
    fireEvent.click(within(dialog).getByRole("button", { name: "Done" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });

  test("turning split view off closes a link dialog of the right pane and clears the upload hint", async () => {
    const width = window.innerWidth;
    Object.defineProperty(window, "innerWidth", { configurable: true, value: 1400 });
    try {
      renderPage(
        handlers({
          objects_head: () => ({
            bucket: "photos",
            key: "top.txt",
            size: 1500,
            lastModified: 0,
            etag: null,
            versionId: null,
            contentType: "text/plain",
            storageClass: null,
            checksum: null,
            serverSideEncryption: null,
          }),
          objects_list_versions: () => ({ versions: [], truncated: false }),
        }),
      );
      fireEvent.click(await screen.findByRole("button", { name: /Work/ }));
      fireEvent.keyDown(window, { key: "\\", ctrlKey: true });
      const right = await screen.findByRole("region", { name: "Right pane" });
      // The left pane, active, has no bucket: an upload says so.
      fireEvent.keyDown(window, { key: "u", ctrlKey: true });
      const hint = screen.getByRole("status", { name: "Upload status" });
      await waitFor(() => expect(hint.textContent).toMatch(/^Open a bucket first/));

      fireEvent.pointerDown(right);
      fireEvent.click(await screen.findByRole("button", { name: /photos/ }));
      await waitFor(() => expect(right.getAttribute("aria-current")).toBe("true"));
      const grid = await within(right).findByRole("grid");
      fireEvent.doubleClick(await within(grid).findByText("top.txt"));
      fireEvent.click(await within(right).findByRole("button", { name: "Create shareable link…" }));
      await screen.findByRole("dialog", { name: "Create a shareable link" });

      fireEvent.click(screen.getByRole("button", { name: "Split view" }));
      await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
      expect(screen.getByRole("status", { name: "Upload status" }).textContent).toBe("");
    } finally {
      Object.defineProperty(window, "innerWidth", { configurable: true, value: width });
    }
  });
});
