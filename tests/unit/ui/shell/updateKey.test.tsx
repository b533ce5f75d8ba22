// A build without an update key: the backend refuses the first check without asking anyone, and
// the page then says once, plainly, that this copy does not update itself, and asks no more.
import { describe, expect, test, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { IpcClient } from "../../../../ui/src/ipc/client";
import { createCommands } from "../../../../ui/src/ipc/commands";
import { CommandsProvider } from "../../../../ui/src/ipc/context";
import { initialUpdaterState, updaterReducer } from "../../../../ui/src/shell/updaterState";
import { updateStatusSentence } from "../../../../ui/src/shell/updateTexts";
import { useUpdater } from "../../../../ui/src/shell/useUpdater";
import { FakeBackend } from "../support/fakeBackend";

const NO_KEY = {
  kind: "UpdateUnavailable",
  reason: "NoUpdateKey",
  message: "This copy of Quorvane does not update itself: it was built without the key that verifies updates.",
} as const;
const tick = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

describe("a build without an update key", () => {
  test("after the refused first check there are no more checks, and one plain sentence", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    const backend = new FakeBackend();
    backend.autoAnswer = false;
    const commands = createCommands(new IpcClient(backend));
    const wrapper = ({ children }: { children: ReactNode }) => <CommandsProvider commands={commands}>{children}</CommandsProvider>;
    const { result } = renderHook(() => useUpdater(true, () => 42), { wrapper });
    await tick(1500);
    expect(backend.calls("updates_check")).toHaveLength(1);
    act(() => backend.reject(backend.sent[0]!.id, NO_KEY));
    await tick(0);
    expect(result.current.state.status).toBe("noUpdateKey");
    expect(result.current.state.checkError).toBeNull();
    act(() => result.current.checkNow());
    await tick(3 * 86_400_000);
    expect(backend.calls("updates_check")).toHaveLength(1);
    expect(updateStatusSentence(result.current.state, true)).toBe(
      "This copy of Quorvane does not update itself: it was built without the key that verifies updates.",
    );
    // The same with automatic checks turned off afterwards.
    expect(updateStatusSentence(updaterReducer(result.current.state, { type: "checksDisabled" }), false)).toBe(
      updateStatusSentence(result.current.state, true),
    );
    vi.useRealTimers();
  });

  test("a check that failed does not also say that no update was found", () => {
    const refused = updaterReducer(initialUpdaterState, {
      type: "checkFailed",
      error: { kind: "UpdateVerificationFailed", message: "The updater public key is empty." },
      at: 0,
    });
    expect(updateStatusSentence(refused, true)).toMatch(/^The last check did not finish\./);
    const found = updaterReducer(initialUpdaterState, { type: "checkResult", result: { state: "UpToDate", currentVersion: "1" }, at: 0 });
    expect(updateStatusSentence(found, true)).toMatch(/^Quorvane is up to date\./);
  });
});
