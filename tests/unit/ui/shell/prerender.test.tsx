import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { describe, expect, test } from "vitest";
import { App } from "../../../../ui/src/App";
import type { Commands } from "../../../../ui/src/ipc/commands";
import { renderShell } from "../../../../ui/src/prerender";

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
    const waiting = () => new Promise<never>(() => {});
    const commands = new Proxy({}, { get: () => waiting }) as Commands;
    const root = createRoot(container);
    flushSync(() =>
      root.render(
        <StrictMode>
          <App commands={commands} />
        </StrictMode>,
      ),
    );
    expect(normalized(container.innerHTML)).toBe(normalized(drawn));
    root.unmount();
    container.remove();
  });
});
