import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { describe, expect, test } from "vitest";
import { firstView, renderShell } from "../../../../ui/src/prerender";

// What tells a server render from a client one and is no difference on screen: the comments
// between adjacent texts, and the spelling of generated ids.
function normalized(html: string): string {
  return html.replaceAll("<!-- -->", "").replace(/_[rR]_[0-9a-z]+_/g, "_id_");
}

describe("the shell drawn at build time", () => {
  test("is what the page's first render draws, so replacing it changes nothing on screen", () => {
    const drawn = renderShell();
    const container = document.createElement("div");
    document.body.append(container);
    const root = createRoot(container);
    flushSync(() => root.render(firstView()));
    expect(normalized(container.innerHTML)).toBe(normalized(drawn));
    root.unmount();
    container.remove();
  });
});
