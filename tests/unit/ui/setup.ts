import { afterEach, vi } from "vitest";
import { cleanup, configure } from "@testing-library/react";

// How long findBy and waitFor wait for what a test needs: far above the few milliseconds it
// takes on an idle machine, since jsdom renders slowly on a busy one and the page's lazily
// loaded parts (the dialogs, the sync view) are imported on first use.
configure({ asyncUtilTimeout: 30_000 });

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
  window.localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
});
