import { describe, expect, test, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { PaneToolbar, type PaneToolbarProps } from "../../../../ui/src/panes/PaneToolbar";

function props(over: Partial<PaneToolbarProps>): PaneToolbarProps {
  return {
    uploadShortcut: "Ctrl+U",
    deleteShortcut: "Del",
    selected: 0,
    split: false,
    deleteKeys: "Delete",
    filter: "",
    onFilter: () => {},
    canShowDeleted: false,
    showDeleted: false,
    onShowDeleted: vi.fn(),
    totals: { folders: 0, objects: 0, bytes: 0, deleted: 0 },
    loaded: 0,
    status: "complete",
    deletedStatus: "idle",
    deletedRows: 0,
    onAction: () => {},
    onUploadFiles: () => {},
    onUploadFolder: () => {},
    ...over,
  } as PaneToolbarProps;
}

describe("pane toolbar's deleted-objects control", () => {
  test("says the versioning state is not known instead of hiding, and cannot be switched on", () => {
    const onShowDeleted = vi.fn();
    render(<PaneToolbar {...props({ versioningUnknown: true, onShowDeleted })} />);
    const box = screen.getByRole("checkbox", { name: /Show deleted objects/ }) as HTMLInputElement;
    expect(box.disabled).toBe(true);
    const described = document.getElementById(box.getAttribute("aria-describedby") ?? "");
    expect(described?.textContent).toBe("(versioning state not known — Refresh to try again)");
    fireEvent.click(box);
    expect(onShowDeleted).not.toHaveBeenCalled();
  });

  test("a versioned bucket has the switch, an unversioned one none", () => {
    const onShowDeleted = vi.fn();
    const { unmount } = render(<PaneToolbar {...props({ canShowDeleted: true, onShowDeleted })} />);
    const box = screen.getByRole("checkbox", { name: "Show deleted objects" }) as HTMLInputElement;
    expect(box.disabled).toBe(false);
    fireEvent.click(box);
    expect(onShowDeleted).toHaveBeenCalledWith(true);
    unmount();
    render(<PaneToolbar {...props({})} />);
    expect(screen.queryByRole("checkbox", { name: /Show deleted objects/ })).toBeNull();
  });
});
