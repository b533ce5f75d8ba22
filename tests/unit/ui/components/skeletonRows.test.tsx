import { afterEach, describe, expect, test, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { SkeletonRows } from "../../../../ui/src/components/placeholders";

describe("placeholder rows of a read that takes long", () => {
  afterEach(() => vi.useRealTimers());
  test("say in words that the server has not answered once the wait is long, and not before", () => {
    vi.useFakeTimers();
    render(<SkeletonRows count={3} label="Loading objects" slowAfterMs={8000} slowText="The server has not answered yet." />);
    act(() => vi.advanceTimersByTime(7999));
    expect(screen.queryByText("The server has not answered yet.")).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByText("The server has not answered yet.").getAttribute("role")).toBe("status");
  });
});
