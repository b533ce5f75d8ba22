import { describe, expect, test } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState, type ComponentType } from "react";
import { lazyPart, preloadLazyParts } from "../../../../ui/src/components/lazyPart";

// A chunk whose arrival the test decides.
function chunk<P>() {
  let arrive: (c: ComponentType<P>) => void = () => {};
  let fail: (e: Error) => void = () => {};
  let loads = 0;
  const load = () => {
    loads += 1;
    return new Promise<ComponentType<P>>((resolve, reject) => {
      arrive = resolve;
      fail = reject;
    });
  };
  return { load, arrive: (c: ComponentType<P>) => arrive(c), fail: (e: Error) => fail(e), loads: () => loads };
}

// A part with state of its own, to see whether it is mounted anew.
function Counter({ label }: { label: string }) {
  const [n, setN] = useState(0);
  return (
    <button type="button" onClick={() => setN(n + 1)}>
      {`${label} ${n}`}
    </button>
  );
}

function Host({ Part }: { Part: ComponentType<{ label: string }> }) {
  const [label, setLabel] = useState("first");
  return (
    <>
      <Part label={label} />
      <button type="button" onClick={() => setLabel("second")}>
        relabel
      </button>
    </>
  );
}

describe("lazyPart", () => {
  test("drawn before its chunk: the fallback, then the part, which keeps its state through later renders", async () => {
    const c = chunk<{ label: string }>();
    const Part = lazyPart(c.load, ({ label }) => <p role="status">{`loading ${label}`}</p>);
    render(<Host Part={Part} />);
    expect(screen.getByRole("status").textContent).toBe("loading first");
    await act(async () => c.arrive(Counter));
    fireEvent.click(await screen.findByRole("button", { name: "first 0" }));
    expect(screen.getByRole("button", { name: "first 1" })).toBeTruthy();
    // The chunk is here now: a render of the parent must not trade the instance for a new one.
    fireEvent.click(screen.getByRole("button", { name: "relabel" }));
    expect(screen.getByRole("button", { name: "second 1" })).toBeTruthy();
    expect(screen.queryByRole("status")).toBeNull();
    expect(c.loads()).toBe(1);
  });

  test("drawn after a preload: the part at once, in the first render", async () => {
    const c = chunk<{ label: string }>();
    const Part = lazyPart(c.load, () => <p role="status">loading</p>);
    const preloaded = Part.preload();
    c.arrive(Counter);
    await preloaded;
    render(<Part label="ready" />);
    expect(screen.getByRole("button", { name: "ready 0" })).toBeTruthy();
    expect(screen.queryByRole("status")).toBeNull();
  });

  test("a failed load is asked for again by the next preload; preloadLazyParts settles despite it", async () => {
    const c = chunk<{ label: string }>();
    const Part = lazyPart(c.load, () => null);
    const first = Part.preload();
    c.fail(new Error("no chunk"));
    await expect(first).rejects.toThrow("no chunk");
    const all = preloadLazyParts();
    expect(c.loads()).toBe(2);
    c.fail(new Error("still no chunk"));
    await expect(all).resolves.toBeUndefined();
    const again = Part.preload();
    c.arrive(Counter);
    await again;
    expect(c.loads()).toBe(3);
    render(<Part label="late" />);
    expect(screen.getByRole("button", { name: "late 0" })).toBeTruthy();
  });
});
