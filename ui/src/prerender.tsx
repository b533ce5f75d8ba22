// The shell's first view as HTML, drawn at build time (scripts/prerender.mjs puts it in
// dist/index.html): the page as its first render leaves it, every query still waiting for its
// answer. The page's script replaces it whole on its first render.

import { StrictMode } from "react";
import { renderToString } from "react-dom/server";
import { App } from "./App";
import type { Commands } from "./ipc/commands";

// The page before any answer: every command waits for ever.
export function firstView() {
  const waiting = () => new Promise<never>(() => {});
  const commands = new Proxy({}, { get: () => waiting }) as Commands;
  return (
    <StrictMode>
      <App commands={commands} />
    </StrictMode>
  );
}

export function renderShell(): string {
  return renderToString(firstView());
}
