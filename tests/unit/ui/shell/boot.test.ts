import { afterEach, describe, expect, test, vi } from "vitest";
import { bootPage } from "../../../../ui/src/shell/boot";

// The page's window with the program's first-frame handler, recording its reports; animation
// frames run at once.
function programWindow() {
  const reports: string[] = [];
  const handlers = { qvFirstFrame: { postMessage: (m: string) => reports.push(m) } };
  Object.assign(window, { webkit: { messageHandlers: handlers } });
  vi.spyOn(window, "requestAnimationFrame").mockImplementation((run) => {
    run(0);
    return 1;
  });
  return reports;
}

afterEach(() => {
  delete (window as { webkit?: unknown }).webkit;
  document.body.replaceChildren();
  document.documentElement.removeAttribute("data-platform");
});

describe("the boot script", () => {
  test("applies the stored theme and the platform before anything is drawn", () => {
    window.localStorage.setItem("quorvane.theme", "dark");
    vi.spyOn(window.navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
    bootPage(window);
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(document.documentElement.getAttribute("data-platform")).toBe("windows");
  });

  test("reports the frame of the drawn shell once, and leaves a page without one to its first render", () => {
    const reports = programWindow();
    const root = document.createElement("div");
    root.id = "root";
    document.body.append(root);
    bootPage(window);
    expect(reports).toEqual([]);

    const drawn = document.createElement("div");
    drawn.className = "prerendered";
    root.append(drawn);
    bootPage(window);
    document.dispatchEvent(new Event("readystatechange"));
    expect(reports).toEqual([""]);
  });
});
