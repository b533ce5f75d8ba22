import { afterEach, vi } from "vitest";
import { cleanup, configure } from "@testing-library/react";

// jsdom renders slowly on a loaded machine: give findBy/waitFor more than their default second.
configure({ asyncUtilTimeout: 5000 });

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
  window.localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
});
