import { render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { FirstFrameReport } from "../../../../ui/src/shell/FirstFrameReport";

describe("FirstFrameReport", () => {
  it("reports once, in the first animation frame after the content beside it is in the page", () => {
    const frames: FrameRequestCallback[] = [];
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((callback) => {
      frames.push(callback);
      return frames.length;
    });
    const seen: string[] = [];
    const report = () => seen.push(document.body.textContent ?? "");
    const page = (text: string) => (
      <>
        <main>{text}</main>
        <FirstFrameReport report={report} />
      </>
    );

    const { rerender } = render(page("the shell"));
    expect(seen).toEqual([]);
    expect(frames).toHaveLength(1);
    frames[0](0);
    expect(seen).toEqual(["the shell"]);

    rerender(page("the shell, later"));
    expect(frames).toHaveLength(1);
    expect(seen).toEqual(["the shell"]);
  });
});
