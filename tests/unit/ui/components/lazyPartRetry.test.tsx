import { describe, expect, test, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { Component, type ComponentType, type ReactNode } from "react";
import { lazyDialog, lazyPart, type LazyPart } from "../../../../ui/src/components/lazyPart";

// A chunk that fails its first load and arrives on the next; the test counts the loads.
function flakyChunk<P>(component: ComponentType<P>) {
  let loads = 0;
  const load = () => {
    loads += 1;
    return loads === 1 ? Promise.reject(new Error("chunk did not arrive")) : Promise.resolve(component);
  };
  return { load, loads: () => loads };
}

// The part once its chunk is here.
function Ready({ label }: { label: string; onClose?: () => void }) {
  return <button type="button">{`${label} ready`}</button>;
}

// The page around the part: a neighbour that must stay, and a boundary of its own that shows
// whether anything got past the part.
class Page extends Component<{ children: ReactNode }, { broken: boolean }> {
  state = { broken: false };
  static getDerivedStateFromError() {
    return { broken: true };
  }
  render() {
    if (this.state.broken) return <p>the page broke</p>;
    return (
      <>
        <p>neighbour</p>
        {this.props.children}
      </>
    );
  }
}

type Props = { label: string; onClose: () => void };
const cases: Array<{ name: string; make: (load: () => Promise<ComponentType<Props>>) => LazyPart<Props> }> = [
  {
    name: "a part",
    make: (load) => lazyPart(load, (_props, retry) => (retry ? <p>{"no panel"}<button onClick={retry}>Try again</button></p> : <p role="status">loading</p>)),
  },
  { name: "a dialog", make: (load) => lazyDialog(load, "Opening the thing") },
];

describe("lazyPart whose chunk fails to load", () => {
  test.each(cases)("$name: shows its stand-in with a way to try again, and the next try loads it afresh", async ({ make }) => {
    // React reports the caught failure on the console; that is expected here.
    vi.spyOn(console, "error").mockImplementation(() => {});
    const chunk = flakyChunk(Ready);
    const Part = make(chunk.load);
    render(
      <Page>
        <Part label="drawn" onClose={() => {}} />
      </Page>,
    );
    const again = await screen.findByRole("button", { name: "Try again" });
    expect(screen.getByText("neighbour")).toBeTruthy();
    expect(screen.queryByText("the page broke")).toBeNull();
    expect(chunk.loads()).toBe(1);

    await act(async () => fireEvent.click(again));
    expect(await screen.findByRole("button", { name: "drawn ready" })).toBeTruthy();
    expect(chunk.loads()).toBe(2);
    expect(screen.queryByRole("button", { name: "Try again" })).toBeNull();
    expect(screen.getByText("neighbour")).toBeTruthy();
  });

  test("an instance drawn after the failure tries afresh, and a failure of the part itself is not taken for one of its chunk", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const chunk = flakyChunk(Ready);
    const Part = cases[0].make(chunk.load);
    const first = render(
      <Page>
        <Part label="first" onClose={() => {}} />
      </Page>,
    );
    await screen.findByRole("button", { name: "Try again" });
    first.unmount();
    render(
      <Page>
        <Part label="second" onClose={() => {}} />
      </Page>,
    );
    expect(await screen.findByRole("button", { name: "second ready" })).toBeTruthy();
    expect(chunk.loads()).toBe(2);

    function Broken(): ReactNode {
      throw new Error("the part itself failed");
    }
    const Failing = lazyPart(() => Promise.resolve(Broken), (_props, retry) => (retry ? <button onClick={retry}>Try again</button> : null));
    render(
      <Page>
        <Failing />
      </Page>,
    );
    expect(await screen.findByText("the page broke")).toBeTruthy();
  });
});

describe("a dialog whose chunk fails to load", () => {
  // Escape or Close close it, as they would the dialog itself; its words are a dialog's.
  test.each(["Escape", "Close"])("%s closes it and gives the window back", async (how) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const Dialog = lazyDialog<Props>(() => Promise.reject(new Error("chunk did not arrive")), "Opening the thing");
    const onClose = vi.fn();
    render(
      <Page>
        <button type="button">opener</button>
        <Dialog label="drawn" onClose={onClose} />
      </Page>,
    );
    const dialog = await screen.findByRole("dialog", { name: "This dialog could not be opened" });
    expect(dialog.textContent).toContain("Its code did not arrive. Try again, or close it and carry on in the window.");
    expect(dialog.textContent).not.toContain("the rest of the window works meanwhile");
    expect(document.activeElement?.textContent).toBe("Try again");
    if (how === "Escape") fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    else fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  test("Escape closes it while its chunk is still on its way", async () => {
    let arrive: (c: ComponentType<Props>) => void = () => {};
    const Dialog = lazyDialog<Props>(() => new Promise((r) => (arrive = r)), "Opening the thing");
    const onClose = vi.fn();
    render(<Dialog label="drawn" onClose={onClose} />);
    expect(await screen.findByText("Opening the thing")).toBeTruthy();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    await act(async () => arrive(Ready));
  });
});
