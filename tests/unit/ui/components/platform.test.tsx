import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { PlatformProvider } from "../../../../ui/src/components/platform";

describe("PlatformProvider", () => {
  it("marks the root with the platform the style sheet picks its fonts by, and follows a change", () => {
    const root = document.documentElement;
    root.removeAttribute("data-platform");
    const { rerender } = render(<PlatformProvider platform="linux">page</PlatformProvider>);
    expect(root.getAttribute("data-platform")).toBe("linux");
    // app_info's answer replaces the user agent's guess.
    rerender(<PlatformProvider platform="windows">page</PlatformProvider>);
    expect(root.getAttribute("data-platform")).toBe("windows");
  });
});
