import { describe, expect, test, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { ModalDialog } from "../../../../ui/src/components/ModalDialog";

// jsdom lays nothing out, so every element counts as not displayed; give buttons a box.
function withLayout() {
  vi.spyOn(HTMLElement.prototype, "getClientRects").mockImplementation(function (this: HTMLElement) {
    return (this.closest("[hidden]") ? [] : [{}]) as unknown as DOMRectList;
  });
}

function Host({ closable = true, buttons = 2, onWindowKey }: { closable?: boolean; buttons?: number; onWindowKey?: () => void }) {
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  return (
    <div onKeyDown={onWindowKey}>
      <button onClick={() => setOpen(true)}>Open</button>
      {open ? (
        <ModalDialog
          title="Remove?"
          description="It goes away."
          closable={closable}
          onClose={() => setOpen(false)}
          footer={
            buttons > 0 ? (
              <>
                <button onClick={() => setOpen(false)}>Cancel</button>
                {buttons > 1 ? (
                  <button disabled={busy} onClick={() => setBusy(true)}>
                    Confirm
                  </button>
                ) : null}
              </>
            ) : undefined
          }
        >
          <p>Body</p>
        </ModalDialog>
      ) : null}
    </div>
  );
}

describe("ModalDialog", () => {
  test("structure: labelled, described, modal", () => {
    render(<Host />);
    fireEvent.click(screen.getByText("Open"));
    const dialog = screen.getByRole("dialog", { name: "Remove?" });
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(dialog.getAttribute("aria-describedby")).toBe(screen.getByText("It goes away.").id);
    expect(dialog.parentElement!.className).toBe("scrim");
  });

  test("focus starts on the first focusable element and returns to the opener on close", () => {
    withLayout();
    render(<Host />);
    const opener = screen.getByText("Open");
    opener.focus();
    fireEvent.click(opener);
    expect(document.activeElement).toBe(screen.getByText("Cancel"));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  test("Tab wraps from the last to the first, Shift+Tab from the first to the last", () => {
    withLayout();
    render(<Host />);
    fireEvent.click(screen.getByText("Open"));
    const cancel = screen.getByText("Cancel");
    const confirm = screen.getByText("Confirm");
    confirm.focus();
    fireEvent.keyDown(confirm, { key: "Tab" });
    expect(document.activeElement).toBe(cancel);
    fireEvent.keyDown(cancel, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(confirm);
  });

  test("with nothing focusable the panel takes focus and keeps it on Tab", () => {
    withLayout();
    render(<Host buttons={0} />);
    fireEvent.click(screen.getByText("Open"));
    const dialog = screen.getByRole("dialog");
    expect(document.activeElement).toBe(dialog);
    fireEvent.keyDown(dialog, { key: "Tab" });
    expect(document.activeElement).toBe(dialog);
  });

  test("Escape on a dialog that may not close leaves it open and never reaches the page", () => {
    const pageKeys = vi.fn();
    const windowKeys = vi.fn();
    window.addEventListener("keydown", windowKeys);
    render(<Host closable={false} onWindowKey={pageKeys} />);
    fireEvent.click(screen.getByText("Open"));
    fireEvent.keyDown(screen.getByText("Cancel"), { key: "Escape" });
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(pageKeys).not.toHaveBeenCalled();
    expect(windowKeys).not.toHaveBeenCalled();
    window.removeEventListener("keydown", windowKeys);
  });

  test("a focused button that becomes disabled hands focus to the panel", async () => {
    withLayout();
    render(<Host />);
    fireEvent.click(screen.getByText("Open"));
    const confirm = screen.getByText("Confirm");
    confirm.focus();
    fireEvent.click(confirm);
    expect((confirm as HTMLButtonElement).disabled).toBe(true);
    await Promise.resolve();
    expect(document.activeElement).toBe(screen.getByRole("dialog"));
  });

  test("data-autofocus wins over document order", () => {
    render(
      <ModalDialog title="T" onClose={() => {}} footer={<><button>One</button><button data-autofocus>Two</button></>} />,
    );
    expect(document.activeElement).toBe(screen.getByText("Two"));
  });
});
