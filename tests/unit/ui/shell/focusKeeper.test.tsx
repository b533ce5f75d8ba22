import { describe, expect, test } from "vitest";
import { act, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { useFocusKeeper } from "../../../../ui/src/shell/focusKeeper";

// A pane whose grid can be away (loading) and a row button that can be taken away.
function Harness({ grid, button, dialog }: { grid: boolean; button: boolean; dialog?: boolean }) {
  useFocusKeeper({
    grid: () => document.querySelector<HTMLElement>('[role="grid"]'),
    pane: () => document.querySelector<HTMLElement>("main"),
  });
  return (
    <>
      <main tabIndex={-1}>{grid ? <div role="grid" aria-label="Objects" tabIndex={0} /> : <p>Loading…</p>}</main>
      {button ? <button type="button">Resolve…</button> : null}
      {dialog ? (
        <div role="dialog" aria-modal="true">
          <button type="button">Inside</button>
        </div>
      ) : null}
    </>
  );
}

describe("the focus keeper", () => {
  test("focus on an element that goes away comes back to the grid", async () => {
    const view = render(<Harness grid button />);
    screen.getByRole("button", { name: "Resolve…" }).focus();
    view.rerender(<Harness grid button={false} />);
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("grid")));
  });

  test("while the grid loads the pane holds focus, and the grid takes it when it comes", async () => {
    const view = render(<Harness grid={false} button />);
    screen.getByRole("button", { name: "Resolve…" }).focus();
    view.rerender(<Harness grid={false} button={false} />);
    await waitFor(() => expect(document.activeElement?.tagName).toBe("MAIN"));
    view.rerender(<Harness grid button={false} />);
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("grid")));
  });

  test("focus the user put on the page itself, or inside an open dialog, is left alone", async () => {
    const view = render(<Harness grid button />);
    const button = screen.getByRole("button", { name: "Resolve…" });
    button.focus();
    button.blur();
    view.rerender(<Harness grid button dialog />);
    await act(async () => {});
    expect(document.activeElement).toBe(document.body);
    screen.getByRole("button", { name: "Inside" }).focus();
    view.rerender(<Harness grid button={false} dialog />);
    await act(async () => {});
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Inside" }));
  });

  test("a row removed while a dialog is open sends focus home once the dialog has gone", async () => {
    function Flow() {
      const [open, setOpen] = useState(true);
      return (
        <>
          <Harness grid button={false} dialog={open} />
          <button type="button" onClick={() => setOpen(false)} hidden>
            close
          </button>
        </>
      );
    }
    render(<Flow />);
    const inside = screen.getByRole("button", { name: "Inside" });
    inside.focus();
    act(() => screen.getByText("close").click());
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("grid")));
  });
});
